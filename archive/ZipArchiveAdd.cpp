// The writer's entry loop: each file added as the next entry, and the central
// directory once every file is in.
#include "ZipArchive.h"

#include <algorithm>
#include <functional>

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

// Room for the ZIP64 field (4 + 3 * 8 bytes) in the extra field's 65,535.
constexpr size_t kMaxExtraLength = 0xFFFF - 28;

// True when a file of this size may give an entry whose sizes do not fit 32
// bits: deflate adds up to 5 bytes to every 16 KiB block of data that does not
// shrink; the margin is larger.
bool MayNeedZip64Sizes(uint64_t size)
{
    return size + (size >> 11) + 4096 >= zip::kZip64Marker32;
}

}  // namespace

bool ZipArchive::AddFile(const char* path, bool fullPath, int level)
{
    if (m_hFile == INVALID_HANDLE_VALUE || m_mode != Create || m_writer->Broken() || !path)
        return false;

    std::string oemPath(path);
    if (!oemPath.empty())
        CharToOemBuffA(oemPath.c_str(), &oemPath[0], static_cast<DWORD>(oemPath.size()));
    zip::EntryHeader entry;
    entry.name = zip::StoredNameFromPath(oemPath, fullPath, m_oemLead);
    if (entry.name.empty() || entry.name.size() > 0xFFFF)
        return false;
    // The name as the restore will see it. A name it would refuse is not stored:
    // the file could be backed up but never given back.
    std::string ansiName = zip::StoredNameFromPath(path, fullPath, m_ansiLead);
    if (!zip::IsStorableName(ansiName, m_ansiLead))
        return false;
    // The OEM code page lacks some characters of the ANSI one (the euro sign in
    // 437 and 850, say): such a name also goes into a Unicode Path extra field.
    std::wstring wideAnsi, wideOem;
    if (!winio::ToWide(CP_ACP, ansiName, wideAnsi) || !winio::ToWide(CP_OEMCP, entry.name, wideOem))
        return false;
    if (wideAnsi != wideOem) {
        entry.extra = zip::UnicodePathExtraField(entry.name, winio::ToUtf8(wideAnsi));
        if (entry.extra.size() > kMaxExtraLength)
            return false;  // no room beside it for a ZIP64 field
    }

    WIN32_FILE_ATTRIBUTE_DATA status;
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &status))
        return false;
    if (status.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return false;
    winio::ScopedHandle file(CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                                  FILE_FLAG_SEQUENTIAL_SCAN, NULL));
    if (!file.valid())
        return false;

    entry.method = zip::kMethodDeflated;
    entry.modified = winio::DosTimeFromFileTime(status.ftLastWriteTime);
    entry.externalAttributes = status.dwFileAttributes;
    uint64_t start = m_writer->End();
    entry.localHeaderOffset = start;
    // The sizes are known only once the data is written, and the local header
    // comes first: a file that may reach 4 GiB, packed or not, gets ZIP64
    // fields for its sizes from the start.
    uint64_t size = (uint64_t(status.nFileSizeHigh) << 32) | status.nFileSizeLow;
    entry.zip64Sizes = MayNeedZip64Sizes(size);

    try {
        std::vector<unsigned char> header(zip::LocalHeaderLength(entry));
        zip::EncodeLocalHeader(entry, header.data());
        m_writer->Append(header.data(), header.size());

        std::string source(path);
        FileReader reader(file.get(), source);
        ArchiveSink sink([this](const void* data, size_t length) { m_writer->Append(data, length); });
        zip::DeflateResult result = m_deflater.Deflate(reader, sink, level, m_inBuffer.data(), m_outBuffer.data());
        if (result.error != zip::Error::None)
            ThrowZipError(result.error, m_strPath, result.zlibCode, path);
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
