// Reading an archive defensively: the central directory, the local headers and
// the entry data, over an abstract source. Every offset and size is checked
// against the file before it is used, and computed in 64 bits.
#pragma once
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ZipFormat.h"

struct z_stream_s;

namespace zip {

// Random access to the bytes of an archive.
class Source {
public:
    virtual ~Source() {}
    virtual uint64_t Size() const = 0;
    // Reads exactly length bytes at offset; false when it cannot (past the end,
    // or a read error the implementation did not raise itself).
    virtual bool ReadAt(uint64_t offset, void* buffer, size_t length) = 0;
};

// Where extracted data goes. Write may throw; the caller cleans up.
class Sink {
public:
    virtual ~Sink() {}
    virtual void Write(const void* data, size_t length) = 0;
};

// One entry as the central directory describes it.
struct DirectoryEntry {
    std::string name;             // raw stored name (OEM code page, or UTF-8 with kFlagUtf8)
    std::string unicodeName;      // UTF-8 name of a Unicode Path extra field that matches name, or empty
    uint16_t versionMadeBy = 0;
    uint16_t flags = 0;
    uint16_t method = 0;
    DosDateTime modified = {0, 0};
    uint32_t crc = 0;
    uint64_t compressedSize = 0;      // sizes and offset from the ZIP64 field where it holds them
    uint64_t uncompressedSize = 0;
    uint32_t externalAttributes = 0;
    uint64_t localHeaderOffset = 0;   // as recorded
    uint64_t offset = 0;              // where the local header lies: the recorded offset plus the prefix
    uint64_t limit = 0;           // where the next entry, or the central directory, begins
};

struct Directory {
    std::vector<DirectoryEntry> entries;  // in central-directory order
    uint64_t offset = 0;                  // of the central directory
    uint64_t size = 0;
    uint64_t prefix = 0;                  // bytes in front of the archive, added to every recorded offset
    bool zip64 = false;                   // the counts, size and offset came from a ZIP64 end record
};

// Finds the end record and loads and checks the central directory. Bytes after
// the end record's comment are ignored; data in front of the archive is allowed
// for when the directory ends right before the end record (or, in a ZIP64
// archive, right before the ZIP64 end record). Counts, sizes and offsets of the
// ZIP64 records are checked like the others, in 64 bits.
Error ReadDirectory(Source& source, Directory& directory);

// Reads and checks an entry's local header; sets the offset of its data.
Error LocateData(Source& source, const DirectoryEntry& entry, uint64_t& dataOffset);

// Unpacks entries. One inflate stream serves every entry: it is set up once and
// reset for each, which spares an allocation per file.
class Inflater {
public:
    Inflater();
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Unpacks an entry's data into sink through the two copy buffers (each
    // kCopyBufferSize bytes), checking sizes and CRC-32. zlibCode receives zlib's
    // code when zlib reports the error.
    Error Extract(Source& source, const DirectoryEntry& entry, uint64_t dataOffset, Sink& sink,
                  unsigned char* inBuffer, unsigned char* outBuffer, int* zlibCode = nullptr);

private:
    Error Inflate(Source& source, const DirectoryEntry& entry, uint64_t offset, Sink& sink, unsigned char* inBuffer,
                  unsigned char* outBuffer, uint32_t& crc, int* zlibCode);
    std::unique_ptr<z_stream_s> m_stream;
    bool m_open = false;
};

// The same with a stream of its own, for a single entry.
Error ExtractData(Source& source, const DirectoryEntry& entry, uint64_t dataOffset, Sink& sink,
                  unsigned char* inBuffer, unsigned char* outBuffer, int* zlibCode = nullptr);

// Supplies the data of a file being added. Read returns 0 at the end and may throw.
class Reader {
public:
    virtual ~Reader() {}
    virtual size_t Read(void* buffer, size_t length) = 0;
};

// Data in memory as a reader, in pieces of up to the length asked for (as a
// file's reader gives them, so that Deflater makes the same stream of it); then,
// when given, what rest reads.
class MemoryReader : public Reader {
public:
    MemoryReader(const unsigned char* data, size_t length, Reader* rest = nullptr)
        : m_data(data), m_left(length), m_rest(rest)
    {
    }
    size_t Read(void* buffer, size_t length) override
    {
        if (m_left == 0)
            return m_rest ? m_rest->Read(buffer, length) : 0;
        length = length < m_left ? length : m_left;
        std::memcpy(buffer, m_data, length);
        m_data += length;
        m_left -= length;
        return length;
    }

private:
    const unsigned char* m_data;
    size_t m_left;
    Reader* m_rest;
};

struct DeflateResult {
    Error error = Error::None;
    int zlibCode = 0;
    uint32_t crc = 0;
    uint64_t uncompressedSize = 0;
    uint64_t compressedSize = 0;
};

// Packs entries, with one deflate stream for all of them, like Inflater.
class Deflater {
public:
    Deflater();
    ~Deflater();
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // Deflates everything reader supplies (raw deflate, the given zlib level)
    // into sink through the two copy buffers, computing the CRC-32 of the input.
    DeflateResult Deflate(Reader& reader, Sink& sink, int level, unsigned char* inBuffer, unsigned char* outBuffer);

private:
    std::unique_ptr<z_stream_s> m_stream;
    bool m_open = false;
    int m_level = 0;
};

// The same with a stream of its own, for a single entry.
DeflateResult DeflateData(Reader& reader, Sink& sink, int level, unsigned char* inBuffer, unsigned char* outBuffer);

}  // namespace zip
