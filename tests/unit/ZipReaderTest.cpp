// The archive reader on archives built in memory: well-formed ones, damaged ones
// (each with the error it must give), every truncation and every flipped bit of
// a small archive, and DeflateData's output read back.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "ZipDirectory.h"
#include "ZipTestSupport.h"

namespace {

using namespace ziptest;
using zip::Error;

// Field offsets in the records.
constexpr size_t kLocFlags = 6, kLocMethod = 8, kLocCrc = 14, kLocCompressed = 18, kLocUncompressed = 22,
                 kLocNameLength = 26, kLocExtraLength = 28, kLocName = 30;
// Central header offsets run two bytes past the local ones from the flags on, since a central
// header has an extra version field; the local header offset at 42 comes after the disk number
// (34), the internal attributes (36) and the external attributes (38).
constexpr size_t kCenFlags = 8, kCenMethod = 10, kCenCrc = 16, kCenCompressed = 20, kCenUncompressed = 24,
                 kCenNameLength = 28, kCenExtraLength = 30, kCenCommentLength = 32, kCenDisk = 34,
                 kCenLocalOffset = 42;
// After the end record's 4-byte signature come two 16-bit disk numbers, two 16-bit entry counts,
// the 32-bit directory size and offset, and the comment length at 20, so the fixed part of the
// record ends at byte 22.
constexpr size_t kEndThisDisk = 4, kEndDirectoryDisk = 6, kEndEntriesHere = 8, kEndEntries = 10,
                 kEndDirectorySize = 12, kEndDirectoryOffset = 16, kEndCommentLength = 20;

// Entry 0 deflated, entry 1 stored.
std::vector<Item> TwoEntries()
{
    // Two entries with different methods and names of different lengths, so a damage case can pick
    // which entry's field it breaks: entry 0 holds 2000 bytes of text, and entry 1 holds 300 bytes
    // from RandomBytes.
    return {MakeItem("a.txt", TextBytes(2000), zip::kMethodDeflated),
            MakeItem("dir/b.bin", RandomBytes(300, 1), zip::kMethodStored)};
}

// Puts a ZIP64 end record and its locator right before the end record.
void InsertZip64Locator(Layout& a)
{
    // Apart from the signature and size, the record stays zero, so it states no entries and an
    // empty directory at offset 0.
    unsigned char record[56] = {};
    zip::Put32(record, 0x06064b50);
    // Written with Put32 into the low half of a 64-bit size field: 56 bytes minus the 12 bytes of
    // signature and size field leaves 44.
    zip::Put32(record + 4, 44);  // size of the rest of the record
    unsigned char locator[20] = {};
    zip::Put32(locator, 0x07064b50);
    // The locator's 64-bit offset field points at the old end position, which is where the record
    // will begin once both are inserted.
    zip::Put32(locator + 8, static_cast<uint32_t>(a.end));  // the ZIP64 end record
    zip::Put32(locator + 16, 1);                            // disks in all
    // The locator goes in first and the record goes in at the same position after it, so the
    // record lands in front of it: ZIP64 record, locator, end record.
    a.bytes.insert(a.bytes.begin() + static_cast<std::ptrdiff_t>(a.end), locator, locator + sizeof(locator));
    a.bytes.insert(a.bytes.begin() + static_cast<std::ptrdiff_t>(a.end), record, record + sizeof(record));
    // The directory's offset and size are left as they were, so the end record no longer follows
    // right after the directory: 76 bytes now lie between them.
    a.end += sizeof(record) + sizeof(locator);
}

// Four bytes that look like a locator, with no ZIP64 end record where it points.
void InsertLocatorLookalike(Layout& a)
{
    unsigned char locator[20] = {};
    zip::Put32(locator, 0x07064b50);
    // This points at the first central header, so a reader that follows it finds no ZIP64 end
    // record signature there.
    zip::Put32(locator + 8, static_cast<uint32_t>(a.directoryOffset));
    a.bytes.insert(a.bytes.begin() + static_cast<std::ptrdiff_t>(a.end), locator, locator + sizeof(locator));
    // The 20 bytes now sit between the directory and the end record, and nothing else changes.
    a.end += sizeof(locator);
}

// Data in front of the archive, as in a self-extracting archive: the recorded
// offsets stay as they are, the layout's positions move.
void Prepend(Layout& a, const Bytes& head)
{
    // The archive's own bytes are not touched, so every local header offset and the end record's
    // directory offset still count from the archive's first byte, not the file's.
    a.bytes.insert(a.bytes.begin(), head.begin(), head.end());
    for (size_t& at : a.local)
        at += head.size();
    for (size_t& at : a.central)
        at += head.size();
    // The layout fields become file positions, which is what the tests compare the reader's offset
    // fields with.
    a.directoryOffset += head.size();
    a.end += head.size();
}

// What a program put in front of an archive: an executable's first bytes and
// bytes that look like ZIP records.
Bytes StubBytes(size_t length)
{
    // The executable-style text comes first, then three four-byte ZIP signatures (local header,
    // central header, end record), then zero padding up to the requested length; every length used
    // here is longer than the text and the signatures.
    Bytes head = ToBytes("MZ this program cannot be run in DOS mode ");
    const unsigned char records[] = {'P', 'K', 3, 4, 'P', 'K', 1, 2, 'P', 'K', 5, 6};
    head.insert(head.end(), records, records + sizeof(records));
    head.resize(length, 0);
    return head;
}

// Gives central header index an extra field (the records after it move).
void InsertCentralExtra(Layout& a, size_t index, const Bytes& extra)
{
    // The new field goes right after the header's existing name and extra field, which is where
    // its comment begins.
    size_t header = a.central[index];
    size_t at = header + zip::kCentralHeaderSize + zip::Get16(&a.bytes[header + kCenNameLength]) +
                zip::Get16(&a.bytes[header + kCenExtraLength]);
    // This rewrites the extra length before the insert. The field lies in front of the insertion
    // point, so it does not move, and the insertion point was taken from the old length.
    Set16(a, header + kCenExtraLength,
          static_cast<uint16_t>(zip::Get16(&a.bytes[header + kCenExtraLength]) + extra.size()));
    a.bytes.insert(a.bytes.begin() + static_cast<std::ptrdiff_t>(at), extra.begin(), extra.end());
    // Only headers after index move; the directory's start and the local headers stay where they
    // are.
    for (size_t i = index + 1; i < a.central.size(); ++i)
        a.central[i] += extra.size();
    a.end += extra.size();
    a.directorySize += extra.size();
    // The end record has moved by the field's length, so its directory size is rewritten at the
    // new position; the directory offset needs no change.
    Set32(a, a.end + kEndDirectorySize, static_cast<uint32_t>(a.directorySize));
}

// Appends after everything, so the recorded offsets and the layout's positions stay valid.
void AppendBytes(Layout& a, const Bytes& tail) { a.bytes.insert(a.bytes.end(), tail.begin(), tail.end()); }

// Copies only the fixed 22-byte part of the end record, without its comment.
Bytes EndRecordBytes(const Layout& a)
{
    return Bytes(a.bytes.begin() + static_cast<std::ptrdiff_t>(a.end),
                 a.bytes.begin() + static_cast<std::ptrdiff_t>(a.end + zip::kEndRecordSize));
}

// Reads the whole archive; every entry must come back with its name and data.
void ExpectReadsBack(const Bytes& archive, const std::vector<Item>& items)
{
    MemorySource source(archive);
    zip::Directory directory;
    // ASSERT in a void helper returns from the helper only; the caller goes on, but the test is
    // already marked failed.
    ASSERT_EQ(zip::ReadDirectory(source, directory), Error::None);
    ASSERT_EQ(directory.entries.size(), items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        const zip::DirectoryEntry& e = directory.entries[i];
        const zip::EntryHeader& h = items[i].header;
        // Adds the entry's name to every failure message inside the loop.
        SCOPED_TRACE("entry " + e.name);
        EXPECT_EQ(e.name, h.name);
        EXPECT_EQ(e.flags, h.flags);
        EXPECT_EQ(e.method, h.method);
        EXPECT_EQ(e.crc, h.crc);
        EXPECT_EQ(e.compressedSize, h.compressedSize);
        EXPECT_EQ(e.uncompressedSize, h.uncompressedSize);
        // localHeaderOffset is compared with the value Assemble recorded, so when a prefix is
        // added it still equals the unshifted offset.
        EXPECT_EQ(e.localHeaderOffset, h.localHeaderOffset);
        EXPECT_EQ(e.modified.date, h.modified.date);
        EXPECT_EQ(e.modified.time, h.modified.time);
        EXPECT_EQ(e.externalAttributes, h.externalAttributes);
        Bytes data;
        // ExtractEntry runs the whole per-entry path, so a mismatch in the local header or the
        // data surfaces here as an error.
        ASSERT_EQ(ExtractEntry(source, e, data), Error::None);
        EXPECT_TRUE(data == items[i].data) << "got " << data.size() << " bytes, expected " << items[i].data.size();
    }
}

// ---------------------------------------------------------------------------
// Well-formed archives.

struct GoodCase {
    const char* name;
    // A factory rather than a vector, so each test run builds its items fresh.
    std::vector<Item> (*items)();
    std::string comment;
};

// In EndSignatureInComment, the comment starts with an end record signature followed by 24 'x's.
// The fake record's comment length reads 0x7878 from two 'x's, but only 6 bytes follow it, so the
// reader must skip it and keep searching for the real record.
const GoodCase kGoodCases[] = {
    {"TwoEntries", TwoEntries, ""},
    {"WithComment", TwoEntries, "made by the unit tests"},
    {"EndSignatureInComment", TwoEntries, std::string("PK\x05\x06", 4) + std::string(24, 'x')},
    {"NoEntries", [] { return std::vector<Item>(); }, ""},
    {"DataDescriptors",
     [] {
         // Both entries set the data-descriptor flag, so their sizes and CRC are carried in
         // descriptors after the data.
         return std::vector<Item>{
             MakeItem("a.txt", TextBytes(2000), zip::kMethodDeflated, zip::kFlagDataDescriptor),
             MakeItem("b.bin", RandomBytes(300, 2), zip::kMethodStored, zip::kFlagDataDescriptor)};
     },
     ""},
    {"FolderAndEmptyEntries",
     [] {
         // A folder entry, empty entries under both methods, and a one-byte deflated entry: the
         // zero- and one-byte edges of both extract paths.
         return std::vector<Item>{MakeItem("dir/", {}, zip::kMethodStored),
                                  MakeItem("dir/empty-stored", {}, zip::kMethodStored),
                                  MakeItem("dir/empty-deflated", {}, zip::kMethodDeflated),
                                  MakeItem("one-byte", {'x'}, zip::kMethodDeflated)};
     },
     ""},
    {"LocalExtraField",
     [] {
         std::vector<Item> items = TwoEntries();
         // The local extra fields differ from the central ones, which stay empty; the reader must
         // not require the two to match.
         items[0].localExtra = {0x55, 0x54, 5, 0, 3, 0x12, 0x34, 0x56, 0x78};
         items[1].localExtra = {0x75, 0x78, 0, 0};
         return items;
     },
     ""},
    {"DeflateOptionsAndUtf8Name",
     [] {
         // The name and "ber.txt" are split into two literals because 'b' is a hex digit: "\xBCb"
         // would otherwise be read as one longer escape. Flag bits 1 and 2 are set alongside the
         // deflate method.
         return std::vector<Item>{
             MakeItem("\xC3\xBC" "ber.txt", TextBytes(500), zip::kMethodDeflated, 0x0002 | zip::kFlagUtf8),
             MakeItem("fast.txt", TextBytes(500), zip::kMethodDeflated, 0x0004)};
     },
     ""},
    {"EntriesOfSeveralCopyBuffers",
     [] {
         // Sizes just past whole multiples of kCopyBufferSize, so the extract loop ends on a short
         // last piece for both methods.
         return std::vector<Item>{
             MakeItem("text.txt", TextBytes(3 * zip::kCopyBufferSize + 7), zip::kMethodDeflated),
             MakeItem("random.bin", RandomBytes(2 * zip::kCopyBufferSize + 1, 3), zip::kMethodDeflated),
             MakeItem("stored.bin", RandomBytes(2 * zip::kCopyBufferSize + 1, 4), zip::kMethodStored)};
     },
     ""},
};

// Lets gtest print a parameter by its name instead of dumping the struct's bytes.
void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.name; }

class WellFormedArchive : public testing::TestWithParam<GoodCase> {};

TEST_P(WellFormedArchive, ReadsBack)
{
    // Assemble returns the archive's bytes together with the position of every record it wrote.
    std::vector<Item> items = GetParam().items();
    Layout a = Assemble(items, GetParam().comment);
    ExpectReadsBack(a.bytes, items);

    // A second read checks the directory's position and size against where Assemble put it.
    MemorySource source(a.bytes);
    zip::Directory directory;
    ASSERT_EQ(zip::ReadDirectory(source, directory), Error::None);
    EXPECT_EQ(directory.offset, a.directoryOffset);
    EXPECT_EQ(directory.size, a.directorySize);
}

// The lambda names each instantiated test after its case, so names must be unique and made of
// letters, digits or underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Zip, WellFormedArchive, testing::ValuesIn(kGoodCases),
                         [](const testing::TestParamInfo<GoodCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Archives that other readers restore: bytes after the end record's comment,
// data in front of the archive.

struct StrayBytesCase {
    const char* name;
    std::vector<Item> (*items)();
    std::string comment;
    // Applied to the assembled layout before reading; it updates the layout's positions along with
    // the bytes.
    void (*change)(Layout&);
    // The number of bytes the reader must find in front of the archive.
    uint64_t prefix;  // expected
};

// In CommentLengthOneShort, "a comment" is 9 bytes and the length is set to 8, so one byte becomes
// trailing junk. EndRecordAtTheSearchLimit puts the 22-byte record 0xFFFF bytes before the end,
// the farthest a maximum comment allows; EndRecordBeyondTheSearch adds one byte more and must
// fail.
const StrayBytesCase kStrayBytesCases[] = {
    {"ByteAfterEndRecord", TwoEntries, "", [](Layout& a) { a.bytes.push_back(0); }, 0},
    {"JunkAfterEndRecord", TwoEntries, "", [](Layout& a) { AppendBytes(a, RandomBytes(3000, 9)); }, 0},
    {"JunkAfterComment", TwoEntries, "a comment", [](Layout& a) { AppendBytes(a, ToBytes("junk after it")); }, 0},
    {"CommentLengthOneShort", TwoEntries, "a comment",
     [](Layout& a) { Set16(a, a.end + kEndCommentLength, 8); }, 0},
    {"EndSignatureInJunk", TwoEntries, "",
     [](Layout& a) {
         // The signature plus 18 bytes of 0xFF make a 22-byte record at the very end. Its comment
         // length of 0xFFFF cannot fit in the zero bytes after it, so the search must go on past
         // it.
         AppendBytes(a, ToBytes("PK\x05\x06"));
         AppendBytes(a, Bytes(18, 0xFF));
     },
     0},
    {"CopyOfEndRecordAfterIt", TwoEntries, "", [](Layout& a) { AppendBytes(a, EndRecordBytes(a)); }, 0},
    {"EndRecordOfEmptyArchiveAfterIt", TwoEntries, "",
     [](Layout& a) {
         // A record of all zero fields claims an empty archive; the real entries must still be
         // found.
         AppendBytes(a, ToBytes("PK\x05\x06"));
         AppendBytes(a, Bytes(18, 0));
     },
     0},
    {"EndRecordAtTheSearchLimit", TwoEntries, "", [](Layout& a) { AppendBytes(a, Bytes(0xFFFF, 'x')); }, 0},
    {"Prefix", TwoEntries, "", [](Layout& a) { Prepend(a, StubBytes(5000)); }, 5000},
    {"OneBytePrefix", TwoEntries, "", [](Layout& a) { Prepend(a, Bytes(1, 'x')); }, 1},
    {"PrefixCommentAndJunk", TwoEntries, "a comment",
     [](Layout& a) {
         // Stub, comment and trailing junk together; the prefix must still come out as exactly
         // 777.
         Prepend(a, StubBytes(777));
         AppendBytes(a, RandomBytes(100, 10));
     },
     777},
    {"PrefixAndDataDescriptors",
     [] {
         // Prepending shifts the descriptors too, so their positions must also be found through
         // the prefix.
         return std::vector<Item>{
             MakeItem("a.txt", TextBytes(2000), zip::kMethodDeflated, zip::kFlagDataDescriptor),
             MakeItem("b.bin", RandomBytes(300, 2), zip::kMethodStored, zip::kFlagDataDescriptor)};
     },
     "", [](Layout& a) { Prepend(a, StubBytes(4096)); }, 4096},
    {"PrefixWithoutEntries", [] { return std::vector<Item>(); }, "", [](Layout& a) { Prepend(a, StubBytes(64)); },
     64},
};

void PrintTo(const StrayBytesCase& c, std::ostream* os) { *os << c.name; }

class ArchiveWithStrayBytes : public testing::TestWithParam<StrayBytesCase> {};

TEST_P(ArchiveWithStrayBytes, ReadsBack)
{
    std::vector<Item> items = GetParam().items();
    Layout a = Assemble(items, GetParam().comment);
    // After the change, a.local and a.directoryOffset are file positions that include any prefix.
    GetParam().change(a);
    ExpectReadsBack(a.bytes, items);

    MemorySource source(a.bytes);
    zip::Directory directory;
    ASSERT_EQ(zip::ReadDirectory(source, directory), Error::None);
    EXPECT_EQ(directory.prefix, GetParam().prefix);
    EXPECT_EQ(directory.offset, a.directoryOffset);
    // The entry's offset is a file position (recorded offset plus prefix). ExpectReadsBack already
    // checked that localHeaderOffset keeps the recorded value.
    for (size_t i = 0; i < items.size(); ++i)
        EXPECT_EQ(directory.entries[i].offset, a.local[i]);
}

INSTANTIATE_TEST_SUITE_P(Zip, ArchiveWithStrayBytes, testing::ValuesIn(kStrayBytesCases),
                         [](const testing::TestParamInfo<StrayBytesCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Damaged archives.

const DamageCase kDamageCases[] = {
    // The end record.
    {"EmptyFile", nullptr, [](Layout& a) { a.bytes.clear(); }, Step::ReadDirectory, 0, Error::NotAnArchive},
    {"ShorterThanAnEndRecord", nullptr, [](Layout& a) { a.bytes.resize(zip::kEndRecordSize - 1); },
     Step::ReadDirectory, 0, Error::NotAnArchive},
    {"NoEndRecord", nullptr, [](Layout& a) { a.bytes.resize(a.end); }, Step::ReadDirectory, 0, Error::NotAnArchive},
    {"EndSignatureBroken", nullptr, [](Layout& a) { a.bytes[a.end + 3] ^= 0xFF; }, Step::ReadDirectory, 0,
     Error::NotAnArchive},
    {"CommentLengthTooLong", nullptr, [](Layout& a) { Set16(a, a.end + kEndCommentLength, 5); },
     Step::ReadDirectory, 0, Error::BadEndRecord},
    // Bytes after the comment are ignored (below); a record whose comment does
    // not fit is no end record, and there is no other.
    {"CommentLengthTooLongWithBytesAfterIt", nullptr,
     [](Layout& a) {
         // The record declares a 40-byte comment but only 39 bytes follow it, one short.
         Set16(a, a.end + kEndCommentLength, 40);
         a.bytes.insert(a.bytes.end(), 39, 'x');
     },
     Step::ReadDirectory, 0, Error::BadEndRecord},
    {"EndRecordBeyondTheSearch", nullptr, [](Layout& a) { AppendBytes(a, Bytes(0x10000, 'x')); },
     Step::ReadDirectory, 0, Error::NotAnArchive},
    // Data in front of the archive does not excuse anything: after adding its
    // length every offset is checked as before.
    {"PrefixAndEntriesOverlap", nullptr,
     [](Layout& a) {
         // After the 300-byte prefix, entry 1's offset 0 resolves to position 300, which is entry
         // 0's local header.
         Prepend(a, StubBytes(300));
         Set32(a, a.central[1] + kCenLocalOffset, 0);
     },
     Step::ReadDirectory, 0, Error::Overlap},
    {"PrefixAndOffsetAtDirectory", nullptr,
     [](Layout& a) {
         Prepend(a, StubBytes(300));
         // The recorded offset plus the 300-byte prefix lands exactly on the first central header.
         Set32(a, a.central[1] + kCenLocalOffset, uint32_t(a.directoryOffset - 300));
     },
     Step::ReadDirectory, 0, Error::BadOffset},
    {"PrefixAndOffsetPastFile", nullptr,
     [](Layout& a) {
         Prepend(a, StubBytes(300));
         // Even with 300 added, 0xFFFFFF00 lies far beyond the file.
         Set32(a, a.central[0] + kCenLocalOffset, 0xFFFFFF00u);
     },
     Step::ReadDirectory, 0, Error::BadOffset},
    {"PrefixAndEntryOffsetShortByOne", nullptr,
     [](Layout& a) {
         Prepend(a, StubBytes(300));
         // Get32 reads the recorded value; one less starts entry 1 on the last byte that belongs
         // to entry 0.
         Set32(a, a.central[1] + kCenLocalOffset, Get32(a, a.central[1] + kCenLocalOffset) - 1);
     },
     Step::ReadDirectory, 0, Error::Overlap},
    // Only the directory's offset counts the prefix: the entries' offsets, short
    // by it, point into the prefix.
    {"PrefixCountedForTheDirectoryOnly", nullptr,
     [](Layout& a) {
         Prepend(a, StubBytes(300));
         // The end record now states the directory's file position, so no prefix is inferred. The
         // entries' offsets, 300 short, point into the stub, and entry 0 at position 0 begins with
         // "MZ" rather than a local header.
         Set32(a, a.end + kEndDirectoryOffset, uint32_t(a.directoryOffset));
     },
     Step::LocateData, 0, Error::LocalHeaderMismatch},
    {"PrefixAndLocalHeaderDiffers", nullptr,
     [](Layout& a) {
         Prepend(a, StubBytes(300));
         // The bit is flipped at entry 1's shifted position; the failing step and index show that
         // the reader looked there.
         a.bytes[a.local[1] + kLocCrc] ^= 1;
     },
     Step::LocateData, 1, Error::LocalHeaderMismatch},
    {"PrefixAndBadCrc", [](std::vector<Item>& items) { items[1].header.crc ^= 1; },
     [](Layout& a) { Prepend(a, StubBytes(300)); }, Step::ExtractData, 1, Error::BadCrc},
    {"PrefixAndZip64MarkerWithoutField", nullptr,
     [](Layout& a) {
         Prepend(a, StubBytes(300));
         // Taken at face value, entry 0's compressed size of 0xFFFFFFFF runs past the end of the
         // file.
         Set32(a, a.central[0] + kCenCompressed, 0xFFFFFFFF);
     },
     Step::ReadDirectory, 0, Error::BadOffset},
    {"PrefixAndSpanned", nullptr,
     [](Layout& a) {
         Prepend(a, StubBytes(300));
         // A disk number in the end record is refused as spanning even when the rest of the
         // archive is sound.
         Set16(a, a.end + kEndThisDisk, 1);
     },
     Step::ReadDirectory, 0, Error::Unsupported},
    // Junk after the end record does not excuse anything either.
    {"JunkAfterAndEntriesOverlap", nullptr,
     [](Layout& a) {
         // The overlap must be found even though junk after the record moves the end of the file.
         Set32(a, a.central[1] + kCenLocalOffset, 0);
         AppendBytes(a, ToBytes("junk"));
     },
     Step::ReadDirectory, 0, Error::Overlap},
    // Bytes between the directory and its end record are no prefix: no central
    // header begins where the directory would.
    {"BytesBetweenDirectoryAndEndRecord", nullptr,
     [](Layout& a) {
         // The directory's recorded offset plus its size now stop 10 bytes short of the end
         // record. Reading those 10 bytes as a prefix would look for the directory 10 bytes later,
         // where no central header begins.
         a.bytes.insert(a.bytes.begin() + static_cast<std::ptrdiff_t>(a.end), 10, 'x');
         a.end += 10;
     },
     Step::ReadDirectory, 0, Error::BadDirectory},
    {"EntryCountTooHigh", nullptr,
     [](Layout& a) {
         // Both counts say 3 while only two central headers fill the directory.
         Set16(a, a.end + kEndEntriesHere, 3);
         Set16(a, a.end + kEndEntries, 3);
     },
     Step::ReadDirectory, 0, Error::BadDirectory},
    {"EntryCountTooLow", nullptr,
     [](Layout& a) {
         // Both counts say 1, leaving a whole central header unaccounted for in the directory's
         // size.
         Set16(a, a.end + kEndEntriesHere, 1);
         Set16(a, a.end + kEndEntries, 1);
     },
     Step::ReadDirectory, 0, Error::BadDirectory},
    {"EntryCountsDisagree", nullptr, [](Layout& a) { Set16(a, a.end + kEndEntriesHere, 1); }, Step::ReadDirectory, 0,
     Error::BadEndRecord},
    {"DirectoryOffsetPastEndRecord", nullptr,
     [](Layout& a) { Set32(a, a.end + kEndDirectoryOffset, uint32_t(a.end + 1)); }, Step::ReadDirectory, 0,
     Error::BadOffset},
    {"DirectoryOffsetPastFile", nullptr, [](Layout& a) { Set32(a, a.end + kEndDirectoryOffset, 0x7FFFFFF0); },
     Step::ReadDirectory, 0, Error::BadOffset},
    {"DirectoryOffsetOneHigh", nullptr,
     [](Layout& a) { Set32(a, a.end + kEndDirectoryOffset, uint32_t(a.directoryOffset + 1)); }, Step::ReadDirectory,
     0, Error::BadDirectory},
    // Taken for one byte in front of the archive: the directory is found where
    // it ends, but every entry is then one byte off.
    {"DirectoryOffsetOneLow", nullptr,
     [](Layout& a) { Set32(a, a.end + kEndDirectoryOffset, uint32_t(a.directoryOffset - 1)); }, Step::ReadDirectory,
     0, Error::BadOffset},
    {"DirectorySizeTooLarge", nullptr,
     [](Layout& a) { Set32(a, a.end + kEndDirectorySize, uint32_t(a.directorySize + 1)); }, Step::ReadDirectory, 0,
     Error::BadDirectory},
    {"DirectorySizeTooSmall", nullptr,
     [](Layout& a) { Set32(a, a.end + kEndDirectorySize, uint32_t(a.directorySize - 1)); }, Step::ReadDirectory, 0,
     Error::BadDirectory},
    {"DirectorySizeZero", nullptr, [](Layout& a) { Set32(a, a.end + kEndDirectorySize, 0); }, Step::ReadDirectory, 0,
     Error::BadDirectory},
    // ZIP64: told by the locator right before the end record, not by the
    // end record's fields, which a plain archive may fill to the brim. A ZIP64
    // end record that says no entries, no directory, contradicts the locator
    // (which says the directory ends where the record begins) ...
    {"Zip64EndRecordOfNothing", nullptr,
     [](Layout& a) {
         // With the locator in place, every end record field is set to its marker value, so the
         // values have to come from the all-zero ZIP64 record.
         InsertZip64Locator(a);
         Set16(a, a.end + kEndEntriesHere, 0xFFFF);
         Set16(a, a.end + kEndEntries, 0xFFFF);
         Set32(a, a.end + kEndDirectorySize, 0xFFFFFFFF);
         Set32(a, a.end + kEndDirectoryOffset, 0xFFFFFFFF);
     },
     Step::ReadDirectory, 0, Error::BadEndRecord},
    // ... and the end record, whose values are not markers.
    {"Zip64EndRecordDisagreesWithEndRecord", nullptr, InsertZip64Locator, Step::ReadDirectory, 0,
     Error::BadEndRecord},
    // Without the ZIP64 end record the bytes are just bytes between the
    // directory and the end record.
    {"Zip64LocatorLookalike", nullptr, InsertLocatorLookalike, Step::ReadDirectory, 0, Error::BadDirectory},
    {"EntryCount0xFFFFWithoutLocator", nullptr,
     [](Layout& a) {
         // Without a locator, 65535 is a real count, and two central headers cannot fill it.
         Set16(a, a.end + kEndEntriesHere, 0xFFFF);
         Set16(a, a.end + kEndEntries, 0xFFFF);
     },
     Step::ReadDirectory, 0, Error::BadDirectory},
    {"DirectorySize0xFFFFFFFFWithoutLocator", nullptr,
     [](Layout& a) { Set32(a, a.end + kEndDirectorySize, 0xFFFFFFFF); }, Step::ReadDirectory, 0,
     Error::BadDirectory},
    // A marker for the directory's offset without a ZIP64 end record (as
    // Info-ZIP writes ZIP64 entries to a pipe): the directory ends right
    // before the end record, with nothing in front of the archive ...
    {"DirectoryOffset0xFFFFFFFFWithoutLocator", nullptr,
     [](Layout& a) { Set32(a, a.end + kEndDirectoryOffset, 0xFFFFFFFF); }, Step::ExtractData, 1, Error::None},
    // ... where every entry is checked as before.
    {"DirectoryOffset0xFFFFFFFFWithDataInFront", nullptr,
     [](Layout& a) {
         // Under the marker the prefix is taken as zero, so entry 0's offset 0 points at the stub.
         Prepend(a, StubBytes(300));
         Set32(a, a.end + kEndDirectoryOffset, 0xFFFFFFFF);
     },
     Step::LocateData, 0, Error::LocalHeaderMismatch},
    {"DirectoryOffset0xFFFFFFFFAndSizeTooLarge", nullptr,
     [](Layout& a) {
         Set32(a, a.end + kEndDirectoryOffset, 0xFFFFFFFF);
         // Placed by its size right before the end record, the directory would start one byte
         // before the first central header.
         Set32(a, a.end + kEndDirectorySize, uint32_t(a.directorySize + 1));
     },
     Step::ReadDirectory, 0, Error::BadDirectory},
    {"ThisDiskNotZero", nullptr, [](Layout& a) { Set16(a, a.end + kEndThisDisk, 1); }, Step::ReadDirectory, 0,
     Error::Unsupported},
    {"DirectoryDiskNotZero", nullptr, [](Layout& a) { Set16(a, a.end + kEndDirectoryDisk, 1); }, Step::ReadDirectory,
     0, Error::Unsupported},

    // The central directory.
    {"CentralSignatureBroken", nullptr, [](Layout& a) { a.bytes[a.central[1]] ^= 0x01; }, Step::ReadDirectory, 0,
     Error::BadDirectory},
    {"CentralNameRunsPastDirectory", nullptr, [](Layout& a) { Set16(a, a.central[1] + kCenNameLength, 200); },
     Step::ReadDirectory, 0, Error::BadDirectory},
    {"CentralExtraRunsPastDirectory", nullptr, [](Layout& a) { Set16(a, a.central[0] + kCenExtraLength, 100); },
     Step::ReadDirectory, 0, Error::BadDirectory},
    {"CentralCommentRunsPastDirectory", nullptr, [](Layout& a) { Set16(a, a.central[1] + kCenCommentLength, 1); },
     Step::ReadDirectory, 0, Error::BadDirectory},
    {"CentralDiskNotZero", nullptr, [](Layout& a) { Set16(a, a.central[1] + kCenDisk, 1); }, Step::ReadDirectory, 0,
     Error::Unsupported},
    // A marker without a ZIP64 field is the value it says.
    {"Zip64CompressedSizeWithoutField", nullptr,
     [](Layout& a) { Set32(a, a.central[0] + kCenCompressed, 0xFFFFFFFF); }, Step::ReadDirectory, 0,
     Error::BadOffset},
    // Without a ZIP64 extra field, 0xFFFFFFFF is a size like any other.
    {"Size0xFFFFFFFFInDirectoryOnly", nullptr,
     [](Layout& a) { Set32(a, a.central[0] + kCenUncompressed, 0xFFFFFFFF); }, Step::LocateData, 0,
     Error::LocalHeaderMismatch},
    {"Size0xFFFFFFFFNotTheData", [](std::vector<Item>& items) { items[0].header.uncompressedSize = 0xFFFFFFFF; },
     nullptr, Step::ExtractData, 0, Error::SizeMismatch},
    // The size the ZIP64 field gives is the size (the local header says it
    // in 32 bits): the entry reads back.
    {"Zip64UncompressedSize", nullptr,
     [](Layout& a) {
         // The marker on entry 0's uncompressed size must be resolved from the ZIP64 extra field
         // added below.
         Set32(a, a.central[0] + kCenUncompressed, 0xFFFFFFFF);
         // Extra field header: ID 0x0001, the standard ZIP64 field, then a 16-bit data size of 8,
         // little-endian like every ZIP field.
         Bytes zip64 = {0x01, 0x00, 8, 0};
         // 12 bytes in all: the 4-byte header and one 8-byte value, which is the only value the
         // single marker asks for.
         zip64.resize(12, 0);
         zip64[4] = 0xD0;  // 2000 bytes
         zip64[5] = 0x07;
         InsertCentralExtra(a, 0, zip64);
     },
     Step::ExtractData, 0, Error::None},
    {"Zip64UncompressedSizeFieldAfterAnother", nullptr,
     [](Layout& a) {
         Set32(a, a.central[1] + kCenUncompressed, 0xFFFFFFFF);
         // A 9-byte field comes first (its size bytes say 5 bytes of data), so the reader must
         // step over it by its size. The ZIP64 value that follows is 44 + 1·256 = 300, entry 1's
         // size.
         Bytes extra = {0x55, 0x54, 5, 0, 3, 0x12, 0x34, 0x56, 0x78, 0x01, 0x00, 8, 0, 44, 1, 0, 0, 0, 0, 0, 0};
         InsertCentralExtra(a, 1, extra);
     },
     Step::ExtractData, 1, Error::None},
    {"Zip64UncompressedSizeOneLess", nullptr,
     [](Layout& a) {
         Set32(a, a.central[1] + kCenUncompressed, 0xFFFFFFFF);
         // 43 + 256 = 299 against the 300 stored bytes; ReadDirectory gives the same error as
         // StoredSizesDiffer, where the two sizes also disagree.
         InsertCentralExtra(a, 1, {0x01, 0x00, 8, 0, 43, 1, 0, 0, 0, 0, 0, 0});
     },
     Step::ReadDirectory, 0, Error::SizeMismatch},
    {"Zip64FieldTooShortForItsMarker", nullptr,
     [](Layout& a) {
         Set32(a, a.central[1] + kCenUncompressed, 0xFFFFFFFF);
         // A data size of 4 holds only half of the 8-byte value the marker needs.
         InsertCentralExtra(a, 1, {0x01, 0x00, 4, 0, 44, 1, 0, 0});
     },
     Step::ReadDirectory, 0, Error::BadDirectory},
    {"Zip64FieldTwice", nullptr,
     [](Layout& a) {
         Set32(a, a.central[1] + kCenUncompressed, 0xFFFFFFFF);
         // Two ZIP64 fields, both well formed and both saying 300; a second one is refused rather
         // than ignored.
         InsertCentralExtra(a, 1, {0x01, 0x00, 8, 0, 44, 1, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 8, 0, 44, 1, 0, 0, 0, 0, 0, 0});
     },
     Step::ReadDirectory, 0, Error::BadDirectory},
    {"Zip64LocalHeaderOffsetWithoutField", nullptr,
     [](Layout& a) { Set32(a, a.central[1] + kCenLocalOffset, 0xFFFFFFFF); }, Step::ReadDirectory, 0,
     Error::BadOffset},
    // 64-bit values that would wrap around when an offset is added.
    {"Zip64OffsetNearTwoTo64", nullptr,
     [](Layout& a) {
         Set32(a, a.central[1] + kCenLocalOffset, 0xFFFFFFFF);
         // The value is 0xFFFFFFFFFFFFFFF0, 16 below 2^64. Adding a local header's length or a
         // prefix to it wraps around to a small number, so the range check must not rely on that
         // sum.
         InsertCentralExtra(a, 1, {0x01, 0x00, 8, 0, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
     },
     Step::ReadDirectory, 0, Error::BadOffset},
    {"Zip64CompressedSizeNearTwoTo64", nullptr,
     [](Layout& a) {
         Set32(a, a.central[0] + kCenCompressed, 0xFFFFFFFF);
         // A compressed size of 2^64 − 1: any end computed by adding the data offset would wrap.
         InsertCentralExtra(a, 0, {0x01, 0x00, 8, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
     },
     Step::ReadDirectory, 0, Error::BadOffset},
    {"UnsupportedMethod", [](std::vector<Item>& items) { items[0].header.method = 12; }, nullptr,
     Step::ReadDirectory, 0, Error::UnsupportedMethod},
    {"UnsupportedMethodInDirectoryOnly", nullptr, [](Layout& a) { Set16(a, a.central[1] + kCenMethod, 14); },
     Step::ReadDirectory, 0, Error::UnsupportedMethod},
    {"Encrypted", [](std::vector<Item>& items) { items[1].header.flags |= zip::kFlagEncrypted; }, nullptr,
     Step::ReadDirectory, 0, Error::Encrypted},
    {"StrongEncryption",
     [](std::vector<Item>& items) { items[0].header.flags |= zip::kFlagEncrypted | zip::kFlagStrongEncryption; },
     nullptr, Step::ReadDirectory, 0, Error::Encrypted},
    {"UnknownFlagBit4", [](std::vector<Item>& items) { items[0].header.flags |= 0x0010; }, nullptr,
     Step::ReadDirectory, 0, Error::UnsupportedFlags},
    {"UnknownFlagBit5", [](std::vector<Item>& items) { items[1].header.flags |= 0x0020; }, nullptr,
     Step::ReadDirectory, 0, Error::UnsupportedFlags},
    {"UnknownFlagBit13", nullptr, [](Layout& a) { Set16(a, a.central[0] + kCenFlags, 0x2000); }, Step::ReadDirectory,
     0, Error::UnsupportedFlags},
    // A CRC-32 of 0 is a CRC-32 like any other (see ZipReader.ReadsDataWhoseCrcIsZero).
    {"ZeroCrcOnDataThatHasAnother", [](std::vector<Item>& items) { items[0].header.crc = 0; }, nullptr,
     Step::ExtractData, 0, Error::BadCrc},
    {"StoredSizesDiffer", [](std::vector<Item>& items) { items[1].header.compressedSize -= 1; }, nullptr,
     Step::ReadDirectory, 0, Error::SizeMismatch},

    // Where the entries lie.
    {"LocalHeaderOffsetAtDirectory", nullptr,
     [](Layout& a) { Set32(a, a.central[1] + kCenLocalOffset, uint32_t(a.directoryOffset)); }, Step::ReadDirectory,
     0, Error::BadOffset},
    {"LocalHeaderOffsetPastFile", nullptr, [](Layout& a) { Set32(a, a.central[0] + kCenLocalOffset, 0x7FFFFFF0); },
     Step::ReadDirectory, 0, Error::BadOffset},
    {"EntryReachesIntoDirectory", nullptr,
     [](Layout& a) { Set32(a, a.central[1] + kCenLocalOffset, uint32_t(a.local[1] + 1)); }, Step::ReadDirectory, 0,
     Error::BadOffset},
    {"EntriesShareALocalHeader", nullptr, [](Layout& a) { Set32(a, a.central[1] + kCenLocalOffset, 0); },
     Step::ReadDirectory, 0, Error::Overlap},
    {"EntriesOverlap", nullptr,
     [](Layout& a) { Set32(a, a.central[1] + kCenLocalOffset, uint32_t(a.local[1] - 1)); }, Step::ReadDirectory, 0,
     Error::Overlap},
    {"DescriptorFlagWithoutRoomForIt", nullptr,
     [](Layout& a) { Set16(a, a.central[0] + kCenFlags, zip::kFlagDataDescriptor); }, Step::ReadDirectory, 0,
     Error::Overlap},

    // Local headers.
    {"LocalSignatureBroken", nullptr, [](Layout& a) { a.bytes[a.local[1]] ^= 0xFF; }, Step::LocateData, 1,
     Error::LocalHeaderMismatch},
    {"LocalNameDiffers", nullptr, [](Layout& a) { a.bytes[a.local[1] + kLocName] = 'X'; }, Step::LocateData, 1,
     Error::LocalHeaderMismatch},
    {"LocalNameLengthDiffers", nullptr, [](Layout& a) { Set16(a, a.local[0] + kLocNameLength, 4); },
     Step::LocateData, 0, Error::LocalHeaderMismatch},
    {"LocalMethodDiffers", nullptr, [](Layout& a) { Set16(a, a.local[0] + kLocMethod, zip::kMethodStored); },
     Step::LocateData, 0, Error::LocalHeaderMismatch},
    {"LocalCrcDiffers", nullptr, [](Layout& a) { a.bytes[a.local[0] + kLocCrc] ^= 1; }, Step::LocateData, 0,
     Error::LocalHeaderMismatch},
    {"LocalCompressedSizeDiffers", nullptr, [](Layout& a) { a.bytes[a.local[0] + kLocCompressed] ^= 1; },
     Step::LocateData, 0, Error::LocalHeaderMismatch},
    {"LocalUncompressedSizeDiffers", nullptr, [](Layout& a) { a.bytes[a.local[1] + kLocUncompressed] ^= 1; },
     Step::LocateData, 1, Error::LocalHeaderMismatch},
    {"CentralCrcDiffers", nullptr, [](Layout& a) { a.bytes[a.central[1] + kCenCrc] ^= 1; }, Step::LocateData, 1,
     Error::LocalHeaderMismatch},
    {"LocalEncryptedFlag", nullptr, [](Layout& a) { Set16(a, a.local[0] + kLocFlags, zip::kFlagEncrypted); },
     Step::LocateData, 0, Error::Encrypted},
    {"LocalExtraRunsIntoNextEntry", nullptr, [](Layout& a) { Set16(a, a.local[0] + kLocExtraLength, 4); },
     Step::LocateData, 0, Error::Overlap},
    {"LocalExtraRunsIntoDirectory", nullptr, [](Layout& a) { Set16(a, a.local[1] + kLocExtraLength, 1); },
     Step::LocateData, 1, Error::Overlap},
    {"LocalExtraRunsPastFile", nullptr, [](Layout& a) { Set16(a, a.local[1] + kLocExtraLength, 0xFFFF); },
     Step::LocateData, 1, Error::Overlap},

    // The data.
    {"BadCrcDeflated", [](std::vector<Item>& items) { items[0].header.crc ^= 1; }, nullptr, Step::ExtractData, 0,
     Error::BadCrc},
    {"BadCrcStored", [](std::vector<Item>& items) { items[1].header.crc ^= 0x80000000; }, nullptr,
     Step::ExtractData, 1, Error::BadCrc},
    {"StoredDataDamaged", [](std::vector<Item>& items) { items[1].payload[150] ^= 0x10; }, nullptr,
     Step::ExtractData, 1, Error::BadCrc},
    {"DeflateBlockTypeInvalid", [](std::vector<Item>& items) { items[0].payload[0] = 0x07; }, nullptr,
     Step::ExtractData, 0, Error::DataError},
    {"DeflateDataGarbage",
     [](std::vector<Item>& items) {
         // Every byte 0xFF: the low three bits of the first byte already give a final block of
         // reserved type 3.
         for (unsigned char& b : items[0].payload)
             b = 0xFF;
     },
     nullptr, Step::ExtractData, 0, Error::DataError},
    {"DeflateStreamCutShort",
     [](std::vector<Item>& items) {
         // Payload and header shrink together, so the headers agree and only the deflate stream
         // itself ends early.
         items[0].payload.resize(items[0].payload.size() - 10);
         items[0].header.compressedSize -= 10;
     },
     nullptr, Step::ExtractData, 0, Error::DataError},
    {"DeflateStreamWithTrailingBytes",
     [](std::vector<Item>& items) {
         // The four bytes are counted in the compressed size but lie after the stream's final
         // block, so the inflater stops before it has used them all.
         items[0].payload.insert(items[0].payload.end(), {1, 2, 3, 4});
         items[0].header.compressedSize += 4;
     },
     nullptr, Step::ExtractData, 0, Error::SizeMismatch},
    {"DeclaredSizeTooSmall", [](std::vector<Item>& items) { items[0].header.uncompressedSize -= 1; }, nullptr,
     Step::ExtractData, 0, Error::TooMuchData},
    {"DeclaredSizeZero", [](std::vector<Item>& items) { items[0].header.uncompressedSize = 0; }, nullptr,
     Step::ExtractData, 0, Error::TooMuchData},
    {"DeclaredSizeTooLarge", [](std::vector<Item>& items) { items[0].header.uncompressedSize += 1; }, nullptr,
     Step::ExtractData, 0, Error::SizeMismatch},
    {"DeclaredSizeMuchTooLarge", [](std::vector<Item>& items) { items[0].header.uncompressedSize = 0x7FFFFFFF; },
     nullptr, Step::ExtractData, 0, Error::SizeMismatch},
};

class DamagedArchive : public testing::TestWithParam<DamageCase> {};

// Every damage case is applied to the same two entries, so the indexes in kDamageCases refer to
// TwoEntries.
TEST_P(DamagedArchive, GivesItsError) { ExpectDamageGivesItsError(GetParam(), TwoEntries(), false); }

INSTANTIATE_TEST_SUITE_P(Zip, DamagedArchive, testing::ValuesIn(kDamageCases),
                         [](const testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

// The largest count a plain archive holds, 65,535 entries (a count field of
// 0xFFFF without a locator is a count), and more with a ZIP64 end record.
TEST(ZipReader, ReadsTheLargestPlainCountAndMoreWithZip64)
{
    // 65535 fills the 16-bit count field; 70000 needs ZIP64. Assemble's third argument turns ZIP64
    // on only for the larger count.
    for (size_t count : {size_t(65535), size_t(70000)}) {
        std::vector<Item> items;
        items.reserve(count);
        for (size_t i = 0; i < count; ++i)
            items.push_back(MakeItem("f" + std::to_string(i), {static_cast<unsigned char>(i)}, zip::kMethodStored));
        Layout a = Assemble(items, "", count > 65535);
        MemorySource source(a.bytes);
        zip::Directory directory;
        ASSERT_EQ(zip::ReadDirectory(source, directory), Error::None);
        ASSERT_EQ(directory.entries.size(), count);
        EXPECT_EQ(directory.zip64, count > 65535);
        // Spot checks: the first entry, one in the middle, index 65534 (the last a plain archive
        // can count) and the last entry; for 65535 the last two are the same entry.
        for (size_t i : {size_t(0), size_t(4242), size_t(65535 - 1), count - 1}) {
            Bytes data;
            EXPECT_EQ(directory.entries[i].name, items[i].header.name);
            ASSERT_EQ(ExtractEntry(source, directory.entries[i], data), Error::None);
            EXPECT_TRUE(data == items[i].data);
        }
    }
}

// A CRC-32 of 0 is a checksum like any other.
TEST(ZipReader, ReadsDataWhoseCrcIsZero)
{
    Bytes data = ToBytes("this entry's CRC-32 is 0: ");
    // These four bytes are chosen to bring the CRC-32 to 0, and the assertion below confirms it,
    // so the case does not rest on the table.
    data.insert(data.end(), {0xE6, 0xA4, 0x6C, 0xDC});
    ASSERT_EQ(Crc32(data), 0u);
    // Both methods are used, so a zero CRC must pass the check on the inflate path and on the
    // stored path.
    std::vector<Item> items = {MakeItem("zero.crc", data, zip::kMethodDeflated),
                               MakeItem("stored.crc", data, zip::kMethodStored)};
    ExpectReadsBack(Assemble(items).bytes, items);
}

// A raw deflate stream of count zero bytes, made by hand: one block of fixed
// codes, a literal 0 and then copies of 258 bytes at distance 1.
Bytes DeflatedZeros(uint64_t count)
{
    // For 0xFFFFFFFF zeros, this gives one literal, 16,647,160 copies of 258 bytes and 14 trailing
    // literals (1 + 4,294,967,280 + 14). That comes to 216,413,210 bits, or 27,051,652 bytes,
    // instead of 4 GB.
    Bytes out;
    uint64_t bits = 0;
    unsigned used = 0;
    // Bits are appended above those still pending and whole bytes are written out low byte first.
    // At most 7 bits stay pending and 8 are added per call, so 64 bits never overflow.
    auto put = [&](uint32_t value, unsigned length) {  // LSB first
        bits |= uint64_t(value) << used;
        used += length;
        while (used >= 8) {
            out.push_back(static_cast<unsigned char>(bits));
            bits >>= 8;
            used -= 8;
        }
    };
    // Reverses the code's bit order so that put, which writes low bits first, writes the code most
    // significant bit first.
    auto putCode = [&](uint32_t code, unsigned length) {  // Huffman codes go MSB first
        uint32_t reversed = 0;
        for (unsigned i = 0; i < length; ++i)
            reversed |= ((code >> i) & 1u) << (length - 1 - i);
        put(reversed, length);
    };
    // Block header: BFINAL set, then BTYPE 01, the fixed Huffman codes.
    put(1, 1);  // last block
    put(1, 2);  // fixed codes
    uint64_t left = count;
    // With a count of 0, the stream is just the header and the end-of-block code.
    if (left) {
        // A literal byte 0 is the fixed 8-bit code 0x30. Each copy needs an earlier byte to
        // repeat, so the first zero has to be a literal.
        putCode(0x30, 8);  // literal 0
        --left;
    }
    for (; left >= 258; left -= 258) {
        // Length 258 uses code 285, which has no extra bits; distance code 0 with its 5-bit code
        // means distance 1, also without extra bits. So each pair is 13 bits and repeats the
        // previous zero 258 times.
        putCode(0xC5, 8);  // length 258 (code 285)
        putCode(0, 5);     // distance 1
    }
    // The fewer than 258 zeros left over are sent as literals.
    for (; left; --left)
        putCode(0x30, 8);
    // End of block (symbol 256) is the 7-bit code 0.
    putCode(0, 7);  // end of block
    // The last partial byte goes out padded with zero bits.
    if (used)
        out.push_back(static_cast<unsigned char>(bits));
    return out;
}

// The largest file a ZIP without ZIP64 holds: exactly 0xFFFFFFFF bytes, a size
// field that is no ZIP64 marker without its extra field (other writers store
// it so; ours gives it ZIP64 fields).
TEST(ZipReader, ReadsAnEntryOfTheLargestSize)
{
    // The size of the test comment above, 0xFFFFFFFF bytes, is written in the 32-bit fields
    // without any ZIP64 extra field.
    const uint64_t size = zip::kZip64Marker32;
    Item item;
    item.header.name = "largest.bin";
    item.header.method = zip::kMethodDeflated;
    item.payload = DeflatedZeros(size);
    item.header.compressedSize = item.payload.size();
    item.header.uncompressedSize = size;
    // The CRC of 0xFFFFFFFF zeros is built from 1 MiB blocks. crc32_combine appends 4095 whole
    // blocks (4,293,918,720 bytes), and crc32 then adds the last 1,048,575 bytes directly.
    Bytes block(1 << 20, 0);
    uLong blockCrc = crc32(0, block.data(), static_cast<uInt>(block.size()));
    uLong crc = 0;
    uint64_t done = 0;
    for (; done + block.size() <= size; done += block.size())
        crc = crc32_combine(crc, blockCrc, static_cast<z_off_t>(block.size()));
    crc = crc32(crc, block.data(), static_cast<uInt>(size - done));
    item.header.crc = static_cast<uint32_t>(crc);
    std::vector<Item> items = {item};
    Layout a = Assemble(items);

    MemorySource source(a.bytes);
    zip::Directory directory;
    ASSERT_EQ(zip::ReadDirectory(source, directory), Error::None);
    ASSERT_EQ(directory.entries.size(), 1u);
    uint64_t dataOffset = 0;
    ASSERT_EQ(zip::LocateData(source, directory.entries[0], dataOffset), Error::None);
    // Counting instead of storing keeps the 4 GB of output out of memory; the reader's own CRC
    // check still covers every byte.
    struct CountingSink : zip::Sink {  // the reader checks the CRC-32
        uint64_t written = 0;
        void Write(const void*, size_t length) override { written += length; }
    } sink;
    // ExtractData works through caller-supplied buffers of kCopyBufferSize each.
    Bytes in(zip::kCopyBufferSize), out(zip::kCopyBufferSize);
    EXPECT_EQ(zip::ExtractData(source, directory.entries[0], dataOffset, sink, in.data(), out.data()), Error::None);
    EXPECT_EQ(sink.written, size);
}

// ---------------------------------------------------------------------------
// Every truncation and every flipped bit of a small archive.

struct SmallArchive {
    const char* name;
    uint16_t flags;
    const char* comment;
    // This field drives both Assemble's third argument and each item's zip64Sizes.
    bool zip64;  // sizes in ZIP64 fields, and ZIP64 end records
};

constexpr SmallArchive kSmallArchives[] = {
    {"plain", 0, "", false},
    {"descriptors", zip::kFlagDataDescriptor, "", false},
    {"comment", 0, "a comment", false},
    {"zip64", 0, "", true},
};

// Deflated text and a stored entry, both small, so truncation and bit-flip loops over every byte
// stay short; s.flags goes to both entries.
std::vector<Item> SmallEntries(const SmallArchive& s)
{
    std::vector<Item> items = {MakeItem("a.txt", TextBytes(300), zip::kMethodDeflated, s.flags),
                               MakeItem("b/c.bin", RandomBytes(40, 5), zip::kMethodStored, s.flags)};
    for (Item& item : items)
        item.header.zip64Sizes = s.zip64;
    return items;
}

// Reads everything in archive. Returns false when some step failed; fails the
// test when a step succeeds with a name or data other than the original ones.
bool ReadsBackOrFails(const unsigned char* archive, size_t size, const std::vector<Item>& items)
{
    MemorySource source(archive, size);
    zip::Directory directory;
    if (zip::ReadDirectory(source, directory) != Error::None)
        return false;
    EXPECT_EQ(directory.entries.size(), items.size());
    // The count mismatch has already been recorded as a failure; returning true keeps the callers
    // from counting it as a clean refusal.
    if (directory.entries.size() != items.size())
        return true;
    bool complete = true;
    for (size_t i = 0; i < items.size(); ++i) {
        Bytes data;
        // A failing entry does not stop the loop: the others must still read back unchanged or
        // fail too.
        if (ExtractEntry(source, directory.entries[i], data) != Error::None) {
            complete = false;
            continue;
        }
        EXPECT_EQ(directory.entries[i].name, items[i].header.name);
        EXPECT_TRUE(data == items[i].data) << "entry " << i << " read back with other data";
    }
    return complete;
}

TEST(ZipReader, EveryTruncationFails)
{
    for (const SmallArchive& s : kSmallArchives) {
        std::vector<Item> items = SmallEntries(s);
        Layout a = Assemble(items, s.comment, s.zip64);
        // The uncut archive must read back first; otherwise, every cut failing would prove
        // nothing.
        ASSERT_TRUE(ReadsBackOrFails(a.bytes.data(), a.bytes.size(), items)) << s.name;
        for (size_t length = 0; length < a.bytes.size(); ++length) {
            // A copy of exactly that length, so that ASan sees any read past it.
            Bytes cut(a.bytes.begin(), a.bytes.begin() + static_cast<std::ptrdiff_t>(length));
            EXPECT_FALSE(ReadsBackOrFails(cut.data(), cut.size(), items)) << s.name << " cut to " << length;
            // Stops at the first failure, so one bug does not flood the output with a message for
            // each length.
            if (testing::Test::HasFailure())
                return;
        }
    }
}

TEST(ZipReader, FlippedBitsFailOrChangeNothing)
{
    for (const SmallArchive& s : kSmallArchives) {
        std::vector<Item> items = SmallEntries(s);
        Layout a = Assemble(items, s.comment, s.zip64);
        for (size_t position = 0; position < a.bytes.size(); ++position) {
            // Three masks hit the lowest, a middle and the highest bit of every byte, which is 3 ×
            // size damaged copies per archive.
            for (unsigned char mask : {0x01, 0x10, 0x80}) {
                Bytes damaged = a.bytes;
                damaged[position] ^= mask;
                // Success is allowed, for example when the bit lies in a field the reader ignores,
                // as long as names and data come back unchanged; ReadsBackOrFails flags anything
                // else.
                ReadsBackOrFails(damaged.data(), damaged.size(), items);
                if (testing::Test::HasFailure()) {
                    ADD_FAILURE() << s.name << ": byte " << position << " xor " << int(mask);
                    return;
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// DeflateData, read back through the reader.

struct RoundTripCase {
    const char* name;
    Bytes data;
    int level;
    // MemoryReader returns at most this many bytes per read, so values that do not divide
    // kCopyBufferSize (1000, 4097) make DeflateData handle short reads.
    size_t step;  // largest piece the reader hands out
};

std::vector<RoundTripCase> RoundTripCases()
{
    const size_t whole = zip::kCopyBufferSize;
    // Cases cover empty and one-byte input, exactly one buffer, text that compresses well, random
    // data that does not, level 0 (stored blocks) and small reads.
    return {
        {"empty", {}, Z_DEFAULT_COMPRESSION, whole},
        {"one byte", {'k'}, Z_DEFAULT_COMPRESSION, whole},
        {"one copy buffer", TextBytes(zip::kCopyBufferSize), 6, whole},
        {"200 KB text", TextBytes(200 * 1024), Z_DEFAULT_COMPRESSION, whole},
        {"200 KB text, fast", TextBytes(200 * 1024), 1, whole},
        {"200 KB text, best, small reads", TextBytes(200 * 1024), 9, 1000},
        {"200 KB random", RandomBytes(200 * 1024, 6), Z_DEFAULT_COMPRESSION, whole},
        {"three buffers and a byte, level 0", RandomBytes(3 * zip::kCopyBufferSize + 1, 7), 0, whole},
        {"two buffers and a byte, small reads", RandomBytes(2 * zip::kCopyBufferSize + 1, 8), 6, 4097},
    };
}

TEST(ZipRoundTrip, DeflateDataThenExtractData)
{
    for (const RoundTripCase& c : RoundTripCases()) {
        SCOPED_TRACE(c.name);
        MemoryReader reader(c.data, c.step);
        MemorySink compressed;
        Bytes in(zip::kCopyBufferSize), out(zip::kCopyBufferSize);
        // DeflateData reports the CRC and both sizes it produced, and these become the entry's
        // headers below.
        zip::DeflateResult r = zip::DeflateData(reader, compressed, c.level, in.data(), out.data());
        ASSERT_EQ(r.error, Error::None);
        EXPECT_EQ(r.crc, Crc32(c.data));
        EXPECT_EQ(r.uncompressedSize, c.data.size());
        EXPECT_EQ(r.compressedSize, compressed.bytes.size());

        Bytes inflated;
        // Raw inflate is checked first, so a bad stream is told apart from a bad archive.
        ASSERT_TRUE(RawInflate(compressed.bytes, inflated));
        EXPECT_TRUE(inflated == c.data);

        Item item;
        item.header.name = "entry.bin";
        item.header.method = zip::kMethodDeflated;
        item.header.crc = r.crc;
        item.header.compressedSize = r.compressedSize;
        item.header.uncompressedSize = r.uncompressedSize;
        item.payload = compressed.bytes;
        item.data = c.data;
        std::vector<Item> items = {item};
        // The reader then reads the output back as an archive entry, closing the loop with
        // ExtractData.
        Layout a = Assemble(items);
        ExpectReadsBack(a.bytes, items);
    }
}

TEST(ZipRoundTrip, DeflateDataRefusesABadLevel)
{
    Bytes data = TextBytes(100);
    MemoryReader reader(data, data.size());
    MemorySink sink;
    Bytes in(zip::kCopyBufferSize), out(zip::kCopyBufferSize);
    // Level 10 is outside zlib's range of −1 to 9, so deflateInit2 refuses it with Z_STREAM_ERROR
    // before anything is read or written.
    zip::DeflateResult r = zip::DeflateData(reader, sink, 10, in.data(), out.data());
    EXPECT_EQ(r.error, Error::CompressionError);
    EXPECT_EQ(r.zlibCode, Z_STREAM_ERROR);
    EXPECT_TRUE(sink.bytes.empty());
}

// A reader or sink may throw; the zlib streams are released all the same
// (LeakSanitizer checks at exit).
TEST(ZipRoundTrip, ThrowingReaderAndSinkLeaveNothingBehind)
{
    // The first read fills the whole buffer, so deflate has started when the second read throws.
    struct ThrowingReader : zip::Reader {
        int calls = 0;
        size_t Read(void* buffer, size_t length) override
        {
            if (++calls > 1)
                throw std::runtime_error("read failed");
            std::memset(buffer, 'a', length);
            return length;
        }
    };
    struct ThrowingSink : zip::Sink {
        // Throws on the first write, so ExtractData is interrupted while its zlib stream, if it
        // uses one, is open.
        void Write(const void*, size_t) override { throw std::runtime_error("disk full"); }
    };
    Bytes in(zip::kCopyBufferSize), out(zip::kCopyBufferSize);
    ThrowingReader reader;
    MemorySink sink;
    // The exception has to pass through DeflateData unchanged, not be turned into an error code.
    EXPECT_THROW(zip::DeflateData(reader, sink, 6, in.data(), out.data()), std::runtime_error);

    std::vector<Item> items = TwoEntries();
    Layout a = Assemble(items);
    MemorySource source(a.bytes);
    zip::Directory directory;
    ASSERT_EQ(zip::ReadDirectory(source, directory), Error::None);
    // Both entries are tried, so the throw happens once on the deflated path and once on the
    // stored path.
    for (const zip::DirectoryEntry& e : directory.entries) {
        uint64_t dataOffset = 0;
        ASSERT_EQ(zip::LocateData(source, e, dataOffset), Error::None);
        ThrowingSink throwing;
        EXPECT_THROW(zip::ExtractData(source, e, dataOffset, throwing, in.data(), out.data()), std::runtime_error);
    }
}

TEST(ZipReader, TakesAUnicodePathFieldThatMatchesItsName)
{
    const std::string utf8 = "\xE2\x82\xAC.txt";  // the euro sign
    std::vector<Item> items;
    // A Unicode path field counts only when it was made for the entry's own name and the UTF-8
    // flag is not set.
    items.push_back(MakeItem("?.txt", ToBytes("euro"), zip::kMethodDeflated));
    items.back().header.extra = zip::UnicodePathExtraField("?.txt", utf8);
    items.push_back(MakeItem("plain.txt", ToBytes("plain"), zip::kMethodStored));
    items.push_back(MakeItem("renamed.txt", ToBytes("stale"), zip::kMethodStored));
    // The field was computed for "?.txt", but the entry is now called renamed.txt, so its UTF-8
    // name must be dropped.
    items.back().header.extra = zip::UnicodePathExtraField("?.txt", utf8);  // made for another name
    items.push_back(MakeItem(utf8, ToBytes("flagged"), zip::kMethodStored, zip::kFlagUtf8));
    // The UTF-8 flag already makes the name UTF-8, so the field is ignored even though it was made
    // for this exact name.
    items.back().header.extra = zip::UnicodePathExtraField(utf8, "other.txt");  // the flag wins
    Layout a = Assemble(items);
    MemorySource source(a.bytes);
    zip::Directory directory;
    ASSERT_EQ(zip::ReadDirectory(source, directory), zip::Error::None);
    ASSERT_EQ(directory.entries.size(), 4u);
    // Only entry 0 gets a unicodeName; for the others it stays empty, and the plain name still
    // holds the stored bytes.
    EXPECT_EQ(directory.entries[0].unicodeName, utf8);
    EXPECT_EQ(directory.entries[1].unicodeName, "");
    EXPECT_EQ(directory.entries[2].unicodeName, "");
    EXPECT_EQ(directory.entries[3].unicodeName, "");
    for (const zip::DirectoryEntry& e : directory.entries) {
        Bytes out;
        // A Unicode path field must not get in the way of extraction for any of the four entries.
        EXPECT_EQ(ExtractEntry(source, e, out), zip::Error::None) << e.name;
    }
}

}  // namespace
