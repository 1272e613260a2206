#include "ZipDirectory.h"

#include <algorithm>
#include <cstring>

#include <zlib.h>

namespace zip {

namespace {

constexpr size_t kMaxCommentLength = 0xFFFF;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kZip64EndRecordSignature = 0x06064b50;
constexpr size_t kZip64LocatorSize = 20;

// Looks for the end record as other ZIP readers do: backwards from the end of
// the file, over at most 22 + 65,535 bytes. The record that counts is the last
// one whose fields hold together: its comment fits in the bytes after it
// (whatever follows the comment is ignored), its central directory lies before
// it, and a central header begins where the directory does. The directory may
// end right before the record with its recorded offset short by the length of
// data in front of the archive (a self-extracting archive, an archive appended
// to another file), so it is looked for where it ends. A record of an archive
// without entries holds together wherever it lies; it counts only when no
// record with entries does, so that stray bytes after an archive that happen to
// look like one cannot hide its entries. When no record holds together, the
// last one whose comment fits is taken, so that its fault is the one reported.
Error FindEndRecord(Source& source, uint64_t& endOffset, unsigned char record[kEndRecordSize])
{
    uint64_t size = source.Size();
    if (size < kEndRecordSize)
        return Error::NotAnArchive;
    uint64_t tailLength = std::min<uint64_t>(size, kEndRecordSize + kMaxCommentLength);
    std::vector<unsigned char> tail(static_cast<size_t>(tailLength));
    uint64_t tailStart = size - tailLength;
    if (!source.ReadAt(tailStart, tail.data(), tail.size()))
        return Error::Truncated;
    const size_t kNone = tail.size();
    bool sawSignature = false;
    size_t chosen = kNone, empty = kNone, fallback = kNone;
    for (size_t i = tail.size() - kEndRecordSize + 1; i-- > 0 && chosen == kNone;) {
        const unsigned char* p = &tail[i];
        if (Get32(p) != kEndRecordSignature)
            continue;
        sawSignature = true;
        uint64_t at = tailStart + i;
        if (at + kEndRecordSize + Get16(p + 20) > size)
            continue;  // the comment runs past the end of the file
        if (fallback == kNone)
            fallback = i;
        uint64_t directorySize = Get32(p + 12);
        uint64_t directoryOffset = Get32(p + 16);
        if (directoryOffset + directorySize > at)
            continue;
        if (Get16(p + 8) == 0 && Get16(p + 10) == 0 && directorySize == 0) {
            if (empty == kNone)
                empty = i;
            continue;
        }
        unsigned char signature[4];
        if (directorySize >= sizeof(signature) && source.ReadAt(at - directorySize, signature, sizeof(signature)) &&
            Get32(signature) == kCentralHeaderSignature)
            chosen = i;
    }
    if (chosen == kNone)
        chosen = empty != kNone ? empty : fallback;
    if (chosen == kNone)
        return sawSignature ? Error::BadEndRecord : Error::NotAnArchive;
    endOffset = tailStart + chosen;
    std::memcpy(record, &tail[chosen], kEndRecordSize);
    return Error::None;
}

// A ZIP64 archive has a locator right before the end record that points to a
// ZIP64 end record. Both signatures must be there: four bytes that merely look
// like a locator (the tail of a name, say) do not make an archive ZIP64.
bool HasZip64EndRecord(Source& source, uint64_t endOffset)
{
    unsigned char locator[kZip64LocatorSize];
    if (endOffset < kZip64LocatorSize || !source.ReadAt(endOffset - kZip64LocatorSize, locator, sizeof(locator)) ||
        Get32(locator) != kZip64LocatorSignature)
        return false;
    uint64_t recordOffset = uint64_t(Get32(locator + 8)) | (uint64_t(Get32(locator + 12)) << 32);
    unsigned char signature[4];
    return recordOffset < endOffset && source.ReadAt(recordOffset, signature, sizeof(signature)) &&
           Get32(signature) == kZip64EndRecordSignature;
}

// True when an extra field holds a block with this header id.
bool HasExtraField(const unsigned char* extra, size_t length, uint16_t id)
{
    for (size_t at = 0; at + 4 <= length; at += 4 + size_t(Get16(extra + at + 2))) {
        if (Get16(extra + at) == id)
            return true;
    }
    return false;
}

Error ParseCentralHeader(const unsigned char* p, size_t available, DirectoryEntry& e, size_t& used)
{
    if (available < kCentralHeaderSize || Get32(p) != kCentralHeaderSignature)
        return Error::BadDirectory;
    e.versionMadeBy = Get16(p + 4);
    e.flags = Get16(p + 8);
    e.method = Get16(p + 10);
    e.modified.time = Get16(p + 12);
    e.modified.date = Get16(p + 14);
    e.crc = Get32(p + 16);
    e.compressedSize = Get32(p + 20);
    e.uncompressedSize = Get32(p + 24);
    size_t nameLength = Get16(p + 28);
    size_t extraLength = Get16(p + 30);
    size_t commentLength = Get16(p + 32);
    uint16_t diskStart = Get16(p + 34);
    e.externalAttributes = Get32(p + 38);
    e.localHeaderOffset = Get32(p + 42);
    used = kCentralHeaderSize + nameLength + extraLength + commentLength;
    if (used > available)
        return Error::BadDirectory;
    e.name.assign(reinterpret_cast<const char*>(p + kCentralHeaderSize), nameLength);
    e.unicodeName.clear();
    if (!(e.flags & kFlagUtf8))
        FindUnicodePath(p + kCentralHeaderSize + nameLength, extraLength, e.name, e.unicodeName);

    if (diskStart != 0)
        return Error::Unsupported;
    if (e.compressedSize == 0xFFFFFFFFu || e.localHeaderOffset == 0xFFFFFFFFu)
        return Error::Unsupported;  // ZIP64 markers
    if (e.uncompressedSize == 0xFFFFFFFFu &&
        HasExtraField(p + kCentralHeaderSize + nameLength, extraLength, kZip64ExtraId))
        return Error::Unsupported;  // a ZIP64 marker; without the field, a file of exactly that size
    if (e.flags & (kFlagEncrypted | kFlagStrongEncryption))
        return Error::Encrypted;
    if (e.flags & ~kFlagsUnderstood)
        return Error::UnsupportedFlags;
    if (e.method != kMethodStored && e.method != kMethodDeflated)
        return Error::UnsupportedMethod;
    if (e.method == kMethodStored && e.compressedSize != e.uncompressedSize)
        return Error::SizeMismatch;
    return Error::None;
}

// The smallest span an entry takes: local header, name, data and descriptor.
uint64_t MinimalSpan(const DirectoryEntry& e)
{
    uint64_t span = kLocalHeaderSize + e.name.size() + uint64_t(e.compressedSize);
    if (e.flags & kFlagDataDescriptor)
        span += kDataDescriptorMinSize;
    return span;
}

}  // namespace

Error ReadDirectory(Source& source, Directory& directory)
{
    directory = Directory();
    unsigned char end[kEndRecordSize];
    uint64_t endOffset = 0;
    Error error = FindEndRecord(source, endOffset, end);
    if (error != Error::None)
        return error;

    uint16_t thisDisk = Get16(end + 4);
    uint16_t directoryDisk = Get16(end + 6);
    uint16_t entriesHere = Get16(end + 8);
    uint16_t entriesTotal = Get16(end + 10);
    uint64_t directorySize = Get32(end + 12);
    uint64_t directoryOffset = Get32(end + 16);
    // A ZIP64 archive has its locator right before the end record; without one,
    // 0xFFFF entries is simply the largest count a plain archive holds.
    if (HasZip64EndRecord(source, endOffset))
        return Error::Unsupported;
    if (thisDisk != 0 || directoryDisk != 0)
        return Error::Unsupported;  // spanned
    if (entriesHere != entriesTotal)
        return Error::BadEndRecord;
    if (directoryOffset + directorySize > endOffset)
        return directoryOffset > endOffset ? Error::BadOffset : Error::BadDirectory;
    // The directory ends right before the end record. When it is not where its
    // offset says, the bytes in between are taken for data in front of the
    // archive: every recorded offset is short by their length. (Bytes between a
    // directory and its end record make no central header at the shifted
    // offset, and are refused as a damaged directory.)
    uint64_t prefix = endOffset - directoryOffset - directorySize;
    directoryOffset += prefix;
    if (uint64_t(entriesTotal) * kCentralHeaderSize > directorySize)
        return Error::BadDirectory;

    std::vector<unsigned char> raw(static_cast<size_t>(directorySize));
    if (!raw.empty() && !source.ReadAt(directoryOffset, raw.data(), raw.size()))
        return Error::Truncated;

    directory.entries.resize(entriesTotal);
    size_t position = 0;
    for (DirectoryEntry& e : directory.entries) {
        size_t used = 0;
        error = ParseCentralHeader(raw.data() + position, raw.size() - position, e, used);
        if (error != Error::None)
            return error;
        position += used;
        e.offset = uint64_t(e.localHeaderOffset) + prefix;
        if (e.offset + MinimalSpan(e) > directoryOffset)
            return Error::BadOffset;
    }
    if (position != raw.size())
        return Error::BadDirectory;  // more in the directory than the count says

    // Entries must follow each other without overlapping; each may reach up to
    // the next one (or the directory).
    std::vector<size_t> order(directory.entries.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return directory.entries[a].offset < directory.entries[b].offset;
    });
    for (size_t i = 0; i < order.size(); ++i) {
        DirectoryEntry& e = directory.entries[order[i]];
        e.limit = i + 1 < order.size() ? directory.entries[order[i + 1]].offset : directoryOffset;
        if (e.offset + MinimalSpan(e) > e.limit)
            return Error::Overlap;
    }
    directory.offset = directoryOffset;
    directory.size = directorySize;
    directory.prefix = prefix;
    return Error::None;
}

Error LocateData(Source& source, const DirectoryEntry& entry, uint64_t& dataOffset)
{
    unsigned char header[kLocalHeaderSize];
    if (!source.ReadAt(entry.offset, header, sizeof(header)))
        return Error::Truncated;
    if (Get32(header) != kLocalHeaderSignature)
        return Error::LocalHeaderMismatch;
    uint16_t flags = Get16(header + 6);
    uint16_t method = Get16(header + 8);
    size_t nameLength = Get16(header + 26);
    size_t extraLength = Get16(header + 28);
    if (flags & (kFlagEncrypted | kFlagStrongEncryption))
        return Error::Encrypted;
    if (method != entry.method || nameLength != entry.name.size())
        return Error::LocalHeaderMismatch;
    if (!(entry.flags & kFlagDataDescriptor) &&
        (Get32(header + 14) != entry.crc || Get32(header + 18) != entry.compressedSize ||
         Get32(header + 22) != entry.uncompressedSize))
        return Error::LocalHeaderMismatch;
    std::string name(nameLength, '\0');
    if (nameLength && !source.ReadAt(entry.offset + kLocalHeaderSize, &name[0], nameLength))
        return Error::Truncated;
    if (name != entry.name)
        return Error::LocalHeaderMismatch;
    dataOffset = entry.offset + kLocalHeaderSize + nameLength + extraLength;
    uint64_t end = dataOffset + entry.compressedSize;
    if (entry.flags & kFlagDataDescriptor)
        end += kDataDescriptorMinSize;
    if (end > entry.limit)
        return Error::Overlap;
    return Error::None;
}

namespace {

Error ExtractStored(Source& source, const DirectoryEntry& entry, uint64_t offset, Sink& sink,
                    unsigned char* buffer, uint32_t& crc)
{
    uint64_t left = entry.compressedSize;
    while (left > 0) {
        size_t chunk = static_cast<size_t>(std::min<uint64_t>(left, kCopyBufferSize));
        if (!source.ReadAt(offset, buffer, chunk))
            return Error::Truncated;
        crc = static_cast<uint32_t>(crc32(crc, buffer, static_cast<uInt>(chunk)));
        sink.Write(buffer, chunk);
        offset += chunk;
        left -= chunk;
    }
    return Error::None;
}

}  // namespace

Inflater::Inflater() : m_stream(new z_stream_s())
{
}

Inflater::~Inflater()
{
    if (m_open)
        inflateEnd(m_stream.get());
}

Error Inflater::Inflate(Source& source, const DirectoryEntry& entry, uint64_t offset, Sink& sink,
                        unsigned char* inBuffer, unsigned char* outBuffer, uint32_t& crc, int* zlibCode)
{
    z_stream& z = *m_stream;
    int rc = m_open ? inflateReset(&z) : inflateInit2(&z, -MAX_WBITS);
    if (rc != Z_OK) {
        if (zlibCode)
            *zlibCode = rc;
        return Error::DataError;
    }
    m_open = true;
    z.next_in = nullptr;
    z.avail_in = 0;
    uint64_t inputLeft = entry.compressedSize;
    uint64_t written = 0;
    for (;;) {
        if (z.avail_in == 0 && inputLeft > 0) {
            size_t chunk = static_cast<size_t>(std::min<uint64_t>(inputLeft, kCopyBufferSize));
            if (!source.ReadAt(offset, inBuffer, chunk))
                return Error::Truncated;
            offset += chunk;
            inputLeft -= chunk;
            z.next_in = inBuffer;
            z.avail_in = static_cast<uInt>(chunk);
        }
        z.next_out = outBuffer;
        z.avail_out = static_cast<uInt>(kCopyBufferSize);
        rc = inflate(&z, Z_NO_FLUSH);
        size_t produced = kCopyBufferSize - z.avail_out;
        if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && produced > 0)) {
            if (zlibCode)
                *zlibCode = rc;
            // Z_BUF_ERROR without progress: the input ended inside the stream.
            return Error::DataError;
        }
        if (written + produced > entry.uncompressedSize)
            return Error::TooMuchData;
        if (produced) {
            crc = static_cast<uint32_t>(crc32(crc, outBuffer, static_cast<uInt>(produced)));
            sink.Write(outBuffer, produced);
            written += produced;
        }
        if (rc == Z_STREAM_END) {
            if (z.avail_in != 0 || inputLeft != 0)
                return Error::SizeMismatch;  // compressed data longer than its stream
            break;
        }
        if (produced == 0 && z.avail_in == 0 && inputLeft == 0)
            return Error::DataError;  // input used up before the end of the stream
    }
    if (written != entry.uncompressedSize)
        return Error::SizeMismatch;
    return Error::None;
}

Error Inflater::Extract(Source& source, const DirectoryEntry& entry, uint64_t dataOffset, Sink& sink,
                        unsigned char* inBuffer, unsigned char* outBuffer, int* zlibCode)
{
    uint32_t crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
    Error error = entry.method == kMethodStored
                      ? ExtractStored(source, entry, dataOffset, sink, inBuffer, crc)
                      : Inflate(source, entry, dataOffset, sink, inBuffer, outBuffer, crc, zlibCode);
    if (error != Error::None)
        return error;
    return crc == entry.crc ? Error::None : Error::BadCrc;
}

Error ExtractData(Source& source, const DirectoryEntry& entry, uint64_t dataOffset, Sink& sink,
                  unsigned char* inBuffer, unsigned char* outBuffer, int* zlibCode)
{
    Inflater inflater;
    return inflater.Extract(source, entry, dataOffset, sink, inBuffer, outBuffer, zlibCode);
}

Deflater::Deflater() : m_stream(new z_stream_s())
{
}

Deflater::~Deflater()
{
    if (m_open)
        deflateEnd(m_stream.get());
}

DeflateResult Deflater::Deflate(Reader& reader, Sink& sink, int level, unsigned char* inBuffer,
                                unsigned char* outBuffer)
{
    DeflateResult result;
    result.crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
    z_stream& z = *m_stream;
    if (m_open && level != m_level) {
        deflateEnd(&z);
        m_open = false;
    }
    int rc = m_open ? deflateReset(&z) : deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) {
        result.error = Error::CompressionError;
        result.zlibCode = rc;
        return result;
    }
    m_open = true;
    m_level = level;
    int flush = Z_NO_FLUSH;
    do {
        size_t got = reader.Read(inBuffer, kCopyBufferSize);
        if (got == 0) {
            flush = Z_FINISH;
        } else {
            result.crc = static_cast<uint32_t>(crc32(result.crc, inBuffer, static_cast<uInt>(got)));
            result.uncompressedSize += got;
        }
        z.next_in = inBuffer;
        z.avail_in = static_cast<uInt>(got);
        do {
            z.next_out = outBuffer;
            z.avail_out = static_cast<uInt>(kCopyBufferSize);
            rc = deflate(&z, flush);
            if (rc == Z_STREAM_ERROR) {
                result.error = Error::CompressionError;
                result.zlibCode = rc;
                return result;
            }
            size_t produced = kCopyBufferSize - z.avail_out;
            if (produced) {
                sink.Write(outBuffer, produced);
                result.compressedSize += produced;
            }
        } while (z.avail_out == 0);
    } while (flush != Z_FINISH);
    return result;
}

DeflateResult DeflateData(Reader& reader, Sink& sink, int level, unsigned char* inBuffer, unsigned char* outBuffer)
{
    Deflater deflater;
    return deflater.Deflate(reader, sink, level, inBuffer, outBuffer);
}

}  // namespace zip
