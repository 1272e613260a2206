/*
 * Reads the server.ini values through the Windows private-profile calls and writes the contact
 * ones back. ReadValue fetches one bounded string; ReadNumber builds on it to parse a decimal and
 * check its range; the public functions map each section and key onto ContactDetails,
 * ServerAddress and OutboxSettings. An empty path makes ReadValue return empty without calling the
 * system, so every read gives its fallback, and WriteContactDetails returns before writing
 * anything.
 */
#include "ServerIni.h"

#include <windows.h>

#include <string>

namespace {

const char kUserSection[] = "User";
const char kAddressSection[] = "Address";

// A profile value of at most size - 1 characters, or empty.
template <size_t size>
std::string ReadValue(const char* section, const char* key, const std::string& iniPath)
{
    // Starting empty means an empty path, or a missing key with its "" default, both come back as
    // an empty string.
    char value[size] = "";
    if (!iniPath.empty())
        GetPrivateProfileStringA(section, key, "", value, sizeof(value), iniPath.c_str());
    return value;
}

// A whole decimal number from low to high, or fallback for anything else
// (missing, empty, signs, other characters, out of range).
unsigned ReadNumber(const char* section, const char* key, const std::string& iniPath, unsigned low, unsigned high,
                    unsigned fallback)
{
    // 32 characters is enough to hold every accepted value, since at most ten digits pass the
    // check below.
    std::string text = ReadValue<32>(section, key, iniPath);
    // At most ten digits keeps std::stoull far from overflow and lets it throw nothing, because
    // only digits reach it.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return fallback;
    unsigned long long number = std::stoull(text);
    // The range test runs on the wide value before narrowing: "4294967296" passes the digit check
    // but is above any high bound, so it gives fallback instead of wrapping to 0.
    return number >= low && number <= high ? static_cast<unsigned>(number) : fallback;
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
    address.timeoutSeconds = ReadNumber(kAddressSection, "timeout", iniPath, 1, 3600, 60);
    address.secure = ReadNumber(kAddressSection, "secure", iniPath, 0, 1, 0) == 1;
    // A fallback of 0 stands for the scheme's own port.
    address.port = ReadNumber(kAddressSection, "port", iniPath, 1, 65535, 0);
    return address;
}

OutboxSettings ReadOutboxSettings(const std::string& iniPath)
{
    const char section[] = "Outbox";
    OutboxSettings settings;
    // Passing the field's own value as fallback keeps the default set in the struct.
    settings.maxReports = ReadNumber(section, "MaxReports", iniPath, 1, 1000, settings.maxReports);
    // The megabyte count is widened before the shift of 20: 100 gives 104857600 bytes.
    settings.maxBytes = static_cast<unsigned long long>(ReadNumber(section, "MaxMegabytes", iniPath, 1, 2000, 100))
                        << 20;
    settings.maxDays = ReadNumber(section, "MaxDays", iniPath, 1, 3650, settings.maxDays);
    settings.retrySeconds = ReadNumber(section, "RetrySeconds", iniPath, 1, 3600, settings.retrySeconds);
    return settings;
}
