// The writer's entry loop: each file added as the next entry, and the central
// directory once every file is in.
#include "ZipArchive.h"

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

}  // namespace

bool ZipArchive::AddFile(const char* path, bool fullPath, int level)
{
    if (m_hFile == INVALID_HANDLE_VALUE || m_mode != Create || m_writer->Broken() || !path)
        return false;
    if (m_entries.size() >= zip::kMaxEntries)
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
        if (entry.extra.size() > 0xFFFF)
            return false;
    }

    WIN32_FILE_ATTRIBUTE_DATA status;
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &status))
        return false;
    if ((status.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || status.nFileSizeHigh != 0)
        return false;
    winio::ScopedHandle file(CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                                  FILE_FLAG_SEQUENTIAL_SCAN, NULL));
    if (!file.valid())
        return false;

    entry.method = zip::kMethodDeflated;
    entry.modified = winio::DosTimeFromFileTime(status.ftLastWriteTime);
    entry.externalAttributes = status.dwFileAttributes;
    uint64_t start = m_writer->End();
    if (start + zip::kLocalHeaderSize + entry.name.size() + entry.extra.size() > zip::kMaxOffset)
        return false;
    entry.localHeaderOffset = static_cast<uint32_t>(start);

    try {
        std::vector<unsigned char> header(zip::kLocalHeaderSize + entry.name.size() + entry.extra.size());
        zip::EncodeLocalHeader(entry, header.data());
        m_writer->Append(header.data(), header.size());

        std::string source(path);
        FileReader reader(file.get(), source);
        ArchiveSink sink([this](const void* data, size_t length) { m_writer->Append(data, length); });
        uint64_t size = (static_cast<uint64_t>(status.nFileSizeHigh) << 32) | status.nFileSizeLow;
        zip::DeflateResult result = DeflateEntry(reader, sink, level, size);
        if (result.error != zip::Error::None)
            ThrowZipError(result.error, m_strPath, result.zlibCode, path);
        if (result.uncompressedSize > zip::kMaxFileSize || m_writer->End() > zip::kMaxOffset) {
            m_writer->RollBack(start);  // grew past what a ZIP without ZIP64 can hold
            return false;
        }
        entry.crc = result.crc;
        entry.compressedSize = static_cast<uint32_t>(result.compressedSize);
        entry.uncompressedSize = static_cast<uint32_t>(result.uncompressedSize);
        unsigned char fields[zip::kCrcAndSizesSize];
        zip::Put32(fields + 0, entry.crc);
        zip::Put32(fields + 4, entry.compressedSize);
        zip::Put32(fields + 8, entry.uncompressedSize);
        m_writer->Patch(start + zip::kLocalHeaderCrcOffset, fields, sizeof(fields));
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
        record.resize(zip::kCentralHeaderSize + entry.name.size() + entry.extra.size());
        zip::EncodeCentralHeader(entry, record.data());
        m_writer->Append(record.data(), record.size());
    }
    WriteEndRecords(m_entries.size(), directoryOffset, m_writer->End() - directoryOffset);
    m_writer->Flush();
}

// The records after the central directory. Counts, offsets and sizes come in
// full width; every one fits its field in an archive this writer makes.
void ZipArchive::WriteEndRecords(uint64_t entries, uint64_t directoryOffset, uint64_t directorySize)
{
    unsigned char end[zip::kEndRecordSize];
    zip::EncodeEndRecord(static_cast<uint16_t>(entries), static_cast<uint32_t>(directorySize),
                         static_cast<uint32_t>(directoryOffset), end);
    m_writer->Append(end, sizeof(end));
}
