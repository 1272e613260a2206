// Handle helpers of the archive component: owned handles, whole writes, and
// what is set on an open file through it (delete-pending, times and attributes,
// a new name).
#pragma once
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace winio {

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
    explicit FileRemover(const std::wstring& path) : m_path(path) {}
    ~FileRemover()
    {
        if (!m_path.empty()) {
            SetFileAttributesW(m_path.c_str(), FILE_ATTRIBUTE_NORMAL);  // it may have been made read-only
            DeleteFileW(m_path.c_str());
        }
    }
    void Release() { m_path.clear(); }

private:
    std::wstring m_path;
};

bool SeekTo(HANDLE file, uint64_t offset);
// Writes all of data; false with the system's error when it cannot.
bool WriteAll(HANDLE file, const void* data, size_t length);

// Marks an open file (opened with DELETE access) to be deleted when its last
// handle closes, or takes the mark off.
bool SetDeletePending(HANDLE file, bool pending);
// Sets the last-write time and the attributes of an open file in one call;
// the other times are left as they are.
bool SetTimeAndAttributes(HANDLE file, const FILETIME& modified, DWORD attributes);
// Gives an open file (opened with DELETE access) the name target, a path made
// by LongPath, replacing the file there.
bool RenameOver(HANDLE file, const std::wstring& target);

// The longest path the wide file functions take.
constexpr size_t kMaxLongPath = 32767;

// A path as the wide file functions take it at any length and with any name
// the file system holds: made absolute (against the current folder and drive),
// then given the "\\?\" prefix ("\\?\UNC\" for a share). "." and ".."
// components and '/' separators are resolved here, the way the system resolves
// them in a path without the prefix; a path with the prefix already stays as
// it is. Empty when the system cannot make the path absolute.
std::wstring LongPath(const std::wstring& path);
// The length of the root of a path made by LongPath: "\\?\x:",
// "\\?\UNC\server\share", or "\\?\" and its first component.
size_t LongPathRootLength(const std::wstring& path);

}  // namespace winio
