#include "ReportRun.h"

#include <string>

#include "BugReportDlg.h"
#include "Exception.h"
#include "Handles.h"
#include "ProductFiles.h"
#include "Outbox.h"
#include "RequestBody.h"
#include "ScreenCapture.h"
#include "ServerIni.h"
#include "SystemInfo.h"
#include "ZipArchive.h"

namespace {

// The desktop as it was when the user asked, as "sshot.jpg"; false when no
// bitmap of it could be made.
bool TakeScreenshot(const std::string& shot)
{
    // The short wait lets the tray menu disappear first.
    HWND desktop = GetDesktopWindow();
    Sleep(100);
    CPicture picture;
    picture.SetJpegQuality(40);
    if (!picture.CaptureWindow(desktop))
        return false;
    if (!shot.empty()) {
        DeleteFileA(shot.c_str());
        picture.Save(shot.c_str());
    }
    return true;
}

void WriteReportText(const std::string& path, const std::string& text)
{
    if (path.empty())
        return;
    CFileHandle file(CreateFileA(path.c_str(), FILE_ALL_ACCESS, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_ARCHIVE, NULL));
    if (!file.IsValid())
        return;
    DWORD written = 0;
    WriteFile(file.Get(), text.data(), static_cast<DWORD>(text.size()), &written, NULL);
}

// Packs the report into zipPath: the client log (deleted once packed), the
// product log, the screenshot when it goes along, and the report text.
void PackReport(const std::string& zipPath, const std::string& clientLog, const std::string& productLog,
                const std::string& shot, const std::string& reportText)
{
    // Open and Close may throw: the run then ends and the last-chance handler
    // tells why.
    ZipArchive archive;
    DeleteFileA(zipPath.c_str());
    archive.Open(zipPath.c_str(), ZipArchive::Create);
    try {
        if (!clientLog.empty() && archive.AddFile(clientLog.c_str(), false))
            DeleteFileA(clientLog.c_str());
        archive.AddFile(productLog.c_str(), false);
        if (!shot.empty())
            archive.AddFile(shot.c_str(), false);
        archive.AddFile(reportText.c_str(), false);
    } catch (CException* e) {
        e->Delete();  // the later entries are left out; the report still goes
    }
    archive.Close();
}

}  // namespace

bool ReportRun(const CReportPlace& place, ITrayStatus& tray, HWND owner, CReportSender& sender)
{
    std::string shot = place.ToolFile("sshot.jpg");
    if (!TakeScreenshot(shot)) {
        MessageBoxA(owner, "Cannot create screenshot (DDB)", "kvBugReport Error", MB_ICONERROR);
        return false;
    }

    CBugReportDlg dialog;
    ContactDetails contact = ReadContactDetails(place.ServerIni());
    dialog.m_strName = contact.name;
    dialog.m_strEmail = contact.email;
    dialog.m_strPhone = contact.phone;
    if (dialog.DoModal() != IDOK)
        return false;
    // The contact details are kept before any other report work, so they stay
    // even when the report later fails to go out.
    contact.name = dialog.m_strName;
    contact.email = dialog.m_strEmail;
    contact.phone = dialog.m_strPhone;
    WriteContactDetails(place.ServerIni(), contact);

    // Idle again on every way out from here, an exception's included.
    CSendingState sending(tray);
    const std::string& productFolder = place.ProductFolder();
    std::string reportText = dialog.m_strUserBlock + BuildVersionsSection(productFolder) + BuildProcessesSection();
    std::string reportTextPath = place.ToolFile("userinpt.txt");
    WriteReportText(reportTextPath, reportText);

    std::string productLog;
    std::string clientLog;
    if (!productFolder.empty()) {
        productLog = FindHighestNumberedLog(productFolder);
        clientLog = TakeClientLog(productFolder, place.ToolFolder());
    }

    std::string zipPath = place.ToolFile("feed.zip");
    PackReport(zipPath, clientLog, productLog, dialog.m_bAttachScreenshot == 1 ? shot : std::string(),
               reportTextPath);

    report::OutboxRecord record;
    record.user = dialog.m_strName;
    record.version = ProductVersion(productFolder);
    record.userText = report::UploadUserText(dialog.m_strUserInput);
    record.fileName = zipPath;
    if (!ReadWholeFile(zipPath, record.archive)) {
        sending.SetIdle();
        BringWindowToTop(owner);
        MessageBoxA(owner, "Error sending report. Please try again later.", "Bug Report Error", MB_ICONERROR);
        return false;
    }
    // Kept in the outbox before anything goes out, then sent off this thread.
    sender.Submit(record);
    sending.HandOver();
    return true;
}
