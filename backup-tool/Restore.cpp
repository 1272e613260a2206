#include "BackupApp.h"

#include "Exception.h"
#include "ZipArchive.h"

// Restores the entries in directory order; the first entry that fails ends
// the restore, the entries before it stay restored.
void CBackupApp::Restore()
{
    ZipArchive archive;
    archive.Open(m_wstrArchive.c_str(), ZipArchive::Existing);
    unsigned index = 0;
    bool extracted = true;
    while (extracted) {
        try {
            extracted = archive.ExtractEntry(index, m_wstrFolder.c_str());
        } catch (CException* e) {
            e->Delete();
            extracted = false;
        }
        if (extracted)
            ++index;
    }
    if (index < archive.GetCount())
        m_nExitCode = kExitIncomplete;
    archive.Close();
}
