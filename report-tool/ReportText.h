// The report text (userinpt.txt) as far as it is pure text: the cleaning of the
// user's words, the user block and the Windows name. Portable, so it is
// unit-tested natively too.
#pragma once
#include <string>

namespace report {

// The platform id of the Windows 95 family (VER_PLATFORM_WIN32_WINDOWS).
constexpr unsigned kPlatformWin32Windows = 1;

// Whether a '|' is cleaned away with the rest.
enum class Bar { Replaced, Kept };

// Every byte below 0x20 (line breaks and tabs among them) and every byte from
// 0x80 to 0xFF becomes a space, and a '|' too when bar says so; the length stays.
// The description of the report dialog is cleaned with the bar replaced, the
// user text of the upload with the bar kept.
std::string CleanText(std::string text, Bar bar);

// The user block that opens userinpt.txt:
//   [User]\r\nUserInput=<description>\r\nName=<name>\r\nEmail=<email>\r\nPhone=<phone>
// followed by \r\nScreenshot=0 when the screenshot does not go with the report.
// It ends without a line break.
std::string ComposeUserBlock(const std::string& cleanDescription, const std::string& name, const std::string& email,
                             const std::string& phone, bool attachScreenshot);

// "Windows 95", "Windows NT 4.0", "Windows 98", "Windows Me", "Windows 2000 ",
// "Windows XP ", "Windows Server 2003 " or "Unknown OS"; for major version 5 the
// service-pack text follows when there is one.
std::string WindowsName(unsigned major, unsigned minor, unsigned platform, const std::string& servicePack);

}  // namespace report
