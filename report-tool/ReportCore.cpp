/*
 * Builds the report's plain text pieces: the Windows name from version numbers, the number a log
 * name reads as and the choice of the highest, the multipart boundary, the cleaned user text and
 * the request body around the archive.
 */
#include "ReportCore.h"

#include <cstdio>

namespace report {

std::string WindowsName(unsigned major, unsigned minor, unsigned platform, const std::string& servicePack)
{
    std::string name = "Unknown OS";
    // The platform tells the two 4.0 systems apart; every other pair is picked by major and minor
    // alone.
    if (major == 4 && minor == 0)
        name = platform == kPlatformWin32Windows ? "Windows 95" : "Windows NT 4.0";
    else if (major == 4 && minor == 10)
        name = "Windows 98";
    else if (major == 4 && minor == 90)
        name = "Windows Me";
    else if (major == 5 && minor == 0)
        name = "Windows 2000 ";
    else if (major == 5 && minor == 1)
        name = "Windows XP ";
    else if (major == 5 && minor == 2)
        name = "Windows Server 2003 ";
    // Each major-5 name ends in a space for the service pack to follow; an unlisted 5.x such as
    // 5.3 gives "Unknown OS" with the service pack appended directly.
    if (major == 5)
        name += servicePack;
    return name;
}

uint32_t LogNumber(const char* name)
{
    const char* p = name;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f')
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    uint32_t value = 0;  // unsigned: digits beyond the range wrap around
    for (; *p >= '0' && *p <= '9'; ++p)
        value = value * 10u + static_cast<uint32_t>(*p - '0');
    // "-1.log" reads as 0 - 1 = 4294967295, which outranks any positive log number.
    return negative ? 0u - value : value;
}

int HighestNumberedName(const std::vector<std::string>& names)
{
    uint32_t best = 0;
    int bestIndex = -1;
    for (size_t i = 0; i < names.size(); ++i) {
        uint32_t number = LogNumber(names[i].c_str());
        // Strictly greater: the first of equal numbers stays, and a name reading 0 is never
        // chosen, so -1 remains when all read 0.
        if (number > best) {
            best = number;
            bestIndex = static_cast<int>(i);
        }
    }
    return bestIndex;
}

std::string MakeBoundary(uint32_t tickCount)
{
    char boundary[32];
    // The precision pads to eight digits: tick count 0x1a2b gives "--------00001a2b".
    std::snprintf(boundary, sizeof(boundary), "--------%.8lx", static_cast<unsigned long>(tickCount));
    return boundary;
}

std::string UploadUserText(const std::string& text)
{
    std::string result = text;
    for (char& c : result) {
        unsigned char byte = static_cast<unsigned char>(c);
        // Replaced before the cut, so the first 1,024 bytes are already cleaned; 0x7F is below
        // 0x80 and stays.
        if (byte < 0x20 || byte >= 0x80)
            c = ' ';
    }
    if (result.size() > 1024)
        result.resize(1024);
    return result;
}

namespace {

std::string HeaderValue(const std::string& value)
{
    std::string safe = value;
    for (char& c : safe)
        if (c == '\r' || c == '\n')
            c = ' ';
    return safe;
}

}  // namespace

std::string BodyHead(const std::string& boundary, const std::string& user, const std::string& version,
                     const std::string& userText, const std::string& fileName)
{
    // The part opens with "--" before the boundary, and the blank line ends the part's header so
    // the archive's bytes follow at once.
    return "--" + boundary + "\r\nContent-Disposition: form-data; user=\"" + HeaderValue(user) + "\"; version=\"" +
           HeaderValue(version) + "\"; usertext=\"" + HeaderValue(userText) +
           "\"; name=\"clientfile\"; filename=\"" + HeaderValue(fileName) + "\"\r\n\r\n";
}

std::string BodyTail(const std::string& boundary)
{
    // The closing boundary carries a trailing "--", which ends the multipart body.
    return "\r\n--" + boundary + "--\r\n";
}

}  // namespace report
