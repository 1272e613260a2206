// server.ini beside the tool: the user's contact details (section "User",
// remembered from one report to the next) and the report server's address
// (section "Address", read only: it comes with the installation). An empty path
// (no tool folder) reads as empty values and writes nothing.
#pragma once
#include <string>

struct ContactDetails {
    std::string name;
    std::string email;
    std::string phone;
};

// Keys "Name", "Email" and "Phone", each at most 199 characters; missing keys
// read as empty.
ContactDetails ReadContactDetails(const std::string& iniPath);

// Keeps what was sent: the name always, the e-mail address and the phone number
// only when they are not empty (an emptied field keeps its old value).
void WriteContactDetails(const std::string& iniPath, const ContactDetails& details);

struct ServerAddress {
    std::string host;  // key "ip": a host name or address, no scheme, no port
    std::string path;  // key "path": the request target, used as it is
    unsigned timeoutSeconds = 60;  // key "timeout": for connecting, sending and the answer
};

// Keys "ip" and "path", each at most 259 characters; missing keys read as
// empty. "timeout" is a number of seconds from 1 to 3600; anything else gives 60.
ServerAddress ReadServerAddress(const std::string& iniPath);
