// Command-line splitting: the C run-time's argv rules, program name skipped.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CommandLineSplit.h"

namespace {

using Params = std::vector<std::string>;

struct SplitCase {
    const char* line;
    Params params;
};

const SplitCase kSplitCases[] = {
    // Separation and the program name.
    {"", {}},
    {"prog", {}},
    {"prog   ", {}},
    {"prog a b", {"a", "b"}},
    {"prog \t a\t\tb  ", {"a", "b"}},
    {R"("C:\Program Files\kv\kvBackup.exe" /b x)", {"/b", "x"}},
    {R"("C:\dir\" /b)", {"/b"}},  // no escapes in the program name
    {R"("prog"x a)", {"x", "a"}},   // a quoted name ends at its closing quote
    {R"(pr"o g"ram a)", {"gram a"}},  // an unquoted one at the first blank, quotes and all
    {R"(C:\dir\prog.exe\ a)", {"a"}},
    {" a b", {"a", "b"}},         // an empty program name ends at the first blank

    // Typical command lines of the tools.
    {R"(prog /b "c:\path\fav.zip" "c:\favorites_path")", {"/b", R"(c:\path\fav.zip)", R"(c:\favorites_path)"}},
    {R"(prog /r "c:\path\fav.zip" "c:\")", {"/r", R"(c:\path\fav.zip)", R"(c:")"}},
    {R"(prog /b ""  docs)", {"/b", "", "docs"}},
    {R"(prog a "")", {"a", ""}},
    {R"(prog -b c:\path\fav.zip c:\dir\)", {"-b", R"(c:\path\fav.zip)", R"(c:\dir\)"}},

    // Quotes group and are removed, anywhere in a parameter.
    {R"(prog a"b c"d e)", {"ab cd", "e"}},
    {"prog \"a\tb\"", {"a\tb"}},
    {R"(prog "a b)", {"a b"}},  // an open quote runs to the end
    {R"(prog "" "")", {"", ""}},

    // Backslashes before a quote: 2n give n and a quote that toggles, 2n+1
    // give n and a literal quote.
    {R"(prog \"a\")", {R"("a")"}},
    {R"(prog a\\"b c")", {R"(a\b c)"}},
    {R"(prog a\\\"b)", {R"(a\"b)"}},
    {R"(prog a\\\\"b c")", {R"(a\\b c)"}},
    {R"(prog "a\"b c")", {R"(a"b c)"}},
    {R"(prog "a\\" b)", {R"(a\)", "b"}},

    // Other backslashes are ordinary.
    {R"(prog a\\b c\d\)", {R"(a\\b)", R"(c\d\)"}},
    {R"(prog a\\ b)", {R"(a\\)", "b"}},
    {R"(prog "a\\b")", {R"(a\\b)"}},

    // Inside quotes, "" is a literal quote and ends the quoted run.
    {R"(prog "a""b")", {R"(a"b)"}},
    {R"(prog "a""b c" d)", {R"(a"b)", "c d"}},
    {R"(prog """")", {R"(")"}},
    {R"(prog """ x)", {R"(")", "x"}},
    {R"(prog """"" x)", {R"(")", "x"}},
};

TEST(CommandLineSplit, FollowsTheArgvRules)
{
    for (const SplitCase& c : kSplitCases) {
        SCOPED_TRACE(std::string("command line: [") + c.line + "]");
        EXPECT_EQ(kv::SplitCommandLine(c.line), c.params);
    }
}

bool IsShiftJisLead(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }

// Code page 932: 表 = 95 5C, ソ = 83 5C. The C run-time of that generation took
// a lead byte and the byte after it as one character, so the 0x5C never
// escapes a quote.
const SplitCase kDoubleByteSplitCases[] = {
    {"prog /b x.zip \"c:\\\x95\x5C\"", {"/b", "x.zip", "c:\\\x95\x5C"}},
    {"prog \"\x95\x5C\" b", {"\x95\x5C", "b"}},
    {"prog \x83\x5C\"a b\"", {"\x83\x5C" "a b"}},
    {"prog \"\x95\x5C\\\" b\"", {"\x95\x5C\" b"}},   // a real backslash still escapes
    {"prog \x95\x5C\x95\x5C \x83", {"\x95\x5C\x95\x5C", "\x83"}},  // a lone lead byte at the end
    {"prog \x95 a", {"\x95 a"}},                          // a lead byte takes the blank with it
};

TEST(CommandLineSplit, ALeadByteTakesTheNextByteWithIt)
{
    for (const SplitCase& c : kDoubleByteSplitCases) {
        SCOPED_TRACE(std::string("command line: [") + c.line + "]");
        EXPECT_EQ(kv::SplitCommandLine(c.line, IsShiftJisLead), c.params);
    }
    // Without a lead-byte rule the 0x5C escapes the closing quote.
    EXPECT_EQ(kv::SplitCommandLine("prog \"\x95\x5C\" b"), Params{"\x95\" b"});
}

TEST(CommandLineSplit, NullCommandLineHasNoParameters)
{
    EXPECT_TRUE(kv::SplitCommandLine(nullptr).empty());
}

struct StripCase {
    const char* param;
    const char* rest;
    bool stripped;
};

constexpr StripCase kStripCases[] = {
    {"/b", "b", true},
    {"-r", "r", true},
    {"/B", "B", true},
    {"//b", "/b", true},
    {"--b", "-b", true},
    {"-fav.zip", "fav.zip", true},
    {"/", "", true},
    {"b", "b", false},
    {"", "", false},
    {"\\b", "\\b", false},
    {"c:/b", "c:/b", false},
};

TEST(CommandLineSplit, StripSwitchPrefixRemovesOneSlashOrDash)
{
    for (const StripCase& c : kStripCases) {
        SCOPED_TRACE(std::string("param: [") + c.param + "]");
        std::string param = c.param;
        EXPECT_EQ(kv::StripSwitchPrefix(param), c.stripped);
        EXPECT_EQ(param, c.rest);
    }
}

}  // namespace
