#include "WinFile.h"

#include <winternl.h>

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

bool RenameOver(HANDLE file, const std::string& target)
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

}  // namespace winio
