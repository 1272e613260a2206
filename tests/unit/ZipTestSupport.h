// In-memory sources, sinks and archive building for the reader tests.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "ZipDirectory.h"

namespace zip {

inline bool operator==(const CivilTime& a, const CivilTime& b)
{
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour && a.minute == b.minute &&
           a.second == b.second;
}

inline void PrintTo(const CivilTime& t, std::ostream* os)
{
    *os << t.year << '-' << t.month << '-' << t.day << ' ' << t.hour << ':' << t.minute << ':' << t.second;
}

// The enumerator's name in test messages.
const char* ErrorName(Error error);
inline void PrintTo(Error error, std::ostream* os) { *os << ErrorName(error); }

}  // namespace zip

namespace ziptest {

using Bytes = std::vector<unsigned char>;

Bytes ToBytes(const std::string& text);
// Deterministic incompressible bytes.
Bytes RandomBytes(size_t length, uint32_t seed);
// Compressible text of the given length.
Bytes TextBytes(size_t length);
uint32_t Crc32(const Bytes& data);

class MemorySource : public zip::Source {
public:
    MemorySource(const unsigned char* data, size_t size) : data_(data), size_(size) {}
    explicit MemorySource(const Bytes& bytes) : MemorySource(bytes.data(), bytes.size()) {}
    uint64_t Size() const override { return size_; }
    bool ReadAt(uint64_t offset, void* buffer, size_t length) override;

private:
    const unsigned char* data_;
    size_t size_;
};

class MemorySink : public zip::Sink {
public:
    void Write(const void* data, size_t length) override;
    Bytes bytes;
};

// Hands out data in pieces of at most step bytes.
class MemoryReader : public zip::Reader {
public:
    MemoryReader(const Bytes& data, size_t step) : data_(data), step_(step) {}
    size_t Read(void* buffer, size_t length) override;

private:
    const Bytes& data_;
    size_t step_;
    size_t position_ = 0;
};

// One entry before it is laid out: its headers and the bytes stored for it.
struct Item {
    zip::EntryHeader header;
    Bytes data;        // the uncompressed contents
    Bytes payload;     // what is stored after the local header
    Bytes localExtra;  // extra field of the local header (header.extra goes into the central one)
};

// An item holding data, stored or deflated, with the right CRC and sizes.
// With kFlagDataDescriptor in flags the local header carries zeros and a data
// descriptor follows the data.
Item MakeItem(const std::string& name, const Bytes& data, uint16_t method, uint16_t flags = 0);

// Where everything went.
struct Layout {
    Bytes bytes;
    std::vector<size_t> local;    // offset of each local header
    std::vector<size_t> central;  // offset of each central header
    size_t directoryOffset = 0;
    size_t directorySize = 0;
    size_t end = 0;               // offset of the end record
    size_t zip64Record = 0;       // offsets of the ZIP64 end record and locator, when there are any
    size_t zip64Locator = 0;
};

// Local headers with their data one after the other, the central directory,
// the end record and the comment. Sets each header's local header offset.
// zip64: a ZIP64 end record and locator before the end record, whose counts,
// size and offset then hold their markers.
Layout Assemble(std::vector<Item>& items, const std::string& comment = "", bool zip64 = false);

void Set16(Layout& a, size_t at, uint16_t value);
void Set32(Layout& a, size_t at, uint32_t value);
uint32_t Get32(const Layout& a, size_t at);

// A damaged archive: the entries, changed before they are laid out, the bytes
// changed afterwards, and the first step that must fail (the last one may be
// meant to succeed: Error::None).
enum class Step { ReadDirectory, LocateData, ExtractData };

struct DamageCase {
    const char* name;
    void (*adjust)(std::vector<Item>&);  // on the entries before they are laid out
    void (*damage)(Layout&);             // on the bytes afterwards
    Step step;                           // the first step that fails
    size_t entry;                        // for LocateData and ExtractData
    zip::Error expected;
};

inline void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

// Lays items out (with ZIP64 end records when zip64), damages them as c says
// and reads them up to c's step, which must give c's error.
void ExpectDamageGivesItsError(const DamageCase& c, std::vector<Item> items, bool zip64);

// LocateData and ExtractData with fresh copy buffers.
zip::Error ExtractEntry(zip::Source& source, const zip::DirectoryEntry& entry, Bytes& out);

// Inflates a raw deflate stream with zlib alone; false when it is not one.
bool RawInflate(const Bytes& compressed, Bytes& out);

}  // namespace ziptest
