// The archive component in-process under Wine: what it writes, what it refuses
// and what it leaves behind when something fails.
#include <algorithm>
#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include "Exception.h"
#include "TestSupport.h"
#include "ZipArchive.h"
#include "ZipException.h"

#include <tlhelp32.h>

using namespace kvtest;

namespace {

// Every archive these tests create deflates each file above 64 KB in chunks on
// two threads, so that what a failure leaves behind is checked with the pool
// on; the archive reads both settings when it is created.
const bool kPoolOn = SetEnvironmentVariableA("KV_DEFLATE_THREADS", "2") &&
                     SetEnvironmentVariableA("KV_DEFLATE_CHUNK", "65536");

// Runs f and reports which exception family member it raised, if any.
enum class Raised { Nothing, ZipError, FileError };
template <typename F>
Raised Catch(F f, zip::Error* zipError = nullptr)
{
    try {
        f();
    } catch (CZipException* e) {
        if (zipError)
            *zipError = e->m_error;
        e->Delete();
        return Raised::ZipError;
    } catch (CFileException* e) {
        e->Delete();
        return Raised::FileError;
    }
    return Raised::Nothing;
}

SYSTEMTIME Local(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second)
{
    SYSTEMTIME t = {};
    t.wYear = year;
    t.wMonth = month;
    t.wDay = day;
    t.wHour = hour;
    t.wMinute = minute;
    t.wSecond = second;
    return t;
}

std::string MakeArchive(const ScratchDir& dir, const std::vector<std::pair<std::string, std::string>>& files)
{
    std::string archivePath = dir / "test.zip";
    ZipArchive archive;
    archive.Open(archivePath.c_str(), ZipArchive::Create);
    for (const auto& file : files) {
        WriteBytes(dir / ("in\\" + file.first), file.second);
        EXPECT_TRUE(archive.AddFile((dir / ("in\\" + file.first)).c_str(), false));
    }
    archive.Close();
    return archivePath;
}

}  // namespace

TEST(ZipArchiveTest, ArchiveWithoutEntriesIsTheEndRecordAlone)
{
    ScratchDir dir("empty");
    ZipArchive archive;
    archive.Open((dir / "empty.zip").c_str(), ZipArchive::Create);
    archive.Close();
    std::string expected("PK\x05\x06", 4);
    expected.append(18, '\0');
    EXPECT_EQ(expected, ReadBytes(dir / "empty.zip"));
}

TEST(ZipArchiveTest, EntryHeadersHoldVersionTimeAttributesAndNames)
{
    ScratchDir dir("headers");
    std::string file = dir / "sub\\data.txt";
    WriteBytes(file, PatternBytes(100000, 1));
    ASSERT_TRUE(SetLastWriteTime(file, Local(2001, 2, 3, 4, 5, 7)));
    SetFileAttributesA(file.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);

    ZipArchive archive;
    archive.Open((dir / "a.zip").c_str(), ZipArchive::Create);
    EXPECT_TRUE(archive.AddFile(file.c_str(), true));
    EXPECT_TRUE(archive.AddFile(file.c_str(), false));
    archive.Close();

    ArchiveListing listing = ListArchive(dir / "a.zip");
    ASSERT_EQ(zip::Error::None, listing.error);
    ASSERT_EQ(2u, listing.entries.size());
    // The full path less the drive and its backslash; the bare name.
    std::string full = file.substr(3);
    std::replace(full.begin(), full.end(), '\\', '/');
    EXPECT_EQ(full, listing.entries[0].name);
    EXPECT_EQ("data.txt", listing.entries[1].name);
    for (const zip::DirectoryEntry& e : listing.entries) {
        EXPECT_EQ(20, e.versionMadeBy);
        EXPECT_EQ(zip::kMethodDeflated, e.method);
        EXPECT_EQ(100000u, e.uncompressedSize);
        EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE), e.externalAttributes);
        EXPECT_EQ(((2001 - 1980) << 9) | (2 << 5) | 3, e.modified.date);
        EXPECT_EQ((4 << 11) | (5 << 5) | 3, e.modified.time);  // 7 seconds stored as 6
    }
}

TEST(ZipArchiveTest, TimesOutsideTheDosRangeAreClamped)
{
    ScratchDir dir("clamp");
    WriteBytes(dir / "old.txt", "old");
    WriteBytes(dir / "future.txt", "future");
    ASSERT_TRUE(SetLastWriteTime(dir / "old.txt", Local(1975, 6, 1, 12, 0, 0)));
    ASSERT_TRUE(SetLastWriteTime(dir / "future.txt", Local(2150, 6, 1, 12, 0, 0)));
    ZipArchive archive;
    archive.Open((dir / "t.zip").c_str(), ZipArchive::Create);
    EXPECT_TRUE(archive.AddFile((dir / "old.txt").c_str(), false));
    EXPECT_TRUE(archive.AddFile((dir / "future.txt").c_str(), false));
    archive.Close();
    ArchiveListing listing = ListArchive(dir / "t.zip");
    ASSERT_EQ(2u, listing.entries.size());
    EXPECT_EQ((0 << 9) | (1 << 5) | 1, listing.entries[0].modified.date);
    EXPECT_EQ(0, listing.entries[0].modified.time);
    EXPECT_EQ((127 << 9) | (12 << 5) | 31, listing.entries[1].modified.date);
    EXPECT_EQ((23 << 11) | (59 << 5) | 29, listing.entries[1].modified.time);
}

TEST(ZipArchiveTest, FilesThatCannotBeAddedLeaveTheArchiveUsable)
{
    ScratchDir dir("refused");
    WriteBytes(dir / "first.txt", "first");
    WriteBytes(dir / "locked.txt", "locked");
    WriteBytes(dir / "last.txt", "last");
    // Another program writing the file keeps readers that shut writers out away.
    HANDLE writer = CreateFileA((dir / "locked.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0,
                                NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, writer);

    ZipArchive archive;
    archive.Open((dir / "r.zip").c_str(), ZipArchive::Create);
    EXPECT_TRUE(archive.AddFile((dir / "first.txt").c_str(), false));
    EXPECT_FALSE(archive.AddFile((dir / "missing.txt").c_str(), false));
    EXPECT_FALSE(archive.AddFile((dir / "locked.txt").c_str(), false));
    EXPECT_FALSE(archive.AddFile(dir.path().c_str(), false));            // a folder
    EXPECT_FALSE(archive.AddFile((dir.path() + "\\").c_str(), false));  // no name part
    EXPECT_TRUE(archive.AddFile((dir / "last.txt").c_str(), false));
    archive.Close();
    CloseHandle(writer);

    ArchiveListing listing = ListArchive(dir / "r.zip");
    ASSERT_EQ(zip::Error::None, listing.error);
    EXPECT_EQ((std::vector<std::string>{"first.txt", "last.txt"}), listing.Names());
}

TEST(ZipArchiveTest, AReadErrorRollsTheEntryBack)
{
    KV_SKIP_UNDER_WINE("ReadFile ignores byte-range locks (LockFile), so the read error cannot be made");
    ScratchDir dir("rollback");
    WriteBytes(dir / "a.txt", PatternBytes(300000, 2));
    WriteBytes(dir / "bad.bin", PatternBytes(300000, 3));
    WriteBytes(dir / "c.txt", "after");
    // A locked range makes reading fail half-way through the file.
    HANDLE locker = CreateFileA((dir / "bad.bin").c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, locker);
    ASSERT_TRUE(LockFile(locker, 200000, 0, 1000, 0));

    ZipArchive archive;
    archive.Open((dir / "rb.zip").c_str(), ZipArchive::Create);
    EXPECT_TRUE(archive.AddFile((dir / "a.txt").c_str(), false));
    EXPECT_EQ(Raised::FileError, Catch([&] { archive.AddFile((dir / "bad.bin").c_str(), false); }));
    EXPECT_TRUE(archive.AddFile((dir / "c.txt").c_str(), false));
    archive.Close();
    UnlockFile(locker, 200000, 0, 1000, 0);
    CloseHandle(locker);

    ArchiveListing listing = ListArchive(dir / "rb.zip");
    ASSERT_EQ(zip::Error::None, listing.error);
    EXPECT_EQ((std::vector<std::string>{"a.txt", "c.txt"}), listing.Names());
    // Nothing of the failed entry is left between the two.
    EXPECT_EQ(listing.entries[0].localHeaderOffset + zip::kLocalHeaderSize + 5 + listing.entries[0].compressedSize,
              listing.entries[1].localHeaderOffset);

    ZipArchive reader;
    reader.Open((dir / "rb.zip").c_str(), ZipArchive::Existing);
    EXPECT_TRUE(reader.ExtractEntry(0, (dir / "out").c_str()));
    EXPECT_TRUE(reader.ExtractEntry(1, (dir / "out").c_str()));
    EXPECT_FALSE(reader.ExtractEntry(2, (dir / "out").c_str()));
    reader.Close();
    EXPECT_EQ(PatternBytes(300000, 2), ReadBytes(dir / "out\\a.txt"));
    EXPECT_EQ("after", ReadBytes(dir / "out\\c.txt"));
}

TEST(ZipArchiveTest, AnExistingArchiveIsOnlyReadEvenWhenReadOnly)
{
    ScratchDir dir("existing");
    std::string path = MakeArchive(dir, {{"x.txt", "x"}});
    std::string before = ReadBytes(path);
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY);

    ZipArchive archive;
    archive.Open(path.c_str(), ZipArchive::Existing);
    EXPECT_EQ(1u, archive.GetCount());
    EXPECT_FALSE(archive.AddFile((dir / "in\\x.txt").c_str(), false));
    EXPECT_TRUE(archive.ExtractEntry(0, (dir / "out").c_str()));
    archive.Close();
    EXPECT_EQ(before, ReadBytes(path));
    EXPECT_EQ("x", ReadBytes(dir / "out\\x.txt"));
}

TEST(ZipArchiveTest, ExtractRestoresTimeAndAttributesAndMakesFolders)
{
    ScratchDir dir("extract");
    std::string file = dir / "in\\deep\\f.txt";
    WriteBytes(file, "content");
    ASSERT_TRUE(SetLastWriteTime(file, Local(2010, 7, 8, 9, 10, 12)));
    SetFileAttributesA(file.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM);
    ZipArchive writer;
    writer.Open((dir / "e.zip").c_str(), ZipArchive::Create);
    ASSERT_TRUE(writer.AddFile(file.c_str(), true));
    writer.Close();

    // The destination folder does not exist yet; trailing backslashes are dropped.
    std::string destination = dir / "new\\dest\\\\";
    ZipArchive reader;
    reader.Open((dir / "e.zip").c_str(), ZipArchive::Existing);
    ASSERT_TRUE(reader.ExtractEntry(0, destination.c_str()));
    EXPECT_FALSE(reader.ExtractEntry(1, destination.c_str()));
    reader.Close();

    std::string restored = dir / ("new\\dest\\" + file.substr(3));
    EXPECT_EQ("content", ReadBytes(restored));
    EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM),
              Attributes(restored) & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN));
    SYSTEMTIME t;
    ASSERT_TRUE(GetLastWriteTime(restored, t));
    EXPECT_EQ(2010, t.wYear);
    EXPECT_EQ(9, t.wHour);
    EXPECT_EQ(12, t.wSecond);
}

TEST(ZipArchiveTest, AReadOnlyTargetRaisesAFileErrorAndStaysAsItWas)
{
    ScratchDir dir("readonly");
    std::string path = MakeArchive(dir, {{"t.txt", "new content"}});
    WriteBytes(dir / "out\\t.txt", "old");
    SetFileAttributesA((dir / "out\\t.txt").c_str(), FILE_ATTRIBUTE_READONLY);
    ZipArchive reader;
    reader.Open(path.c_str(), ZipArchive::Existing);
    EXPECT_EQ(Raised::FileError, Catch([&] { reader.ExtractEntry(0, (dir / "out").c_str()); }));
    reader.Close();
    EXPECT_EQ("old", ReadBytes(dir / "out\\t.txt"));
    EXPECT_EQ((std::vector<std::string>{"t.txt"}), ListFiles(dir / "out"));
}

// A damaged entry leaves no file where there was none and keeps the file that
// was there, small entries (checked in memory before their file is made) and
// large ones (written while their file is marked for deletion) alike.
TEST(ZipArchiveTest, ADamagedEntryLeavesNoFileAndKeepsTheFileThatWasThere)
{
    for (size_t size : {size_t(50000), size_t(1200000)}) {
        for (bool existing : {false, true}) {
            SCOPED_TRACE(testing::Message() << size << " bytes, " << (existing ? "over a file" : "new"));
            ScratchDir dir("damaged");
            std::string path = MakeArchive(dir, {{"ok.txt", "fine"}, {"bad.txt", PatternBytes(size, 4)}});
            std::string bytes = ReadBytes(path);
            ArchiveListing listing = ListArchive(path);
            ASSERT_EQ(2u, listing.entries.size());
            size_t data = listing.entries[1].localHeaderOffset + zip::kLocalHeaderSize + 7;
            bytes[data + listing.entries[1].compressedSize / 2] ^= 0x55;
            WriteBytes(path, bytes);
            if (existing)
                WriteBytes(dir / "out\\bad.txt", "previous");

            ZipArchive reader;
            reader.Open(path.c_str(), ZipArchive::Existing);
            EXPECT_TRUE(reader.ExtractEntry(0, (dir / "out").c_str()));
            zip::Error error = zip::Error::None;
            EXPECT_EQ(Raised::ZipError, Catch([&] { reader.ExtractEntry(1, (dir / "out").c_str()); }, &error));
            EXPECT_TRUE(error == zip::Error::BadCrc || error == zip::Error::DataError ||
                        error == zip::Error::SizeMismatch || error == zip::Error::TooMuchData)
                << zip::ErrorText(error);
            reader.Close();
            if (existing) {
                EXPECT_EQ("previous", ReadBytes(dir / "out\\bad.txt"));
                EXPECT_EQ((std::vector<std::string>{"bad.txt", "ok.txt"}), ListFiles(dir / "out"));  // no temporary file
            } else {
                EXPECT_EQ((std::vector<std::string>{"ok.txt"}), ListFiles(dir / "out"));
            }
        }
    }
}

namespace {

// 1.2 MB of text that differs from one seed to another, more than is checked in
// memory.
std::string BigText(char seed)
{
    std::string text;
    for (unsigned line = 0; text.size() < 1200 * 1024; ++line)
        text += std::string(1, seed) + " line " + std::to_string(line * 7919u % 100003u) + " of the log\r\n";
    return text;
}

// The file's identity (its inode under Wine): the same after a restore only
// when the file was kept, not replaced.
uint64_t FileId(const std::string& path)
{
    HANDLE file = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, 0, NULL);
    BY_HANDLE_FILE_INFORMATION info = {};
    bool known = file != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file, &info);
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    return known ? (uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow) : 0;
}

}  // namespace

// Over a tree restored before: a file of the entry's size and time that holds
// its data (small, or larger than is checked in memory) is kept and gets the
// stored attributes; one of the same size and time with other
// data, one of another size and one of another time get the stored data, time
// and attributes too.
TEST(ZipArchiveTest, RestoringOverAFileGivesTheStoredDataTimeAndAttributes)
{
    ScratchDir dir("over");
    const std::vector<std::pair<std::string, std::string>> files = {{"same.txt", "the same data"},
                                                                     {"other.txt", "the data of it"},
                                                                     {"size.txt", "short"},
                                                                     {"time.txt", "the same data, another time"},
                                                                     {"empty.txt", ""},
                                                                     {"big-same.txt", BigText('s')},
                                                                     {"big-other.txt", BigText('o')}};
    const SYSTEMTIME stored = Local(2011, 3, 4, 5, 6, 8);
    for (const auto& file : files) {
        WriteBytes(dir / ("in\\" + file.first), file.second);
        ASSERT_TRUE(SetLastWriteTime(dir / ("in\\" + file.first), stored));
        SetFileAttributesA((dir / ("in\\" + file.first)).c_str(), FILE_ATTRIBUTE_ARCHIVE);
    }
    ZipArchive writer;
    writer.Open((dir / "o.zip").c_str(), ZipArchive::Create);
    for (const auto& file : files)
        ASSERT_TRUE(writer.AddFile((dir / ("in\\" + file.first)).c_str(), false));
    writer.Close();

    std::string out = dir / "out";
    WriteBytes(out + "\\same.txt", "the same data");
    WriteBytes(out + "\\other.txt", "not this data!");  // the same size
    WriteBytes(out + "\\size.txt", "longer than the stored file");
    WriteBytes(out + "\\time.txt", "the same data, another time");
    WriteBytes(out + "\\empty.txt", "");
    WriteBytes(out + "\\big-same.txt", BigText('s'));
    std::string differsAtTheEnd = BigText('o');
    differsAtTheEnd[differsAtTheEnd.size() - 2] ^= 1;  // found only after many chunks were compared
    WriteBytes(out + "\\big-other.txt", differsAtTheEnd);
    for (const auto& file : files) {
        bool otherTime = file.first == "time.txt";
        ASSERT_TRUE(SetLastWriteTime(out + "\\" + file.first, otherTime ? Local(2020, 1, 2, 3, 4, 6) : stored));
        SetFileAttributesA((out + "\\" + file.first).c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    }

    const uint64_t sameId = FileId(out + "\\same.txt"), bigSameId = FileId(out + "\\big-same.txt");
    ASSERT_NE(0u, sameId);

    ZipArchive reader;
    reader.Open((dir / "o.zip").c_str(), ZipArchive::Existing);
    for (unsigned i = 0; i < files.size(); ++i)
        EXPECT_EQ(Raised::Nothing, Catch([&] { EXPECT_TRUE(reader.ExtractEntry(i, out.c_str())); })) << i;
    reader.Close();
    for (const auto& file : files) {
        SCOPED_TRACE(file.first);
        std::string restored = out + "\\" + file.first;
        EXPECT_EQ(file.second, ReadBytes(restored));
        EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE),
                  Attributes(restored) & (FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
        SYSTEMTIME t;
        ASSERT_TRUE(GetLastWriteTime(restored, t));
        EXPECT_EQ(2011, t.wYear);
        EXPECT_EQ(5, t.wHour);
        EXPECT_EQ(8, t.wSecond);
    }
    // The files that held the data already were kept, never written.
    EXPECT_EQ(sameId, FileId(out + "\\same.txt"));
    EXPECT_EQ(bigSameId, FileId(out + "\\big-same.txt"));
    EXPECT_EQ((std::vector<std::string>{"big-other.txt", "big-same.txt", "empty.txt", "other.txt", "same.txt",
                                        "size.txt", "time.txt"}),
              ListFiles(out));
}

TEST(ZipArchiveTest, EveryTruncationIsRefusedOnOpen)
{
    ScratchDir dir("truncated");
    std::string path = MakeArchive(dir, {{"a.txt", "alpha alpha alpha"}, {"b.txt", ""}});
    std::string bytes = ReadBytes(path);
    for (size_t length = 0; length < bytes.size(); ++length) {
        WriteBytes(dir / "cut.zip", bytes.substr(0, length));
        ZipArchive archive;
        EXPECT_NE(Raised::Nothing, Catch([&] { archive.Open((dir / "cut.zip").c_str(), ZipArchive::Existing); }))
            << "length " << length;
    }
}

TEST(ZipArchiveTest, OpenFailuresRaiseTheRightKind)
{
    ScratchDir dir("openfail");
    WriteBytes(dir / "text.zip", "this is not an archive at all, just some text");
    EXPECT_EQ(Raised::FileError, Catch([&] {
                  ZipArchive a;
                  a.Open((dir / "missing.zip").c_str(), ZipArchive::Existing);
              }));
    EXPECT_EQ(Raised::ZipError, Catch([&] {
                  ZipArchive a;
                  a.Open((dir / "text.zip").c_str(), ZipArchive::Existing);
              }));
    EXPECT_EQ(Raised::FileError, Catch([&] {
                  ZipArchive a;
                  a.Open((dir / "no\\such\\folder\\x.zip").c_str(), ZipArchive::Create);
              }));
}

namespace {

// The threads this process has, as the system lists them.
int ThreadsOfThisProcess()
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return -1;
    int count = 0;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        count += entry.th32OwnerProcessID == GetCurrentProcessId();
    CloseHandle(snapshot);
    return count;
}

// Sets a variable of the environment (KV_DEFLATE_THREADS, KV_DEFLATE_CHUNK) for
// the archives created in its lifetime.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value) : m_strName(name)
    {
        char old[32];
        DWORD length = GetEnvironmentVariableA(name, old, sizeof(old));
        m_bHad = length > 0 && length < sizeof(old);
        if (m_bHad)
            m_strOld = old;
        SetEnvironmentVariableA(name, value);
    }
    ~ScopedEnvironment() { SetEnvironmentVariableA(m_strName.c_str(), m_bHad ? m_strOld.c_str() : NULL); }

private:
    std::string m_strName;
    bool m_bHad;
    std::string m_strOld;
};

}  // namespace

// A large file is deflated in chunks on the pool when there is more than one
// thread: the archive is the same on two threads and on three, and differs from
// the single stream of one thread; every one of them restores. The pool's
// threads end when the archive is closed.
TEST(ZipArchiveTest, LargeEntriesComeOutTheSameOnAnyNumberOfThreadsAndThePoolEndsWithTheArchive)
{
    ASSERT_TRUE(kPoolOn);
    ScratchDir dir("pool");
    const std::string data = PatternBytes(3 * 1024 * 1024 + 5, 31);
    WriteBytes(dir / "big.log", data);
    WriteBytes(dir / "small.txt", "small");
    std::map<std::string, std::string> archives;
    for (const char* threads : {"1", "2", "3"}) {
        SCOPED_TRACE(threads);
        ScopedEnvironment setting("KV_DEFLATE_THREADS", threads);
        int before = ThreadsOfThisProcess();
        std::string path = dir / (std::string("t") + threads + ".zip");
        {
            ZipArchive archive;
            archive.Open(path.c_str(), ZipArchive::Create);
            EXPECT_TRUE(archive.AddFile((dir / "big.log").c_str(), false));
            EXPECT_TRUE(archive.AddFile((dir / "small.txt").c_str(), false));
            EXPECT_TRUE(archive.AddFile((dir / "big.log").c_str(), true));
            int pool = std::string(threads) == "1" ? 0 : atoi(threads);
            EXPECT_EQ(before + pool, ThreadsOfThisProcess());
            archive.Close();
            EXPECT_EQ(before, ThreadsOfThisProcess());
        }
        archives[threads] = ReadBytes(path);

        ZipArchive reader;
        reader.Open(path.c_str(), ZipArchive::Existing);
        EXPECT_EQ(3u, reader.GetCount());
        std::string out = dir / (std::string("out") + threads);
        EXPECT_TRUE(reader.ExtractEntry(0, out.c_str()));
        EXPECT_TRUE(reader.ExtractEntry(1, out.c_str()));
        reader.Close();
        EXPECT_EQ(data, ReadBytes(out + "\\big.log"));
        EXPECT_EQ("small", ReadBytes(out + "\\small.txt"));
    }
    EXPECT_EQ(archives["2"], archives["3"]);
    EXPECT_NE(archives["1"], archives["2"]);
    EXPECT_LE(archives["2"].size(), archives["1"].size() + archives["1"].size() / 100);
}

// Small files are read whole and deflated on the pool while the next file is
// read, then written in the order they were added: the archive is byte for byte
// the one a single thread writes, whatever the number of threads. Files that
// cannot be added, and a large file in chunks, come between them as they would.
TEST(ZipArchiveTest, SmallFilesOnThePoolComeOutAsOnOneThreadInTheirOrder)
{
    ASSERT_TRUE(kPoolOn);
    ScratchDir dir("queue");
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 30; ++i) {
        size_t length = i % 7 == 0 ? size_t(i % 2) : size_t(i) * 2311 % 65537;  // 0 .. 64 KB + 1
        std::string data = PatternBytes(length, static_cast<unsigned>(i));
        if (i % 4 == 1)
            data = std::string(length, static_cast<char>('a' + i % 26));
        files.push_back({"f" + std::to_string(i) + ".dat", data});
        WriteBytes(dir / ("in\\" + files.back().first), data);
    }
    const std::string large = PatternBytes(300 * 1024, 77);
    WriteBytes(dir / "in\\large.log", large);

    std::map<std::string, std::string> archives;
    for (const char* threads : {"1", "2", "3"}) {
        for (const char* chunk : {"65536", "1048576"}) {  // large.log in chunks, or queued whole too
            std::string key = std::string(threads) + "/" + chunk;
            SCOPED_TRACE(key);
            ScopedEnvironment threadSetting("KV_DEFLATE_THREADS", threads);
            ScopedEnvironment chunkSetting("KV_DEFLATE_CHUNK", chunk);
            std::string path = dir / ("t" + std::string(threads) + "_" + chunk + ".zip");
            ZipArchive archive;
            archive.Open(path.c_str(), ZipArchive::Create);
            unsigned count = 0;
            for (size_t i = 0; i < files.size(); ++i) {
                EXPECT_TRUE(archive.AddFile((dir / ("in\\" + files[i].first)).c_str(), false));
                EXPECT_EQ(++count, archive.GetCount());
                if (i == 10) {
                    EXPECT_FALSE(archive.AddFile((dir / "in\\missing.dat").c_str(), false));
                }
                if (i == 20) {
                    EXPECT_TRUE(archive.AddFile((dir / "in\\large.log").c_str(), false));
                    EXPECT_EQ(++count, archive.GetCount());
                }
            }
            archive.Close();
            archives[key] = ReadBytes(path);

            ArchiveListing listing = ListArchive(path);
            ASSERT_EQ(zip::Error::None, listing.error);
            ASSERT_EQ(files.size() + 1, listing.entries.size());
            ZipArchive reader;
            reader.Open(path.c_str(), ZipArchive::Existing);
            std::string out = dir / ("out" + std::string(threads) + "_" + chunk);
            for (unsigned i = 0; i < reader.GetCount(); ++i)
                EXPECT_TRUE(reader.ExtractEntry(i, out.c_str()));
            reader.Close();
            for (size_t i = 0; i < files.size(); ++i) {
                EXPECT_EQ(files[i].first, listing.entries[i < 21 ? i : i + 1].name);
                EXPECT_EQ(files[i].second, ReadBytes(out + "\\" + files[i].first));
            }
            EXPECT_EQ("large.log", listing.entries[21].name);
            EXPECT_EQ(large, ReadBytes(out + "\\large.log"));
        }
    }
    // With large.log below a chunk every entry is one stream, on any number of
    // threads; in chunks it is the same on two threads and three.
    EXPECT_EQ(archives["1/1048576"], archives["2/1048576"]);
    EXPECT_EQ(archives["1/1048576"], archives["3/1048576"]);
    EXPECT_EQ(archives["1/1048576"], archives["1/65536"]);
    EXPECT_EQ(archives["2/65536"], archives["3/65536"]);
    EXPECT_NE(archives["1/65536"], archives["2/65536"]);
}

// The end record counts up to 65,534 entries; from 65,535 on the archive ends
// in a ZIP64 end record and its locator, which a smaller archive never has.
TEST(ZipArchiveTest, AnArchiveOf65535EntriesGetsZip64EndRecords)
{
    ScratchDir dir("cap");
    WriteBytes(dir / "e", "");
    std::string file = dir / "e";
    for (unsigned count : {2u, 65535u}) {
        std::string path = dir / ("cap" + std::to_string(count) + ".zip");
        ZipArchive archive;
        archive.Open(path.c_str(), ZipArchive::Create);
        for (unsigned i = 0; i < count; ++i)
            ASSERT_TRUE(archive.AddFile(file.c_str(), false)) << i;
        archive.Close();
        std::string bytes = ReadBytes(path);
        ASSERT_GT(bytes.size(), 98u);
        bool zip64 = bytes.compare(bytes.size() - 42, 4, "PK\x06\x07") == 0 &&
                     bytes.compare(bytes.size() - 98, 4, "PK\x06\x06") == 0;
        EXPECT_EQ(count >= 65535, zip64) << count;
        ZipArchive reader;
        reader.Open(path.c_str(), ZipArchive::Existing);
        EXPECT_EQ(count, reader.GetCount());
        reader.Close();
    }
}

namespace {

// An archive file read in place, for archives too large to load.
class HandleSource : public zip::Source {
public:
    explicit HandleSource(const std::string& path)
        : m_file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL))
    {
        LARGE_INTEGER size = {};
        if (m_file != INVALID_HANDLE_VALUE && GetFileSizeEx(m_file, &size))
            m_size = static_cast<uint64_t>(size.QuadPart);
    }
    ~HandleSource() override
    {
        if (m_file != INVALID_HANDLE_VALUE)
            CloseHandle(m_file);
    }
    uint64_t Size() const override { return m_size; }
    bool ReadAt(uint64_t offset, void* buffer, size_t length) override
    {
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(offset);
        DWORD got = 0;
        return SetFilePointerEx(m_file, at, NULL, FILE_BEGIN) &&
               ReadFile(m_file, buffer, static_cast<DWORD>(length), &got, NULL) && got == length;
    }

private:
    HANDLE m_file;
    uint64_t m_size = 0;
};

std::string ReadWide(const std::wstring& path)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return "(missing)";
    char buffer[256];
    DWORD got = 0;
    std::string data;
    if (ReadFile(file, buffer, sizeof(buffer), &got, NULL))
        data.assign(buffer, got);
    CloseHandle(file);
    return data;
}

}  // namespace

// An archive that grows past 4 GiB: a sparse file of 4 GiB + 1 MiB packed at
// level 0 (stored blocks, so the archive holds all of it), then small files
// whose local headers lie past 4 GiB, so each has a ZIP64 field for its
// offset: one of an ASCII name, one whose name the ANSI code page holds but
// the OEM one does not (a Unicode Path extra field beside the ZIP64 one), one
// in UTF-8 (flag 11). The writer seeks back to the first local header from
// past 4 GiB; the reader finds the directory, the small entries and the ZIP64
// records there. Costs 4 GiB of disk space for a moment.
TEST(ZipArchiveTest, AnArchivePast4GiBReadsBack)
{
    ScratchDir dir("past4gib");
    const uint64_t bigSize = (uint64_t(4) << 30) + (1 << 20);
    {
        HANDLE big = CreateFileA((dir / "big.bin").c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL);
        ASSERT_NE(big, INVALID_HANDLE_VALUE);
        LARGE_INTEGER end;
        end.QuadPart = static_cast<LONGLONG>(bigSize - 4);
        DWORD written = 0;
        EXPECT_TRUE(SetFilePointerEx(big, end, NULL, FILE_BEGIN) && WriteFile(big, "tail", 4, &written, NULL));
        CloseHandle(big);
    }
    const std::string euroName = "\x80uro.txt";  // the euro sign of code page 1252, which 437 lacks
    const std::wstring cyrillicName = L"\x0436\x0443\x043A.txt";
    const std::wstring wideDir(dir.path().begin(), dir.path().end());
    WriteBytes(dir / "small.txt", "behind four gigabytes");
    WriteBytes(dir / euroName, "a euro behind four gigabytes");
    {
        HANDLE file = CreateFileW((wideDir + L"\\" + cyrillicName).c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(file, "a beetle", 8, &written, NULL));
        CloseHandle(file);
    }
    std::string path = dir / "past.zip";
    {
        ZipArchive archive;
        archive.Open(path.c_str(), ZipArchive::Create);
        ASSERT_TRUE(archive.AddFile((dir / "big.bin").c_str(), false, 0));
        ASSERT_TRUE(archive.AddFile((dir / "small.txt").c_str(), false));
        ASSERT_TRUE(archive.AddFile((dir / euroName).c_str(), false));
        ASSERT_TRUE(archive.AddFile((wideDir + L"\\" + cyrillicName).c_str(), false));
        archive.Close();
    }
    DeleteFileA((dir / "big.bin").c_str());
    std::string bytes;
    {
        HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        LARGE_INTEGER size, at;
        ASSERT_TRUE(GetFileSizeEx(file, &size));
        EXPECT_GT(uint64_t(size.QuadPart), bigSize);
        at.QuadPart = size.QuadPart - 98;
        char tail[98];
        DWORD got = 0;
        EXPECT_TRUE(SetFilePointerEx(file, at, NULL, FILE_BEGIN) && ReadFile(file, tail, sizeof(tail), &got, NULL));
        CloseHandle(file);
        bytes.assign(tail, got);
    }
    EXPECT_EQ(bytes.substr(0, 4), "PK\x06\x06");  // the ZIP64 end record and locator
    EXPECT_EQ(bytes.substr(56, 4), "PK\x06\x07");

    {
        HandleSource source(path);
        zip::Directory directory;
        ASSERT_EQ(zip::Error::None, zip::ReadDirectory(source, directory));
        ASSERT_EQ(4u, directory.entries.size());
        EXPECT_EQ(bigSize, directory.entries[0].uncompressedSize);
        for (size_t i = 1; i < 4; ++i)
            EXPECT_GT(directory.entries[i].localHeaderOffset, bigSize) << i;
        EXPECT_EQ("small.txt", directory.entries[1].name);
        EXPECT_EQ(45, directory.entries[1].versionMadeBy);
        EXPECT_EQ("\xE2\x82\xACuro.txt", directory.entries[2].unicodeName);
        EXPECT_EQ(0, directory.entries[2].flags & zip::kFlagUtf8);
        EXPECT_EQ(45, directory.entries[2].versionMadeBy);
        EXPECT_EQ("\xD0\xB6\xD1\x83\xD0\xBA.txt", directory.entries[3].name);
        EXPECT_EQ(zip::kFlagUtf8, directory.entries[3].flags & zip::kFlagUtf8);
        EXPECT_EQ((10 << 8) | 45, directory.entries[3].versionMadeBy);  // NTFS, ZIP64
    }

    ZipArchive reader;
    reader.Open(path.c_str(), ZipArchive::Existing);
    ASSERT_EQ(4u, reader.GetCount());
    for (unsigned i = 1; i < 4; ++i)
        EXPECT_TRUE(reader.ExtractEntry(i, (wideDir + L"\\out").c_str())) << i;
    reader.Close();
    EXPECT_EQ(ReadBytes(dir / "out\\small.txt"), "behind four gigabytes");
    EXPECT_EQ(ReadBytes(dir / ("out\\" + euroName)), "a euro behind four gigabytes");
    EXPECT_EQ(ReadWide(wideDir + L"\\out\\" + cyrillicName), "a beetle");
}

// A file whose target fits MAX_PATH restores, new or replacing a file, however
// short its name: the temporary file beside it fits wherever it does. The
// folder is as long as CreateDirectoryA allows (MAX_PATH - 12 characters).
TEST(ZipArchiveTest, TargetsUpToMaxPathRestore)
{
    ScratchDir dir("maxpath");
    const std::vector<std::pair<std::string, std::string>> files = {
        {"f", "one letter"}, {"f.txt", "five letters"}, {"abcdefg.txt", "up to the limit"}};
    std::string path = MakeArchive(dir, files);
    std::string destination = dir / "d";
    while (destination.size() < MAX_PATH - 12 - 1) {
        size_t step = std::min<size_t>(100, MAX_PATH - 12 - 1 - destination.size() - 1);
        destination += "\\" + std::string(step, 'x');
    }
    ASSERT_EQ(size_t(MAX_PATH - 13), destination.size());
    ASSERT_EQ(size_t(MAX_PATH - 1), (destination + "\\abcdefg.txt").size());

    for (const char* round : {"new", "replacing"}) {
        SCOPED_TRACE(round);
        ZipArchive reader;
        reader.Open(path.c_str(), ZipArchive::Existing);
        for (unsigned i = 0; i < files.size(); ++i)
            EXPECT_EQ(Raised::Nothing, Catch([&] { EXPECT_TRUE(reader.ExtractEntry(i, destination.c_str())); }))
                << files[i].first;
        reader.Close();
        for (const auto& file : files)
            EXPECT_EQ(file.second, ReadBytes(destination + "\\" + file.first));
        EXPECT_EQ((std::vector<std::string>{"abcdefg.txt", "f", "f.txt"}), ListFiles(destination));
    }
}

// A restored file has exactly the stored attributes that SetFileAttributes
// takes (read-only, hidden, system, archive, not content indexed, temporary,
// offline), whether it is new or replaces a file: what SetFileAttributesA
// makes of them on a plain file, not what CreateFile happens to keep. Anything
// else a foreign archive carries (a folder bit, compression, Unix modes) is
// left out.
TEST(ZipArchiveTest, RestoredAttributesAreTheStoredOnesThatCanBeSet)
{
    const DWORD kSets[] = {
        0,
        FILE_ATTRIBUTE_ARCHIVE,
        FILE_ATTRIBUTE_NORMAL,
        FILE_ATTRIBUTE_READONLY,
        FILE_ATTRIBUTE_HIDDEN,
        FILE_ATTRIBUTE_SYSTEM,
        FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE,
        FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM,
        FILE_ATTRIBUTE_NOT_CONTENT_INDEXED,
        FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN,
        FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_ARCHIVE,
        FILE_ATTRIBUTE_OFFLINE,
        FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN,
        FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_SPARSE_FILE | FILE_ATTRIBUTE_SYSTEM,
        0x81A40000u | FILE_ATTRIBUTE_ARCHIVE,  // a Unix mode in the high half
    };
    const DWORD kSettable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                            FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                            FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    const size_t count = sizeof(kSets) / sizeof(kSets[0]);
    ScratchDir dir("attributes");
    std::vector<std::pair<std::string, std::string>> files;
    for (size_t i = 0; i < count; ++i)
        files.push_back({"f" + std::to_string(i) + ".txt", "data " + std::to_string(i)});
    std::string path = MakeArchive(dir, files);
    // Each entry's external attributes, patched in the central directory.
    std::string bytes = ReadBytes(path);
    ArchiveListing listing = ListArchive(path);
    ASSERT_EQ(count, listing.entries.size());
    size_t at = bytes.rfind(std::string("PK\x05\x06", 4));
    at = zip::Get32(reinterpret_cast<const unsigned char*>(&bytes[at + 16]));
    for (size_t i = 0; i < count; ++i) {
        ASSERT_EQ(zip::kCentralHeaderSignature, zip::Get32(reinterpret_cast<const unsigned char*>(&bytes[at])));
        zip::Put32(reinterpret_cast<unsigned char*>(&bytes[at + 38]), kSets[i]);
        at += zip::kCentralHeaderSize + listing.entries[i].name.size();
    }
    WriteBytes(path, bytes);

    // What SetFileAttributesA makes of each set on a plain file here.
    std::vector<DWORD> expected;
    for (size_t i = 0; i < count; ++i) {
        std::string reference = dir / ("ref\\" + std::to_string(i));
        WriteBytes(reference, "x");
        DWORD settable = kSets[i] & kSettable;
        ASSERT_TRUE(SetFileAttributesA(reference.c_str(), settable ? settable : FILE_ATTRIBUTE_NORMAL));
        expected.push_back(Attributes(reference));
        SetFileAttributesA(reference.c_str(), FILE_ATTRIBUTE_NORMAL);
    }

    for (const char* round : {"new", "replacing"}) {
        SCOPED_TRACE(round);
        std::string out = dir / "out";
        if (std::string(round) == "replacing") {
            for (const auto& file : files) {
                SetFileAttributesA((out + "\\" + file.first).c_str(), FILE_ATTRIBUTE_NORMAL);
                WriteBytes(out + "\\" + file.first, "an older file");
                SetFileAttributesA((out + "\\" + file.first).c_str(), FILE_ATTRIBUTE_HIDDEN);
            }
        }
        ZipArchive reader;
        reader.Open(path.c_str(), ZipArchive::Existing);
        for (unsigned i = 0; i < count; ++i)
            EXPECT_EQ(Raised::Nothing, Catch([&] { EXPECT_TRUE(reader.ExtractEntry(i, out.c_str())); })) << i;
        reader.Close();
        for (size_t i = 0; i < count; ++i) {
            std::string restored = out + "\\" + files[i].first;
            EXPECT_EQ(files[i].second, ReadBytes(restored));
            EXPECT_EQ(expected[i], Attributes(restored)) << "stored 0x" << std::hex << kSets[i];
        }
    }
}
