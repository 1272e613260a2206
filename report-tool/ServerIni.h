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
    bool secure = false;           // key "secure": 1 for HTTPS
    unsigned port = 0;             // key "port": 0 for the scheme's own (80, or 443 with "secure")
};

// Keys "ip" and "path", each at most 259 characters; missing keys read as
// empty. "timeout" is a number of seconds from 1 to 3600; anything else gives
// 60. "secure" is 1 or not; "port" is a number from 1 to 65535, anything else
// gives the scheme's own port.
ServerAddress ReadServerAddress(const std::string& iniPath);

// How many reports the outbox keeps and for how long, and when it tries again:
// section "Outbox", keys "MaxReports" (1 to 1000, default 30), "MaxMegabytes"
// (1 to 2000, default 100), "MaxDays" (1 to 3650, default 30) and
// "RetrySeconds" (the first wait after a failure, 1 to 3600, default 60; it
// doubles after each failed try up to an hour).
struct OutboxSettings {
    unsigned maxReports = 30;
    unsigned long long maxBytes = 100ull << 20;
    unsigned maxDays = 30;
    unsigned retrySeconds = 60;
};

OutboxSettings ReadOutboxSettings(const std::string& iniPath);
