// Reading entries back: where an entry goes, the folders on the way, and its
// data unpacked.
#include "ZipArchive.h"

#include "Exception.h"
#include "WinNames.h"
#include "ZipArchiveFile.h"
#include "ZipException.h"

// Target: the destination less trailing backslashes, '\\', and the entry's
// checked relative path.
std::string ZipArchive::TargetPath(const zip::DirectoryEntry& entry, const char* destination,
                                   std::string& relative) const
{
    std::string name;
    if (!winio::NameToAnsi(entry, name))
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

    DWORD attributes = entry.externalAttributes & winio::kSettableAttributes;
    if (isFolder)
        return SetFileAttributesA(target.c_str(), attributes ? attributes : FILE_ATTRIBUTE_NORMAL) != FALSE;
    return ExtractFile(entry, dataOffset, target);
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
