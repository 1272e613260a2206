/*
 * Pure string work for userinpt.txt: it cleans the user's words, composes the user block and names
 * the Windows version.
 */
#include "ReportText.h"

namespace report {

std::string CleanText(std::string text, Bar bar)
{
    for (char& c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        // 0x7F is kept. For example, "a\tb|" becomes "a b " with the bar replaced, and "a b|" with
        // it kept.
        if (byte < 0x20 || byte >= 0x80 || (byte == '|' && bar == Bar::Replaced))
            c = ' ';
    }
    return text;
}

std::string ComposeUserBlock(const std::string& cleanDescription, const std::string& name, const std::string& email,
                             const std::string& phone, bool attachScreenshot)
{
    std::string block = "[User]\r\nUserInput=" + cleanDescription;
    block += "\r\nName=" + name;
    block += "\r\nEmail=" + email;
    block += "\r\nPhone=" + phone;
    if (!attachScreenshot)
        block += "\r\nScreenshot=0";
    return block;
}

std::string WindowsName(unsigned major, unsigned minor, unsigned platform, const std::string& servicePack)
{
    std::string name = "Unknown OS";
    // The platform decides only the 4.0 case, where the Windows 95 family shares the version
    // number with NT 4.0.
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
    // The major-5 names end in a space, so the service-pack text follows after it.
    if (major == 5)
        name += servicePack;
    return name;
}

}  // namespace report
