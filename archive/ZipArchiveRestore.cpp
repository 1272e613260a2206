// The restore's file output: a new file, a temporary one beside the file it
// replaces, delete-pending while data is written, a file that holds the
// entry's data already kept, and the stored time and attributes.
#include "ZipArchive.h"

#include <algorithm>
#include <cstring>

#include "Exception.h"
#include "WinFile.h"
#include "WinNames.h"
#include "WinTime.h"
#include "ZipException.h"

namespace {

// Entries up to this size are unpacked and checked in memory before their file
// is made.
constexpr size_t kInMemorySize = 256 * 1024;

// Writes extracted data to a file; write errors raise CFileException.
class FileSink : public zip::Sink {
public:
    FileSink(HANDLE file, const std::string& path) : m_file(file), m_path(path) {}
    void Write(const void* data, size_t length) override
    {
        if (!winio::WriteAll(m_file, data, length))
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

}  // namespace

// Makes a new file of a name of our own in the target's folder: "kvz", the
// process id and a counter, ".tmp". Where that name would not fit the longest
// path, a shorter one, which fits wherever the target fits: as many characters as the
// room allows, at most 8, of '~' and a counter in base 36.
HANDLE ZipArchive::CreateTempFile(const std::wstring& target, DWORD attributes, std::wstring& path)
{
    size_t slash = target.rfind(L'\\') + 1;
    std::wstring folder = target.substr(0, slash);
    size_t room = folder.size() < winio::kMaxLongPath ? winio::kMaxLongPath - folder.size() : 0;
    const size_t kLongName = 19;
    size_t shortLength = std::min<size_t>(room, 8);
    for (unsigned attempt = 0; attempt < 1000; ++attempt) {
        wchar_t name[32];
        if (room >= kLongName) {
            wsprintfW(name, L"kvz%08lx%04x.tmp", static_cast<unsigned long>(GetCurrentProcessId()),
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
                name[--i] = static_cast<wchar_t>(digit < 10 ? L'0' + digit : L'a' + digit - 10);
                value /= 36;
            } while (value && i > 0);
            if (value)
                break;  // every name of that length tried
            while (i > 0)
                name[--i] = L'~';
        }
        path = folder + name;
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, 0, NULL, CREATE_NEW, attributes, NULL);
        if (file != INVALID_HANDLE_VALUE)
            return file;
        DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            path.clear();
            CFileException::ThrowOsError(static_cast<LONG>(error), winio::DisplayPath(target), "create");
        }
    }
    path.clear();
    CFileException::ThrowOsError(ERROR_FILE_EXISTS, winio::DisplayPath(target), "create");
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
bool ZipArchive::ExtractFile(const zip::DirectoryEntry& entry, uint64_t dataOffset, const std::wstring& target)
{
    DWORD attributes = entry.externalAttributes & winio::kSettableAttributes;
    FILETIME modified;
    if (!UtcFromDosTime(entry.modified, modified))
        return false;

    bool inMemory = entry.uncompressedSize <= kInMemorySize;
    if (inMemory) {
        MemorySink memory(m_fileData, static_cast<size_t>(entry.uncompressedSize));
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
    uint64_t existingSize = (uint64_t(existing.nFileSizeHigh) << 32) | existing.nFileSizeLow;
    if (handle == INVALID_HANDLE_VALUE && existingSize == entry.uncompressedSize &&
        CompareFileTime(&existing.ftLastWriteTime, &modified) == 0) {
        winio::ScopedHandle old(CreateFileW(target.c_str(), GENERIC_READ | FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, NULL,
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
            return winio::SetTimeAndAttributes(old.get(), modified, attributes ? attributes : FILE_ATTRIBUTE_NORMAL);
    }
    bool pending = false;
    if (handle != INVALID_HANDLE_VALUE && !inMemory) {
        pending = winio::SetDeletePending(handle, true);
        if (!pending) {  // a file system without it: the temporary file it is
            CloseHandle(handle);
            DeleteFileW(target.c_str());
            handle = INVALID_HANDLE_VALUE;
        }
    }
    std::string display = winio::DisplayPath(target);
    std::wstring temp;
    if (handle == INVALID_HANDLE_VALUE)
        handle = CreateTempFile(target, FILE_ATTRIBUTE_NORMAL, temp);
    winio::FileRemover remover(temp.empty() ? target : temp);  // declared first, so it goes after the handle is closed
    winio::ScopedHandle file(handle);
    {
        FileSink sink(file.get(), display);
        if (inMemory)
            sink.Write(m_fileData.data(), m_fileData.size());
        else
            Unpack(entry, dataOffset, sink);
        if (pending && !winio::SetDeletePending(file.get(), false))
            CFileException::ThrowOsError(static_cast<LONG>(GetLastError()), display, "create");
        if (!winio::SetTimeAndAttributes(file.get(), modified, attributes ? attributes : FILE_ATTRIBUTE_NORMAL))
            return false;
        // The temporary file takes the target's place through its handle where
        // the system allows it; otherwise it is moved once it is closed.
        if (!temp.empty() && winio::RenameOver(file.get(), target)) {
            remover.Release();
            temp.clear();
        }
        if (!file.Close())
            CFileException::ThrowOsError(static_cast<LONG>(GetLastError()), display, "write");
    }
    if (!temp.empty() && !MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING))
        CFileException::ThrowOsError(static_cast<LONG>(GetLastError()), display, "create");
    remover.Release();
    return true;
}

// The stored local time as UTC. The entries of an archive mostly share a few
// times (a tree is often written in a few seconds), and the conversion looks
// the time zone up afresh on every call: the last one is kept.
bool ZipArchive::UtcFromDosTime(zip::DosDateTime dos, FILETIME& utc)
{
    if (!m_bLastTimeKnown || dos.date != m_lastDosTime.date || dos.time != m_lastDosTime.time) {
        m_bLastTimeKnown = winio::FileTimeFromDosTime(dos, m_lastUtcTime);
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
HANDLE ZipArchive::CreateNewTarget(const zip::DirectoryEntry& entry, const std::wstring& target,
                                   WIN32_FILE_ATTRIBUTE_DATA& status)
{
    HANDLE handle = INVALID_HANDLE_VALUE;
    DWORD existing = INVALID_FILE_ATTRIBUTES;
    if (m_bTargetsExist && GetFileAttributesExW(target.c_str(), GetFileExInfoStandard, &status))
        existing = status.dwFileAttributes;
    if (existing == INVALID_FILE_ATTRIBUTES)
        handle = CreateFileW(target.c_str(), GENERIC_WRITE | DELETE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
    m_bTargetsExist = handle == INVALID_HANDLE_VALUE;
    if (handle != INVALID_HANDLE_VALUE)
        return handle;
    if (existing == INVALID_FILE_ATTRIBUTES) {
        DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
            CFileException::ThrowOsError(static_cast<LONG>(error), winio::DisplayPath(target), "create");
        if (GetFileAttributesExW(target.c_str(), GetFileExInfoStandard, &status))
            existing = status.dwFileAttributes;  // a link that leads nowhere has none
    }
    if (existing != INVALID_FILE_ATTRIBUTES) {
        if (existing & FILE_ATTRIBUTE_REPARSE_POINT)
            ThrowZipError(zip::Error::UnsafeName, m_strPath, 0, entry.name);
        if (existing & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY))
            CFileException::ThrowOsError(ERROR_ACCESS_DENIED, winio::DisplayPath(target), "overwrite");
    }
    return INVALID_HANDLE_VALUE;
}
