/*
 * Keeps each unsent report as one encoded file in the outbox folder and trims that folder by age,
 * count and total size. Store encodes a record and lets Waiting delete aged files. It then deletes
 * the oldest listed files until the new one fits, and writes under a ".tmp" name, flushes and
 * renames. Names start with sixteen lower-case hexadecimal digits of the system time, so List,
 * which parses them and sorts by path, returns oldest first to Store, Waiting, Count and SetAside.
 * RemoveUnfinished clears leftover ".tmp" files, and SetAside moves a report into "refused\" and
 * keeps only the newest there.
 */
#include "Outbox.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <new>

#include "Handles.h"
#include "ReportPlace.h"

namespace {

const char kSuffix[] = ".report";
const size_t kTimeDigits = 16;
// Time digits, a hyphen, eight process-id digits, a hyphen, eight counter digits and the suffix:
// 16+1+8+1+8+7 = 41 characters, the only length KeptAt accepts.
const size_t kNameSize = kTimeDigits + 1 + 8 + 1 + 8 + sizeof(kSuffix) - 1;
const unsigned long long kFileTimeDay = 864000000000ull;  // 100 ns units

unsigned long long Now()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

// The time at the start of a report's name; false for a name of another form.
bool KeptAt(const std::string& name, unsigned long long& time)
{
    // Only the length, the suffix and the leading time digits are checked; upper-case hex digits
    // are rejected, matching the lower case NewName writes.
    if (name.size() != kNameSize || name.compare(kNameSize - (sizeof(kSuffix) - 1), std::string::npos, kSuffix) != 0)
        return false;
    time = 0;
    for (size_t i = 0; i < kTimeDigits; ++i) {
        char c = name[i];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else
            return false;
        // Sixteen hex digits make at most 64 bits, so no digit is lost in the shifts.
        time = time * 16 + digit;
    }
    return true;
}

std::string NewName()
{
    // Shared by every call in the process; the interlocked increment gives two stores in the same
    // clock tick different names, and the process id keeps two processes apart.
    static LONG counter = 0;
    char name[64];
    std::snprintf(name, sizeof(name), "%016llx-%08lx-%08lx%s", Now(), GetCurrentProcessId(),
                  static_cast<unsigned long>(InterlockedIncrement(&counter)), kSuffix);
    return name;
}

bool WriteAll(HANDLE file, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // At most 1 MiB per call keeps the count within a DWORD; a write reporting zero bytes ends
        // the loop as a failure instead of repeating forever.
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
        DWORD written = 0;
        if (!WriteFile(file, bytes.data() + done, chunk, &written, NULL) || written == 0)
            return false;
        done += written;
    }
    return true;
}

}  // namespace

COutbox::COutbox(const std::string& toolFolder) : m_strFolder(PathIn(toolFolder, "outbox\\")) {}

std::vector<COutbox::Entry> COutbox::List(const std::string& folder) const
{
    std::vector<Entry> entries;
    if (folder.empty())
        return entries;
    WIN32_FIND_DATAA found;
    // Matches on the suffix only; KeptAt then drops names of any other form.
    CFindHandle find(FindFirstFileA((folder + "*" + kSuffix).c_str(), &found));
    if (!find.IsValid())
        return entries;
    do {
        Entry entry;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || !KeptAt(found.cFileName, entry.keptAt))
            continue;
        entry.path = folder + found.cFileName;
        entry.size = (static_cast<unsigned long long>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
        entries.push_back(entry);
    } while (FindNextFileA(find.Get(), &found));
    // With one folder prefix and fixed-width time digits first, path order is time order; equal
    // times fall back to process id and then counter.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
    return entries;
}

void COutbox::RemoveUnfinished()
{
    if (m_strFolder.empty())
        return;
    WIN32_FIND_DATAA found;
    CFindHandle find(FindFirstFileA((m_strFolder + "*.tmp").c_str(), &found));
    if (!find.IsValid())
        return;
    do {
        // Any ".tmp" here is a write that Store never renamed; each is deleted, and a failed
        // delete is ignored.
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            DeleteFileA((m_strFolder + found.cFileName).c_str());
    } while (FindNextFileA(find.Get(), &found));
}

std::string COutbox::Store(const report::OutboxRecord& record, const OutboxSettings& bounds)
{
    if (m_strFolder.empty())
        return std::string();
    std::string bytes = report::EncodeOutboxRecord(record);
    // The 0x7FFFFFFF cap is the same one ReadWholeFile applies, so a stored file is never too
    // large to be read back.
    if (bytes.size() > bounds.maxBytes || bytes.size() > 0x7FFFFFFF)
        return std::string();  // would not fit even alone

    // Room for the new one: the oldest go first.
    Waiting(bounds);  // those past the age bound first
    // Listed after Waiting, so the files it just deleted are not counted.
    std::vector<Entry> entries = List(m_strFolder);
    unsigned long long total = bytes.size();
    for (const Entry& entry : entries)
        total += entry.size;
    // Remaining files (entries.size() - i) plus the new one must not exceed maxReports: with 3 and
    // four files, i = 0 (5 > 3) and i = 1 (4 > 3) delete, i = 2 (3 > 3) stops, leaving two plus
    // the new one; the size test can delete further.
    for (size_t i = 0; i < entries.size() && (entries.size() - i + 1 > bounds.maxReports || total > bounds.maxBytes);
         ++i) {
        DeleteFileA(entries[i].path.c_str());
        total -= entries[i].size;
    }

    // Creates only the last folder level; for an existing folder it just returns false, which is
    // not checked.
    CreateDirectoryA(m_strFolder.c_str(), NULL);
    std::string path = m_strFolder + NewName();
    std::string temporary = path + ".tmp";
    {
        // No sharing while the bytes are written, so no one else opens the half-written temporary
        // file.
        CFileHandle file(
            CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL));
        if (!file.IsValid())
            return std::string();
        if (!WriteAll(file.Get(), bytes) || !FlushFileBuffers(file.Get())) {
            // Closed first: the handle was opened without delete sharing, so the delete would fail
            // while it is open.
            file.Reset();
            DeleteFileA(temporary.c_str());
            return std::string();
        }
    }
    // The block above has closed the handle so the rename can proceed; write-through makes it
    // return only once the move is on disk.
    if (!MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH)) {
        DeleteFileA(temporary.c_str());
        return std::string();
    }
    return path;
}

std::vector<std::string> COutbox::Waiting(const OutboxSettings& bounds)
{
    std::vector<std::string> paths;
    unsigned long long now = Now();
    unsigned long long maxAge = bounds.maxDays * kFileTimeDay;
    for (const Entry& entry : List(m_strFolder)) {
        // A name dated after now, as after the clock is set back, is kept rather than letting the
        // subtraction wrap to a huge age.
        if (entry.keptAt < now && now - entry.keptAt > maxAge)
            DeleteFileA(entry.path.c_str());
        else
            paths.push_back(entry.path);
    }
    return paths;
}

size_t COutbox::Count() const
{
    return List(m_strFolder).size();
}

bool ReadWholeFile(const std::string& path, std::string& bytes)
{
    // Delete sharing lets the same path be removed or moved by another open while it is being
    // read.
    CFileHandle file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, NULL));
    if (!file.IsValid())
        return false;
    LARGE_INTEGER size;
    // Files over 0x7FFFFFFF bytes are refused, the same cap Store writes under.
    if (!GetFileSizeEx(file.Get(), &size) || size.QuadPart > 0x7FFFFFFF)
        return false;
    try {
        // An allocation failure for a large file becomes a plain false instead of an exception.
        bytes.assign(static_cast<size_t>(size.QuadPart), '\0');
    } catch (const std::bad_alloc&) {
        return false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        DWORD got = 0;
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
        // Zero bytes before the expected size means the file shrank after its size was taken,
        // which counts as a failure.
        if (!ReadFile(file.Get(), &bytes[done], chunk, &got, NULL) || got == 0)
            return false;
        done += got;
    }
    return true;
}

bool COutbox::Load(const std::string& path, report::OutboxRecord& record) const
{
    std::string bytes;
    // False both for an unreadable file and for bytes DecodeOutboxRecord rejects.
    return ReadWholeFile(path, bytes) && report::DecodeOutboxRecord(bytes, record);
}

void COutbox::Remove(const std::string& path)
{
    DeleteFileA(path.c_str());
}

void COutbox::SetAside(const std::string& path, const OutboxSettings& bounds)
{
    std::string refused = m_strFolder + "refused\\";
    CreateDirectoryA(refused.c_str(), NULL);
    // Without a backslash, npos + 1 wraps to 0 and the whole path is taken as the name.
    std::string name = path.substr(path.find_last_of('\\') + 1);
    // Replacing keeps an equal name already in "refused\" from blocking the move.
    if (!MoveFileExA(path.c_str(), (refused + name).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        DeleteFileA(path.c_str());  // never sent again, whatever happens
    std::vector<Entry> kept = List(refused);
    // Keeps only the newest maxReports: with 2 and five files, indices 0, 1 and 2 are deleted and
    // 3 and 4 stay.
    for (size_t i = 0; i + bounds.maxReports < kept.size(); ++i)
        DeleteFileA(kept[i].path.c_str());
}
