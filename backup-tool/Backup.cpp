#include "BackupApp.h"

#include "Exception.h"
#include "ZipArchive.h"

namespace {

// Lists one folder; closes its handle on every way out.
class FolderListing {
public:
    explicit FolderListing(const std::string& pattern)
        : m_handle(FindFirstFileA(pattern.c_str(), &m_data)), m_error(m_handle == INVALID_HANDLE_VALUE ? GetLastError() : 0)
    {
    }
    ~FolderListing()
    {
        if (m_handle != INVALID_HANDLE_VALUE)
            FindClose(m_handle);
    }
    bool Opened() const { return m_handle != INVALID_HANDLE_VALUE; }
    DWORD Error() const { return m_error; }
    const WIN32_FIND_DATAA& Current() const { return m_data; }
    bool Next()
    {
        if (FindNextFileA(m_handle, &m_data))
            return true;
        m_error = GetLastError();
        return false;
    }

private:
    FolderListing(const FolderListing&) = delete;
    FolderListing& operator=(const FolderListing&) = delete;
    WIN32_FIND_DATAA m_data;
    HANDLE m_handle;
    DWORD m_error;
};

bool IsEndOfListing(DWORD error) { return error == ERROR_NO_MORE_FILES || error == ERROR_FILE_NOT_FOUND; }

}  // namespace

void CBackupApp::Backup()
{
    DeleteFileA(m_strArchive.c_str());  // a missing or undeletable archive is not reported

    ZipArchive archive;
    archive.Open(m_strArchive.c_str(), ZipArchive::Create);
    // One trailing backslash goes (c:\ walks c:\*.*): the last character, not
    // the last byte, which in a double-byte code page may be the second half of
    // a character such as 0x95 0x5C.
    if (!m_strFolder.empty()) {
        const char* begin = m_strFolder.c_str();
        const char* last = CharPrevA(begin, begin + m_strFolder.size());
        if (*last == '\\' && last + 1 == begin + m_strFolder.size())
            m_strFolder.erase(m_strFolder.size() - 1);
    }
    AddFolderToArchive(m_strFolder, archive);
    archive.Close();
}

// Adds the files below folder depth first, in the order the listing returns
// them. Names that begin with a dot are left out, a dot-folder with all it holds.
void CBackupApp::AddFolderToArchive(const std::string& folder, ZipArchive& archive)
{
    FolderListing listing(folder + "\\*.*");
    if (!listing.Opened()) {
        if (!IsEndOfListing(listing.Error()))
            m_nExitCode = kExitIncomplete;  // a folder that cannot be read (or is not there)
        return;
    }
    do {
        const WIN32_FIND_DATAA& found = listing.Current();
        if (found.cFileName[0] == '.')
            continue;
        std::string path = folder + "\\" + found.cFileName;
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
