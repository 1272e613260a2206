// The report's portable text: the user block of userinpt.txt, the Windows name,
// log numbers and the upload's request body.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogNumber.h"
#include "ReportText.h"
#include "RequestBody.h"

namespace {

// Number of (non-overlapping) occurrences of needle in haystack.
size_t CountOf(const std::string& haystack, const std::string& needle)
{
    // The search resumes just past each match, so overlapping matches count once: "aa" in "aaa"
    // gives 1.
    size_t count = 0;
    for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + needle.size()))
        ++count;
    return count;
}

// Shows control and high bytes readably in failure traces.
std::string Printable(const std::string& text)
{
    // Bytes below 0x20 and from 0x7F on become "\x" plus two lowercase hex digits (a carriage
    // return shows as "\x0d"), so a stray control byte is visible in a trace. Note that 0x7F is
    // escaped here even though the cleaning functions keep it.
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// The description the user typed.

struct TextCase {
    std::string input;
    std::string expected;
};

// Each blanked byte becomes exactly one space, so every expected string has its input's length:
// "\r\n\r\n" gives four spaces. The NUL case is built with an explicit length of 5, because the
// literal alone would stop at the NUL. "\x01" "e" is split so the hex escape does not swallow the
// 'e'.
const TextCase kDescriptionCases[] = {
    {"Crash on start", "Crash on start"},
    {"a\rb\nc\td\x01" "e", "a b c d e"},
    {"\r\n\r\n", "    "},
    {std::string("nul\0x", 5), "nul x"},
    {"\x1f\x20\x7e\x7f", " \x20\x7e\x7f"},  // 0x7F is neither a control byte below 0x20 nor high
    {"caf\xe9 \x80\xff", "caf    "},
    {"a|b||", "a b  "},
    {"", ""},
};

TEST(ReportText, CleanTextBlanksControlHighAndBarBytesInADescription)
{
    for (const TextCase& c : kDescriptionCases) {
        SCOPED_TRACE("description: [" + Printable(c.input) + "]");
        // Bar::Replaced is the description's mode, so '|' is blanked along with the control and
        // high bytes.
        std::string text = report::CleanText(c.input, report::Bar::Replaced);
        EXPECT_EQ(Printable(text), Printable(c.expected));
        // A changed size would mean a byte was dropped or expanded rather than blanked in place.
        EXPECT_EQ(text.size(), c.input.size());
    }
}

// The one difference between the two uses: whether the bar goes too.
TEST(ReportText, CleanTextBlanksEveryByteBelow0x20AndFrom0x80AndTheBarWhenAsked)
{
    // All 256 byte values in order, so text[byte] is the cleaned form of that same byte value.
    std::string all;
    for (int byte = 0; byte < 256; ++byte)
        all += static_cast<char>(byte);
    for (report::Bar bar : {report::Bar::Replaced, report::Bar::Kept}) {
        std::string text = report::CleanText(all, bar);
        ASSERT_EQ(text.size(), 256u);
        for (int byte = 0; byte < 256; ++byte) {
            // The two modes differ only at '|'. 0x7F sits between the ranges and is kept in both.
            bool blanked = byte < 0x20 || byte >= 0x80 || (byte == '|' && bar == report::Bar::Replaced);
            EXPECT_EQ(text[byte], blanked ? ' ' : all[byte]) << "byte 0x" << std::hex << byte;
        }
    }
}

// ---------------------------------------------------------------------------
// The user block.

TEST(ReportText, ComposeUserBlockWorkedExample)
{
    // The "\r\n" becomes two spaces and the bar becomes one, giving "Crash on start  Saw error".
    std::string description = report::CleanText("Crash on start\r\nSaw|error", report::Bar::Replaced);
    EXPECT_EQ(description, "Crash on start  Saw error");

    // Lines are joined by "\r\n" with no trailing one. The last argument false adds
    // "Screenshot=0", and true leaves that line out (next assertion).
    EXPECT_EQ(report::ComposeUserBlock(description, "Ann", "", "123", false),
              "[User]\r\nUserInput=Crash on start  Saw error\r\nName=Ann\r\nEmail=\r\nPhone=123\r\nScreenshot=0");
    EXPECT_EQ(report::ComposeUserBlock(description, "Ann", "", "123", true),
              "[User]\r\nUserInput=Crash on start  Saw error\r\nName=Ann\r\nEmail=\r\nPhone=123");
}

TEST(ReportText, ComposeUserBlockKeepsContactFieldsAsTyped)
{
    // Only the description is cleaned, and the caller does that beforehand. Name, email and phone
    // go in unchanged, bars included.
    EXPECT_EQ(report::ComposeUserBlock("", "A|nn", "a|b@c", "1|2", true),
              "[User]\r\nUserInput=\r\nName=A|nn\r\nEmail=a|b@c\r\nPhone=1|2");
}

// ---------------------------------------------------------------------------
// The Windows name.

struct WindowsCase {
    unsigned major;
    unsigned minor;
    unsigned platform;
    const char* servicePack;
    const char* name;
};

constexpr unsigned kNt = 2;  // VER_PLATFORM_WIN32_NT

// The service pack text is appended only for major version 5, even to "Unknown OS", where no space
// comes before it. The known major-5 names carry their own trailing space, so an empty pack leaves
// "Windows 2000 ". A pack given for 4.x or 6.x is dropped.
constexpr WindowsCase kWindowsCases[] = {
    {4, 0, report::kPlatformWin32Windows, "", "Windows 95"},
    {4, 0, kNt, "Service Pack 6", "Windows NT 4.0"},  // no service pack text before major version 5
    {4, 10, report::kPlatformWin32Windows, "A", "Windows 98"},
    {4, 90, report::kPlatformWin32Windows, "", "Windows Me"},
    {5, 0, kNt, "", "Windows 2000 "},
    {5, 0, kNt, "Service Pack 4", "Windows 2000 Service Pack 4"},
    {5, 1, kNt, "", "Windows XP "},
    {5, 1, kNt, "Service Pack 2", "Windows XP Service Pack 2"},
    {5, 2, kNt, "Service Pack 1", "Windows Server 2003 Service Pack 1"},
    {5, 3, kNt, "Service Pack 9", "Unknown OSService Pack 9"},  // major 5 appends it to any name
    {6, 0, kNt, "Service Pack 1", "Unknown OS"},
    {6, 1, kNt, "", "Unknown OS"},
    {3, 51, kNt, "", "Unknown OS"},
};

TEST(ReportCore, WindowsNameFromVersionAndServicePack)
{
    for (const WindowsCase& c : kWindowsCases) {
        SCOPED_TRACE(testing::Message() << c.major << "." << c.minor << " platform " << c.platform << " ["
                                        << c.servicePack << "]");
        EXPECT_EQ(report::WindowsName(c.major, c.minor, c.platform, c.servicePack), c.name);
    }
}

// ---------------------------------------------------------------------------
// Log numbers.

struct LogNumberCase {
    const char* name;
    uint32_t number;
};

// Leading whitespace is skipped, at most one sign is read, and digits run up to the first
// non-digit. The value wraps modulo 2^32, so "-1" reads as 0xFFFFFFFF and 4294967297 as 1. A name
// with no leading number reads as 0.
constexpr LogNumberCase kLogNumberCases[] = {
    {"17.log", 17},
    {"007.log", 7},
    {"12abc.log", 12},
    {"error.log", 0},
    {"kvClient.log", 0},
    {"  42.log", 42},
    {"\t\r\n 8.log", 8},
    {"+5.log", 5},
    {"-1.log", 0xFFFFFFFFu},
    {"4294967295.log", 0xFFFFFFFFu},
    {"4294967296.log", 0},  // modulo 2^32
    {"4294967297.log", 1},
    {"99999999999.log", static_cast<uint32_t>(99999999999ULL)},
    {"+-3.log", 0},  // one sign only
    {"-", 0},
    {"", 0},
};

TEST(ReportCore, LogNumberReadsLeadingDecimalModulo2To32)
{
    for (const LogNumberCase& c : kLogNumberCases) {
        SCOPED_TRACE(std::string("name: [") + Printable(c.name) + "]");
        EXPECT_EQ(report::LogNumber(c.name), c.number);
    }
}

struct HighestCase {
    std::vector<std::string> names;
    int index;
};

// The expected value is the index of the first name holding the largest number, or -1 when no name
// reads above 0. Ties keep the earlier index. "10.log" beats "9.log" by number even though it
// sorts lower by name.
const HighestCase kHighestCases[] = {
    {{"17.log", "18.log", "error.log"}, 1},
    {{"7.log", "007.log"}, 0},  // the first of equals is kept
    {{"007.log", "7.log"}, 0},
    {{"2.log", "10.log", "9.log"}, 1},  // by number, not by name
    {{"-1.log", "99999.log"}, 0},  // unsigned: -1 is the highest number
    {{"kvClient.log"}, -1},
    {{}, -1},
    {{"0.log", "000.log"}, -1},  // 0 is never picked
    {{"4294967296.log"}, -1},    // reads as 0
};

TEST(ReportCore, HighestNumberedNameComparesUnsigned)
{
    for (const HighestCase& c : kHighestCases) {
        std::string listed;
        for (const std::string& name : c.names)
            listed += "[" + name + "] ";
        SCOPED_TRACE("names: " + listed);
        EXPECT_EQ(report::HighestNumberedName(c.names), c.index);
    }
}

// ---------------------------------------------------------------------------
// The upload's boundary, user text and body.

struct BoundaryCase {
    uint32_t tickCount;
    const char* boundary;
};

// Eight hyphens, then the tick count as eight zero-padded lowercase hex digits: 0xABCDEF gives
// "--------00abcdef".
constexpr BoundaryCase kBoundaryCases[] = {
    {0, "--------00000000"},
    {0xABCDEF, "--------00abcdef"},
    {0x12345678, "--------12345678"},
    {0xFFFFFFFF, "--------ffffffff"},
};

TEST(ReportCore, MakeBoundaryIsEightHyphensAndEightLowerCaseHexDigits)
{
    for (const BoundaryCase& c : kBoundaryCases) {
        SCOPED_TRACE(testing::Message() << "tick count 0x" << std::hex << c.tickCount);
        std::string boundary = report::MakeBoundary(c.tickCount);
        EXPECT_EQ(boundary, c.boundary);
        EXPECT_EQ(boundary.size(), 16u);
    }
}

TEST(ReportCore, UploadUserTextBlanksControlAndHighBytesButKeepsBar)
{
    // These cases clean as Bar::Kept does. '|' and 0x7F survive, while "\r\n" becomes two spaces.
    const TextCase cases[] = {
        {"x y", "x y"},
        {"a|b", "a|b"},
        {"l1\r\nl2\tx\x01" "y", "l1  l2 x y"},
        {"\x7f\x80\xe9\xff", "\x7f   "},
        {"", ""},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE("text: [" + Printable(c.input) + "]");
        EXPECT_EQ(Printable(report::UploadUserText(c.input)), Printable(c.expected));
    }
}

TEST(ReportCore, UploadUserTextKeepsItsFirst1024Bytes)
{
    // These lengths sit just below, at and above the 1024-byte limit. Putting '\n' in the first
    // byte checks the blanking and the cut in the same call.
    for (size_t length : {size_t(1023), size_t(1024), size_t(1025), size_t(2000)}) {
        SCOPED_TRACE(testing::Message() << "length " << length);
        std::string text;
        for (size_t i = 0; i < length; ++i)
            text += static_cast<char>('a' + i % 26);
        text[0] = '\n';  // blanked as well as cut
        std::string expected = text.substr(0, 1024);
        expected[0] = ' ';
        EXPECT_EQ(report::UploadUserText(text), expected);
    }
}

TEST(ReportCore, BodyHeadAndTailExample)
{
    // The head is "--" plus the boundary line, then one Content-Disposition line carrying user,
    // version, usertext, a fixed name="clientfile" and filename, then a blank line. The filename's
    // single backslashes go in unescaped; the plain literal's "\\" and the raw string's "\" are
    // the same byte.
    const std::string head = "----------0000abcd\r\n"
                             "Content-Disposition: form-data; user=\"Ann\"; version=\"5.4.3.210\"; usertext=\"x y\"; "
                             "name=\"clientfile\"; filename=\"C:\\tool\\feed.zip\"\r\n\r\n";
    // The tail is "\r\n--" + boundary + "--\r\n", which is boundary.size() + 8 bytes: 16 + 8 = 24.
    const std::string tail = "\r\n----------0000abcd--\r\n";
    EXPECT_EQ(report::BodyHead("--------0000abcd", "Ann", "5.4.3.210", "x y", R"(C:\tool\feed.zip)"), head);
    EXPECT_EQ(report::BodyTail("--------0000abcd"), tail);

    // An empty archive: the tail follows the head directly.
    std::string body = report::BodyHead("--------0000abcd", "Ann", "5.4.3.210", "x y", R"(C:\tool\feed.zip)") +
                       report::BodyTail("--------0000abcd");
    EXPECT_EQ(body, head + tail);
    EXPECT_EQ(body.size(), head.size() + tail.size());
}

TEST(ReportCore, BodyBoundaryLinesAndLength)
{
    for (uint32_t tickCount : {0u, 0xABCDu, 0xFFFFFFFFu}) {
        std::string boundary = report::MakeBoundary(tickCount);
        SCOPED_TRACE("boundary " + boundary);
        std::string head = report::BodyHead(boundary, "u", "1.0.0.0", "t", "f.zip");
        std::string tail = report::BodyTail(boundary);

        // Every boundary line opens with exactly ten hyphens.
        EXPECT_EQ(head.find_first_not_of('-'), 10u);
        EXPECT_EQ(head.substr(0, 2 + boundary.size() + 2), "--" + boundary + "\r\n");
        EXPECT_EQ(tail.substr(0, 2), "\r\n");
        // After the leading "\r\n", the ten hyphens occupy offsets 2 to 11, so the first
        // non-hyphen is at 12.
        EXPECT_EQ(tail.find_first_not_of('-', 2), 12u);
        EXPECT_EQ(tail, "\r\n--" + boundary + "--\r\n");

        // Content-Length = head + archive + boundary + 8.
        const size_t fileSizes[] = {0, 1, 123456};
        for (size_t fileSize : fileSizes)
            EXPECT_EQ(head.size() + fileSize + boundary.size() + 8, head.size() + fileSize + tail.size());
    }
}

TEST(ReportCore, BodyHeadValuesCannotBreakTheHeaderLine)
{
    enum Field { kUser, kVersion, kUserText, kFileName };
    struct ValueCase {
        Field field;
        std::string value;
        std::string quoted;  // as it appears between the quotes
    };
    // A double quote goes in unescaped, while each CR or LF becomes one space. "\r\n\r\n" in a
    // filename therefore becomes four spaces and cannot end the header early.
    const ValueCase cases[] = {
        {kUser, "A\"n\"n", "A\"n\"n"},  // a double quote goes in unchanged
        {kUserText, "say \"hi\"", "say \"hi\""},
        {kUser, "a\r\nb", "a  b"},
        {kVersion, "1\r2", "1 2"},
        {kUserText, "x\ny", "x y"},
        {kFileName, "C:\\a\r\n\r\nb.zip", "C:\\a    b.zip"},
        {kFileName, "\n", " "},
    };
    const char* const kFieldNames[] = {"user", "version", "usertext", "filename"};
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(std::string(kFieldNames[c.field]) + ": [" + Printable(c.value) + "]");
        std::string values[] = {"u", "v", "t", "f"};
        values[c.field] = c.value;
        std::string head = report::BodyHead("--------0000abcd", values[kUser], values[kVersion], values[kUserText],
                                            values[kFileName]);

        EXPECT_NE(head.find(std::string(kFieldNames[c.field]) + "=\"" + c.quoted + "\""), std::string::npos)
            << Printable(head);
        // Line breaks only after the boundary line and at the end of the header.
        EXPECT_EQ(CountOf(head, "\r\n\r\n"), 1u) << Printable(head);
        EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
        // A well-formed head has exactly three "\r\n": one ends the boundary line and two end the
        // header. Any CR or LF left over from a value would raise one of these three counts.
        EXPECT_EQ(CountOf(head, "\r\n"), 3u) << Printable(head);
        EXPECT_EQ(CountOf(head, "\r"), 3u) << Printable(head);
        EXPECT_EQ(CountOf(head, "\n"), 3u) << Printable(head);
        // The first line break comes straight after the 18-byte boundary line.
        EXPECT_EQ(head.find("\r\n"), std::string("----------0000abcd").size());
    }
}

}  // namespace
