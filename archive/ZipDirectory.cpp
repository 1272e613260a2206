#include "ZipDirectory.h"

#include <algorithm>
#include <cstring>

#include <zlib.h>

namespace zip {

namespace {

constexpr size_t kMaxCommentLength = 0xFFFF;

// What an end record says, with the ZIP64 end record's values where a locator
// right before it leads to one.
struct EndFields {
    uint64_t entriesHere = 0;
    uint64_t entriesTotal = 0;
    uint64_t directorySize = 0;
    uint64_t directoryOffset = 0;
    uint32_t thisDisk = 0;
    uint32_t directoryDisk = 0;
    uint64_t directoryEnd = 0;  // where the directory must end: the (ZIP64) end record
    bool zip64 = false;
};

// Looks for the ZIP64 end record that a locator at locatorAt leads to. It ends
// right where the locator begins; it is looked for where the locator says and,
// for an archive behind data that its offsets do not count, right before the
// locator (a record without an extensible data sector).
bool FindZip64EndRecord(Source& source, uint64_t locatorAt, uint64_t recorded, uint64_t& at,
                        unsigned char record[kZip64EndRecordSize])
{
    const uint64_t candidates[] = {recorded, locatorAt - kZip64EndRecordSize};
    for (uint64_t candidate : candidates) {
        if (candidate > locatorAt || locatorAt - candidate < kZip64EndRecordSize)
            continue;
        if (!source.ReadAt(candidate, record, kZip64EndRecordSize) || Get32(record) != kZip64EndRecordSignature)
            continue;
        uint64_t rest = Get64(record + 4);
        if (rest >= kZip64EndRecordSize - 12 && rest == locatorAt - candidate - 12) {
            at = candidate;
            return true;
        }
    }
    return false;
}

// The fields of the end record p at endOffset. A ZIP64 archive has a locator
// right before it that points to a ZIP64 end record: both signatures must be
// there, so that four bytes that merely look like a locator (the tail of a
// name, say) do not make an archive ZIP64. Each field of the end record holds
// either its marker or the ZIP64 record's value.
Error ReadEndFields(Source& source, uint64_t endOffset, const unsigned char* p, EndFields& f)
{
    f = EndFields();
    f.thisDisk = Get16(p + 4);
    f.directoryDisk = Get16(p + 6);
    f.entriesHere = Get16(p + 8);
    f.entriesTotal = Get16(p + 10);
    f.directorySize = Get32(p + 12);
    f.directoryOffset = Get32(p + 16);
    f.directoryEnd = endOffset;

    unsigned char locator[kZip64LocatorSize];
    unsigned char record[kZip64EndRecordSize];
    uint64_t recordAt = 0;
    if (endOffset < kZip64LocatorSize + kZip64EndRecordSize ||
        !source.ReadAt(endOffset - kZip64LocatorSize, locator, sizeof(locator)) ||
        Get32(locator) != kZip64LocatorSignature ||
        !FindZip64EndRecord(source, endOffset - kZip64LocatorSize, Get64(locator + 8), recordAt, record)) {
        // Info-ZIP writing ZIP64 entries to a pipe leaves the directory's
        // offset at the marker without a ZIP64 end record: the directory is
        // then taken to end right before the end record, with nothing in front.
        if (f.directoryOffset == kZip64Marker32 && f.directorySize <= endOffset)
            f.directoryOffset = endOffset - f.directorySize;
        return Error::None;
    }

    f.zip64 = true;
    if (Get32(locator + 4) != 0 || Get32(locator + 16) > 1)
        return Error::Unsupported;  // spanned
    EndFields z;
    z.thisDisk = Get32(record + 16);
    z.directoryDisk = Get32(record + 20);
    z.entriesHere = Get64(record + 24);
    z.entriesTotal = Get64(record + 32);
    z.directorySize = Get64(record + 40);
    z.directoryOffset = Get64(record + 48);
    auto agrees = [](uint64_t plain, uint64_t marker, uint64_t value) { return plain == marker || plain == value; };
    if (!agrees(f.thisDisk, kZip64Marker16, z.thisDisk) || !agrees(f.directoryDisk, kZip64Marker16, z.directoryDisk) ||
        !agrees(f.entriesHere, kZip64Marker16, z.entriesHere) ||
        !agrees(f.entriesTotal, kZip64Marker16, z.entriesTotal) ||
        !agrees(f.directorySize, kZip64Marker32, z.directorySize) ||
        !agrees(f.directoryOffset, kZip64Marker32, z.directoryOffset))
        return Error::BadEndRecord;
    // The locator's offset is recorded like the directory's: short by the same
    // length of data in front of the archive, if any.
    uint64_t recorded = Get64(locator + 8);
    if (z.directoryOffset > recorded || recorded - z.directoryOffset != z.directorySize || recorded > recordAt)
        return Error::BadEndRecord;
    z.directoryEnd = recordAt;
    z.zip64 = true;
    f = z;
    return Error::None;
}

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
        EndFields f;
        if (ReadEndFields(source, at, p, f) != Error::None)
            continue;
        if (f.directoryOffset > f.directoryEnd || f.directorySize > f.directoryEnd - f.directoryOffset)
            continue;
        if (f.entriesHere == 0 && f.entriesTotal == 0 && f.directorySize == 0) {
            if (empty == kNone)
                empty = i;
            continue;
        }
        unsigned char signature[4];
        if (f.directorySize >= sizeof(signature) &&
            source.ReadAt(f.directoryEnd - f.directorySize, signature, sizeof(signature)) &&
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
    uint32_t diskStart = Get16(p + 34);
    e.externalAttributes = Get32(p + 38);
    e.localHeaderOffset = Get32(p + 42);
    used = kCentralHeaderSize + nameLength + extraLength + commentLength;
    if (used > available)
        return Error::BadDirectory;
    e.name.assign(reinterpret_cast<const char*>(p + kCentralHeaderSize), nameLength);
    e.unicodeName.clear();
    const unsigned char* extra = p + kCentralHeaderSize + nameLength;
    if (!(e.flags & kFlagUtf8))
        FindUnicodePath(extra, extraLength, e.name, e.unicodeName);

    // The ZIP64 field holds, in this order, the values whose fields hold the
    // marker. Without the field a marker is the value it says (a file of
    // exactly 0xFFFFFFFF bytes, say).
    const unsigned char* zip64 = nullptr;
    size_t zip64Size = 0;
    Zip64Field field = FindZip64Field(extra, extraLength, zip64, zip64Size);
    if (field == Zip64Field::Duplicate)
        return Error::BadDirectory;
    if (field == Zip64Field::Found) {
        uint64_t* const values[] = {&e.uncompressedSize, &e.compressedSize, &e.localHeaderOffset};
        size_t at = 0;
        for (uint64_t* value : values) {
            if (*value != kZip64Marker32)
                continue;
            if (zip64Size - at < 8)
                return Error::BadDirectory;  // the field is too short for its markers
            *value = Get64(zip64 + at);
            at += 8;
        }
        if (diskStart == kZip64Marker16) {
            if (zip64Size - at < 4)
                return Error::BadDirectory;
            diskStart = Get32(zip64 + at);
        }
    }

    if (diskStart != 0)
        return Error::Unsupported;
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
// Its compressed size is no larger than the file (checked before).
uint64_t MinimalSpan(const DirectoryEntry& e)
{
    uint64_t span = kLocalHeaderSize + e.name.size() + e.compressedSize;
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
    EndFields f;
    error = ReadEndFields(source, endOffset, end, f);
    if (error != Error::None)
        return error;

    if (f.thisDisk != 0 || f.directoryDisk != 0)
        return Error::Unsupported;  // spanned
    if (f.entriesHere != f.entriesTotal)
        return Error::BadEndRecord;
    uint64_t directoryEnd = f.directoryEnd;
    uint64_t directorySize = f.directorySize;
    uint64_t directoryOffset = f.directoryOffset;
    if (directoryOffset > directoryEnd)
        return Error::BadOffset;
    if (directorySize > directoryEnd - directoryOffset)
        return Error::BadDirectory;
    // The directory ends right before the end record (or the ZIP64 end record).
    // When it is not where its offset says, the bytes in between are taken for
    // data in front of the archive: every recorded offset is short by their
    // length. (Bytes between a directory and its end record make no central
    // header at the shifted offset, and are refused as a damaged directory.)
    uint64_t prefix = directoryEnd - directoryOffset - directorySize;
    directoryOffset += prefix;
    if (f.entriesTotal > directorySize / kCentralHeaderSize)
        return Error::BadDirectory;
    if (directorySize > kMaxDirectorySize)
        return Error::Unsupported;

    std::vector<unsigned char> raw(static_cast<size_t>(directorySize));
    if (!raw.empty() && !source.ReadAt(directoryOffset, raw.data(), raw.size()))
        return Error::Truncated;

    const uint64_t fileSize = source.Size();
    directory.entries.resize(static_cast<size_t>(f.entriesTotal));
    size_t position = 0;
    for (DirectoryEntry& e : directory.entries) {
        size_t used = 0;
        error = ParseCentralHeader(raw.data() + position, raw.size() - position, e, used);
        if (error != Error::None)
            return error;
        position += used;
        // Every 64-bit value lies within the file before anything is added to it.
        if (e.localHeaderOffset > fileSize || e.compressedSize > fileSize)
            return Error::BadOffset;
        e.offset = e.localHeaderOffset + prefix;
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
    directory.zip64 = f.zip64;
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
    if (!(entry.flags & kFlagDataDescriptor)) {
        uint64_t compressedSize = Get32(header + 18);
        uint64_t uncompressedSize = Get32(header + 22);
        if (compressedSize == kZip64Marker32 || uncompressedSize == kZip64Marker32) {
            // The local header's ZIP64 field holds both sizes (some writers put
            // only those whose field holds the marker, in the same order).
            std::vector<unsigned char> extra(extraLength);
            if (extraLength && !source.ReadAt(entry.offset + kLocalHeaderSize + nameLength, extra.data(), extraLength))
                return Error::Truncated;
            const unsigned char* zip64 = nullptr;
            size_t zip64Size = 0;
            Zip64Field field = FindZip64Field(extra.data(), extra.size(), zip64, zip64Size);
            if (field == Zip64Field::Duplicate)
                return Error::LocalHeaderMismatch;
            if (field == Zip64Field::Found) {
                if (zip64Size >= 16) {
                    uncompressedSize = Get64(zip64);
                    compressedSize = Get64(zip64 + 8);
                } else {
                    size_t at = 0;
                    for (uint64_t* value : {&uncompressedSize, &compressedSize}) {
                        if (*value != kZip64Marker32)
                            continue;
                        if (zip64Size - at < 8)
                            return Error::LocalHeaderMismatch;
                        *value = Get64(zip64 + at);
                        at += 8;
                    }
                }
            }
        }
        if (Get32(header + 14) != entry.crc || compressedSize != entry.compressedSize ||
            uncompressedSize != entry.uncompressedSize)
            return Error::LocalHeaderMismatch;
    }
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
