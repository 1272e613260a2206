#include "ZipArchive.h"

#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>

#include "Exception.h"
#include "ZipException.h"

namespace {

constexpr size_t kWriteBufferSize = 256 * 1024;
constexpr size_t kReadAheadSize = 64 * 1024;
// Entries up to this size are unpacked and checked in memory before their file
// is made.
constexpr size_t kInMemorySize = 256 * 1024;

// Attributes that may be set on a restored file; anything else a foreign
// archive carries (Unix modes, 7-Zip's extension bit) is left out.
constexpr DWORD kSettableAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                      FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Owns one file handle.
class ScopedHandle {
public:
    explicit ScopedHandle(HANDLE h = INVALID_HANDLE_VALUE) : m_h(h) {}
    ~ScopedHandle() { Close(); }
    HANDLE get() const { return m_h; }
    bool valid() const { return m_h != INVALID_HANDLE_VALUE; }
    BOOL Close()
    {
        BOOL ok = TRUE;
        if (valid())
            ok = CloseHandle(m_h);
        m_h = INVALID_HANDLE_VALUE;
        return ok;
    }

private:
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    HANDLE m_h;
};

// Deletes the file a restore made (a new target or a temporary file) unless
// told to keep it.
class FileRemover {
public:
    explicit FileRemover(const std::string& path) : m_path(path) {}
    ~FileRemover()
    {
        if (!m_path.empty()) {
            SetFileAttributesA(m_path.c_str(), FILE_ATTRIBUTE_NORMAL);  // it may have been made read-only
            DeleteFileA(m_path.c_str());
        }
    }
    void Release() { m_path.clear(); }

private:
    std::string m_path;
};

bool SeekTo(HANDLE file, uint64_t offset)
{
    LARGE_INTEGER position;
    position.QuadPart = static_cast<LONGLONG>(offset);
    return SetFilePointerEx(file, position, NULL, FILE_BEGIN) != FALSE;
}

bool WriteAll(HANDLE file, const void* data, size_t length)
{
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        DWORD chunk = length > 0x40000000 ? 0x40000000 : static_cast<DWORD>(length);
        DWORD written = 0;
        if (!WriteFile(file, p, chunk, &written, NULL))
            return false;
        if (written == 0) {
            SetLastError(ERROR_DISK_FULL);
            return false;
        }
        p += written;
        length -= written;
    }
    return true;
}

// NtSetInformationFile, which sets what the Win32 calls of Windows XP cannot
// through an open handle: the delete-pending state, and times with attributes
// in one call.
typedef LONG(WINAPI* NtSetInformationFileFunction)(HANDLE, IO_STATUS_BLOCK*, void*, ULONG, int);
typedef ULONG(WINAPI* RtlNtStatusToDosErrorFunction)(LONG);
constexpr int kFileBasicInformation = 4;
constexpr int kFileRenameInformation = 10;
constexpr int kFileDispositionInformation = 13;

bool SetFileInformation(HANDLE file, void* information, ULONG length, int kind)
{
    static HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    static NtSetInformationFileFunction setInformation =
        ntdll ? reinterpret_cast<NtSetInformationFileFunction>(GetProcAddress(ntdll, "NtSetInformationFile")) : NULL;
    static RtlNtStatusToDosErrorFunction toDosError =
        ntdll ? reinterpret_cast<RtlNtStatusToDosErrorFunction>(GetProcAddress(ntdll, "RtlNtStatusToDosError"))
              : NULL;
    if (!setInformation) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return false;
    }
    IO_STATUS_BLOCK status = {};
    LONG result = setInformation(file, &status, information, length, kind);
    if (result < 0) {
        SetLastError(toDosError ? toDosError(result) : ERROR_ACCESS_DENIED);
        return false;
    }
    return true;
}

// Marks an open file (opened with DELETE access) to be deleted when its last
// handle closes, or takes the mark off.
bool SetDeletePending(HANDLE file, bool pending)
{
    BOOLEAN deleteFile = pending ? TRUE : FALSE;
    return SetFileInformation(file, &deleteFile, sizeof(deleteFile), kFileDispositionInformation);
}

bool SetTimeAndAttributes(HANDLE file, const FILETIME& modified, DWORD attributes)
{
    FILE_BASIC_INFORMATION information = {};  // times of 0 are left as they are
    information.LastWriteTime.LowPart = modified.dwLowDateTime;
    information.LastWriteTime.HighPart = static_cast<LONG>(modified.dwHighDateTime);
    information.FileAttributes = attributes;
    return SetFileInformation(file, &information, sizeof(information), kFileBasicInformation);
}

zip::CivilTime CivilFromSystemTime(const SYSTEMTIME& st)
{
    return zip::CivilTime{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond};
}

// Last-write time (UTC) as local DOS date and time, clamped to the DOS range.
// The local time is the one in force on that date (daylight saving included),
// as other ZIP tools store it, not the one in force today.
zip::DosDateTime DosTimeFromFileTime(const FILETIME& utc)
{
    SYSTEMTIME universal, local;
    if (FileTimeToSystemTime(&utc, &universal) && SystemTimeToTzSpecificLocalTime(NULL, &universal, &local))
        return zip::ToDosDateTime(CivilFromSystemTime(local));
    // The conversion fails only beyond what SYSTEMTIME holds: before 1601 in
    // local time (FILETIME 0 and the hours after it, west of UTC) or past the
    // year 30827. Each clamps to its own end of the DOS range.
    const ULONGLONG kYear2000 = 125911584000000000ULL;  // 2000-01-01 00:00 UTC as a FILETIME
    ULARGE_INTEGER value;
    value.LowPart = utc.dwLowDateTime;
    value.HighPart = utc.dwHighDateTime;
    if (value.QuadPart < kYear2000)
        return zip::ToDosDateTime(zip::CivilTime{1601, 1, 1, 0, 0, 0});
    return zip::ToDosDateTime(zip::CivilTime{30000, 1, 1, 0, 0, 0});
}

bool FileTimeFromDosTime(zip::DosDateTime dos, FILETIME& utc)
{
    zip::CivilTime c = zip::FromDosDateTime(dos.date, dos.time);
    SYSTEMTIME local = {};
    local.wYear = static_cast<WORD>(c.year);
    local.wMonth = static_cast<WORD>(c.month);
    local.wDay = static_cast<WORD>(c.day);
    local.wHour = static_cast<WORD>(c.hour);
    local.wMinute = static_cast<WORD>(c.minute);
    local.wSecond = static_cast<WORD>(c.second);
    SYSTEMTIME universal;
    return TzSpecificLocalTimeToSystemTime(NULL, &local, &universal) && SystemTimeToFileTime(&universal, &utc);
}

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

// Writes extracted data to a file; write errors raise CFileException.
class FileSink : public zip::Sink {
public:
    FileSink(HANDLE file, const std::string& path) : m_file(file), m_path(path) {}
    void Write(const void* data, size_t length) override
    {
        if (!WriteAll(m_file, data, length))
            CFileException::ThrowOsError(static_cast<LONG>(GetLastError()), m_path, "write");
    }

private:
    HANDLE m_file;
    const std::string& m_path;
};

// Collects a small entry's data in memory, at most its declared size (the
// reader stops with an error before it would hand over more).
class MemorySink : public zip::Sink {
public:
    MemorySink(std::vector<unsigned char>& data, size_t size) : m_data(data), m_size(size)
    {
        m_data.clear();
        m_data.reserve(size);
    }
    void Write(const void* data, size_t length) override
    {
        const unsigned char* p = static_cast<const unsigned char*>(data);
        m_data.insert(m_data.end(), p, p + std::min(length, m_size - m_data.size()));
    }

private:
    std::vector<unsigned char>& m_data;
    size_t m_size;
};

// Compares data with what an open file holds from where it is read now,
// through buffer; the first difference, or the file's end, stops the writer
// (the extraction) with Differs.
class CompareSink : public zip::Sink {
public:
    struct Differs {};
    CompareSink(HANDLE file, std::vector<unsigned char>& buffer) : m_file(file), m_buffer(buffer) {}
    // True when the file holds nothing after what was compared.
    bool AtEnd()
    {
        DWORD got = 0;
        return ReadFile(m_file, m_buffer.data(), 1, &got, NULL) && got == 0;
    }
    void Write(const void* data, size_t length) override
    {
        const unsigned char* p = static_cast<const unsigned char*>(data);
        while (length > 0) {
            DWORD want = static_cast<DWORD>(std::min(length, m_buffer.size()));
            DWORD got = 0;
            if (!ReadFile(m_file, m_buffer.data(), want, &got, NULL) || got != want ||
                std::memcmp(m_buffer.data(), p, got) != 0)
                throw Differs();
            p += got;
            length -= got;
        }
    }

private:
    HANDLE m_file;
    std::vector<unsigned char>& m_buffer;
};

// The archive as the deflate stream's sink.
class ArchiveSink : public zip::Sink {
public:
    explicit ArchiveSink(std::function<void(const void*, size_t)> write) : m_write(std::move(write)) {}
    void Write(const void* data, size_t length) override { m_write(data, length); }

private:
    std::function<void(const void*, size_t)> m_write;
};

// Text in a code page as UTF-16; false when it is not valid there.
bool ToWide(UINT codePage, const std::string& text, std::wstring& wide)
{
    wide.clear();
    if (text.empty())
        return true;
    DWORD flags = codePage == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0;
    int length = MultiByteToWideChar(codePage, flags, text.data(), static_cast<int>(text.size()), NULL, 0);
    if (length <= 0)
        return false;
    wide.resize(static_cast<size_t>(length));
    return MultiByteToWideChar(codePage, flags, text.data(), static_cast<int>(text.size()), &wide[0], length) ==
           length;
}

std::string ToUtf8(const std::wstring& wide)
{
    if (wide.empty())
        return std::string();
    int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), NULL, 0, NULL, NULL);
    if (length <= 0)
        return std::string();
    std::string utf8(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), &utf8[0], length, NULL, NULL);
    return utf8;
}

// The lead bytes of a double-byte code page, as the system knows them.
zip::LeadBytes LeadBytesOf(UINT codePage)
{
    CPINFO info;
    if (!GetCPInfo(codePage, &info) || info.MaxCharSize < 2)
        return zip::LeadBytes();
    return zip::LeadBytes::FromRanges(info.LeadByte, MAX_LEADBYTES);
}

// A stored name in the ANSI code page, as the program uses paths: a UTF-8 name
// (flag 11, or a Unicode Path extra field that matches the stored name) when
// there is one, otherwise the OEM name.
bool NameToAnsi(const zip::DirectoryEntry& entry, std::string& ansi)
{
    if (entry.name.empty()) {
        ansi.clear();
        return true;
    }
    const std::string* utf8 = (entry.flags & zip::kFlagUtf8) ? &entry.name
                              : entry.unicodeName.empty()     ? nullptr
                                                              : &entry.unicodeName;
    if (utf8) {
        std::wstring w;
        if (!ToWide(CP_UTF8, *utf8, w) || w.empty())
            return false;
        int wide = static_cast<int>(w.size());
        BOOL lossy = FALSE;
        int bytes = WideCharToMultiByte(CP_ACP, 0, w.data(), wide, NULL, 0, NULL, &lossy);
        if (bytes <= 0)
            return false;
        ansi.assign(static_cast<size_t>(bytes), '\0');
        WideCharToMultiByte(CP_ACP, 0, w.data(), wide, &ansi[0], bytes, NULL, &lossy);
        return !lossy;  // a character the code page lacks would become a different name
    }
    ansi = entry.name;
    if (ansi.find('\0') != std::string::npos)
        return false;
    OemToCharBuffA(ansi.c_str(), &ansi[0], static_cast<DWORD>(ansi.size()));
    return true;
}

}  // namespace

// The archive file as the reader's source; read errors raise CFileException.
// Reads are positioned (no separate seek) and small ones are served from a
// read-ahead window, so that the local headers and data of small entries, which
// follow each other, cost one read for many entries.
class ZipArchive::FileSource : public zip::Source {
public:
    explicit FileSource(ZipArchive& archive) : m_archive(archive) {}
    uint64_t Size() const override { return m_archive.m_nFileSize; }
    bool ReadAt(uint64_t offset, void* buffer, size_t length) override
    {
        uint64_t size = m_archive.m_nFileSize;
        if (offset > size || length > size - offset)
            return false;
        std::vector<unsigned char>& window = m_archive.m_readAhead;
        uint64_t start = m_archive.m_nReadStart;
        if (offset >= start && offset + length <= start + m_archive.m_nReadLength) {
            std::memcpy(buffer, &window[static_cast<size_t>(offset - start)], length);
            return true;
        }
        if (length > kReadDirectly)
            return ReadDirect(offset, buffer, length);
        size_t fill = static_cast<size_t>(std::min<uint64_t>(window.size(), size - offset));
        m_archive.m_nReadLength = 0;
        if (!ReadDirect(offset, window.data(), fill))
            return false;
        m_archive.m_nReadStart = offset;
        m_archive.m_nReadLength = fill;
        std::memcpy(buffer, window.data(), length);
        return true;
    }

private:
    static constexpr size_t kReadDirectly = 16 * 1024;  // larger reads bypass the window

    bool ReadDirect(uint64_t offset, void* buffer, size_t length)
    {
        char* p = static_cast<char*>(buffer);
        while (length > 0) {
            OVERLAPPED at = {};
            at.Offset = static_cast<DWORD>(offset);
            at.OffsetHigh = static_cast<DWORD>(offset >> 32);
            DWORD got = 0;
            if (!ReadFile(m_archive.m_hFile, p, static_cast<DWORD>(length), &got, &at) &&
                GetLastError() != ERROR_HANDLE_EOF)
                CFileException::ThrowOsError(static_cast<LONG>(GetLastError()), m_archive.m_strPath,
                                             "read the archive");
            if (got == 0)
                return false;  // the file shrank under us
            p += got;
            offset += got;
            length -= got;
        }
        return true;
    }

    ZipArchive& m_archive;
};

// The created archive's file as the writer's output; errors raise CFileException.
class ZipArchive::FileOutput : public zip::Output {
public:
    explicit FileOutput(const ZipArchive& archive) : m_archive(archive) {}
    void Write(const void* data, size_t length) override
    {
        if (!WriteAll(m_archive.m_hFile, data, length))
            m_archive.ThrowWriteError(GetLastError());
    }
    void Seek(uint64_t offset) override
    {
        if (!SeekTo(m_archive.m_hFile, offset))
            m_archive.ThrowWriteError(GetLastError());
    }
    bool Cut(uint64_t length) override
    {
        return SeekTo(m_archive.m_hFile, length) && SetEndOfFile(m_archive.m_hFile);
    }

private:
    const ZipArchive& m_archive;
};

ZipArchive::ZipArchive()
    : m_hFile(INVALID_HANDLE_VALUE), m_mode(Create), m_nFileSize(0), m_nReadStart(0), m_nReadLength(0),
      m_nTempCounter(0), m_ansiLead(LeadBytesOf(CP_ACP)), m_oemLead(LeadBytesOf(CP_OEMCP)), m_bTargetsExist(false),
      m_lastDosTime(), m_lastUtcTime(), m_bLastTimeKnown(false)
{
}

ZipArchive::~ZipArchive()
{
    if (m_hFile != INVALID_HANDLE_VALUE)
        CloseHandle(m_hFile);
}

void ZipArchive::Reset()
{
    if (m_hFile != INVALID_HANDLE_VALUE)
        CloseHandle(m_hFile);
    m_hFile = INVALID_HANDLE_VALUE;
    m_entries.clear();
    m_writer.reset();
    m_output.reset();
    m_nFileSize = 0;
    m_nReadStart = 0;
    m_nReadLength = 0;
    m_directory = zip::Directory();
    m_strLastFolder.clear();
    m_bTargetsExist = false;
    m_bLastTimeKnown = false;
}

unsigned ZipArchive::GetCount() const
{
    return static_cast<unsigned>(m_mode == Create ? m_entries.size() : m_directory.entries.size());
}

void ZipArchive::Open(const char* path, OpenMode mode)
{
    Reset();
    m_strPath = path ? path : "";
    m_mode = mode;
    m_inBuffer.resize(zip::kCopyBufferSize);
    m_outBuffer.resize(zip::kCopyBufferSize);

    if (mode == Create) {
        m_hFile = CreateFileA(m_strPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
        if (m_hFile == INVALID_HANDLE_VALUE)
            CFileException::ThrowOsError(static_cast<LONG>(GetLastError()), m_strPath, "create the archive");
        m_output.reset(new FileOutput(*this));
        m_writer.reset(new zip::BufferedWriter(*m_output, kWriteBufferSize));
        return;
    }

    m_hFile = CreateFileA(m_strPath.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, NULL);
    if (m_hFile == INVALID_HANDLE_VALUE)
        CFileException::ThrowOsError(static_cast<LONG>(GetLastError()), m_strPath, "open the archive");
    LARGE_INTEGER size;
    if (!GetFileSizeEx(m_hFile, &size)) {
        DWORD error = GetLastError();
        Reset();
        CFileException::ThrowOsError(static_cast<LONG>(error), m_strPath, "open the archive");
    }
    m_nFileSize = static_cast<uint64_t>(size.QuadPart);
    m_readAhead.resize(kReadAheadSize);
    FileSource source(*this);
    zip::Error error;
    try {
        error = zip::ReadDirectory(source, m_directory);
    } catch (...) {
        Reset();
        throw;
    }
    if (error != zip::Error::None) {
        Reset();
        ThrowZipError(error, m_strPath);
    }
}

// ---------------------------------------------------------------------------
// Writing

void ZipArchive::ThrowWriteError(DWORD error) const
{
    CFileException::ThrowOsError(static_cast<LONG>(error), m_strPath, "write to the archive");
}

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
    if (!ToWide(CP_ACP, ansiName, wideAnsi) || !ToWide(CP_OEMCP, entry.name, wideOem))
        return false;
    if (wideAnsi != wideOem) {
        entry.extra = zip::UnicodePathExtraField(entry.name, ToUtf8(wideAnsi));
        if (entry.extra.size() > 0xFFFF)
            return false;
    }

    WIN32_FILE_ATTRIBUTE_DATA status;
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &status))
        return false;
    if ((status.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || status.nFileSizeHigh != 0)
        return false;
    ScopedHandle file(CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                                  FILE_FLAG_SEQUENTIAL_SCAN, NULL));
    if (!file.valid())
        return false;

    entry.method = zip::kMethodDeflated;
    entry.modified = DosTimeFromFileTime(status.ftLastWriteTime);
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
        zip::DeflateResult result = m_deflater.Deflate(reader, sink, level, m_inBuffer.data(), m_outBuffer.data());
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
    uint64_t directorySize = m_writer->End() - directoryOffset;
    unsigned char end[zip::kEndRecordSize];
    zip::EncodeEndRecord(static_cast<uint16_t>(m_entries.size()), static_cast<uint32_t>(directorySize),
                         static_cast<uint32_t>(directoryOffset), end);
    m_writer->Append(end, sizeof(end));
    m_writer->Flush();
}

void ZipArchive::Close()
{
    if (m_hFile == INVALID_HANDLE_VALUE)
        return;
    if (m_mode == Create) {
        try {
            if (m_writer->Broken())
                ThrowWriteError(ERROR_WRITE_FAULT);
            WriteDirectory();
        } catch (...) {
            Reset();
            throw;
        }
        HANDLE file = m_hFile;
        m_hFile = INVALID_HANDLE_VALUE;
        if (!CloseHandle(file)) {
            DWORD error = GetLastError();
            Reset();
            ThrowWriteError(error);
        }
    }
    Reset();
}

// ---------------------------------------------------------------------------
// Reading

// Target: the destination less trailing backslashes, '\\', and the entry's
// checked relative path.
std::string ZipArchive::TargetPath(const zip::DirectoryEntry& entry, const char* destination,
                                   std::string& relative) const
{
    std::string name;
    if (!NameToAnsi(entry, name))
        ThrowZipError(zip::Error::UnsafeName, m_strPath, 0, entry.name);
    relative = zip::RelativePathFromStoredName(name, m_ansiLead);
    if (!zip::IsSafeRelativePath(relative, m_ansiLead))
        ThrowZipError(zip::Error::UnsafeName, m_strPath, 0, name);
    std::string target(destination ? destination : "");
    while (zip::EndsWithChar(target, '\\', m_ansiLead))
        target.pop_back();
    target += '\\';
    target += relative;
    if (zip::EndsWithChar(target, '\\', m_ansiLead))
        target.pop_back();
    if (target.size() >= MAX_PATH)
        CFileException::ThrowOsError(ERROR_FILENAME_EXCED_RANGE, target, "restore");
    return target;
}

// Creates the folders between destination and the entry: the destination's own
// missing folders, then each folder of the relative path. A folder inside the
// destination that is a link or junction is refused, since what is written
// through it would land elsewhere.
void ZipArchive::MakeFolders(const std::string& destination, const std::string& relative, bool lastIsFolder)
{
    const zip::LeadBytes& lead = m_ansiLead;
    std::string base = destination;
    while (zip::EndsWithChar(base, '\\', lead))
        base.pop_back();
    std::string rel = relative;
    if (zip::EndsWithChar(rel, '\\', lead))
        rel.pop_back();
    size_t end = lastIsFolder ? rel.size() : zip::FindLastChar(rel, '\\', lead);
    if (end == std::string::npos)
        end = 0;
    // Entries mostly come folder by folder: the folder the last entry went to
    // was made and checked already.
    std::string wanted = base + "\\" + rel.substr(0, end);
    if (!m_strLastFolder.empty() && wanted == m_strLastFolder)
        return;

    // The destination itself, as the user named it, below its root: a drive,
    // a share (\\server\share) or a \\?\ or \\.\ prefix is not a folder to make.
    size_t root = zip::DestinationRootLength(base, lead);
    for (size_t i = root; i <= base.size(); i += i < base.size() ? lead.CharLength(base, i) : 1) {
        if (i < base.size() && base[i] != '\\')
            continue;
        if (i <= root)
            continue;  // the root, or a path that begins with a backslash
        std::string folder = base.substr(0, i);
        if (GetFileAttributesA(folder.c_str()) == INVALID_FILE_ATTRIBUTES && !CreateDirectoryA(folder.c_str(), NULL) &&
            GetLastError() != ERROR_ALREADY_EXISTS)
            CFileException::ThrowOsError(static_cast<LONG>(GetLastError()), folder, "create the folder");
    }

    std::string folder = base;
    size_t start = 0;
    while (start < end) {
        size_t slash = zip::FindChar(rel, '\\', lead, start);
        if (slash == std::string::npos || slash > end)
            slash = end;
        folder += '\\';
        folder += rel.substr(start, slash - start);
        start = slash + 1;
        DWORD attributes = GetFileAttributesA(folder.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            if (!CreateDirectoryA(folder.c_str(), NULL) && GetLastError() != ERROR_ALREADY_EXISTS)
                CFileException::ThrowOsError(static_cast<LONG>(GetLastError()), folder, "create the folder");
        } else if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            ThrowZipError(zip::Error::UnsafeName, m_strPath, 0, rel);
        } else if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            CFileException::ThrowOsError(ERROR_ALREADY_EXISTS, folder, "create the folder");
        }
    }
    m_strLastFolder = wanted;
}

bool ZipArchive::ExtractEntry(unsigned index, const char* destination)
{
    if (m_hFile == INVALID_HANDLE_VALUE || m_mode != Existing || index >= m_directory.entries.size())
        return false;
    const zip::DirectoryEntry& entry = m_directory.entries[index];
    FileSource source(*this);
    uint64_t dataOffset = 0;
    zip::Error error = zip::LocateData(source, entry, dataOffset);
    if (error != zip::Error::None)
        ThrowZipError(error, m_strPath, 0, entry.name);

    std::string relative;
    std::string target = TargetPath(entry, destination, relative);
    bool isFolder = zip::IsFolderName(relative, m_ansiLead);
    MakeFolders(destination ? destination : "", relative, isFolder);

    DWORD attributes = entry.externalAttributes & kSettableAttributes;
    if (isFolder)
        return SetFileAttributesA(target.c_str(), attributes ? attributes : FILE_ATTRIBUTE_NORMAL) != FALSE;
    return ExtractFile(entry, dataOffset, target);
}

// Gives an open file (opened with DELETE access) the target's name, replacing
// the file there.
bool ZipArchive::RenameOver(HANDLE file, const std::string& target)
{
    char full[MAX_PATH];
    DWORD length = GetFullPathNameA(target.c_str(), MAX_PATH, full, NULL);
    if (length == 0 || length >= MAX_PATH)
        return false;
    int wide = MultiByteToWideChar(CP_ACP, 0, full, static_cast<int>(length), NULL, 0);
    if (wide <= 0)
        return false;
    const wchar_t kPrefix[] = L"\\??\\";
    const size_t prefixLength = sizeof(kPrefix) / sizeof(kPrefix[0]) - 1;
    // FILE_RENAME_INFORMATION: ReplaceIfExists, RootDirectory, FileNameLength, FileName.
    struct RenameInformation {
        BOOLEAN replaceIfExists;
        HANDLE rootDirectory;
        ULONG fileNameLength;
        WCHAR fileName[1];
    };
    size_t nameBytes = (prefixLength + static_cast<size_t>(wide)) * sizeof(WCHAR);
    std::vector<unsigned char> buffer(offsetof(RenameInformation, fileName) + nameBytes);
    RenameInformation* information = reinterpret_cast<RenameInformation*>(buffer.data());
    information->replaceIfExists = TRUE;
    information->rootDirectory = NULL;
    information->fileNameLength = static_cast<ULONG>(nameBytes);
    std::memcpy(information->fileName, kPrefix, prefixLength * sizeof(WCHAR));
    MultiByteToWideChar(CP_ACP, 0, full, static_cast<int>(length), information->fileName + prefixLength, wide);
    return SetFileInformation(file, information, static_cast<ULONG>(buffer.size()), kFileRenameInformation);
}

// Makes a new file of a name of our own in the target's folder: "kvz", the
// process id and a counter, ".tmp". Where that name would not fit MAX_PATH, a
// shorter one, which fits wherever the target fits: as many characters as the
// room allows, at most 8, of '~' and a counter in base 36.
HANDLE ZipArchive::CreateTempFile(const std::string& target, DWORD attributes, std::string& path)
{
    size_t slash = zip::FindLastChar(target, '\\', m_ansiLead) + 1;
    std::string folder = target.substr(0, slash);
    size_t room = folder.size() < MAX_PATH - 1 ? MAX_PATH - 1 - folder.size() : 0;
    const size_t kLongName = 19;
    size_t shortLength = std::min<size_t>(room, 8);
    for (unsigned attempt = 0; attempt < 1000; ++attempt) {
        char name[32];
        if (room >= kLongName) {
            wsprintfA(name, "kvz%08lx%04x.tmp", static_cast<unsigned long>(GetCurrentProcessId()),
                      static_cast<unsigned>(m_nTempCounter++ & 0xFFFF));
        } else {
            if (shortLength == 0)
                break;
            // Base 36 from the right, '~' in front: "~~~~~~~0", "~~~~~~~1", ...
            unsigned value = attempt;
            size_t i = shortLength;
            name[i] = '\0';
            do {
                unsigned digit = value % 36;
                name[--i] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
                value /= 36;
            } while (value && i > 0);
            if (value)
                break;  // every name of that length tried
            while (i > 0)
                name[--i] = '~';
        }
        path = folder + name;
        HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE | DELETE, 0, NULL, CREATE_NEW, attributes, NULL);
        if (file != INVALID_HANDLE_VALUE)
            return file;
        DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            path.clear();
            CFileException::ThrowOsError(static_cast<LONG>(error), target, "create");
        }
    }
    path.clear();
    CFileException::ThrowOsError(ERROR_FILE_EXISTS, target, "create");
}

// Unpacks an entry so that a failure never leaves a damaged file under the
// target's name nor destroys the file that was there, even when the process is
// killed in the middle:
// - A small entry is unpacked into memory and checked before any file is made.
//   Where nothing is at the target, the file is then made under its own name
//   and written in one call: only a kill in that moment, between the making and
//   the end of the write, could leave it empty or short.
// - A larger entry, where nothing is at the target, is made under its own name
//   and marked for deletion (delete pending) while it is written; the mark is
//   taken off only when the data checked out. A failure, or the end of the
//   process, closes the handle and the file is gone.
// - Where a file is there, the entry is written to a temporary file beside it,
//   which replaces it only when the data checked out; a file that holds the
//   entry's data at its time already is kept as it is (a larger entry is
//   compared as it is unpacked, up to the first difference).
// Time and attributes are set through the open handle in one call, to exactly
// the stored attributes that SetFileAttributes takes.
bool ZipArchive::ExtractFile(const zip::DirectoryEntry& entry, uint64_t dataOffset, const std::string& target)
{
    DWORD attributes = entry.externalAttributes & kSettableAttributes;
    FILETIME modified;
    if (!UtcFromDosTime(entry.modified, modified))
        return false;

    bool inMemory = entry.uncompressedSize <= kInMemorySize;
    if (inMemory) {
        MemorySink memory(m_fileData, entry.uncompressedSize);
        Unpack(entry, dataOffset, memory);
    }

    WIN32_FILE_ATTRIBUTE_DATA existing = {};
    HANDLE handle = CreateNewTarget(entry, target, existing);
    // Over a tree restored before, most files hold the entry's data already:
    // one of the entry's size and time whose data is the same is kept (it is
    // never written) and given the stored attributes.
    // A larger entry is compared as it is unpacked, and the unpacking stops at
    // the first difference; damaged data raises its error with the file as it
    // was.
    if (handle == INVALID_HANDLE_VALUE && existing.nFileSizeHigh == 0 &&
        existing.nFileSizeLow == entry.uncompressedSize && CompareFileTime(&existing.ftLastWriteTime, &modified) == 0) {
        ScopedHandle old(CreateFileA(target.c_str(), GENERIC_READ | FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, NULL,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL));
        bool same = false;
        if (old.valid()) {
            // The inflater holds the copy buffers while a larger entry is unpacked.
            if (!inMemory)
                m_fileData.resize(m_inBuffer.size());
            CompareSink compare(old.get(), inMemory ? m_inBuffer : m_fileData);
            try {
                if (inMemory)
                    compare.Write(m_fileData.data(), m_fileData.size());
                else
                    Unpack(entry, dataOffset, compare);
                same = compare.AtEnd();
            } catch (const CompareSink::Differs&) {
            }
        }
        if (same)
            return SetTimeAndAttributes(old.get(), modified, attributes ? attributes : FILE_ATTRIBUTE_NORMAL);
    }
    bool pending = false;
    if (handle != INVALID_HANDLE_VALUE && !inMemory) {
        pending = SetDeletePending(handle, true);
        if (!pending) {  // a file system without it: the temporary file it is
            CloseHandle(handle);
            DeleteFileA(target.c_str());
            handle = INVALID_HANDLE_VALUE;
        }
    }
    std::string temp;
    if (handle == INVALID_HANDLE_VALUE)
        handle = CreateTempFile(target, FILE_ATTRIBUTE_NORMAL, temp);
    FileRemover remover(temp.empty() ? target : temp);  // declared first, so it goes after the handle is closed
    ScopedHandle file(handle);
    {
        FileSink sink(file.get(), target);
        if (inMemory)
            sink.Write(m_fileData.data(), m_fileData.size());
        else
            Unpack(entry, dataOffset, sink);
        if (pending && !SetDeletePending(file.get(), false))
            CFileException::ThrowOsError(static_cast<LONG>(GetLastError()), target, "create");
        if (!SetTimeAndAttributes(file.get(), modified, attributes ? attributes : FILE_ATTRIBUTE_NORMAL))
            return false;
        // The temporary file takes the target's place through its handle where
        // the system allows it; otherwise it is moved once it is closed.
        if (!temp.empty() && RenameOver(file.get(), target)) {
            remover.Release();
            temp.clear();
        }
        if (!file.Close())
            CFileException::ThrowOsError(static_cast<LONG>(GetLastError()), target, "write");
    }
    if (!temp.empty() && !MoveFileExA(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING))
        CFileException::ThrowOsError(static_cast<LONG>(GetLastError()), target, "create");
    remover.Release();
    return true;
}

// Unpacks an entry's data into sink; damaged data raises CZipException.
void ZipArchive::Unpack(const zip::DirectoryEntry& entry, uint64_t dataOffset, zip::Sink& sink)
{
    FileSource source(*this);
    int zlibCode = 0;
    zip::Error error =
        m_inflater.Extract(source, entry, dataOffset, sink, m_inBuffer.data(), m_outBuffer.data(), &zlibCode);
    if (error != zip::Error::None)
        ThrowZipError(error, m_strPath, zlibCode, entry.name);
}

// The stored local time as UTC. The entries of an archive mostly share a few
// times (a tree is often written in a few seconds), and the conversion looks
// the time zone up afresh on every call: the last one is kept.
bool ZipArchive::UtcFromDosTime(zip::DosDateTime dos, FILETIME& utc)
{
    if (!m_bLastTimeKnown || dos.date != m_lastDosTime.date || dos.time != m_lastDosTime.time) {
        m_bLastTimeKnown = FileTimeFromDosTime(dos, m_lastUtcTime);
        if (!m_bLastTimeKnown)
            return false;
        m_lastDosTime = dos;
    }
    utc = m_lastUtcTime;
    return true;
}

// Makes the target as a new file, ready to be written; INVALID_HANDLE_VALUE
// where a file is there already and may be replaced, whose status goes to
// status. A link there, a folder or a read-only file is refused. Over a tree
// restored before, most targets are there: then a look-up (no round trip to
// the file system's server under Wine) comes before the attempt to make the
// file, which would fail.
HANDLE ZipArchive::CreateNewTarget(const zip::DirectoryEntry& entry, const std::string& target,
                                   WIN32_FILE_ATTRIBUTE_DATA& status)
{
    HANDLE handle = INVALID_HANDLE_VALUE;
    DWORD existing = INVALID_FILE_ATTRIBUTES;
    if (m_bTargetsExist && GetFileAttributesExA(target.c_str(), GetFileExInfoStandard, &status))
        existing = status.dwFileAttributes;
    if (existing == INVALID_FILE_ATTRIBUTES)
        handle = CreateFileA(target.c_str(), GENERIC_WRITE | DELETE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
    m_bTargetsExist = handle == INVALID_HANDLE_VALUE;
    if (handle != INVALID_HANDLE_VALUE)
        return handle;
    if (existing == INVALID_FILE_ATTRIBUTES) {
        DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
            CFileException::ThrowOsError(static_cast<LONG>(error), target, "create");
        if (GetFileAttributesExA(target.c_str(), GetFileExInfoStandard, &status))
            existing = status.dwFileAttributes;  // a link that leads nowhere has none
    }
    if (existing != INVALID_FILE_ATTRIBUTES) {
        if (existing & FILE_ATTRIBUTE_REPARSE_POINT)
            ThrowZipError(zip::Error::UnsafeName, m_strPath, 0, entry.name);
        if (existing & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY))
            CFileException::ThrowOsError(ERROR_ACCESS_DENIED, target, "overwrite");
    }
    return INVALID_HANDLE_VALUE;
}
