// The parts of a report that are pure text and numbers: the Windows name, log
// numbers and the upload's request body. Portable, so they are unit-tested
// natively too.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace report {

// The platform id of the Windows 95 family (VER_PLATFORM_WIN32_WINDOWS).
constexpr unsigned kPlatformWin32Windows = 1;

// "Windows 95", "Windows NT 4.0", "Windows 98", "Windows Me", "Windows 2000 ",
// "Windows XP ", "Windows Server 2003 " or "Unknown OS"; for major version 5 the
// service-pack text follows when there is one.
std::string WindowsName(unsigned major, unsigned minor, unsigned platform, const std::string& servicePack);

// The number a log's name reads as: leading blanks skipped, an optional sign,
// then decimal digits up to the first other character; modulo 2^32, "-" negating.
// A name without leading digits reads as 0.
uint32_t LogNumber(const char* name);

// The index of the name that reads as the highest number, compared unsigned;
// the first of equals wins; -1 when none reads above 0.
int HighestNumberedName(const std::vector<std::string>& names);

// The boundary of the upload: eight hyphens and the tick count as eight
// lower-case hexadecimal digits.
std::string MakeBoundary(uint32_t tickCount);

// The user text as it is sent: bytes below 0x20 and from 0x80 become spaces (a
// '|' stays), then cut to its first 1,024 bytes.
std::string UploadUserText(const std::string& text);

// The request body's first and last pieces around the archive's bytes:
//   --B\r\nContent-Disposition: form-data; user="..."; version="..";
//   usertext="..."; name="clientfile"; filename="..."\r\n\r\n
//   \r\n--B--\r\n
// Values go between the quotes as they are, except that a carriage return or
// line feed in one becomes a space: no value can end the header line.
std::string BodyHead(const std::string& boundary, const std::string& user, const std::string& version,
                     const std::string& userText, const std::string& fileName);
std::string BodyTail(const std::string& boundary);

}  // namespace report
