#include "BackupApp.h"

#include "Exception.h"
#include "WinFile.h"
#include "ZipArchive.h"

namespace {

// Lists one folder; closes its handle on every way out.
class FolderListing {
public:
    explicit FolderListing(const std::wstring& pattern)
        : m_handle(FindFirstFileW(pattern.c_str(), &m_data)), m_error(m_handle == INVALID_HANDLE_VALUE ? GetLastError() : 0)
    {
    }
    ~FolderListing()
    {
        if (m_handle != INVALID_HANDLE_VALUE)
            FindClose(m_handle);
    }
    bool Opened() const { return m_handle != INVALID_HANDLE_VALUE; }
    DWORD Error() const { return m_error; }
    const WIN32_FIND_DATAW& Current() const { return m_data; }
    bool Next()
    {
        if (FindNextFileW(m_handle, &m_data))
            return true;
        m_error = GetLastError();
        return false;
    }

private:
    FolderListing(const FolderListing&) = delete;
    FolderListing& operator=(const FolderListing&) = delete;
    WIN32_FIND_DATAW m_data;
    HANDLE m_handle;
    DWORD m_error;
};

bool IsEndOfListing(DWORD error) { return error == ERROR_NO_MORE_FILES || error == ERROR_FILE_NOT_FOUND; }

}  // namespace

void CBackupApp::Backup()
{
    // The archive and the folder are worked with in their wide form, at any
    // length ("\\?\" paths) and with any name the file system holds.
    std::wstring archivePath = winio::LongPath(m_wstrArchive);
    DeleteFileW((archivePath.empty() ? m_wstrArchive : archivePath).c_str());  // not reported

    ZipArchive archive;
    archive.Open(m_wstrArchive.c_str(), ZipArchive::Create);
    // One trailing backslash goes (c:\ walks c:\*.*).
    if (!m_wstrFolder.empty() && m_wstrFolder.back() == L'\\')
        m_wstrFolder.pop_back();
    AddFolderToArchive(m_wstrFolder, archive);
    archive.Close();
}

// Adds the files below folder depth first, in the order the listing returns
// them. Names that begin with a dot are left out, a dot-folder with all it holds.
//
// folder is the path as given (the stored names are made from it); the
// listing reads its long form.
void CBackupApp::AddFolderToArchive(const std::wstring& folder, ZipArchive& archive)
{
    std::wstring pattern = winio::LongPath(folder + L"\\*.*");
    if (pattern.empty()) {
        m_nExitCode = kExitIncomplete;
        return;
    }
    FolderListing listing(pattern);
    if (!listing.Opened()) {
        if (!IsEndOfListing(listing.Error()))
            m_nExitCode = kExitIncomplete;  // a folder that cannot be read (or is not there)
        return;
    }
    do {
        const WIN32_FIND_DATAW& found = listing.Current();
        if (found.cFileName[0] == L'.')
            continue;
        std::wstring path = folder + L"\\" + found.cFileName;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            AddFolderToArchive(path, archive);
            continue;
        }
        try {
            if (!archive.AddFile(path.c_str(), true))
                m_nExitCode = kExitIncomplete;
        } catch (CException* e) {
            e->Delete();
            m_nExitCode = kExitIncomplete;
        }
    } while (listing.Next());
    if (!IsEndOfListing(listing.Error()))
        m_nExitCode = kExitIncomplete;
}
