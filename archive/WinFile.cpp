/*
 * Works on open file handles through Win32 and ntdll: seeking, writing all of a buffer, and
 * setting delete-pending, the last-write time with the attributes, or a new name through
 * NtSetInformationFile, looked up at run time. Each function reports failure as false with the
 * thread's last error set, and NT status codes are mapped to Win32 errors where ntdll offers the
 * mapping. LongPath and LongPathRootLength build and split the prefixed path forms that RenameOver
 * takes.
 */
#include "WinFile.h"

#include <winternl.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace winio {

namespace {

// NtSetInformationFile, which sets what the Win32 calls of Windows XP cannot
// through an open handle: the delete-pending state, and times with attributes
// in one call.
typedef LONG(WINAPI* NtSetInformationFileFunction)(HANDLE, IO_STATUS_BLOCK*, void*, ULONG, int);
typedef ULONG(WINAPI* RtlNtStatusToDosErrorFunction)(LONG);
constexpr int kFileBasicInformation = 4;
constexpr int kFileRenameInformation = 10;
constexpr int kFileDispositionInformation = 13;

// The ntdll lookups are function statics, resolved once on first use; C++11 makes that
// initialization thread-safe.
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
    // A negative status is a failure; success and informational codes are not negative.
    if (result < 0) {
        SetLastError(toDosError ? toDosError(result) : ERROR_ACCESS_DENIED);
        return false;
    }
    return true;
}

}  // namespace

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
        // WriteFile takes a DWORD count, so the data goes out in pieces of at most 0x40000000
        // bytes, and a short write loops over the rest.
        DWORD chunk = length > 0x40000000 ? 0x40000000 : static_cast<DWORD>(length);
        DWORD written = 0;
        if (!WriteFile(file, p, chunk, &written, NULL))
            return false;
        // A success that wrote nothing would loop forever; it is reported as a full disk.
        if (written == 0) {
            SetLastError(ERROR_DISK_FULL);
            return false;
        }
        p += written;
        length -= written;
    }
    return true;
}

bool SetDeletePending(HANDLE file, bool pending)
{
    // A one-byte BOOLEAN is the whole disposition structure the call expects.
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

bool RenameOver(HANDLE file, const std::wstring& target)
{
    const wchar_t kLong[] = L"\\\\?\\";
    // Only a prefixed path can be turned into the native form, so any other target is refused
    // before anything is set.
    if (target.compare(0, 4, kLong) != 0)
        return false;
    // The native form of the name: "\??\" where the path has "\\?\".
    std::wstring native = L"\\??\\" + target.substr(4);
    // FILE_RENAME_INFORMATION: ReplaceIfExists, RootDirectory, FileNameLength, FileName.
    struct RenameInformation {
        BOOLEAN replaceIfExists;
        HANDLE rootDirectory;
        ULONG fileNameLength;
        WCHAR fileName[1];
    };
    size_t nameBytes = native.size() * sizeof(WCHAR);
    // The buffer holds the header up to fileName and the name with no terminating null;
    // fileNameLength counts bytes, not characters.
    std::vector<unsigned char> buffer(offsetof(RenameInformation, fileName) + nameBytes);
    RenameInformation* information = reinterpret_cast<RenameInformation*>(buffer.data());
    information->replaceIfExists = TRUE;
    information->rootDirectory = NULL;
    information->fileNameLength = static_cast<ULONG>(nameBytes);
    std::memcpy(information->fileName, native.data(), nameBytes);
    return SetFileInformation(file, information, static_cast<ULONG>(buffer.size()), kFileRenameInformation);
}

// Example: "C:\a\..\b" becomes "\\?\C:\b", and "\\srv\sh\x" becomes "\\?\UNC\srv\sh\x". A result
// over kMaxLongPath gives the empty string.
std::wstring LongPath(const std::wstring& path)
{
    if (path.compare(0, 4, L"\\\\?\\") == 0)
        return path;
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        // When the buffer is too small, GetFullPathNameW returns the size it needs, null included,
        // and the loop retries with that size. A result shorter than the buffer is the final
        // length without the null.
        DWORD length = GetFullPathNameW(path.empty() ? L"." : path.c_str(), static_cast<DWORD>(full.size()), &full[0], NULL);
        if (length == 0 || length > kMaxLongPath)
            return std::wstring();
        if (length < full.size()) {
            full.resize(length);
            break;
        }
        full.assign(length, L'\0');
    }
    if (full.compare(0, 4, L"\\\\.\\") == 0)
        return full;  // a device path: no prefix changes it
    if (full.compare(0, 2, L"\\\\") == 0)
        return L"\\\\?\\UNC" + full.substr(1);
    return L"\\\\?\\" + full;
}

// Example: "\\?\C:\dir\f" has its first separator after the prefix at 6, giving the root "\\?\C:".
// "\\?\UNC\srv\sh\f" skips two components and ends at 14, giving "\\?\UNC\srv\sh". Any unprefixed
// path gives 0.
size_t LongPathRootLength(const std::wstring& path)
{
    size_t start;
    int components;
    if (path.compare(0, 8, L"\\\\?\\UNC\\") == 0) {
        start = 8;
        components = 2;
    } else if (path.compare(0, 4, L"\\\\?\\") == 0 || path.compare(0, 4, L"\\\\.\\") == 0) {
        start = 4;
        components = 1;
    } else {
        return 0;
    }
    size_t end = start;
    for (int i = 0; i < components; ++i) {
        // The first search starts at the prefix's end, each later one past the previous separator.
        end = path.find(L'\\', end == start ? start : end + 1);
        // When no separator follows, the whole path counts as root.
        if (end == std::wstring::npos)
            return path.size();
    }
    return end;
}

}  // namespace winio
