// The New Report command: one report run, from the screenshot to the result.
#include "BugReportDlg.h"
#include "MainFrame.h"
#include "ScreenCapture.h"

void CMainFrame::RunReport()
{
    std::string toolFolder = ToolFolder();

    // The desktop as it was when the user asked; the short wait lets the tray
    // menu disappear first.
    HWND desktop = GetDesktopWindow();
    Sleep(100);
    HBITMAP bitmap = CaptureWindow(desktop);
    if (!bitmap) {
        MessageBoxA(m_hWnd, "Cannot create screenshot (DDB)", "kvBugReport Error", MB_ICONERROR);
        return;
    }
    {
        CPicture picture;
        picture.SetJpegQuality(40);
        picture.CreateFromHBITMAP(bitmap);
        if (!toolFolder.empty()) {
            std::string shot = toolFolder + "sshot.jpg";
            DeleteFileA(shot.c_str());
            picture.Save(shot.c_str());
        }
        DeleteObject(bitmap);
    }

    CBugReportDlg dialog;
    if (dialog.DoModal() != IDOK)
        return;
}
