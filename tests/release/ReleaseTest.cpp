// The programs of the user ZIP, run from the folder it was unpacked into (a path
// with spaces), as a user who has just downloaded them runs them.
#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include "TestSupport.h"

using namespace kvtest;

namespace {

constexpr DWORD kWait = 15000;

std::string ReleaseFolder()
{
    return ProgramFromEnvironment("KV_RELEASE_DIR");
}

std::string Quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

TEST(Release, TheProgramsCarryTheirTitlesAndFileVersions)
{
    std::string folder = ReleaseFolder();
    EXPECT_EQ("kvBugReporter", ResourceString(folder + "\\kvBugReporter.exe", 57344));
    EXPECT_EQ("2.7", FileVersionString(folder + "\\kvBugReporter.exe"));
    EXPECT_EQ("kvBackup", ResourceString(folder + "\\kvBackup.exe", 57344));
    EXPECT_EQ("1.0", FileVersionString(folder + "\\kvBackup.exe"));
}

TEST(Release, KvBackupBacksATreeUpAndRestoresItIdentically)
{
    const std::string program = ReleaseFolder() + "\\kvBackup.exe";
    ScratchDir dir("release backup");
    const struct {
        const char* path;
        size_t size;
        DWORD attributes;
    } kFiles[] = {
        {"Letters\\to Ann.txt", 1200, FILE_ATTRIBUTE_ARCHIVE},
        {"Letters\\empty.txt", 0, FILE_ATTRIBUTE_ARCHIVE},
        {"Pictures\\2003\\big picture.bin", 700 * 1024 + 3, FILE_ATTRIBUTE_ARCHIVE},
        {"Pictures\\read only.txt", 30, FILE_ATTRIBUTE_READONLY},
        {"hidden.txt", 40, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE},
    };
    const std::string tree = dir / "My Documents";
    const SYSTEMTIME when = {2011, 9, 0, 17, 14, 35, 42, 0};
    uint32_t seed = 7;
    for (const auto& f : kFiles) {
        std::string path = tree + "\\" + f.path;
        WriteBytes(path, PatternBytes(f.size, seed++));
        ASSERT_TRUE(SetLastWriteTime(path, when)) << f.path;
        ASSERT_TRUE(SetFileAttributesA(path.c_str(), f.attributes)) << f.path;
    }

    // The folder is given relative to the current folder, so the stored names
    // (the path less its drive) begin with "My Documents/".
    const std::string archive = dir / "Backup of my documents.zip";
    RunResult backup = RunProgram(program, "/b " + Quoted(archive) + " \"My Documents\"", dir.path());
    ASSERT_TRUE(backup.started);
    EXPECT_FALSE(backup.timedOut);
    EXPECT_EQ(0u, backup.exitCode);
    EXPECT_TRUE(backup.boxes.empty());
    ArchiveListing listing = ListArchive(archive);
    ASSERT_EQ(zip::Error::None, listing.error);
    EXPECT_EQ(sizeof(kFiles) / sizeof(kFiles[0]), listing.entries.size());

    const std::string destination = dir / "Restored here";
    RunResult restore = RunProgram(program, "/r " + Quoted(archive) + " " + Quoted(destination), dir.path());
    ASSERT_TRUE(restore.started);
    EXPECT_FALSE(restore.timedOut);
    EXPECT_EQ(0u, restore.exitCode);
    EXPECT_TRUE(restore.boxes.empty());

    const std::string restoredTree = destination + "\\My Documents";
    EXPECT_EQ(ListFiles(tree), ListFiles(restoredTree));
    const DWORD kCompared = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN;
    seed = 7;
    for (const auto& f : kFiles) {
        std::string restored = restoredTree + "\\" + f.path;
        EXPECT_EQ(PatternBytes(f.size, seed++), ReadBytes(restored)) << f.path;
        EXPECT_EQ(f.attributes & kCompared, Attributes(restored) & kCompared) << f.path;
        SYSTEMTIME t;
        ASSERT_TRUE(GetLastWriteTime(restored, t)) << f.path;
        EXPECT_EQ(when.wYear, t.wYear);
        EXPECT_EQ(when.wMonth, t.wMonth);
        EXPECT_EQ(when.wDay, t.wDay);
        EXPECT_EQ(when.wHour, t.wHour);
        EXPECT_EQ(when.wMinute, t.wMinute);
        EXPECT_EQ(when.wSecond, t.wSecond) << f.path;  // an even second survives the ZIP's 2-second steps
    }
}

// Whether the shell holds the icon (frame, id): only an icon that is there can
// be modified.
bool TrayIconExists(HWND frame)
{
    NOTIFYICONDATAA data = {};
    data.cbSize = 88;
    data.hWnd = frame;
    data.uID = 1976;
    return Shell_NotifyIconA(NIM_MODIFY, &data) != FALSE;
}

TEST(Release, KvBugReporterShowsItsTrayIconAndExitsFromItsMenu)
{
    const std::string folder = ReleaseFolder();
    const std::vector<std::string> before = ListFiles(folder);

    RunningProgram reporter;
    ASSERT_TRUE(reporter.Start(folder + "\\kvBugReporter.exe", "", folder));
    HWND frame = WaitForWindow(reporter.ProcessId(), nullptr, "kvBugReporter MainWnd", kWait, false);
    ASSERT_NE(nullptr, frame);
    EXPECT_TRUE(TrayIconExists(frame));

    // The right button on the icon opens the menu; "E&xit" is chosen by its
    // mnemonic, as a keyboard user would.
    PostMessageA(frame, 3000, 1976, WM_RBUTTONDOWN);
    HWND menu = WaitForWindow(reporter.ProcessId(), "#32768", nullptr, kWait);
    ASSERT_NE(nullptr, menu);
    PostMessageA(menu, WM_CHAR, 'x', 0);

    DWORD exitCode = 1;
    ASSERT_TRUE(reporter.WaitForExit(kWait, &exitCode));
    EXPECT_EQ(0u, exitCode);
    EXPECT_FALSE(TrayIconExists(frame));
    // Starting and ending writes nothing into the tool folder.
    EXPECT_EQ(before, ListFiles(folder));
}

}  // namespace
