/*
 * Helpers for zip reader tests: they build deterministic byte buffers, hold archives in memory and
 * write to memory sinks, and assemble entries into a complete archive image. The image is returned
 * in a Layout that records where each record starts, so a test can patch individual fields and
 * then run ReadDirectory, LocateData and ExtractData in that order. zlib supplies the CRC, the raw
 * deflate used to build entries and the raw inflate used to check output.
 */
#include "ZipTestSupport.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>
#include <zlib.h>

namespace zip {

const char* ErrorName(Error error)
{
    // Each listed enumerator returns its own spelling through the stringizing macro; any value not
    // listed falls out of the switch to the fallback string.
    switch (error) {
#define KV_ERROR_NAME(e) \
    case Error::e: return #e;
        KV_ERROR_NAME(None)
        KV_ERROR_NAME(NotAnArchive)
        KV_ERROR_NAME(Truncated)
        KV_ERROR_NAME(BadEndRecord)
        KV_ERROR_NAME(Unsupported)
        KV_ERROR_NAME(BadDirectory)
        KV_ERROR_NAME(BadOffset)
        KV_ERROR_NAME(Overlap)
        KV_ERROR_NAME(LocalHeaderMismatch)
        KV_ERROR_NAME(UnsupportedMethod)
        KV_ERROR_NAME(UnsupportedFlags)
        KV_ERROR_NAME(Encrypted)
        KV_ERROR_NAME(SizeMismatch)
        KV_ERROR_NAME(TooMuchData)
        KV_ERROR_NAME(BadCrc)
        KV_ERROR_NAME(DataError)
        KV_ERROR_NAME(CompressionError)
        KV_ERROR_NAME(UnsafeName)
        KV_ERROR_NAME(NameTooLong)
#undef KV_ERROR_NAME
    }
    return "(unknown error)";
}

}  // namespace zip

namespace ziptest {

Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes RandomBytes(size_t length, uint32_t seed)
{
    Bytes out(length);
    // For seed 0 the state starts at 1, so the shift-xor steps do not begin from zero, where they
    // would stay. The same seed and length always give the same bytes.
    uint32_t x = seed * 2654435761u + 1;
    for (unsigned char& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<unsigned char>(x >> 24);
    }
    return out;
}

Bytes TextBytes(size_t length)
{
    static const char kWords[] = "backup restore archive folder entry directory header ";
    Bytes out(length);
    for (size_t i = 0; i < length; ++i)
        out[i] = static_cast<unsigned char>(i % 97 == 96 ? '\n' : kWords[(i * 7 / 5) % (sizeof(kWords) - 1)]);
    return out;
}

uint32_t Crc32(const Bytes& data)
{
    // crc32(0, nullptr, 0) yields zlib's starting CRC value, which the second call then extends
    // over the whole buffer.
    return static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), data.data(), static_cast<uInt>(data.size())));
}

bool MemorySource::ReadAt(uint64_t offset, void* buffer, size_t length)
{
    // Writing the test as length > size_ - offset avoids overflowing offset + length, and the
    // first test keeps the subtraction from underflowing. For size 10, offset 8 and length 3, 3 >
    // 2 fails, so nothing is copied.
    if (offset > size_ || length > size_ - offset)
        return false;
    // For zero-length reads memcpy is skipped, so it is never handed a possibly empty buffer.
    if (length)
        std::memcpy(buffer, data_ + offset, length);
    return true;
}

void MemorySink::Write(const void* data, size_t length)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    bytes.insert(bytes.end(), p, p + length);
}

size_t MemoryReader::Read(void* buffer, size_t length)
{
    // Each call hands out at most step_ bytes, so readers receive input in small pieces; once
    // position_ reaches the end, it returns 0.
    size_t n = std::min({length, step_, data_.size() - position_});
    if (n)
        std::memcpy(buffer, data_.data() + position_, n);
    position_ += n;
    return n;
}

namespace {

Bytes RawDeflate(const Bytes& data)
{
    z_stream z;
    std::memset(&z, 0, sizeof(z));
    // Negative window bits produce a raw deflate stream with no zlib header or trailer, which is
    // the form zip entries store.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // The output is sized from deflateBound so that the single Z_FINISH call below has room for
    // the whole stream.
    Bytes out(deflateBound(&z, static_cast<uLong>(data.size())) + 16);
    z.next_in = const_cast<unsigned char*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&z, Z_FINISH);
    // The buffer is trimmed and the stream freed before rc is checked, so deflateEnd runs even
    // when this throws.
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END)
        throw std::runtime_error("deflate did not finish");
    return out;
}

void Append(Bytes& bytes, const unsigned char* p, size_t n) { bytes.insert(bytes.end(), p, p + n); }

}  // namespace

Item MakeItem(const std::string& name, const Bytes& data, uint16_t method, uint16_t flags)
{
    Item item;
    item.data = data;
    // Only deflated items get a compressed payload. Any other method stores a copy of the data, so
    // the compressed and uncompressed sizes match.
    item.payload = method == zip::kMethodDeflated ? RawDeflate(data) : data;
    zip::EntryHeader& h = item.header;
    h.name = name;
    h.flags = flags;
    h.method = method;
    h.modified = {0x52CF, 0x5A8F};  // 2021-06-15 11:20:30
    h.crc = Crc32(data);
    h.compressedSize = item.payload.size();
    h.uncompressedSize = data.size();
    // These are the DOS attribute bits for a directory (0x10) and an archive file (0x20).
    h.externalAttributes = zip::IsFolderName(name) ? 0x10 : 0x20;
    return item;
}

// items is taken by reference because each header's localHeaderOffset is filled in here, so the
// central records written later point at the right local headers.
Layout Assemble(std::vector<Item>& items, const std::string& comment, bool zip64)
{
    Layout a;
    std::vector<unsigned char> record(zip::kCentralHeaderSize + 0x10000);
    for (Item& item : items) {
        item.header.localHeaderOffset = static_cast<uint32_t>(a.bytes.size());
        a.local.push_back(a.bytes.size());
        zip::EntryHeader local = item.header;
        local.extra.clear();  // the local header carries localExtra only
        bool descriptor = (local.flags & zip::kFlagDataDescriptor) != 0;
        // With the data-descriptor flag, the local header carries zero CRC and sizes, and the real
        // values follow the payload.
        if (descriptor)
            local.crc = local.compressedSize = local.uncompressedSize = 0;
        size_t n = zip::EncodeLocalHeader(local, record.data());  // with its ZIP64 field, if any
        // Offset 28 of the local header holds the extra-field length. It is raised by localExtra's
        // size because those bytes are appended after the encoder's output.
        zip::Put16(&record[28], static_cast<uint16_t>(zip::Get16(&record[28]) + item.localExtra.size()));
        Append(a.bytes, record.data(), n);
        Append(a.bytes, item.localExtra.data(), item.localExtra.size());
        Append(a.bytes, item.payload.data(), item.payload.size());
        if (descriptor) {
            unsigned char d[16];
            // The descriptor is a signature, the CRC and 32-bit sizes: 16 bytes, matching the loop
            // below.
            zip::Put32(d, 0x08074b50);
            zip::Put32(d + 4, item.header.crc);
            zip::Put32(d + 8, item.header.compressedSize);
            zip::Put32(d + 12, item.header.uncompressedSize);
            Append(a.bytes, d, sizeof(d));
        }
    }
    a.directoryOffset = a.bytes.size();
    for (const Item& item : items) {
        a.central.push_back(a.bytes.size());
        size_t n = zip::EncodeCentralHeader(item.header, record.data());
        Append(a.bytes, record.data(), n);
    }
    a.directorySize = a.bytes.size() - a.directoryOffset;
    if (zip64) {
        // Written field by field here rather than by the encoder under test.
        unsigned char record[56] = {}, locator[20] = {};
        zip::Put32(record, 0x06064b50);
        // 44 is the record's 56 bytes minus the 12-byte signature and size fields. The disk fields
        // at offsets 16 to 23 stay zero.
        zip::Put64(record + 4, 44);
        zip::Put16(record + 12, 45);
        zip::Put16(record + 14, 45);
        zip::Put64(record + 24, items.size());
        zip::Put64(record + 32, items.size());
        zip::Put64(record + 40, a.directorySize);
        zip::Put64(record + 48, a.directoryOffset);
        zip::Put32(locator, 0x07064b50);
        // The locator holds the record's offset, which is the current size because the record is
        // appended immediately after. Its total disk count is 1.
        zip::Put64(locator + 8, a.bytes.size());
        zip::Put32(locator + 16, 1);
        a.zip64Record = a.bytes.size();
        Append(a.bytes, record, sizeof(record));
        a.zip64Locator = a.bytes.size();
        Append(a.bytes, locator, sizeof(locator));
    }
    a.end = a.bytes.size();
    unsigned char end[zip::kEndRecordSize];
    // In ZIP64 mode the count, size and offset are saturated, so a reader must take them from the
    // ZIP64 record.
    zip::EncodeEndRecord(zip64 ? 0xFFFF : static_cast<uint16_t>(items.size()),
                         zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(a.directorySize),
                         zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(a.directoryOffset), end);
    // Offset 20 of the end record is the comment length. It must match the comment appended after
    // it.
    zip::Put16(end + 20, static_cast<uint16_t>(comment.size()));
    Append(a.bytes, end, sizeof(end));
    Append(a.bytes, reinterpret_cast<const unsigned char*>(comment.data()), comment.size());
    return a;
}

// at() checks the field's last byte, so a patch that runs past the image throws std::out_of_range
// instead of writing out of bounds.
void Set16(Layout& a, size_t at, uint16_t value) { zip::Put16(&a.bytes.at(at + 1) - 1, value); }
void Set32(Layout& a, size_t at, uint32_t value) { zip::Put32(&a.bytes.at(at + 3) - 3, value); }
uint32_t Get32(const Layout& a, size_t at) { return zip::Get32(&a.bytes.at(at + 3) - 3); }

void ExpectDamageGivesItsError(const DamageCase& c, std::vector<Item> items, bool zip64)
{
    // items arrives by value, so adjust changes only this case's copy.
    if (c.adjust)
        c.adjust(items);
    Layout a = Assemble(items, "", zip64);
    if (c.damage)
        c.damage(a);

    MemorySource source(a.bytes);
    zip::Directory directory;
    zip::Error error = zip::ReadDirectory(source, directory);
    if (c.step == Step::ReadDirectory) {
        EXPECT_EQ(error, c.expected);
        return;
    }
    // Each step before c.step must succeed; ASSERT stops the case so later steps never see a bad
    // directory or offset.
    ASSERT_EQ(error, zip::Error::None);
    ASSERT_LT(c.entry, directory.entries.size());
    const zip::DirectoryEntry& entry = directory.entries[c.entry];
    uint64_t dataOffset = 0;
    error = zip::LocateData(source, entry, dataOffset);
    if (c.step == Step::LocateData) {
        EXPECT_EQ(error, c.expected);
        return;
    }
    ASSERT_EQ(error, zip::Error::None);
    Bytes in(zip::kCopyBufferSize), out(zip::kCopyBufferSize);
    MemorySink sink;
    EXPECT_EQ(zip::ExtractData(source, entry, dataOffset, sink, in.data(), out.data()), c.expected);
    // Even when extraction fails, it must not have written more than the declared uncompressed
    // size.
    EXPECT_LE(sink.bytes.size(), entry.uncompressedSize);
}

zip::Error ExtractEntry(zip::Source& source, const zip::DirectoryEntry& entry, Bytes& out)
{
    out.clear();
    uint64_t dataOffset = 0;
    zip::Error error = zip::LocateData(source, entry, dataOffset);
    if (error != zip::Error::None)
        return error;
    Bytes in(zip::kCopyBufferSize), buffer(zip::kCopyBufferSize);
    MemorySink sink;
    error = zip::ExtractData(source, entry, dataOffset, sink, in.data(), buffer.data());
    // Whatever reached the sink is handed back even on error, so callers can inspect partial
    // output.
    out = std::move(sink.bytes);
    return error;
}

bool RawInflate(const Bytes& compressed, Bytes& out)
{
    z_stream z;
    std::memset(&z, 0, sizeof(z));
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
        return false;
    out.clear();
    z.next_in = const_cast<unsigned char*>(compressed.data());
    z.avail_in = static_cast<uInt>(compressed.size());
    unsigned char chunk[16384];
    int rc;
    // The loop drains output in 16 KiB chunks while inflate reports progress. It ends at stream
    // end, at Z_BUF_ERROR once input runs out early, or on a data error.
    do {
        z.next_out = chunk;
        z.avail_out = sizeof(chunk);
        rc = inflate(&z, Z_NO_FLUSH);
        Append(out, chunk, sizeof(chunk) - z.avail_out);
    } while (rc == Z_OK);
    // Both truncated input (no stream end) and trailing bytes after the stream (avail_in left
    // over) count as failure.
    bool whole = rc == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return whole;
}

}  // namespace ziptest
