// The hidden main frame: owns the tray icon, takes its notifications and the
// tray menu's commands, and starts the report run (ReportRun.h) on New Report.
#pragma once
#include <cstddef>

#include "FrameWnd.h"
#include "TrayStatus.h"

class CReportSender;

// The tray icon's callback message and id.
#define WM_TRAYNOTIFY 3000
#define TRAY_ICON_ID 1976

class CMainFrame : public CFrameWnd, public ITrayStatus {
public:
    CMainFrame();

    BOOL OnCmdMsg(UINT id) override;

    void ShowTrayMenu();
    void SetTrayIdle() override;
    void SetTraySending() override;
    void RemoveTrayIcon();

protected:
    BOOL PreCreateWindow(CREATESTRUCTA& cs) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    int OnCreate(LPCREATESTRUCTA cs);
    void OnSetFocus(HWND previous);
    LRESULT OnSize(WPARAM wParam, LPARAM lParam);
    LRESULT OnTrayNotify(WPARAM wParam, LPARAM lParam);
    void OnNewReport();
    void OnExit();
    void OnClose();
    LRESULT OnReportDone(WPARAM outcome, LPARAM noInternet);
    LRESULT OnOutboxChanged(WPARAM waiting, LPARAM);

    DECLARE_MESSAGE_MAP()

private:
    enum TrayState { Idle, Sending };
    void NotifyTray(DWORD action, TrayState state);
    friend class CUserWait;

    CWnd m_wndView;            // the empty pane
    TrayState m_trayState;
    bool m_bReportRunning;     // a report run waits in a dialog or message box
    bool m_bCloseAfterReport;  // an exit that came during a run
    UINT m_nTaskbarCreated;    // the shell's message after it (re)starts
    CReportSender* m_pSender;  // sends new and waiting reports off this thread
    int m_nInFlight;           // new reports handed to the sender, not yet done
    size_t m_nWaiting;         // reports waiting in the outbox, for the tip
};
