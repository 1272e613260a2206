#include "ServerIni.h"

#include <windows.h>

namespace {

const char kUserSection[] = "User";
const char kAddressSection[] = "Address";

// A profile value of at most size - 1 characters, or empty.
template <size_t size>
std::string ReadValue(const char* section, const char* key, const std::string& iniPath)
{
    char value[size] = "";
    if (!iniPath.empty())
        GetPrivateProfileStringA(section, key, "", value, sizeof(value), iniPath.c_str());
    return value;
}

}  // namespace

ContactDetails ReadContactDetails(const std::string& iniPath)
{
    ContactDetails details;
    details.name = ReadValue<200>(kUserSection, "Name", iniPath);
    details.email = ReadValue<200>(kUserSection, "Email", iniPath);
    details.phone = ReadValue<200>(kUserSection, "Phone", iniPath);
    return details;
}

void WriteContactDetails(const std::string& iniPath, const ContactDetails& details)
{
    if (iniPath.empty())
        return;
    WritePrivateProfileStringA(kUserSection, "Name", details.name.c_str(), iniPath.c_str());
    if (!details.email.empty())
        WritePrivateProfileStringA(kUserSection, "Email", details.email.c_str(), iniPath.c_str());
    if (!details.phone.empty())
        WritePrivateProfileStringA(kUserSection, "Phone", details.phone.c_str(), iniPath.c_str());
}

ServerAddress ReadServerAddress(const std::string& iniPath)
{
    ServerAddress address;
    address.host = ReadValue<MAX_PATH>(kAddressSection, "ip", iniPath);
    address.path = ReadValue<MAX_PATH>(kAddressSection, "path", iniPath);
    return address;
}
