// The report text as the user's input makes it: portable, so it is unit-tested
// natively too.
#pragma once
#include <string>

namespace report {

// Every byte below 0x20 (line breaks and tabs among them), every byte from 0x80
// to 0xFF and every '|' becomes a space; the length stays the same.
void SanitiseDescription(std::string& text);

// The user block that opens userinpt.txt:
//   [User]\r\nUserInput=<description>\r\nName=<name>\r\nEmail=<email>\r\nPhone=<phone>
// followed by \r\nScreenshot=0 when the screenshot does not go with the report.
// It ends without a line break.
std::string ComposeUserBlock(const std::string& sanitisedDescription, const std::string& name,
                             const std::string& email, const std::string& phone, bool attachScreenshot);

}  // namespace report
