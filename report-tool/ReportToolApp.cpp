#include "ReportToolApp.h"

#include <commctrl.h>
#include <ole2.h>

#include "Dialog.h"
#include "MainFrame.h"
#include "resource.h"

CReportToolApp theApp;

BEGIN_MESSAGE_MAP(CReportToolApp, CWinApp)
    ON_COMMAND(ID_APP_ABOUT, OnAppAbout)
END_MESSAGE_MAP()

CReportToolApp::CReportToolApp() : m_hInstanceMutex(NULL), m_bOleInitialized(false) {}

BOOL CReportToolApp::InitInstance()
{
    CWinApp::InitInstance();

    // One instance per logon desktop: a second start ends quietly.
    m_hInstanceMutex = CreateMutexA(NULL, TRUE, "NoDebuggerMulti");
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        if (m_hInstanceMutex)
            CloseHandle(m_hInstanceMutex);
        m_hInstanceMutex = NULL;
        return TRUE;  // no main window: the message loop ends at once
    }

    if (FAILED(OleInitialize(NULL))) {
        AfxMessageBox("OLE initialization failed.", MB_OK);
        return FALSE;
    }
    m_bOleInitialized = true;
    InitCommonControls();

    CMainFrame* frame = new CMainFrame;
    m_pMainWnd = frame;
    if (!frame->LoadFrame(IDR_MAINFRAME, WS_OVERLAPPEDWINDOW | FWS_ADDTOTITLE, NULL)) {
        // No frame, no tray icon: nothing to run for. The frame has ended itself.
        m_pMainWnd = NULL;
        return FALSE;
    }
    frame->ShowWindow(SW_HIDE);
    frame->UpdateWindow();
    return TRUE;
}

int CReportToolApp::ExitInstance()
{
    if (m_hInstanceMutex) {
        CloseHandle(m_hInstanceMutex);
        m_hInstanceMutex = NULL;
    }
    if (m_bOleInitialized) {
        OleUninitialize();
        m_bOleInitialized = false;
    }
    return CWinApp::ExitInstance();
}

void CReportToolApp::OnAppAbout()
{
    CDialog about(IDD_ABOUTBOX);
    about.DoModal();
}
