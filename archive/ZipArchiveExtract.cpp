// Reading entries back: where an entry goes, the folders on the way, and its
// data unpacked.
#include "ZipArchive.h"

#include "Exception.h"
#include "WinFile.h"
#include "WinNames.h"
#include "ZipArchiveFile.h"
#include "ZipException.h"

namespace {

void StripTrailingBackslashes(std::wstring& path)
{
    while (!path.empty() && path.back() == L'\\')
        path.pop_back();
}

}  // namespace

// Target: the destination (in its long form, less trailing backslashes), '\\',
// and the entry's checked relative path. The checks look at the name in UTF-8,
// where every character other than ASCII is bytes of 0x80 and above: none of
// them can pass for a separator, a dot, a colon or a device name.
std::wstring ZipArchive::TargetPath(const zip::DirectoryEntry& entry, const std::wstring& base,
                                    std::wstring& relative) const
{
    std::wstring name;
    if (!winio::NameToWide(entry, name))
        ThrowZipError(zip::Error::UnsafeName, m_strPath, 0, entry.name);
    std::string utf8 = zip::RelativePathFromStoredName(winio::ToUtf8(name));
    if (!zip::IsSafeRelativePath(utf8) || !winio::ToWide(CP_UTF8, utf8, relative))
        ThrowZipError(zip::Error::UnsafeName, m_strPath, 0, winio::DisplayPath(name));
    std::wstring target = base + L'\\' + relative;
    StripTrailingBackslashes(target);
    if (target.size() > winio::kMaxLongPath)
        CFileException::ThrowOsError(ERROR_FILENAME_EXCED_RANGE, winio::DisplayPath(target), "restore");
    return target;
}

// Creates the folders between the destination (its long form, base) and the
// entry: the destination's own missing folders, then each folder of the
// relative path. A folder inside the destination that is a link or junction is
// refused, since what is written through it would land elsewhere.
void ZipArchive::MakeFolders(const std::wstring& base, const std::wstring& relative, bool lastIsFolder)
{
    std::wstring rel = relative;
    StripTrailingBackslashes(rel);
    size_t end = lastIsFolder ? rel.size() : rel.rfind(L'\\');
    if (end == std::wstring::npos)
        end = 0;
    // Entries mostly come folder by folder: the folder the last entry went to
    // was made and checked already.
    std::wstring wanted = base + L'\\' + rel.substr(0, end);
    if (!m_strLastFolder.empty() && wanted == m_strLastFolder)
        return;

    // The destination itself, as the user named it, below its root: a drive,
    // a share or a volume is not a folder to make.
    size_t root = winio::LongPathRootLength(base);
    for (size_t i = root + 1; i <= base.size(); ++i) {
        if (i < base.size() && base[i] != L'\\')
            continue;
        std::wstring folder = base.substr(0, i);
        if (GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES && !CreateDirectoryW(folder.c_str(), NULL) &&
            GetLastError() != ERROR_ALREADY_EXISTS)
            CFileException::ThrowOsError(static_cast<LONG>(GetLastError()), winio::DisplayPath(folder),
                                         "create the folder");
    }

    std::wstring folder = base;
    size_t start = 0;
    while (start < end) {
        size_t slash = rel.find(L'\\', start);
        if (slash == std::wstring::npos || slash > end)
            slash = end;
        folder += L'\\';
        folder += rel.substr(start, slash - start);
        start = slash + 1;
        DWORD attributes = GetFileAttributesW(folder.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            if (!CreateDirectoryW(folder.c_str(), NULL) && GetLastError() != ERROR_ALREADY_EXISTS)
                CFileException::ThrowOsError(static_cast<LONG>(GetLastError()), winio::DisplayPath(folder),
                                             "create the folder");
        } else if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            ThrowZipError(zip::Error::UnsafeName, m_strPath, 0, winio::DisplayPath(rel));
        } else if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            CFileException::ThrowOsError(ERROR_ALREADY_EXISTS, winio::DisplayPath(folder), "create the folder");
        }
    }
    m_strLastFolder = wanted;
}

bool ZipArchive::ExtractEntry(unsigned index, const char* destination)
{
    std::wstring wide;
    if (!winio::ToWide(CP_ACP, destination ? destination : "", wide))
        return false;
    return ExtractEntry(index, wide.c_str());
}

bool ZipArchive::ExtractEntry(unsigned index, const wchar_t* destination)
{
    if (m_hFile == INVALID_HANDLE_VALUE || m_mode != Existing || index >= m_directory.entries.size())
        return false;
    const zip::DirectoryEntry& entry = m_directory.entries[index];
    FileSource source(*this);
    uint64_t dataOffset = 0;
    zip::Error error = zip::LocateData(source, entry, dataOffset);
    if (error != zip::Error::None)
        ThrowZipError(error, m_strPath, 0, entry.name);

    // The destination's long form, made once: "c:" is the root of drive C, as
    // "c:\" is, and an empty destination the root of the current drive.
    std::wstring given(destination ? destination : L"");
    if (m_strLongDestination.empty() || given != m_strDestination) {
        std::wstring base = given;
        StripTrailingBackslashes(base);
        std::wstring longBase = winio::LongPath(base + L'\\');
        StripTrailingBackslashes(longBase);
        if (longBase.empty())
            CFileException::ThrowOsError(ERROR_BAD_PATHNAME, winio::DisplayPath(given), "restore");
        m_strDestination = given;
        m_strLongDestination = longBase;
        m_strLastFolder.clear();
    }

    std::wstring relative;
    std::wstring target = TargetPath(entry, m_strLongDestination, relative);
    bool isFolder = !relative.empty() && relative.back() == L'\\';
    MakeFolders(m_strLongDestination, relative, isFolder);

    DWORD attributes = entry.externalAttributes & winio::kSettableAttributes;
    if (isFolder)
        return SetFileAttributesW(target.c_str(), attributes ? attributes : FILE_ATTRIBUTE_NORMAL) != FALSE;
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
