#include "CommandLineSplit.h"

namespace kv {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The program name follows simpler rules: a name that starts with a quote ends
// at the next quote; any other ends at the first blank, quotes and all.
// Backslashes never escape anything in it.
const char* SkipProgramName(const char* p)
{
    if (*p == '"') {
        ++p;
        while (*p && *p != '"')
            ++p;
        return *p ? p + 1 : p;
    }
    while (*p && !IsBlank(*p))
        ++p;
    return p;
}

}  // namespace

std::vector<std::string> SplitCommandLine(const char* commandLine, bool (*isLeadByte)(unsigned char))
{
    std::vector<std::string> params;
    if (!commandLine)
        return params;
    const char* p = SkipProgramName(commandLine);
    for (;;) {
        while (IsBlank(*p))
            ++p;
        if (!*p)
            break;
        std::string param;
        bool quoted = false;
        while (*p && (quoted || !IsBlank(*p))) {
            size_t backslashes = 0;
            while (*p == '\\') {
                ++backslashes;
                ++p;
            }
            if (*p == '"') {
                param.append(backslashes / 2, '\\');
                if (backslashes % 2) {
                    param += '"';
                    ++p;
                } else if (quoted && p[1] == '"') {
                    param += '"';  // "" inside quotes: a literal quote, and the quoted run ends
                    p += 2;
                    quoted = false;
                } else {
                    quoted = !quoted;
                    ++p;
                }
            } else {
                param.append(backslashes, '\\');
                if (*p && (quoted || !IsBlank(*p))) {
                    // A lead byte takes the next byte with it, whatever it is: the
                    // second byte of a double-byte character may be a backslash.
                    if (isLeadByte && isLeadByte(static_cast<unsigned char>(*p)) && p[1])
                        param += *p++;
                    param += *p++;
                }
            }
        }
        params.push_back(param);
    }
    return params;
}

bool StripSwitchPrefix(std::string& param)
{
    if (!param.empty() && (param[0] == '/' || param[0] == '-')) {
        param.erase(0, 1);
        return true;
    }
    return false;
}

}  // namespace kv
