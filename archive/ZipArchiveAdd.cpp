// The writer's entry loop: each file added as the next entry, and the central
// directory once every file is in.
#include "ZipArchive.h"

#include <algorithm>
#include <functional>

#include "ChunkedDeflater.h"
#include "Exception.h"
#include "WinFile.h"
#include "WinNames.h"
#include "WinTime.h"
#include "ZipException.h"

namespace {

// Reads a file being added; read errors raise CFileException.
class FileReader : public zip::Reader {
public:
    FileReader(HANDLE file, const std::string& path) : m_file(file), m_path(path) {}
    size_t Read(void* buffer, size_t length) override
    {
        DWORD got = 0;
        if (!ReadFile(m_file, buffer, static_cast<DWORD>(length), &got, NULL))
            CFileException::ThrowOsError(static_cast<LONG>(GetLastError()), m_path, "read");
        return got;
    }

private:
    HANDLE m_file;
    const std::string& m_path;
};

// The archive as the deflate stream's sink.
class ArchiveSink : public zip::Sink {
public:
    explicit ArchiveSink(std::function<void(const void*, size_t)> write) : m_write(std::move(write)) {}
    void Write(const void* data, size_t length) override { m_write(data, length); }

private:
    std::function<void(const void*, size_t)> m_write;
};

}  // namespace

bool ZipArchive::AddFile(const char* path, bool fullPath, int level)
{
    std::wstring wide;
    if (!path || !winio::ToWide(CP_ACP, path, wide))
        return false;
    return AddFile(wide.c_str(), fullPath, level);
}

namespace {

// The stored form of a name (UTF-8, '/' separators): in the OEM code page when
// it holds the name exactly, as every ZIP tool reads it; in the OEM code page
// with a Unicode Path extra field when the ANSI code page holds it but the OEM
// one does not (the euro sign in 437, say), as the writer always stored such
// names; otherwise in UTF-8 with flag bit 11, which every current reader takes.
bool StoreName(const std::string& utf8Name, zip::EntryHeader& entry)
{
    std::wstring wideName;
    if (!winio::ToWide(CP_UTF8, utf8Name, wideName))
        return false;
    bool exact = false;
    std::string oem = winio::FromWide(CP_OEMCP, wideName, &exact);
    if (exact) {
        entry.name = oem;
        return true;
    }
    std::string ansi = winio::FromWide(CP_ACP, wideName, &exact);
    if (exact) {
        entry.name = ansi;
        CharToOemBuffA(entry.name.c_str(), &entry.name[0], static_cast<DWORD>(entry.name.size()));
        entry.extra = zip::UnicodePathExtraField(entry.name, utf8Name);
        return entry.extra.size() <= zip::kMaxOwnExtraLength;  // room beside it for a ZIP64 field
    }
    entry.name = utf8Name;
    entry.flags |= zip::kFlagUtf8;
    entry.versionMadeBy = zip::kVersionMadeByNtfs;
    return true;
}

}  // namespace

bool ZipArchive::AddFile(const wchar_t* path, bool fullPath, int level)
{
    if (m_hFile == INVALID_HANDLE_VALUE || m_mode != Create || m_writer->Broken() || !path || !*path)
        return false;

    // The name is worked out in UTF-8, where no byte of a character other than
    // ASCII is a separator, a dot or a colon. A name the restore would refuse
    // is not stored: the file could be backed up but never given back.
    std::wstring widePath(path);
    std::string utf8Name = zip::StoredNameFromPath(winio::ToUtf8(widePath), fullPath);
    if (utf8Name.empty() || !zip::IsStorableName(utf8Name))
        return false;
    zip::EntryHeader entry;
    if (!StoreName(utf8Name, entry) || entry.name.empty() || entry.name.size() > 0xFFFF)
        return false;

    std::wstring longPath = winio::LongPath(widePath);
    if (longPath.empty())
        return false;
    WIN32_FILE_ATTRIBUTE_DATA status;
    if (!GetFileAttributesExW(longPath.c_str(), GetFileExInfoStandard, &status))
        return false;
    if (status.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return false;
    winio::ScopedHandle file(CreateFileW(longPath.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                                         FILE_FLAG_SEQUENTIAL_SCAN, NULL));
    if (!file.valid())
        return false;

    entry.method = zip::kMethodDeflated;
    entry.modified = winio::DosTimeFromFileTime(status.ftLastWriteTime);
    entry.externalAttributes = status.dwFileAttributes;
    // The sizes are known only once the data is written, and the local header
    // comes first: a file that may reach 4 GiB, packed or not, gets ZIP64
    // fields for its sizes from the start.
    uint64_t size = (uint64_t(status.nFileSizeHigh) << 32) | status.nFileSizeLow;
    entry.zip64Sizes = DeflatedSizeBound(size) >= zip::kZip64Marker32;

    std::string source = winio::DisplayPath(widePath);
    FileReader fileReader(file.get(), source);
    size_t readAhead = 0;  // bytes of the file already in m_fileData
    if (QueuesFile(size)) {
        readAhead = ReadQueuedFile(fileReader, size);
        if (readAhead <= size) {
            m_queued.push_back(QueuedEntry{entry, std::move(source)});
            try {
                m_chunked->QueueFile(m_fileData.data(), readAhead, level, DeflatesInChunks(size), DeflatesHere(size));
            } catch (...) {
                m_queued.pop_back();
                throw;
            }
            return true;
        }
        // It grew since its size was taken: streamed below as it would have
        // been, starting with what was read.
    }
    WriteQueuedEntries();
    uint64_t start = m_writer->End();
    entry.localHeaderOffset = start;

    try {
        std::vector<unsigned char> header(zip::LocalHeaderLength(entry));
        zip::EncodeLocalHeader(entry, header.data());
        m_writer->Append(header.data(), header.size());

        zip::MemoryReader reader(m_fileData.data(), readAhead, &fileReader);  // what was read ahead, then the rest
        ArchiveSink sink([this](const void* data, size_t length) { m_writer->Append(data, length); });
        zip::DeflateResult result = DeflateEntry(reader, sink, level, size);
        if (result.error != zip::Error::None)
            ThrowZipError(result.error, m_strPath, result.zlibCode, source);
        if (!entry.zip64Sizes &&
            std::max(result.uncompressedSize, result.compressedSize) >= zip::kZip64Marker32) {
            m_writer->RollBack(start);  // grew while it was read, past what its local header can say
            return false;
        }
        entry.crc = result.crc;
        entry.compressedSize = result.compressedSize;
        entry.uncompressedSize = result.uncompressedSize;
        zip::EncodeLocalHeader(entry, header.data());
        m_writer->Patch(start, header.data(), header.size());
        m_entries.push_back(entry);
    } catch (...) {
        m_writer->RollBack(start);
        throw;
    }
    return true;
}

// Reads a file to be queued whole into m_fileData, up to one byte more than its
// size (a file that grew since its size was taken). Before that the entries the
// pool has deflated by now are written, and the oldest ones until there is room
// for this file: a write that fails throws before this file is read, which is
// then left out as it would have been had its own write failed.
size_t ZipArchive::ReadQueuedFile(zip::Reader& reader, uint64_t size)
{
    if (!m_chunked)
        m_chunked.reset(new zip::ChunkedDeflater(m_nDeflateThreads, m_nChunkSize));
    zip::ChunkedDeflater& pool = *m_chunked;
    const size_t chunks = pool.ChunksOf(size, DeflatesInChunks(size));
    while (pool.QueuedFiles() > 0 &&
           (pool.QueuedChunks() + chunks > pool.QueueCapacity() || pool.OldestFileDone()))
        WriteOldestQueuedEntry();

    const size_t capacity = static_cast<size_t>(size) + 1;
    if (m_fileData.size() < capacity)
        m_fileData.resize(capacity);  // up to the largest file queued, once
    size_t got = 0;
    while (got < capacity) {
        size_t n = reader.Read(m_fileData.data() + got, capacity - got);
        if (n == 0)
            break;
        got += n;
    }
    return got;
}

// Writes the oldest queued entry once the pool has deflated it. When the write
// fails the entry stays queued, to be written by the next call (as the bytes of
// earlier entries stay in the writer's buffer), and the error goes to the caller.
void ZipArchive::WriteOldestQueuedEntry()
{
    zip::ChunkedDeflater& pool = *m_chunked;
    zip::DeflateResult result = pool.FinishOldestFile();
    if (result.error != zip::Error::None) {
        std::string source = std::move(m_queued.front().source);
        m_queued.pop_front();
        pool.PopFile();
        ThrowZipError(result.error, m_strPath, result.zlibCode, source);
    }
    zip::EntryHeader& entry = m_queued.front().entry;
    uint64_t start = m_writer->End();
    entry.localHeaderOffset = start;
    entry.crc = result.crc;
    entry.compressedSize = result.compressedSize;
    entry.uncompressedSize = result.uncompressedSize;
    try {
        std::vector<unsigned char> header(zip::LocalHeaderLength(entry));
        zip::EncodeLocalHeader(entry, header.data());
        m_writer->Append(header.data(), header.size());
        ArchiveSink sink([this](const void* data, size_t length) { m_writer->Append(data, length); });
        pool.WriteOldestFile(sink);
    } catch (...) {
        m_writer->RollBack(start);
        throw;
    }
    m_entries.push_back(entry);
    m_queued.pop_front();
    pool.PopFile();
}

void ZipArchive::WriteQueuedEntries()
{
    while (!m_queued.empty())
        WriteOldestQueuedEntry();
}

void ZipArchive::WriteDirectory()
{
    uint64_t directoryOffset = m_writer->End();
    std::vector<unsigned char> record;
    for (const zip::EntryHeader& entry : m_entries) {
        record.resize(zip::CentralHeaderLength(entry));
        zip::EncodeCentralHeader(entry, record.data());
        m_writer->Append(record.data(), record.size());
    }
    WriteEndRecords(m_entries.size(), directoryOffset, m_writer->End() - directoryOffset);
    m_writer->Flush();
}

// The records after the central directory: the ZIP64 end record and its
// locator only when the count, size or offset does not fit the end record.
void ZipArchive::WriteEndRecords(uint64_t entries, uint64_t directoryOffset, uint64_t directorySize)
{
    unsigned char end[zip::kEndRecordsMaxSize];
    size_t length = zip::EncodeEndRecords(entries, directorySize, directoryOffset, end);
    m_writer->Append(end, length);
}
