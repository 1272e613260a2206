// The New Report command: one report run, from the screenshot to the result.
#include <windows.h>

#include "BugReportDlg.h"
#include "Exception.h"
#include "FileVersion.h"
#include "Handles.h"
#include "MainFrame.h"
#include "ReportUploader.h"
#include "ScreenCapture.h"
#include "ZipArchive.h"

namespace {

// folder + name, or empty when that does not fit in a path: a path that cannot
// be built names no file, rather than a cut one that names another.
std::string PathIn(const std::string& folder, const char* name)
{
    if (folder.empty())
        return std::string();
    std::string path = folder + name;
    return path.size() < MAX_PATH ? path : std::string();
}

// Upper case by the letters of the ANSI code page.
std::string Upper(std::string text)
{
    if (!text.empty())
        CharUpperBuffA(&text[0], static_cast<DWORD>(text.size()));
    return text;
}

// The identity of a file or folder: its volume and its index there, the same
// whatever spelling (letter case, short name, "\.\", doubled backslashes)
// names it.
bool FileIdentity(const std::string& path, BY_HANDLE_FILE_INFORMATION& info)
{
    // No access asked for, backup semantics for a folder: only its identity is read.
    CFileHandle file(CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL));
    return file.IsValid() && GetFileInformationByHandle(file.Get(), &info);
}

// The full long form of a path, upper-cased; the path itself when it has none.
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

// Whether two paths name the same folder: by identity when both can be
// opened, by their full long forms otherwise.
bool SameFolder(const std::string& a, const std::string& b)
{
    BY_HANDLE_FILE_INFORMATION infoA, infoB;
    if (FileIdentity(a, infoA) && FileIdentity(b, infoB))
        return infoA.dwVolumeSerialNumber == infoB.dwVolumeSerialNumber &&
               infoA.nFileIndexHigh == infoB.nFileIndexHigh && infoA.nFileIndexLow == infoB.nFileIndexLow;
    return CanonicalPath(a) == CanonicalPath(b);
}

void WriteReportText(const std::string& path, const std::string& text)
{
    if (path.empty())
        return;
    HANDLE file = CreateFileA(path.c_str(), FILE_ALL_ACCESS, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_ARCHIVE, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, NULL);
    CloseHandle(file);
}

// Moves the product's client log into the tool folder; returns where it went
// (empty when there is no place for it).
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
    MoveFileA(source.c_str(), target.c_str());
    return target;
}

// The FileVersion of the product program, at most 39 characters, or "Unknown".
std::string ProductVersion(const std::string& productFolder)
{
    std::string program = productFolder.empty() ? "Korvel.exe" : PathIn(productFolder, "Korvel.exe");
    std::string version;
    if (program.empty() || !ReadFileVersion(program, version))
        return "Unknown";
    if (version.size() > 39)
        version.resize(39);
    return version;
}

}  // namespace

void CMainFrame::RunReport()
{
    std::string toolFolder = ToolFolder();

    // The desktop as it was when the user asked; the short wait lets the tray
    // menu disappear first.
    HWND desktop = GetDesktopWindow();
    Sleep(100);
    CBitmapHandle bitmap(CaptureWindow(desktop));
    if (!bitmap.IsValid()) {
        MessageBoxA(m_hWnd, "Cannot create screenshot (DDB)", "kvBugReport Error", MB_ICONERROR);
        return;
    }
    std::string shot = PathIn(toolFolder, "sshot.jpg");
    {
        CPicture picture;
        picture.SetJpegQuality(40);
        picture.CreateFromHBITMAP(bitmap.Get());
        if (!shot.empty()) {
            DeleteFileA(shot.c_str());
            picture.Save(shot.c_str());
        }
        bitmap.Reset();
    }

    CBugReportDlg dialog;
    if (dialog.DoModal() != IDOK)
        return;

    // Idle again on every way out from here, an exception's included.
    CSendingState sending(*this);
    dialog.m_strReport += BuildVersionsSection();
    dialog.m_strReport += BuildProcessesSection();
    std::string userInput = PathIn(toolFolder, "userinpt.txt");
    WriteReportText(userInput, dialog.m_strReport);

    std::string productFolder = ProductFolder();
    std::string productLog;
    std::string clientLog;
    if (!productFolder.empty()) {
        productLog = FindHighestNumberedLog(productFolder);
        clientLog = TakeClientLog(productFolder, toolFolder);
    }

    std::string zipPath = PathIn(toolFolder, "feed.zip");
    {
        // Open and Close may throw: the run then ends and the last-chance
        // handler tells why.
        ZipArchive archive;
        DeleteFileA(zipPath.c_str());
        archive.Open(zipPath.c_str(), ZipArchive::Create);
        try {
            if (!clientLog.empty() && archive.AddFile(clientLog.c_str(), false))
                DeleteFileA(clientLog.c_str());
            archive.AddFile(productLog.c_str(), false);
            if (dialog.m_bAttachScreenshot == 1)
                archive.AddFile(shot.c_str(), false);
            archive.AddFile(userInput.c_str(), false);
        } catch (CException* e) {
            e->Delete();  // the later entries are left out; the report still goes
        }
        archive.Close();
    }

    std::string version = ProductVersion(productFolder);
    CReportUploader uploader(zipPath.c_str());
    bool sent = uploader.Upload(dialog.m_strName, version, dialog.m_strUserInput);

    sending.SetIdle();
    BringWindowToTop(m_hWnd);
    if (sent)
        MessageBoxA(m_hWnd, "Your report was sent. Thank you.", "Bug Report", MB_ICONINFORMATION);
    else
        MessageBoxA(m_hWnd, "Error sending report. Please try again later.", "Bug Report Error", MB_ICONERROR);
}
