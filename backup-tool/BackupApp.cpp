#include "BackupApp.h"

#include <cstring>
#include <vector>

CBackupApp theApp;

namespace {

const char kUsage[] =
    "kvBackup: command line incomplete.\n"
    "Format is as following:\n"
    "To backup: kvBackup.exe /b \"c:\\path\\fav.zip\" \"c:\\favorites_path\"\n"
    "To restore: kvBackup.exe /r \"c:\\path\\fav.zip\" \"c:\"";

}  // namespace

CBackupApp::CBackupApp() : m_bBackup(false) {}

BOOL CBackupApp::InitInstance()
{
    CWinApp::InitInstance();

    CBackupCommandLineInfo info(this);
    ParseCommandLine(info);

    if (m_wstrArchive.empty() || m_wstrFolder.empty()) {
        AfxMessageBox(kUsage, MB_ICONERROR);
        return FALSE;
    }
    if (m_bBackup)
        Backup();
    else
        Restore();
    return FALSE;
}

void CBackupCommandLineInfo::ParseParamW(const wchar_t* param, BOOL flag, BOOL last)
{
    if (m_nParam == 1)
        m_pApp->m_wstrArchive = param;
    else if (m_nParam == 2)
        m_pApp->m_wstrFolder = param;
    CCommandLineInfo::ParseParamW(param, flag, last);
}

void CBackupCommandLineInfo::ParseParam(const char* param, BOOL /*flag*/, BOOL /*last*/)
{
    int p = m_nParam++;
    switch (p) {
    case 0: {
        // Upper-cased by the rules of the process's code page, double-byte
        // characters included, then compared byte for byte: a collation compare
        // would take other texts (with characters it ignores) for "B" too.
        std::vector<char> mode(param, param + lstrlenA(param) + 1);
        CharUpperA(mode.data());
        m_pApp->m_bBackup = std::strcmp(mode.data(), "B") == 0;
        break;
    }
    case 1:
        m_pApp->m_strArchive = param;
        break;
    case 2:
        m_pApp->m_strFolder = param;
        break;
    default:
        break;  // a fourth and later parameter changes nothing
    }
}
