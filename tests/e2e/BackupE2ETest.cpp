// kvBackup.exe as a user runs it: exact command lines, real folders and
// archives, and the message boxes it shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "TestSupport.h"
#include "ZipArchive.h"

using namespace kvtest;

namespace {

const char kUsageText[] =
    "kvBackup: command line incomplete.\n"
    "Format is as following:\n"
    "To backup: kvBackup.exe /b \"c:\\path\\fav.zip\" \"c:\\favorites_path\"\n"
    "To restore: kvBackup.exe /r \"c:\\path\\fav.zip\" \"c:\"";

std::string KvBackup()
{
    return ProgramFromEnvironment("KV_BACKUP_EXE");
}

// Runs kvBackup with the scratch folder as working directory, so relative archive and folder names
// in the arguments resolve inside it. The checks use EXPECT rather than ASSERT, so a failed start
// or a timeout is reported and the result is still returned for the caller's own checks.
RunResult RunKvBackup(const ScratchDir& dir, const std::string& arguments)
{
    RunResult result = RunProgram(KvBackup(), arguments, dir.path());
    EXPECT_TRUE(result.started);
    EXPECT_FALSE(result.timedOut);
    return result;
}

// Takes the vector by value, so the caller's copy keeps the archive's order. It is used only where
// that order is not under test.
std::vector<std::string> Sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

// An archive written in a known order, with names relative to dir\in.
std::string MakeArchive(const ScratchDir& dir, const std::string& name,
                        const std::vector<std::pair<std::string, std::string>>& files, DWORD attributes = 0,
                        const std::string& readOnlyFile = "")
{
    ZipArchive archive;
    std::string path = dir / name;
    archive.Open(path.c_str(), ZipArchive::Create);
    for (const auto& file : files) {
        std::string source = dir / ("in\\" + file.first);
        WriteBytes(source, file.second);
        // The read-only bit is set before AddFile so that the entry records it.
        // AReadOnlyTargetStopsTheSecondRestore depends on this.
        if (file.first == readOnlyFile)
            SetFileAttributesA(source.c_str(), FILE_ATTRIBUTE_READONLY);
        EXPECT_TRUE(archive.AddFile(source.c_str(), false));
    }
    archive.Close();
    // The attributes are applied only after Close, since the archive is written up to that point.
    // Zero leaves the archive file as created.
    if (attributes)
        SetFileAttributesA(path.c_str(), attributes);
    return path;
}

// ---------------------------------------------------------------------------
// The command line

enum class Outcome { Usage, Backup, Restore };

// One row of the command-line table: the raw argument string and which of the three outcomes it
// must lead to.
struct CommandLineCase {
    const char* arguments;  // everything after the program name, exactly
    Outcome outcome;
    const char* target;     // backup: the folder whose files are archived; restore: the destination
};

std::ostream& operator<<(std::ostream& out, const CommandLineCase& c)
{
    return out << "[" << c.arguments << "]";
}

// Names the cases case0, case1 and so on from the row index, because the argument strings hold
// quotes, spaces and backslashes, which gtest does not allow in parameter names.
template <typename T>
std::string CaseName(const ::testing::TestParamInfo<T>& info)
{
    return "case" + std::to_string(info.index);
}

class CommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLineTest, ChoosesUsageBackupOrRestore)
{
    const CommandLineCase& c = GetParam();
    ScratchDir dir("cmdline");
    // Every case gets the same two folders. "docs" has a nested file and "my docs" has a space, so
    // the archive's names show which folder a quoted or split argument selected.
    WriteBytes(dir / "docs\\a.txt", "alpha");
    WriteBytes(dir / "docs\\sub\\b.txt", "beta");
    WriteBytes(dir / "my docs\\c.txt", "gamma");
    if (c.outcome == Outcome::Restore) {
        MakeArchive(dir, "fav.zip", {{"a.txt", "alpha"}});
    } else {
        // Outside a restore, fav.zip holds plain bytes. A usage case must leave them untouched,
        // and a backup must replace them with a real archive.
        WriteBytes(dir / "fav.zip", "an older archive");
    }
    std::string before = ReadBytes(dir / "fav.zip");

    RunResult result = RunKvBackup(dir, c.arguments);
    // Exit code 0 is expected in all three outcomes, including the usage message.
    EXPECT_EQ(0u, result.exitCode);

    switch (c.outcome) {
    case Outcome::Usage:
        ASSERT_EQ(1u, result.boxes.size());
        EXPECT_EQ("kvBackup", result.boxes[0].caption);
        EXPECT_EQ(kUsageText, result.boxes[0].text);
        EXPECT_TRUE(ShowsErrorIcon(result.boxes[0]));
        EXPECT_EQ(before, ReadBytes(dir / "fav.zip"));
        break;
    case Outcome::Backup: {
        EXPECT_TRUE(result.boxes.empty());
        ArchiveListing listing = ListArchive(dir / "fav.zip");
        ASSERT_EQ(zip::Error::None, listing.error);
        std::string folder = c.target;
        // Names use forward slashes and start with the folder's own name. A target written
        // "docs\\" must still give "docs/a.txt", not an empty or doubled component.
        std::vector<std::string> expected =
            folder == "docs" ? std::vector<std::string>{"docs/a.txt", "docs/sub/b.txt"}
                             : std::vector<std::string>{"my docs/c.txt"};
        EXPECT_EQ(expected, Sorted(listing.Names()));
        break;
    }
    case Outcome::Restore:
        EXPECT_TRUE(result.boxes.empty());
        // The restored file lands directly in the target, so "-out" and "out\\\\" must both
        // resolve to the folder out.
        EXPECT_EQ("alpha", ReadBytes(dir / (std::string(c.target) + "\\a.txt")));
        EXPECT_EQ(before, ReadBytes(dir / "fav.zip"));
        break;
    }
}

// The rows fix the parsing rules. The switch's letter case and its '/', '-' or missing prefix do
// not matter. Any first argument other than a form of b, such as /x, /backup or //b, restores. A
// leading '-' is dropped from the archive and folder names. Extra arguments are ignored. Quotes
// may join words in mid-argument. Fewer than three arguments, or an empty quoted one, gives the
// usage box.
const CommandLineCase kCommandLines[] = {
    {"/b \"fav.zip\" \"docs\"", Outcome::Backup, "docs"},
    {"-B fav.zip docs", Outcome::Backup, "docs"},
    {"b fav.zip docs", Outcome::Backup, "docs"},
    {"/b -fav.zip docs", Outcome::Backup, "docs"},
    {"/b fav.zip docs more", Outcome::Backup, "docs"},
    {"/b fav.zip docs\\", Outcome::Backup, "docs"},
    {"\"/b\" fav.zip \"my docs\"", Outcome::Backup, "my docs"},
    {"/b\tfav.zip   my\" \"docs", Outcome::Backup, "my docs"},
    {"/x fav.zip out", Outcome::Restore, "out"},
    {"/r fav.zip out", Outcome::Restore, "out"},
    {"/R fav.zip out", Outcome::Restore, "out"},
    {"/backup fav.zip out", Outcome::Restore, "out"},
    {"//b fav.zip out", Outcome::Restore, "out"},
    {"/b\xAD fav.zip out", Outcome::Restore, "out"},  // a soft hyphen, which a collation compare ignores
    {"/r fav.zip -out", Outcome::Restore, "out"},
    {"/r fav.zip out\\\\", Outcome::Restore, "out"},
    {"/b fav.zip", Outcome::Usage, ""},
    {"/b \"\" docs", Outcome::Usage, ""},
    {"/b fav.zip \"\"", Outcome::Usage, ""},
    {"/r fav.zip", Outcome::Usage, ""},
    {"", Outcome::Usage, ""},
};

INSTANTIATE_TEST_SUITE_P(Table, CommandLineTest, ::testing::ValuesIn(kCommandLines), CaseName<CommandLineCase>);

TEST(BackupE2ETest, RestoreToADriveRootPutsFilesBackWhereTheyWere)
{
    // The usage message's own example: an archive of c:\<folder> restored to "c:".
    ScratchDir dir("driveroot");
    // The folder sits directly under C:\, so its archived name is "kvbackup-e2e-root/Links/a.url"
    // with no drive. Restoring to the root then recreates the original path.
    const std::string folder = "C:\\kvbackup-e2e-root";
    // Leftovers from an earlier run are removed first, so they cannot satisfy the checks.
    RemoveTree(folder);
    WriteBytes(folder + "\\Links\\a.url", "[InternetShortcut]");
    RunResult backup = RunKvBackup(dir, "/b \"fav.zip\" \"" + folder + "\"");
    EXPECT_EQ(0u, backup.exitCode);
    EXPECT_EQ((std::vector<std::string>{"kvbackup-e2e-root/Links/a.url"}), ListArchive(dir / "fav.zip").Names());
    RemoveTree(folder);

    // Three spellings of the drive root: quoted "c:", "c:\" and "C:". The folder is removed after
    // each round, so each restore must recreate it on its own.
    for (const char* destination : {"\"c:\"", "c:\\", "C:"}) {
        RunResult restore = RunKvBackup(dir, std::string("/r fav.zip ") + destination);
        EXPECT_EQ(0u, restore.exitCode) << destination;
        EXPECT_EQ("[InternetShortcut]", ReadBytes(folder + "\\Links\\a.url")) << destination;
        RemoveTree(folder);
    }
}

// ---------------------------------------------------------------------------
// Backup and restore of a whole tree

struct TreeFile {
    const char* path;        // below src, ANSI code page
    const char* storedName;  // as the archive holds it (OEM code page), or null when left out
    // The length of the PatternBytes content written for this file.
    size_t size;
    DWORD attributes;
};

TEST(BackupE2ETest, ATreeComesBackWithContentsTimesAndAttributes)
{
    ScratchDir dir("roundtrip");
    const TreeFile files[] = {
        {"top.txt", "src/top.txt", 1000, FILE_ATTRIBUTE_ARCHIVE},
        {"empty.dat", "src/empty.dat", 0, FILE_ATTRIBUTE_ARCHIVE},
        {"nested\\deeper\\big.bin", "src/nested/deeper/big.bin", 3 * 1024 * 1024 + 17, FILE_ATTRIBUTE_ARCHIVE},
        {"nested\\readonly.txt", "src/nested/readonly.txt", 10, FILE_ATTRIBUTE_READONLY},
        {"nested\\hidden.txt", "src/nested/hidden.txt", 20, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE},
        {"system.txt", "src/system.txt", 30, FILE_ATTRIBUTE_SYSTEM},
        {"caf\xe9 \xc4rger.txt", "src/caf\x82 \x8erger.txt", 40, FILE_ATTRIBUTE_ARCHIVE},  // cp1252 -> cp437
        {".profile", nullptr, 50, FILE_ATTRIBUTE_ARCHIVE},
        {".git\\config", nullptr, 60, FILE_ATTRIBUTE_ARCHIVE},
        {"nested\\.cache\\x.bin", nullptr, 70, FILE_ATTRIBUTE_ARCHIVE},
    };
    // An empty folder is created so the test can show that it is neither archived nor restored.
    CreateDirectoryA((dir / "src\\empty-folder").c_str(), NULL);
    // The SYSTEMTIME fields run year, month, weekday, day, hour, minute, second, milliseconds,
    // giving 2003-04-05 06:07:09. The odd 9 seconds come back as 8.
    SYSTEMTIME when = {2003, 4, 0, 5, 6, 7, 9, 0};
    // The seed goes up by one per file, so every file has different content. It is reset at the
    // restore check to regenerate the same bytes in the same order.
    uint32_t seed = 1;
    std::vector<std::string> expectedNames;
    for (const TreeFile& f : files) {
        std::string path = dir / (std::string("src\\") + f.path);
        WriteBytes(path, PatternBytes(f.size, seed++));
        ASSERT_TRUE(SetLastWriteTime(path, when));
        ASSERT_TRUE(SetFileAttributesA(path.c_str(), f.attributes));
        // Rows with a null storedName, meaning names or folders beginning with '.', must not
        // appear in the archive.
        if (f.storedName)
            expectedNames.push_back(f.storedName);
    }

    RunResult backup = RunKvBackup(dir, "/b tree.zip src");
    EXPECT_EQ(0u, backup.exitCode);
    ArchiveListing listing = ListArchive(dir / "tree.zip");
    ASSERT_EQ(zip::Error::None, listing.error);
    EXPECT_EQ(Sorted(expectedNames), Sorted(listing.Names()));

    RunResult restore = RunKvBackup(dir, "/r tree.zip out");
    EXPECT_EQ(0u, restore.exitCode);
    seed = 1;
    // Only the read-only, hidden and system bits are compared. The archive bit may differ after a
    // restore.
    const DWORD kCompared = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    for (const TreeFile& f : files) {
        // The stored names start with "src/", so the restore recreates src below out.
        std::string restored = dir / (std::string("out\\src\\") + f.path);
        std::string expected = PatternBytes(f.size, seed++);
        if (!f.storedName) {
            EXPECT_FALSE(Exists(restored)) << f.path;
            continue;
        }
        EXPECT_EQ(expected, ReadBytes(restored)) << f.path;
        EXPECT_EQ(f.attributes & kCompared, Attributes(restored) & kCompared) << f.path;
        SYSTEMTIME t;
        ASSERT_TRUE(GetLastWriteTime(restored, t));
        EXPECT_EQ(2003, t.wYear);
        EXPECT_EQ(5, t.wDay);
        EXPECT_EQ(6, t.wHour);
        EXPECT_EQ(7, t.wMinute);
        EXPECT_EQ(8, t.wSecond) << f.path;  // two-second granularity
    }
    EXPECT_FALSE(Exists(dir / "out\\src\\empty-folder"));  // empty folders leave no trace
}

TEST(BackupE2ETest, EntriesFollowTheListingDepthFirst)
{
    // The archive's entries come in the order the folder listing returns the
    // names, a subfolder's files at the place of the subfolder's name.
    ScratchDir dir("order");
    const char* const files[] = {"m.txt", "b\\x.txt", "b\\a\\y.txt", "b\\z.txt", "a.txt", "k\\q\\w.txt", "z.txt",
                                 "k\\c.txt", "c\\d.txt", "0.txt"};
    for (const char* file : files)
        WriteBytes(dir / (std::string("src\\") + file), file);
    std::vector<std::string> expected;
    std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& folder,
                                                                            const std::string& name) {
        // Builds the expected order from the real folder listing, recursing where a folder
        // appears, rather than from any assumed sort order. Skipping names that start with '.'
        // also skips "." and "..".
        WIN32_FIND_DATAA found;
        HANDLE listing = FindFirstFileA((folder + "\\*.*").c_str(), &found);
        ASSERT_NE(INVALID_HANDLE_VALUE, listing);
        do {
            if (found.cFileName[0] == '.')
                continue;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                walk(folder + "\\" + found.cFileName, name + found.cFileName + "/");
            else
                expected.push_back(name + found.cFileName);
        } while (FindNextFileA(listing, &found));
        FindClose(listing);
    };
    walk(dir / "src", "src/");
    // Confirms that the walk found all ten files, so the order comparison is not made against a
    // short list.
    ASSERT_EQ(sizeof(files) / sizeof(files[0]), expected.size());

    RunResult result = RunKvBackup(dir, "/b order.zip src");
    EXPECT_EQ(0u, result.exitCode);
    EXPECT_EQ(expected, ListArchive(dir / "order.zip").Names());
}

TEST(BackupE2ETest, RestoresBelowAnExtendedLengthOrDevicePrefix)
{
    // Folders are made below the \\?\ or \\.\ prefix, never for it.
    ScratchDir dir("prefix");
    MakeArchive(dir, "p.zip", {{"a.txt", "alpha"}});
    char full[MAX_PATH];
    ASSERT_NE(0u, GetFullPathNameA(dir.path().c_str(), MAX_PATH, full, NULL));
    for (const char* prefix : {"\\\\?\\", "\\\\.\\"}) {
        // This gives, for example, \\?\<full scratch path>\out\new. Neither out nor new exists
        // yet, so kvBackup must create both below the prefix.
        std::string destination = std::string(prefix) + full + "\\out\\new";
        RunResult result = RunKvBackup(dir, "/r p.zip \"" + destination + "\"");
        EXPECT_EQ(0u, result.exitCode) << destination;
        EXPECT_EQ("alpha", ReadBytes(dir / "out\\new\\a.txt")) << destination;
        RemoveTree(dir / "out");
    }
}

// ---------------------------------------------------------------------------
// Failures

TEST(BackupE2ETest, AFileLockedForWritingIsPassedOver)
{
    ScratchDir dir("locked");
    WriteBytes(dir / "src\\a.txt", "a");
    WriteBytes(dir / "src\\locked.txt", "locked");
    WriteBytes(dir / "src\\z.txt", "z");
    // Another handle holds write access to locked.txt for the whole run. The expected result is
    // exit code 2, no message box, and an archive of only the other two files.
    HANDLE writer = CreateFileA((dir / "src\\locked.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ, NULL,
                                OPEN_EXISTING, 0, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, writer);
    RunResult result = RunKvBackup(dir, "/b l.zip src");
    // The handle is closed before the checks, so a failing check does not leave the file open.
    CloseHandle(writer);
    EXPECT_EQ(2u, result.exitCode);
    EXPECT_TRUE(result.boxes.empty());
    EXPECT_EQ((std::vector<std::string>{"src/a.txt", "src/z.txt"}), Sorted(ListArchive(dir / "l.zip").Names()));
}

TEST(BackupE2ETest, AMissingFolderGivesAnArchiveWithoutEntries)
{
    ScratchDir dir("missing");
    WriteBytes(dir / "m.zip", "an older archive");
    // Exit code 2 marks a run that finished with a failure. No box is shown, and the old archive
    // is still replaced.
    RunResult result = RunKvBackup(dir, "/b m.zip not-there");
    EXPECT_EQ(2u, result.exitCode);
    EXPECT_TRUE(result.boxes.empty());
    // The whole expected file is 22 bytes: 4 signature bytes and 18 zero bytes, with no entry
    // records before them.
    std::string expected("PK\x05\x06", 4);
    expected.append(18, '\0');
    EXPECT_EQ(expected, ReadBytes(dir / "m.zip"));
}

TEST(BackupE2ETest, TheArchiveInsideItsOwnFolderIsPassedOver)
{
    ScratchDir dir("inside");
    WriteBytes(dir / "src\\a.txt", "a");
    WriteBytes(dir / "src\\b\\c.txt", "c");
    // The archive is written into the folder being archived. It must not list itself, and the run
    // still ends with exit code 2.
    RunResult result = RunKvBackup(dir, "/b src\\self.zip src");
    EXPECT_EQ(2u, result.exitCode);
    ArchiveListing listing = ListArchive(dir / "src\\self.zip");
    ASSERT_EQ(zip::Error::None, listing.error);
    EXPECT_EQ((std::vector<std::string>{"src/a.txt", "src/b/c.txt"}), Sorted(listing.Names()));
}

TEST(BackupE2ETest, AReadOnlyTargetStopsTheSecondRestore)
{
    ScratchDir dir("readonly");
    // ro.txt is archived read-only, between a.txt and c.txt.
    MakeArchive(dir, "r.zip", {{"a.txt", "a"}, {"ro.txt", "read only"}, {"c.txt", "c"}}, 0, "ro.txt");
    EXPECT_EQ(0u, RunKvBackup(dir, "/r r.zip out").exitCode);
    EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_READONLY), Attributes(dir / "out\\ro.txt") & FILE_ATTRIBUTE_READONLY);
    DeleteFileA((dir / "out\\c.txt").c_str());

    // The second restore cannot overwrite the read-only ro.txt and exits with 2. c.txt comes after
    // ro.txt and was deleted before this run, so its absence shows the restore stops at the first
    // failed entry.
    EXPECT_EQ(2u, RunKvBackup(dir, "/r r.zip out").exitCode);
    EXPECT_EQ("read only", ReadBytes(dir / "out\\ro.txt"));
    EXPECT_FALSE(Exists(dir / "out\\c.txt"));
}

TEST(BackupE2ETest, AReadOnlyArchiveCanBeRestored)
{
    ScratchDir dir("rozip");
    // The archive file itself is made read-only. The restore must still open it and exit with 0.
    MakeArchive(dir, "ro.zip", {{"a.txt", "a"}}, FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(0u, RunKvBackup(dir, "/r ro.zip out").exitCode);
    EXPECT_EQ("a", ReadBytes(dir / "out\\a.txt"));
}

struct ArchiveFailureCase {
    const char* arguments;
    const char* namedInMessage;  // the archive as the message names it
    const char* reason;          // a piece of the reason, or null for the system's own text
};

class ArchiveFailureTest : public ::testing::TestWithParam<ArchiveFailureCase> {};

TEST_P(ArchiveFailureTest, ShowsTheArchiveAndTheReasonAndExitsWith1)
{
    const ArchiveFailureCase& c = GetParam();
    ScratchDir dir("archivefail");
    WriteBytes(dir / "src\\a.txt", "a");
    WriteBytes(dir / "text.zip", "plain text, no archive here");
    RunResult result = RunKvBackup(dir, c.arguments);
    EXPECT_EQ(1u, result.exitCode);
    ASSERT_EQ(1u, result.boxes.size());
    const MessageBoxSeen& box = result.boxes[0];
    EXPECT_EQ("kvBackup", box.caption);
    EXPECT_TRUE(ShowsErrorIcon(box));
    // The archive name must appear in double quotes, as it was given on the command line, and not
    // as a full path.
    EXPECT_NE(std::string::npos, box.text.find(std::string("\"") + c.namedInMessage + "\"")) << box.text;
    if (c.reason)
        EXPECT_NE(std::string::npos, box.text.find(c.reason)) << box.text;
    else
        EXPECT_NE(std::string::npos, box.text.find('\n')) << box.text;  // a line with the system's reason
    // No failing case may create the restore folder.
    EXPECT_FALSE(Exists(dir / "out"));
}

// The rows cover a backup into a missing folder, a missing archive, a plain-text file, and a
// folder given as the archive. Only the text file has a fixed reason; the others expect the
// system's text on its own line.
const ArchiveFailureCase kArchiveFailures[] = {
    {"/b no-such-folder\\x.zip src", "no-such-folder\\x.zip", nullptr},
    {"/r missing.zip out", "missing.zip", nullptr},
    {"/r text.zip out", "text.zip", "not a ZIP archive"},
    {"/r src out", "src", nullptr},  // a folder, not a file
};

std::ostream& operator<<(std::ostream& out, const ArchiveFailureCase& c)
{
    return out << "[" << c.arguments << "]";
}

INSTANTIATE_TEST_SUITE_P(Table, ArchiveFailureTest, ::testing::ValuesIn(kArchiveFailures), CaseName<ArchiveFailureCase>);

}  // namespace

// A restore killed in the middle of a file leaves no partial file under the
// target's name: where nothing was, nothing is; where a file was, it is intact.
TEST(BackupE2ETest, ARestoreKilledInTheMiddleOfAFileLeavesNoPartialFile)
{
    ScratchDir dir("killed");
    std::string big;
    // 160u << 20 is 167,772,160 bytes, large enough that the restore is still writing big.log when
    // it is killed.
    big.reserve(160u << 20);
    for (unsigned line = 0; big.size() < (160u << 20); ++line)
        big += "line " + std::to_string(line) + " of a large log that takes a while to restore\r\n";
    MakeArchive(dir, "k.zip", {{"a.txt", "first"}, {"big.log", big}});
    // Frees the 160 MB once it is in the archive, since only its absence or the old text is
    // checked later.
    big.clear();

    for (const char* round : {"new", "replacing"}) {
        SCOPED_TRACE(round);
        RemoveTree(dir / "out");
        bool replacing = std::string(round) == "replacing";
        if (replacing)
            WriteBytes(dir / "out\\big.log", "the old file");
        // The listing before the run is empty in the "new" round and holds big.log in the
        // "replacing" round.
        std::vector<std::string> before = ListFiles(dir / "out");

        RunningProgram program;
        ASSERT_TRUE(program.Start(KvBackup(), "/r k.zip out", dir.path()));
        // The big entry's file (or its temporary file) appears once a.txt is done.
        bool started = false;
        // The loop polls up to 20000 times with 1 ms sleeps and stops early if kvBackup exits.
        for (int i = 0; i < 20000 && !started && program.Running(); ++i) {
            std::vector<std::string> now = ListFiles(dir / "out");
            // a.txt adds one file, so the count must exceed before plus one. In the new round, 0
            // becomes 2 with a.txt and big.log or its temporary file. In the replacing round, 1
            // becomes 3 only if a temporary file appears beside the old big.log.
            started = now.size() > before.size() + 1;
            if (!started)
                Sleep(1);
        }
        ASSERT_TRUE(started) << "the restore did not reach the big file";
        // Lets the restore write part of the big entry before the kill.
        Sleep(50);
        ASSERT_TRUE(program.Running()) << "the restore ended before it could be killed";
        program.Kill();
        ASSERT_TRUE(program.WaitForExit(10000));
        Sleep(200);  // the system closes the killed process's handles

        EXPECT_EQ("first", ReadBytes(dir / "out\\a.txt"));
        if (replacing)
            EXPECT_EQ("the old file", ReadBytes(dir / "out\\big.log"));
        else
            EXPECT_FALSE(Exists(dir / "out\\big.log"));
    }
}
