// libFuzzer target: any bytes as an archive. ReadDirectory, then for every
// entry LocateData and ExtractData into a sink that only counts and checks.
// Besides crashes and sanitizer reports, it traps when the reader accepts
// something it must not: an entry outside the entry area, or data that does
// not have its declared size or CRC-32.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "ZipDirectory.h"
#include "ZipFormat.h"

namespace {

// Keeps each input fast: a deflate bomb stops after this much output in all,
// and at most this many entries are extracted.
constexpr uint64_t kMaxOutput = 16u << 20;
constexpr size_t kMaxExtracted = 1024;

struct Enough {};

class MemorySource : public zip::Source {
public:
    MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint64_t Size() const override { return size_; }
    bool ReadAt(uint64_t offset, void* buffer, size_t length) override
    {
        if (offset > size_ || length > size_ - offset)
            return false;
        if (length)
            std::memcpy(buffer, data_ + offset, length);
        return true;
    }

private:
    const uint8_t* data_;
    size_t size_;
};

class CountingSink : public zip::Sink {
public:
    explicit CountingSink(uint64_t& total) : total_(total) {}
    void Write(const void* data, size_t length) override
    {
        if (length == 0 || length > zip::kCopyBufferSize)
            __builtin_trap();
        crc = static_cast<uint32_t>(crc32(crc, static_cast<const Bytef*>(data), static_cast<uInt>(length)));
        written += length;
        total_ += length;
        if (total_ > kMaxOutput)
            throw Enough();
    }
    uint32_t crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
    uint64_t written = 0;

private:
    uint64_t& total_;
};

void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::vector<unsigned char> inBuffer(zip::kCopyBufferSize), outBuffer(zip::kCopyBufferSize);
    MemorySource source(data, size);
    zip::Directory directory;
    if (zip::ReadDirectory(source, directory) != zip::Error::None)
        return 0;

    Check(directory.offset + directory.size <= size);
    for (const zip::DirectoryEntry& e : directory.entries) {
        uint64_t span = zip::kLocalHeaderSize + e.name.size() + uint64_t(e.compressedSize);
        Check(e.offset == e.localHeaderOffset + directory.prefix);
        Check(e.offset + span <= e.limit && e.limit <= directory.offset);
        Check(e.method == zip::kMethodStored || e.method == zip::kMethodDeflated);
        Check(e.method != zip::kMethodStored || e.compressedSize == e.uncompressedSize);
        // The name and time code sees every stored name and time on restore.
        zip::IsSafeRelativePath(zip::RelativePathFromStoredName(e.name));
        zip::IsFolderName(e.name);
        zip::FromDosDateTime(e.modified.date, e.modified.time);
    }

    uint64_t total = 0;
    size_t extracted = 0;
    for (const zip::DirectoryEntry& e : directory.entries) {
        if (++extracted > kMaxExtracted)
            break;
        uint64_t dataOffset = 0;
        if (zip::LocateData(source, e, dataOffset) != zip::Error::None)
            continue;
        Check(dataOffset + e.compressedSize <= e.limit);
        CountingSink sink(total);
        zip::Error error;
        try {
            error = zip::ExtractData(source, e, dataOffset, sink, inBuffer.data(), outBuffer.data());
        } catch (const Enough&) {
            return 0;
        }
        Check(sink.written <= e.uncompressedSize);
        if (error == zip::Error::None)
            Check(sink.written == e.uncompressedSize && sink.crc == e.crc);
    }
    return 0;
}
