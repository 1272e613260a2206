#include "ReportText.h"

namespace report {

void SanitiseDescription(std::string& text)
{
    for (char& c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x80 || byte == '|')
            c = ' ';
    }
}

std::string ComposeUserBlock(const std::string& sanitisedDescription, const std::string& name,
                             const std::string& email, const std::string& phone, bool attachScreenshot)
{
    std::string block = "[User]\r\nUserInput=" + sanitisedDescription;
    block += "\r\nName=" + name;
    block += "\r\nEmail=" + email;
    block += "\r\nPhone=" + phone;
    if (!attachScreenshot)
        block += "\r\nScreenshot=0";
    return block;
}

}  // namespace report
