// kvBackup: backs a folder tree up into a ZIP archive (/b archive folder) or
// restores one under a folder or drive (/r archive destination).
#pragma once
#include <string>

#include "App.h"

class ZipArchive;

// Exit codes: 0 when the usage message was shown or every file was backed up or
// restored; 2 when a backup passed files over or a restore stopped at a failed
// entry; 1 when the archive could not be created, opened or closed (after a
// message box that says why).
enum BackupExitCode { kExitComplete = 0, kExitFailed = 1, kExitIncomplete = 2 };

class CBackupApp : public CWinApp {
public:
    CBackupApp();

    BOOL InitInstance() override;

    void Backup();
    void Restore();

    std::string m_strArchive;  // path of the ZIP archive, as given
    std::string m_strFolder;   // folder to back up, or destination of a restore
    // The same two as the wide command line holds them: the paths the work
    // uses, with every character the file system takes.
    std::wstring m_wstrArchive;
    std::wstring m_wstrFolder;
    bool m_bBackup;

private:
    void AddFolderToArchive(const std::wstring& folder, ZipArchive& archive);
};

class CBackupCommandLineInfo : public CCommandLineInfo {
public:
    explicit CBackupCommandLineInfo(CBackupApp* app) : m_nParam(0), m_pApp(app) {}
    void ParseParam(const char* param, BOOL flag, BOOL last) override;
    void ParseParamW(const wchar_t* param, BOOL flag, BOOL last) override;

    int m_nParam;          // parameters handed over so far
    CBackupApp* m_pApp;    // receives the values; not owned
};
