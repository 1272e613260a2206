#include "ProductFiles.h"

#include <windows.h>

#include <vector>

#include "FileVersion.h"
#include "Handles.h"
#include "LogNumber.h"
#include "ReportPlace.h"

namespace {

// Upper case by the letters of the ANSI code page.
std::string Upper(std::string text)
{
    if (!text.empty())
        CharUpperBuffA(&text[0], static_cast<DWORD>(text.size()));
    return text;
}

bool FileIdentity(const std::string& path, BY_HANDLE_FILE_INFORMATION& info)
{
    // No access asked for, backup semantics for a folder: only its identity is read.
    CFileHandle file(CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL));
    return file.IsValid() && GetFileInformationByHandle(file.Get(), &info);
}

// The full long form of a path, upper-cased; as far as it can be had.
std::string CanonicalPath(const std::string& path)
{
    char full[MAX_PATH];
    DWORD length = GetFullPathNameA(path.c_str(), sizeof(full), full, NULL);
    std::string result = length > 0 && length < sizeof(full) ? std::string(full, length) : path;
    char longPath[MAX_PATH];
    length = GetLongPathNameA(result.c_str(), longPath, sizeof(longPath));
    if (length > 0 && length < sizeof(longPath))
        result.assign(longPath, length);
    return Upper(result);
}

}  // namespace

std::string ProductVersion(const std::string& productFolder)
{
    std::string program = productFolder.empty() ? "Korvel.exe" : PathIn(productFolder, "Korvel.exe");
    std::string version;
    if (program.empty() || !ReadFileVersion(program, version))
        return "Unknown";
    if (version.size() > 39)
        version.resize(39);  // the version field of the request holds 40 bytes
    return version;
}

std::string FindHighestNumberedLog(const std::string& folder)
{
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    CFindHandle search(FindFirstFileA((folder + "*.log").c_str(), &found));
    if (!search.IsValid())
        return std::string();
    do {
        names.push_back(found.cFileName);
    } while (FindNextFileA(search.Get(), &found));
    int best = report::HighestNumberedName(names);
    if (best < 0 || folder.size() + names[best].size() >= MAX_PATH)
        return std::string();
    return folder + names[best];
}

bool SameFolder(const std::string& a, const std::string& b)
{
    BY_HANDLE_FILE_INFORMATION infoA, infoB;
    if (FileIdentity(a, infoA) && FileIdentity(b, infoB))
        return infoA.dwVolumeSerialNumber == infoB.dwVolumeSerialNumber &&
               infoA.nFileIndexHigh == infoB.nFileIndexHigh && infoA.nFileIndexLow == infoB.nFileIndexLow;
    return CanonicalPath(a) == CanonicalPath(b);
}

std::string TakeClientLog(const std::string& productFolder, const std::string& toolFolder)
{
    std::string source = PathIn(productFolder, "kvClient.log");
    std::string target = PathIn(toolFolder, "kvClient.log");
    if (source.empty() || target.empty())
        return std::string();
    source = Upper(source);
    target = Upper(target);
    // Told apart by what the folders are, not how they are spelt: the client log
    // in the tool's own folder must not be taken for a leftover and deleted.
    if (!SameFolder(productFolder, toolFolder)) {
        DeleteFileA(target.c_str());  // a client log an earlier run left behind
    } else {
        // The tool lives in the product folder: the log gets a name of its own.
        size_t name = target.find_last_of('\\') + 1;
        target[name] = 'r';
        target[name + 1] = 'n';
    }
    MoveFileA(source.c_str(), target.c_str());  // no client log, or a failed move: no file at the target
    return target;
}
