// Stored names: made from paths on backup, turned back into relative paths and
// checked on restore.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "ZipFormat.h"

namespace {

struct StoredNameCase {
    const char* path;
    const char* fullName;   // fullPath true
    const char* shortName;  // fullPath false
};

const StoredNameCase kStoredNameCases[] = {
    {R"(c:\path\fav.txt)", "path/fav.txt", "fav.txt"},
    {R"(C:\My Documents\a b\c d.txt)", "My Documents/a b/c d.txt", "c d.txt"},
    {R"(\\server\share\x)", "server/share/x", "x"},
    {R"(\\server\share\dir\file.txt)", "server/share/dir/file.txt", "file.txt"},
    {R"(\root\f.txt)", "root/f.txt", "f.txt"},
    {R"(c:\\\f.txt)", "f.txt", "f.txt"},
    {R"(c:x.txt)", "x.txt", "x.txt"},  // drive-relative
    {R"(relative\dir\f.txt)", "relative/dir/f.txt", "f.txt"},
    {"f.txt", "f.txt", "f.txt"},
    {R"(1:\x)", "1:/x", "x"},          // only a letter makes a drive
    {R"(c:\dir\)", "dir/", ""},
    // Empty, "." and ".." components never reach a stored name.
    {R"(.\a.txt)", "a.txt", "a.txt"},
    {R"(docs\.\a.txt)", "docs/a.txt", "a.txt"},
    {R"(docs\\a.txt)", "docs/a.txt", "a.txt"},
    {R"(docs\\\sub\\a.txt)", "docs/sub/a.txt", "a.txt"},
    {R"(..\docs\a.txt)", "docs/a.txt", "a.txt"},
    {R"(..\..\docs\a.txt)", "docs/a.txt", "a.txt"},
    {R"(a\..\b\c.txt)", "b/c.txt", "c.txt"},
    {R"(a\b\..\..\c.txt)", "c.txt", "c.txt"},
    {R"(a\..\..\b\c.txt)", "b/c.txt", "c.txt"},
    {R"(c:\x\.\..\y\.\z.txt)", "y/z.txt", "z.txt"},
    {R"(c:.\a.txt)", "a.txt", "a.txt"},
    {R"(.\.\)", "", ""},
    {R"(a\..)", "", ""},
    {"..", "", ""},
    {".", "", ""},
    {R"(..\)", "", ""},
    {R"(..a\b..\.c)", "..a/b../.c", ".c"},  // dots inside a name are ordinary
    {"./docs/a.txt", "docs/a.txt", "a.txt"},          // '/' separates as '\\' does
    {R"(c:/x\../y/z.txt)", "y/z.txt", "z.txt"},
};

TEST(StoredName, FromPath)
{
    for (const StoredNameCase& c : kStoredNameCases) {
        SCOPED_TRACE(std::string("path: [") + c.path + "]");
        EXPECT_EQ(zip::StoredNameFromPath(c.path, true), c.fullName);
        EXPECT_EQ(zip::StoredNameFromPath(c.path, false), c.shortName);
    }
}

struct RestoreNameCase {
    std::string stored;    // as found in the archive
    std::string relative;  // RelativePathFromStoredName
    bool safe;             // IsSafeRelativePath of that
};

const RestoreNameCase kRestoreNameCases[] = {
    // Accepted.
    {"a/b.txt", R"(a\b.txt)", true},
    {R"(a\b.txt)", R"(a\b.txt)", true},
    {"dir/", R"(dir\)", true},  // a folder entry
    {R"(dir\sub\)", R"(dir\sub\)", true},
    {"name with spaces.txt", "name with spaces.txt", true},
    {"a b/c d.txt", R"(a b\c d.txt)", true},
    {".hidden", ".hidden", true},
    {"a..b", "a..b", true},
    {"icon.txt", "icon.txt", true},
    {"console", "console", true},
    {"CONIN", "CONIN", true},
    {"com10", "com10", true},
    {"lpt", "lpt", true},
    {"auxiliary.txt", "auxiliary.txt", true},
    {"com.txt", "com.txt", true},
    {"nul_", "nul_", true},
    {"\xC3\xBC" "ber.txt", "\xC3\xBC" "ber.txt", true},
    {"/abs/path.txt", R"(abs\path.txt)", true},   // leading separators dropped
    {"//server/share/x", R"(server\share\x)", true},
    {"c:/x.txt", "x.txt", true},                  // the drive is dropped
    {R"(c:\\x.txt)", "x.txt", true},
    {"a:stream", "stream", true},                 // read as a drive
    // Refused: empty, or nothing but a drive and separators.
    {"", "", false},
    {"/", "", false},
    {R"(\\)", "", false},
    {"c:", "", false},
    {"c:/", "", false},
    // Refused: components that leave the destination or end in a dot or blank.
    {"..", "..", false},
    {"../x", R"(..\x)", false},
    {"a/../b", R"(a\..\b)", false},
    {"a/..", R"(a\..)", false},
    {"../", R"(..\)", false},
    {".", ".", false},
    {"./a", R"(.\a)", false},
    {"a/./b", R"(a\.\b)", false},
    {"a.", "a.", false},
    {"a.txt.", "a.txt.", false},
    {"dir./x", R"(dir.\x)", false},
    {"a ", "a ", false},
    {"dir /x", R"(dir \x)", false},
    {"...", "...", false},
    // Refused: empty components.
    {"a//b", R"(a\\b)", false},
    {R"(a\\b)", R"(a\\b)", false},
    {"a//", R"(a\\)", false},
    // Refused: ':' anywhere once the drive is gone.
    {"c:c:x", "c:x", false},
    {"a/c:x", R"(a\c:x)", false},
    {"x.txt:ads", "x.txt:ads", false},
    {"1:x", "1:x", false},
    // Refused: control characters and <>"|?*.
    {"a\x01" "b", "a\x01" "b", false},
    {"tab\there", "tab\there", false},
    {"a\x1F", "a\x1F", false},
    {"a\x7F", "a\x7F", false},
    {std::string("a\0b", 3), std::string("a\0b", 3), false},
    {"a<b", "a<b", false},
    {"a>b", "a>b", false},
    {"a\"b", "a\"b", false},
    {"a|b", "a|b", false},
    {"a?b", "a?b", false},
    {"a*b", "a*b", false},
    {"dir/a*", R"(dir\a*)", false},
    // Refused: device names, with or without an extension, in any component.
    {"CON", "CON", false},
    {"con", "con", false},
    {"con.txt", "con.txt", false},
    {"NUL.tar.gz", "NUL.tar.gz", false},
    {"PRN", "PRN", false},
    {"aux", "aux", false},
    {"AUX .txt", "AUX .txt", false},
    {"COM1", "COM1", false},
    {"com9.txt", "com9.txt", false},
    {"LPT1", "LPT1", false},
    {"lpt9.log", "lpt9.log", false},
    {"COM\xB9", "COM\xB9", false},          // superscript one in the ANSI code page
    {"lpt\xB2.txt", "lpt\xB2.txt", false},  // superscript two
    {"com\xB3", "com\xB3", false},          // superscript three
    {"COM\xBC", "COM\xBC", true},           // a fraction is no digit
    {"COM\xC2\xB9", "COM\xC2\xB9", false},    // the superscripts in UTF-8
    {"lpt\xC2\xB2.txt", "lpt\xC2\xB2.txt", false},
    {"Com\xC2\xB3 .x", "Com\xC2\xB3 .x", false},
    {"COM\xC2\xBC", "COM\xC2\xBC", true},     // one quarter, in UTF-8
    {"COM\xC3\xB9", "COM\xC3\xB9", true},     // u with grave accent
    {"\xD0\x96/\xE2\x80\xA6", "\xD0\x96\\\xE2\x80\xA6", true},  // Cyrillic, an ellipsis: letters
    {"CONIN$", "CONIN$", false},
    {"CONOUT$", "CONOUT$", false},
    {"conout$", "conout$", false},
    {"con.txt.bak", "con.txt.bak", false},  // the part before the first dot counts
    {"CONOUT$.txt", "CONOUT$.txt", false},
    {"dir/aux", R"(dir\aux)", false},
    {"dir/Com5.txt/x", R"(dir\Com5.txt\x)", false},
    {"nul/", R"(nul\)", false},
};

std::string Printable(const std::string& s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x20 || c >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof(hex), "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

TEST(StoredName, RelativePathAndSafety)
{
    for (const RestoreNameCase& c : kRestoreNameCases) {
        SCOPED_TRACE("stored name: [" + Printable(c.stored) + "]");
        std::string relative = zip::RelativePathFromStoredName(c.stored);
        EXPECT_EQ(relative, c.relative);
        EXPECT_EQ(zip::IsSafeRelativePath(relative), c.safe);
    }
}

// Shift JIS (code page 932): the second byte of a character may be 0x5C (the
// backslash) or 0x7C ('|'). 表 = 95 5C, ソ = 83 5C, 能 = 94 5C, 予 = 97 5C,
// ポ = 83 7C.
#define HYO "\x95\x5C"
#define SO "\x83\x5C"
#define NOU "\x94\x5C"
#define YO "\x97\x5C"
#define PO "\x83\x7C"

struct DoubleByteNameCase {
    const char* path;
    const char* fullName;
    const char* shortName;
};

const DoubleByteNameCase kDoubleByteNames[] = {
    {R"(c:\)" HYO R"(\)" SO, HYO "/" SO, SO},
    {R"(c:\data\)" YO, "data/" YO, YO},               // a file without extension
    {R"(c:\)" NOU R"(.txt)", NOU ".txt", NOU ".txt"},
    {R"()" HYO HYO R"(\)" HYO ".txt", HYO HYO "/" HYO ".txt", HYO ".txt"},
    {R"()" HYO R"(\.\..\)" SO, SO, SO},
    {R"(docs\)" HYO R"(\)", "docs/" HYO "/", ""},
    {"\x81", "\x81", "\x81"},                          // a lead byte at the end stands alone
};

TEST(StoredName, DoubleByteCharactersStayWhole)
{
    zip::LeadBytes sjis = zip::LeadBytes::ForCodePage(932);
    for (const DoubleByteNameCase& c : kDoubleByteNames) {
        SCOPED_TRACE(std::string("path: [") + c.path + "]");
        std::string full = zip::StoredNameFromPath(c.path, true, sjis);
        EXPECT_EQ(full, c.fullName);
        EXPECT_EQ(zip::StoredNameFromPath(c.path, false, sjis), c.shortName);
        std::string relative = zip::RelativePathFromStoredName(full, sjis);
        EXPECT_EQ(zip::StoredNameFromPath(relative, true, sjis), full);
    }
    // The same bytes read in a single-byte code page split at the 0x5C.
    EXPECT_EQ(zip::StoredNameFromPath(R"(c:\data\)" YO, true), "data/\x97/");
}

TEST(StoredName, DoubleByteFolderTestAndSafety)
{
    zip::LeadBytes sjis = zip::LeadBytes::ForCodePage(932);
    EXPECT_FALSE(zip::IsFolderName("data/" YO, sjis));
    EXPECT_FALSE(zip::IsFolderName(HYO, sjis));
    EXPECT_TRUE(zip::IsFolderName(HYO "/", sjis));
    EXPECT_TRUE(zip::IsFolderName(HYO "\\", sjis));
    EXPECT_TRUE(zip::IsFolderName(YO, zip::LeadBytes()));  // what a single-byte reading sees

    EXPECT_TRUE(zip::IsSafeRelativePath(HYO "\\" SO, sjis));
    EXPECT_TRUE(zip::IsSafeRelativePath("data\\" YO, sjis));
    EXPECT_TRUE(zip::IsSafeRelativePath(PO ".txt", sjis));
    EXPECT_TRUE(zip::IsSafeRelativePath(HYO "\\", sjis));   // a folder entry
    EXPECT_FALSE(zip::IsSafeRelativePath(PO ".txt", zip::LeadBytes()));  // '|'
    EXPECT_FALSE(zip::IsSafeRelativePath(HYO "\\..\\x", sjis));
    EXPECT_FALSE(zip::IsSafeRelativePath(HYO "|x", sjis));
    EXPECT_FALSE(zip::IsSafeRelativePath(HYO ".", sjis));
    EXPECT_FALSE(zip::IsSafeRelativePath(HYO "\\\\x", sjis));
}

TEST(LeadBytes, KnownCodePagesAndRanges)
{
    zip::LeadBytes sjis = zip::LeadBytes::ForCodePage(932);
    EXPECT_FALSE(sjis.IsLead(0x80));
    EXPECT_TRUE(sjis.IsLead(0x81));
    EXPECT_TRUE(sjis.IsLead(0x9F));
    EXPECT_FALSE(sjis.IsLead(0xA0));
    EXPECT_FALSE(sjis.IsLead(0xB9));  // half-width katakana are single bytes
    EXPECT_TRUE(sjis.IsLead(0xE0));
    EXPECT_TRUE(sjis.IsLead(0xFC));
    EXPECT_FALSE(sjis.IsLead(0xFD));
    for (unsigned cp : {936u, 949u, 950u}) {
        zip::LeadBytes lead = zip::LeadBytes::ForCodePage(cp);
        EXPECT_FALSE(lead.IsLead(0x80)) << cp;
        EXPECT_TRUE(lead.IsLead(0x81)) << cp;
        EXPECT_TRUE(lead.IsLead(0xFE)) << cp;
        EXPECT_FALSE(lead.IsLead(0xFF)) << cp;
    }
    for (unsigned cp : {437u, 850u, 1252u, 65001u}) {
        zip::LeadBytes lead = zip::LeadBytes::ForCodePage(cp);
        for (unsigned c = 0; c < 256; ++c)
            ASSERT_FALSE(lead.IsLead(static_cast<unsigned char>(c))) << cp;
    }
    const unsigned char ranges[12] = {0x81, 0x9F, 0xE0, 0xFC, 0, 0, 0x20, 0x30};  // stops at the zero pair
    zip::LeadBytes fromRanges = zip::LeadBytes::FromRanges(ranges, sizeof(ranges));
    for (unsigned c = 0; c < 256; ++c)
        EXPECT_EQ(fromRanges.IsLead(static_cast<unsigned char>(c)), sjis.IsLead(static_cast<unsigned char>(c))) << c;
}

struct RootCase {
    const char* destination;
    size_t root;  // length of the part that is not a folder to make
};

const RootCase kRootCases[] = {
    {"", 0},
    {"out", 0},
    {R"(out\sub)", 0},
    {R"(\out)", 0},
    {"c:", 2},
    {R"(c:\)", 2},
    {R"(c:\old\dir)", 2},
    {"c:out", 2},
    {R"(\\server\share)", 14},
    {R"(\\server\share\)", 14},
    {R"(\\server\share\dir\sub)", 14},
    {R"(\\server)", 8},
    {R"(\\server\)", 8},
    {R"(\\?\c:\dir)", 6},
    {R"(\\?\c:)", 6},
    {R"(\\.\c:\dir)", 6},
    {R"(\\?\UNC\server\share\dir)", 20},
    {R"(\\?\unc\server\share)", 20},
    {R"(\\?\UNC\server)", 14},
    {R"(\\?\Volume{1234}\dir)", 16},
    {R"(\\?\UNCLE\dir)", 9},
};

TEST(DestinationRoot, SkipsDrivesSharesAndPrefixes)
{
    for (const RootCase& c : kRootCases) {
        SCOPED_TRACE(std::string("destination: [") + c.destination + "]");
        EXPECT_EQ(zip::DestinationRootLength(c.destination), c.root);
    }
    // A server name whose last byte is 0x5C in a double-byte code page.
    zip::LeadBytes sjis = zip::LeadBytes::ForCodePage(932);
    EXPECT_EQ(zip::DestinationRootLength("\\\\" HYO "\\s\\dir", sjis), 6u);
}

TEST(UnicodePath, FieldMatchesItsStoredName)
{
    const std::string stored = "src/?uro.txt";
    const std::string utf8 = "src/\xE2\x82\xACuro.txt";
    std::string field = zip::UnicodePathExtraField(stored, utf8);
    ASSERT_EQ(field.size(), 9 + utf8.size());
    const unsigned char* p = reinterpret_cast<const unsigned char*>(field.data());
    EXPECT_EQ(zip::Get16(p), 0x7075);
    EXPECT_EQ(zip::Get16(p + 2), 5 + utf8.size());
    EXPECT_EQ(p[4], 1);

    std::string found;
    EXPECT_TRUE(zip::FindUnicodePath(p, field.size(), stored, found));
    EXPECT_EQ(found, utf8);
    // A field for another name (a tool renamed the entry) is stale.
    EXPECT_FALSE(zip::FindUnicodePath(p, field.size(), "src/Euro.txt", found));

    // Among other blocks; a broken block ends the search.
    std::string other("\x55\x54\x05\x00\x01\x02\x03\x04\x05", 9);  // extended timestamp
    std::string area = other + field;
    EXPECT_TRUE(zip::FindUnicodePath(reinterpret_cast<const unsigned char*>(area.data()), area.size(), stored, found));
    std::string version2 = field;
    version2[4] = 2;
    EXPECT_FALSE(zip::FindUnicodePath(reinterpret_cast<const unsigned char*>(version2.data()), version2.size(), stored,
                                      found));
    for (size_t cut = 0; cut < area.size(); ++cut)
        EXPECT_FALSE(zip::FindUnicodePath(reinterpret_cast<const unsigned char*>(area.data()), cut, stored, found))
            << cut;
}

TEST(StoredName, OnlyNamesARestoreGivesBackAreStorable)
{
    EXPECT_TRUE(zip::IsStorableName("docs/a.txt"));
    EXPECT_TRUE(zip::IsStorableName("a"));
    EXPECT_FALSE(zip::IsStorableName(""));
    EXPECT_FALSE(zip::IsStorableName("docs/"));
    EXPECT_FALSE(zip::IsStorableName("c:/f"));        // the restore would drop the drive
    EXPECT_FALSE(zip::IsStorableName("docs./a.txt"));
    EXPECT_FALSE(zip::IsStorableName("con.txt"));
    EXPECT_FALSE(zip::IsStorableName("COM\xB9"));
    EXPECT_FALSE(zip::IsStorableName("a|b"));
    zip::LeadBytes sjis = zip::LeadBytes::ForCodePage(932);
    EXPECT_TRUE(zip::IsStorableName("data/" YO, sjis));
    EXPECT_TRUE(zip::IsStorableName(PO ".txt", sjis));
    EXPECT_FALSE(zip::IsStorableName("data/" YO, zip::LeadBytes()));
}

TEST(StoredName, IsFolderName)
{
    EXPECT_TRUE(zip::IsFolderName("dir/"));
    EXPECT_TRUE(zip::IsFolderName(R"(dir\)"));
    EXPECT_TRUE(zip::IsFolderName("a/b/"));
    EXPECT_FALSE(zip::IsFolderName("dir"));
    EXPECT_FALSE(zip::IsFolderName("dir/x"));
    EXPECT_FALSE(zip::IsFolderName(""));
}

}  // namespace
