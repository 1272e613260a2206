// ZIP64: the records the writer encodes past 4 GiB and 65,534 entries, read
// back; ZIP64 archives of other shapes (data in front, descriptors, a field in
// only one header); and damaged ZIP64 records, each with the error it gives.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "ZipDirectory.h"
#include "ZipTestSupport.h"

namespace {

using namespace ziptest;
using zip::Error;

// Byte offsets of fields within a central header (sizes at 20 and 24, local header offset at 42)
// and within a local header (extra length at 28, name at 30).
constexpr size_t kCenCompressed = 20, kCenUncompressed = 24, kCenLocalOffset = 42, kLocExtraLength = 28,
                 kLocName = 30;
// Offsets of the entry counts (this disk and total) within the plain end record.
constexpr size_t kEndEntriesHere = 8, kEndEntries = 10;
// The ZIP64 end record's fields, and the locator's.
constexpr size_t kZ64Rest = 4, kZ64ThisDisk = 16, kZ64EntriesHere = 24, kZ64Entries = 32, kZ64DirectorySize = 40,
                 kZ64DirectoryOffset = 48;
// Offsets within the ZIP64 locator: the disk holding the ZIP64 record, that record's offset, and
// the total disk count.
constexpr size_t kLocatorDisk = 4, kLocatorOffset = 8, kLocatorDisks = 16;

// Calling at() on the field's last byte makes a write that would run past the archive throw,
// before Put64 writes the 8 bytes starting at `at`.
void Set64(Layout& a, size_t at, uint64_t value) { zip::Put64(&a.bytes.at(at + 7) - 7, value); }

// Entry 0 deflated, entry 1 stored, both with their sizes in ZIP64 fields.
std::vector<Item> Zip64Entries(uint16_t flags = 0)
{
    // Both sizes are far below 4 GiB. zip64Sizes forces ZIP64 fields anyway, so small archives
    // exercise the ZIP64 paths.
    std::vector<Item> items = {MakeItem("a.txt", TextBytes(2000), zip::kMethodDeflated, flags),
                               MakeItem("dir/b.bin", RandomBytes(300, 1), zip::kMethodStored, flags)};
    for (Item& item : items)
        item.header.zip64Sizes = true;
    return items;
}

// Data in front of the archive that no recorded offset counts, the locator's
// included.
void Prepend(Layout& a, size_t length)
{
    // Only the Layout's bookkeeping is shifted. Every offset stored inside the bytes, the
    // locator's included, stays short by `length`, as it would be with data placed in front of a
    // real archive.
    a.bytes.insert(a.bytes.begin(), length, 'x');
    for (size_t& at : a.local)
        at += length;
    for (size_t& at : a.central)
        at += length;
    a.directoryOffset += length;
    a.zip64Record += length;
    a.zip64Locator += length;
    a.end += length;
}

void ExpectReadsBack(const Bytes& archive, const std::vector<Item>& items, bool zip64)
{
    MemorySource source(archive);
    zip::Directory directory;
    ASSERT_EQ(zip::ReadDirectory(source, directory), Error::None);
    // directory.zip64 is checked separately from the entries. Below, each entry must match its
    // item in order by name, both sizes and extracted data.
    EXPECT_EQ(directory.zip64, zip64);
    ASSERT_EQ(directory.entries.size(), items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        const zip::DirectoryEntry& e = directory.entries[i];
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.name, items[i].header.name);
        EXPECT_EQ(e.compressedSize, items[i].header.compressedSize);
        EXPECT_EQ(e.uncompressedSize, items[i].header.uncompressedSize);
        Bytes data;
        ASSERT_EQ(ExtractEntry(source, e, data), Error::None);
        EXPECT_TRUE(data == items[i].data);
    }
}

// ---------------------------------------------------------------------------
// Encoding: nothing of ZIP64 below its thresholds, ZIP64 records from them on.

TEST(Zip64Encoding, EndRecordsOnlyFromTheThresholdsOn)
{
    struct Case {
        uint64_t entries, size, offset;
        bool zip64;
    };
    // Each threshold is tested on both sides. 65534 entries stay plain and 65535 needs ZIP64; a
    // size or offset of 0xFFFFFFFE stays plain, while 0xFFFFFFFF, the field's marker value, needs
    // ZIP64.
    const Case cases[] = {
        {0, 0, 0, false},
        {65534, 3000000, 1000, false},
        {65535, 3000000, 1000, true},
        {2, 0xFFFFFFFEu, 0, false},
        {2, 0xFFFFFFFFu, 0, true},
        {2, 100, 0xFFFFFFFEu, false},
        {2, 100, 0xFFFFFFFFu, true},
        {70000, 100, uint64_t(5) << 30, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.entries) + " " + std::to_string(c.size) + " " + std::to_string(c.offset));
        unsigned char out[zip::kEndRecordsMaxSize];
        size_t length = zip::EncodeEndRecords(c.entries, c.size, c.offset, out);
        EXPECT_EQ(zip::NeedsZip64EndRecord(c.entries, c.size, c.offset), c.zip64);
        // The plain end record is always the last kEndRecordSize bytes, whether or not the ZIP64
        // records come before it.
        unsigned char* end = out + length - zip::kEndRecordSize;
        if (!c.zip64) {
            ASSERT_EQ(length, zip::kEndRecordSize);
            unsigned char plain[zip::kEndRecordSize];
            // Below the thresholds the output must equal the plain end record byte for byte.
            zip::EncodeEndRecord(static_cast<uint16_t>(c.entries), static_cast<uint32_t>(c.size),
                                 static_cast<uint32_t>(c.offset), plain);
            EXPECT_EQ(0, std::memcmp(plain, out, length));
            continue;
        }
        // 98 bytes are the 56-byte ZIP64 end record, the 20-byte locator and the 22-byte end
        // record.
        ASSERT_EQ(length, size_t(98));
        EXPECT_EQ(zip::Get32(out), 0x06064b50u);
        // The record's stored size excludes its signature and the size field itself: 56 - 12 = 44.
        EXPECT_EQ(zip::Get64(out + 4), 44u);
        EXPECT_EQ(zip::Get16(out + 14), 45);
        EXPECT_EQ(zip::Get64(out + kZ64EntriesHere), c.entries);
        EXPECT_EQ(zip::Get64(out + kZ64Entries), c.entries);
        EXPECT_EQ(zip::Get64(out + kZ64DirectorySize), c.size);
        EXPECT_EQ(zip::Get64(out + kZ64DirectoryOffset), c.offset);
        EXPECT_EQ(zip::Get32(out + 56), 0x07064b50u);
        // The ZIP64 record sits directly after the directory, so the locator points at offset +
        // size.
        EXPECT_EQ(zip::Get64(out + 56 + kLocatorOffset), c.offset + c.size);
        EXPECT_EQ(zip::Get32(out + 56 + kLocatorDisks), 1u);
        // Each field of the end record holds its value where it fits.
        EXPECT_EQ(zip::Get16(end + 10), c.entries < 0xFFFF ? c.entries : 0xFFFF);
        EXPECT_EQ(zip::Get32(end + 12), c.size < 0xFFFFFFFFu ? c.size : 0xFFFFFFFFu);
        EXPECT_EQ(zip::Get32(end + 16), c.offset < 0xFFFFFFFFu ? c.offset : 0xFFFFFFFFu);
    }
}

TEST(Zip64Encoding, HeadersOfAnOrdinaryEntryHaveNoZip64Field)
{
    // Sizes and offset one below the 32-bit marker need no ZIP64 field. The headers are the fixed
    // 30 and 46 bytes plus the 5-byte name, and version 20 is stored.
    zip::EntryHeader e;
    e.name = "a.txt";
    e.compressedSize = 0xFFFFFFFEu;
    e.uncompressedSize = 0xFFFFFFFEu;
    e.localHeaderOffset = 0xFFFFFFFEu;
    EXPECT_FALSE(zip::NeedsZip64(e));
    EXPECT_EQ(zip::LocalHeaderLength(e), 30u + 5);
    EXPECT_EQ(zip::CentralHeaderLength(e), 46u + 5);
    std::vector<unsigned char> out(zip::CentralHeaderLength(e));
    zip::EncodeCentralHeader(e, out.data());
    EXPECT_EQ(zip::Get16(&out[4]), 20);
    EXPECT_EQ(zip::Get32(&out[kCenLocalOffset]), 0xFFFFFFFEu);
}

TEST(Zip64Encoding, AnOffsetPast4GiBGoesIntoTheCentralHeaderOnly)
{
    zip::EntryHeader e;
    e.name = "a.txt";
    // A 5-byte extra field of another kind, so that the ZIP64 field has to be placed after it.
    e.extra = std::string("\x55\x54\x01\x00\x03", 5);
    e.compressedSize = 10;
    e.uncompressedSize = 20;
    // An offset past 2^32 with small sizes. The local header has no offset field, so it gains no
    // ZIP64 field, only version 45. The central header gains 12 bytes: a 4-byte field header and
    // one 8-byte offset.
    e.localHeaderOffset = (uint64_t(1) << 32) + 7;
    ASSERT_TRUE(zip::NeedsZip64(e));
    std::vector<unsigned char> local(zip::LocalHeaderLength(e)), central(zip::CentralHeaderLength(e));
    ASSERT_EQ(zip::EncodeLocalHeader(e, local.data()), 30u + 5 + 5);
    EXPECT_EQ(zip::Get16(&local[4]), 45);
    EXPECT_EQ(zip::Get32(&local[18]), 10u);
    ASSERT_EQ(zip::EncodeCentralHeader(e, central.data()), 46u + 5 + 5 + 12);
    EXPECT_EQ(zip::Get16(&central[4]), 45);
    EXPECT_EQ(zip::Get32(&central[kCenCompressed]), 10u);
    EXPECT_EQ(zip::Get32(&central[kCenUncompressed]), 20u);
    EXPECT_EQ(zip::Get32(&central[kCenLocalOffset]), 0xFFFFFFFFu);
    const unsigned char* field = &central[46 + 5 + 5];  // after the name and the other extra field
    // The ZIP64 field's id is 1 and its data size is 8, holding the offset alone; the sizes stay
    // in their 32-bit fields.
    EXPECT_EQ(zip::Get16(field), 1);
    EXPECT_EQ(zip::Get16(field + 2), 8);
    EXPECT_EQ(zip::Get64(field + 4), e.localHeaderOffset);
}

// The longest Unicode Path extra field the writer gives an entry leaves room
// for the largest ZIP64 field: both headers stay within their 16-bit extra
// lengths, and both fields are found in the area.
TEST(Zip64Encoding, TheLongestOwnExtraFieldLeavesRoomForTheZip64Field)
{
    const std::string euro = "\xE2\x82\xAC";
    zip::EntryHeader e;
    // The 9-byte field header is subtracted so that the whole Unicode Path field is exactly
    // kMaxOwnExtraLength. The leading 'a's absorb the remainder of division by 3, so the euro
    // signs fill the rest exactly.
    const size_t utf8Length = zip::kMaxOwnExtraLength - 9;  // the field's own header: id, size, version, CRC
    std::string utf8 = std::string(utf8Length % 3, 'a');
    for (size_t i = 0; i < utf8Length / 3; ++i)
        utf8 += euro;
    e.name = std::string(utf8Length % 3 + utf8Length / 3, '\xD5');  // the euro sign of code page 858
    e.extra = zip::UnicodePathExtraField(e.name, utf8);
    ASSERT_EQ(e.extra.size(), zip::kMaxOwnExtraLength);
    e.zip64Sizes = true;
    e.compressedSize = uint64_t(5) << 30;
    e.uncompressedSize = uint64_t(6) << 30;
    e.localHeaderOffset = uint64_t(7) << 30;

    std::vector<unsigned char> local(zip::LocalHeaderLength(e)), central(zip::CentralHeaderLength(e));
    ASSERT_EQ(zip::EncodeLocalHeader(e, local.data()), local.size());
    ASSERT_EQ(zip::EncodeCentralHeader(e, central.data()), central.size());
    // The local extra area is the own field plus a ZIP64 field of 4 header bytes and two 8-byte
    // sizes, since a local header carries no offset.
    EXPECT_EQ(zip::Get16(&local[kLocExtraLength]), zip::kMaxOwnExtraLength + 4 + 2 * 8);
    // The central field adds 4 + 24 bytes, which brings the extra length to exactly 0xFFFF. The
    // own field's maximum is therefore 0xFFFF - 28.
    EXPECT_EQ(zip::Get16(&central[30]), 0xFFFF);
    EXPECT_EQ(central.size(), 46 + e.name.size() + 0xFFFF);

    const unsigned char* extra = &central[46 + e.name.size()];
    const unsigned char* data = nullptr;
    size_t size = 0;
    ASSERT_EQ(zip::FindZip64Field(extra, 0xFFFF, data, size), zip::Zip64Field::Found);
    // The 24 bytes are, in order, the uncompressed size, the compressed size and the local header
    // offset (checked below).
    ASSERT_EQ(size, 24u);
    EXPECT_EQ(zip::Get64(data), e.uncompressedSize);
    EXPECT_EQ(zip::Get64(data + 8), e.compressedSize);
    EXPECT_EQ(zip::Get64(data + 16), e.localHeaderOffset);
    std::string found;
    EXPECT_TRUE(zip::FindUnicodePath(extra, 0xFFFF, e.name, found));
    EXPECT_EQ(found, utf8);
}

// Names in both Unicode forms beside ZIP64 fields: a UTF-8 name (flag 11,
// made by NTFS) and an OEM name with its Unicode Path extra field.
TEST(Zip64Archive, UnicodeNamesBesideZip64FieldsReadBack)
{
    const std::string utf8 = "\xD0\xB6\xD1\x83\xD0\xBA.txt";
    std::vector<Item> items = {MakeItem(utf8, TextBytes(500), zip::kMethodDeflated, zip::kFlagUtf8),
                               MakeItem("\xD5uro.txt", TextBytes(700), zip::kMethodStored)};
    items[0].header.versionMadeBy = zip::kVersionMadeByNtfs;
    items[1].header.extra = zip::UnicodePathExtraField("\xD5uro.txt", "\xE2\x82\xACuro.txt");
    for (Item& item : items)
        item.header.zip64Sizes = true;
    Layout a = Assemble(items, "", true);
    // Entry 0's version made by carries the NTFS host value 10 in its high byte beside version 45.
    // Entry 1 has host 0 and version 45.
    EXPECT_EQ(zip::Get16(&a.bytes[a.central[0] + 4]), (10 << 8) | 45);
    EXPECT_EQ(zip::Get16(&a.bytes[a.central[1] + 4]), 45);
    ExpectReadsBack(a.bytes, items, true);
    MemorySource source(a.bytes);
    zip::Directory directory;
    ASSERT_EQ(zip::ReadDirectory(source, directory), Error::None);
    ASSERT_EQ(directory.entries.size(), 2u);
    EXPECT_EQ(directory.entries[0].flags & zip::kFlagUtf8, zip::kFlagUtf8);
    // Entry 1's OEM name is read back together with the UTF-8 name from its Unicode Path field.
    EXPECT_EQ(directory.entries[1].unicodeName, "\xE2\x82\xACuro.txt");
}

// ---------------------------------------------------------------------------
// An archive past 4 GiB, held sparsely: a stored entry of 4 GiB + 1 MiB of
// zeros and a small one behind it, as the writer's encoder lays them out.

class SparseSource : public zip::Source {
public:
    // Holds the size of a large file and only the pieces put into it. Every other byte reads as
    // zero, so 4 GiB never has to be allocated.
    explicit SparseSource(uint64_t size) : size_(size) {}
    void Put(uint64_t offset, const unsigned char* data, size_t length)
    {
        pieces_.push_back({offset, Bytes(data, data + length)});
    }
    uint64_t Size() const override { return size_; }
    bool ReadAt(uint64_t offset, void* buffer, size_t length) override
    {
        // Comparing length with size_ - offset avoids overflowing offset + length. Any read
        // reaching past the end fails.
        if (offset > size_ || length > size_ - offset)
            return false;
        unsigned char* out = static_cast<unsigned char*>(buffer);
        std::memset(out, 0, length);
        for (const auto& piece : pieces_) {
            // The overlap of the requested range with each piece is copied over the zeros. A piece
            // outside the range gives from >= to and is skipped.
            uint64_t from = std::max(offset, piece.first), to = std::min(offset + length, piece.first + piece.second.size());
            if (from < to)
                std::memcpy(out + (from - offset), &piece.second[from - piece.first], to - from);
        }
        return true;
    }

private:
    uint64_t size_;
    std::vector<std::pair<uint64_t, Bytes>> pieces_;
};

// Combines the CRC of one 1 MiB zero block once per MiB, so the result is exact only when count is
// a whole number of MiB. bigSize is 4097 MiB.
uint32_t ZerosCrc(uint64_t count)
{
    Bytes block(1 << 20, 0);
    uLong blockCrc = crc32(0, block.data(), static_cast<uInt>(block.size()));
    uLong crc = 0;
    for (uint64_t done = 0; done < count; done += block.size())
        crc = crc32_combine(crc, blockCrc, static_cast<z_off_t>(block.size()));
    return static_cast<uint32_t>(crc);
}

TEST(Zip64Archive, AnArchivePast4GiBReadsBack)
{
    // Past 2^32, so the sizes need ZIP64 fields and the following entry's offset does too.
    const uint64_t bigSize = (uint64_t(4) << 30) + (1 << 20);
    zip::EntryHeader big;
    big.name = "zeros.bin";
    big.method = zip::kMethodStored;
    big.zip64Sizes = true;
    big.crc = ZerosCrc(bigSize);
    big.compressedSize = big.uncompressedSize = bigSize;
    big.localHeaderOffset = 0;
    Bytes small = ToBytes("behind four gigabytes\n");
    zip::EntryHeader after;
    after.name = "after.txt";
    after.method = zip::kMethodStored;
    after.crc = Crc32(small);
    after.compressedSize = after.uncompressedSize = small.size();
    // The small entry's local header follows the big entry's data directly.
    after.localHeaderOffset = zip::LocalHeaderLength(big) + bigSize;

    // head holds only the big entry's local header. tail holds everything from the small entry's
    // local header to the end, and the zeros in between are never stored.
    Bytes head(zip::LocalHeaderLength(big)), tail;
    zip::EncodeLocalHeader(big, head.data());
    // Grows tail by the header's encoded length and encodes it in place.
    auto append = [&](size_t length, const std::function<void(unsigned char*)>& encode) {
        size_t at = tail.size();
        tail.resize(at + length);
        encode(&tail[at]);
    };
    append(zip::LocalHeaderLength(after), [&](unsigned char* p) { zip::EncodeLocalHeader(after, p); });
    tail.insert(tail.end(), small.begin(), small.end());
    // Offsets here are absolute in the file: tail begins at after.localHeaderOffset.
    uint64_t directoryOffset = after.localHeaderOffset + tail.size();
    append(zip::CentralHeaderLength(big), [&](unsigned char* p) { zip::EncodeCentralHeader(big, p); });
    append(zip::CentralHeaderLength(after), [&](unsigned char* p) { zip::EncodeCentralHeader(after, p); });
    // The directory is the two central headers appended since directoryOffset.
    uint64_t directorySize = after.localHeaderOffset + tail.size() - directoryOffset;
    unsigned char end[zip::kEndRecordsMaxSize];
    size_t endLength = zip::EncodeEndRecords(2, directorySize, directoryOffset, end);
    // An offset past 4 GiB forces the ZIP64 end record and locator, giving the largest encoding.
    ASSERT_EQ(endLength, zip::kEndRecordsMaxSize);
    tail.insert(tail.end(), end, end + endLength);

    SparseSource source(after.localHeaderOffset + tail.size());
    source.Put(0, head.data(), head.size());
    source.Put(after.localHeaderOffset, tail.data(), tail.size());
    zip::Directory directory;
    ASSERT_EQ(zip::ReadDirectory(source, directory), Error::None);
    EXPECT_TRUE(directory.zip64);
    ASSERT_EQ(directory.entries.size(), 2u);
    EXPECT_EQ(directory.entries[0].uncompressedSize, bigSize);
    EXPECT_EQ(directory.entries[1].offset, after.localHeaderOffset);
    uint64_t dataOffset = 0;
    // LocateData only finds where the data begins, so the 4 GiB of zeros is never read. The data
    // starts right after the big entry's local header.
    EXPECT_EQ(zip::LocateData(source, directory.entries[0], dataOffset), Error::None);
    EXPECT_EQ(dataOffset, head.size());
    Bytes data;
    ASSERT_EQ(ExtractEntry(source, directory.entries[1], data), Error::None);
    EXPECT_TRUE(data == small);
}

// ---------------------------------------------------------------------------
// ZIP64 archives of several shapes.

TEST(Zip64Archive, ReadsBackInEveryShape)
{
    {
        SCOPED_TRACE("sizes and end records in ZIP64");
        std::vector<Item> items = Zip64Entries();
        ExpectReadsBack(Assemble(items, "", true).bytes, items, true);
    }
    {
        SCOPED_TRACE("with a comment");
        std::vector<Item> items = Zip64Entries();
        ExpectReadsBack(Assemble(items, "a comment", true).bytes, items, true);
    }
    {
        // ZIP64 end records with plain sizes. directory.zip64 is still true, and in the next case,
        // with ZIP64 sizes but no ZIP64 end records, it is false.
        SCOPED_TRACE("end records only");
        std::vector<Item> items = Zip64Entries();
        for (Item& item : items)
            item.header.zip64Sizes = false;
        ExpectReadsBack(Assemble(items, "", true).bytes, items, true);
    }
    {
        SCOPED_TRACE("sizes only");
        std::vector<Item> items = Zip64Entries();
        ExpectReadsBack(Assemble(items).bytes, items, false);
    }
    {
        SCOPED_TRACE("data descriptors");
        std::vector<Item> items = Zip64Entries(zip::kFlagDataDescriptor);
        ExpectReadsBack(Assemble(items, "", true).bytes, items, true);
    }
    {
        // Only the local header has the field (as zipfile writes a small file
        // with force_zip64): the central header's sizes are plain.
        SCOPED_TRACE("local field only");
        std::vector<Item> items = Zip64Entries();
        Layout a = Assemble(items, "", true);
        for (Item& item : items)
            item.header.zip64Sizes = false;
        Layout plain = Assemble(items, "", true);
        // Local headers and data come from the ZIP64-sized layout, and the directory and end
        // records come from the plain one. The local ZIP64 fields make everything after entry 0
        // longer by `shift`.
        Bytes mixed(a.bytes.begin(), a.bytes.begin() + static_cast<std::ptrdiff_t>(a.directoryOffset));
        size_t shift = a.directoryOffset - plain.directoryOffset;
        size_t firstCentral = mixed.size();
        mixed.insert(mixed.end(), plain.bytes.begin() + static_cast<std::ptrdiff_t>(plain.directoryOffset),
                     plain.bytes.end());
        // Entry 1's central header must point at its local header in the longer layout. Entry 0
        // stays at offset 0.
        zip::Put32(&mixed[firstCentral + plain.central[1] - plain.central[0] + kCenLocalOffset],
                   static_cast<uint32_t>(a.local[1]));
        // The ZIP64 record's directory offset and the locator's record offset both move by
        // `shift`, because the directory now starts later.
        zip::Put64(&mixed[firstCentral + plain.zip64Record - plain.directoryOffset + kZ64DirectoryOffset],
                   plain.directoryOffset + shift);
        zip::Put64(&mixed[firstCentral + plain.zip64Locator - plain.directoryOffset + kLocatorOffset],
                   plain.zip64Record + shift);
        ExpectReadsBack(mixed, items, true);
    }
    {
        // The locator's offset short like every other: found right before it.
        SCOPED_TRACE("data in front");
        std::vector<Item> items = Zip64Entries();
        Layout a = Assemble(items, "", true);
        // With 1000 bytes in front, every recorded offset, the locator's included, is 1000 short.
        // The ZIP64 record is still found, directly before the locator.
        Prepend(a, 1000);
        ExpectReadsBack(a.bytes, items, true);
    }
}

// ---------------------------------------------------------------------------
// Damaged ZIP64 records.

const DamageCase kDamageCases[] = {
    // The locator and the ZIP64 end record.
    {"LocatorPointsPastTheFile", nullptr,
     [](Layout& a) { Set64(a, a.zip64Locator + kLocatorOffset, uint64_t(1) << 40); }, Step::ReadDirectory, 0,
     Error::BadEndRecord},
    {"LocatorPointsNearTwoTo64", nullptr,
     [](Layout& a) { Set64(a, a.zip64Locator + kLocatorOffset, ~uint64_t(0) - 10); }, Step::ReadDirectory, 0,
     Error::BadEndRecord},
    {"LocatorPointsIntoTheDirectory", nullptr,
     [](Layout& a) { Set64(a, a.zip64Locator + kLocatorOffset, a.directoryOffset); }, Step::ReadDirectory, 0,
     Error::BadEndRecord},
    {"LocatorOnAnotherDisk", nullptr, [](Layout& a) { Set32(a, a.zip64Locator + kLocatorDisk, 1); },
     Step::ReadDirectory, 0, Error::Unsupported},
    {"LocatorCountsTwoDisks", nullptr, [](Layout& a) { Set32(a, a.zip64Locator + kLocatorDisks, 2); },
     Step::ReadDirectory, 0, Error::Unsupported},
    {"Zip64RecordOnAnotherDisk", nullptr, [](Layout& a) { Set32(a, a.zip64Record + kZ64ThisDisk, 1); },
     Step::ReadDirectory, 0, Error::BadEndRecord},
    // Without its record the locator is just bytes, and the end record's markers are values.
    {"Zip64RecordSignatureBroken", nullptr, [](Layout& a) { a.bytes[a.zip64Record] ^= 1; }, Step::ReadDirectory, 0,
     Error::BadOffset},
    {"Zip64RecordLengthWrong", nullptr, [](Layout& a) { Set64(a, a.zip64Record + kZ64Rest, 45); },
     Step::ReadDirectory, 0, Error::BadOffset},
    {"Zip64RecordLengthHuge", nullptr, [](Layout& a) { Set64(a, a.zip64Record + kZ64Rest, ~uint64_t(0)); },
     Step::ReadDirectory, 0, Error::BadOffset},
    // Counts.
    {"CountTooHigh", nullptr,
     [](Layout& a) {
         // The directory holds two entries, so a count of 3 in both ZIP64 fields does not match
         // it.
         Set64(a, a.zip64Record + kZ64EntriesHere, 3);
         Set64(a, a.zip64Record + kZ64Entries, 3);
     },
     Step::ReadDirectory, 0, Error::BadDirectory},
    {"CountTooLow", nullptr,
     [](Layout& a) {
         // A count of 1 with two entries in the directory.
         Set64(a, a.zip64Record + kZ64EntriesHere, 1);
         Set64(a, a.zip64Record + kZ64Entries, 1);
     },
     Step::ReadDirectory, 0, Error::BadDirectory},
    {"CountNearTwoTo64", nullptr,
     [](Layout& a) {
         Set64(a, a.zip64Record + kZ64EntriesHere, ~uint64_t(0));
         Set64(a, a.zip64Record + kZ64Entries, ~uint64_t(0));
     },
     Step::ReadDirectory, 0, Error::BadDirectory},
    {"CountsDisagree", nullptr, [](Layout& a) { Set64(a, a.zip64Record + kZ64EntriesHere, 1); },
     Step::ReadDirectory, 0, Error::BadEndRecord},
    {"EndRecordCountDisagrees", nullptr,
     [](Layout& a) {
         // The plain record's counts are 3 while the ZIP64 record's are 2.
         Set16(a, a.end + kEndEntriesHere, 3);
         Set16(a, a.end + kEndEntries, 3);
     },
     Step::ReadDirectory, 0, Error::BadEndRecord},
    {"EndRecordCountAgrees", nullptr,
     [](Layout& a) {
         // Counts of 2 match the ZIP64 record and the directory, so the plain record is read past
         // and entry 1 still extracts.
         Set16(a, a.end + kEndEntriesHere, 2);
         Set16(a, a.end + kEndEntries, 2);
     },
     Step::ExtractData, 1, Error::None},
    // The directory's size and offset.
    {"DirectorySizeOneMore", nullptr,
     [](Layout& a) { Set64(a, a.zip64Record + kZ64DirectorySize, a.directorySize + 1); }, Step::ReadDirectory, 0,
     Error::BadEndRecord},
    {"DirectorySizeHuge", nullptr, [](Layout& a) { Set64(a, a.zip64Record + kZ64DirectorySize, uint64_t(1) << 63); },
     Step::ReadDirectory, 0, Error::BadEndRecord},
    {"DirectoryOffsetNearTwoTo64", nullptr,
     [](Layout& a) { Set64(a, a.zip64Record + kZ64DirectoryOffset, ~uint64_t(0) - 4); }, Step::ReadDirectory, 0,
     Error::BadEndRecord},
    // Directory and locator moved together: they agree, and the one byte is
    // taken for data in front; the entries, one byte off, do not agree.
    {"DirectoryAndLocatorShortByOne", nullptr,
     [](Layout& a) {
         // Moving both by one keeps the directory and the ZIP64 record where the reader expects
         // them. The entries' stored offsets, left as they were, now miss their local headers by
         // one byte.
         Set64(a, a.zip64Record + kZ64DirectoryOffset, a.directoryOffset - 1);
         Set64(a, a.zip64Locator + kLocatorOffset, a.zip64Record - 1);
     },
     Step::LocateData, 0, Error::LocalHeaderMismatch},
    // The entries' ZIP64 fields.
    {"CentralSizesPastTheFile", nullptr,
     [](Layout& a) {
         // Entry 1's name "dir/b.bin" is 9 bytes, and the 4-byte field header follows it. That
         // places the uncompressed size at +4 and the compressed size 8 bytes on.
         Set64(a, a.central[1] + 46 + 9 + 4, uint64_t(1) << 40);
         Set64(a, a.central[1] + 46 + 9 + 4 + 8, uint64_t(1) << 40);
     },
     Step::ReadDirectory, 0, Error::BadOffset},
    {"CentralSizesDisagreeForStored", nullptr, [](Layout& a) { Set64(a, a.central[1] + 46 + 9 + 4, 299); },
     Step::ReadDirectory, 0, Error::SizeMismatch},
    {"CentralFieldTooShort", nullptr, [](Layout& a) { Set16(a, a.central[0] + 46 + 5 + 2, 8); },
     Step::ReadDirectory, 0, Error::BadDirectory},
    {"CentralUncompressedSizeTooSmall", nullptr, [](Layout& a) { Set64(a, a.central[0] + 46 + 5 + 4, 1999); },
     Step::LocateData, 0, Error::LocalHeaderMismatch},
    {"BothUncompressedSizesTooSmall", nullptr,
     [](Layout& a) {
         // With both headers at 1999 the local check passes, and the data, which holds 2000 bytes,
         // only fails while it is being extracted.
         Set64(a, a.central[0] + 46 + 5 + 4, 1999);
         Set64(a, a.local[0] + kLocName + 5 + 4, 1999);
     },
     Step::ExtractData, 0, Error::TooMuchData},
    {"LocalFieldDiffers", nullptr, [](Layout& a) { a.bytes[a.local[0] + kLocName + 5 + 4 + 8] ^= 1; },
     Step::LocateData, 0, Error::LocalHeaderMismatch},
    {"LocalFieldMissing", nullptr, [](Layout& a) { Set16(a, a.local[1] + kLocName + 9, 0x9999); }, Step::LocateData,
     1, Error::LocalHeaderMismatch},
    {"LocalFieldTooShort", nullptr, [](Layout& a) { Set16(a, a.local[1] + kLocName + 9 + 2, 4); }, Step::LocateData,
     1, Error::LocalHeaderMismatch},
    {"LocalFieldTwice",
     [](std::vector<Item>& items) {
         // A second ZIP64 field, id 1 with 16 data bytes, placed in entry 1's local extra area
         // beside the one the encoder writes.
         items[1].localExtra = {0x01, 0x00, 16, 0};
         // Fills the field out to its 4-byte header plus the 16 data bytes it declares, all zero.
         items[1].localExtra.resize(20, 0);
     },
     nullptr, Step::LocateData, 1, Error::LocalHeaderMismatch},
    {"LocalExtraLengthRunsPastItsEntry", nullptr, [](Layout& a) { Set16(a, a.local[1] + kLocExtraLength, 0xFFFF); },
     Step::LocateData, 1, Error::Truncated},
};

class DamagedZip64Archive : public testing::TestWithParam<DamageCase> {};

// Each damage case is applied to the two-entry ZIP64 archive built from Zip64Entries, and the
// case's error is expected at the case's step and entry.
TEST_P(DamagedZip64Archive, GivesItsError) { ExpectDamageGivesItsError(GetParam(), Zip64Entries(), true); }

// Each instance is named after its case's name.
INSTANTIATE_TEST_SUITE_P(Zip64, DamagedZip64Archive, testing::ValuesIn(kDamageCases),
                         [](const testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

}  // namespace
