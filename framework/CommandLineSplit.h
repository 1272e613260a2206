// Splitting a process command line the way the C run-time does for argv.
#pragma once
#include <string>
#include <vector>

namespace kv {

// Splits a whole command line (program name first) into its parameters, without
// the program name. Blanks and tabs separate parameters; double quotes group and
// are removed; 2n backslashes before a quote give n backslashes and a quote that
// toggles quoting, 2n+1 give n backslashes and a literal quote; other
// backslashes are ordinary. Inside quotes, "" gives a literal quote and ends the
// quoted run (the rule of the C run-times before 2008). The program name ends at
// its closing quote when it starts with one, otherwise at the first blank.
// isLeadByte, when given, tells the lead bytes of the command line's double-byte
// code page: a lead byte and the byte after it are one character, never a
// backslash or a quote.
std::vector<std::string> SplitCommandLine(const char* commandLine, bool (*isLeadByte)(unsigned char) = nullptr);

// Removes one leading '/' or '-' from a parameter; returns whether one was removed.
bool StripSwitchPrefix(std::string& param);

}  // namespace kv
