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
