#include "MainFrame.h"

#include <shellapi.h>

#include <cstdio>

#include "App.h"
#include "ReportRun.h"
#include "ReportSender.h"
#include "resource.h"

namespace {

// The first, 88-byte form of the tray icon record, which every shell takes.
constexpr DWORD kTrayRecordSize = 88;

struct TrayLook {
    UINT icon;
    const char* tip;
};
const TrayLook kTrayLooks[] = {
    {IDI_TRAY_IDLE, "Bug Report Tool"},
    {IDI_TRAY_SENDING, "Sending Report. Please wait..."},
};

// How long Exit waits for a report under way before the process ends without
// it; the report stays in the outbox whole.
constexpr DWORD kExitWaitMs = 3000;

const char kNotSent[] = "Error sending report. Please try again later.";

}  // namespace

// A window of a report waits for the user: no second run starts meanwhile, and
// a close that comes then waits for the last such window to go.
class CUserWait {
public:
    explicit CUserWait(CMainFrame* frame) : m_frame(frame), m_bWas(frame->m_bReportRunning)
    {
        frame->m_bReportRunning = true;
    }
    ~CUserWait()
    {
        m_frame->m_bReportRunning = m_bWas;
        if (!m_bWas && m_frame->m_bCloseAfterReport)
            m_frame->PostMessage(WM_CLOSE);
    }
    CUserWait(const CUserWait&) = delete;
    CUserWait& operator=(const CUserWait&) = delete;

private:
    CMainFrame* m_frame;
    bool m_bWas;
};

BEGIN_MESSAGE_MAP(CMainFrame, CFrameWnd)
    ON_WM_CREATE()
    ON_WM_SETFOCUS()
    ON_MESSAGE(WM_SIZE, OnSize)
    ON_MESSAGE(WM_TRAYNOTIFY, OnTrayNotify)
    ON_COMMAND(ID_NEW_REPORT, OnNewReport)
    ON_COMMAND(ID_APP_EXIT, OnExit)
    ON_WM_CLOSE()
    ON_MESSAGE(WM_REPORT_DONE, OnReportDone)
    ON_MESSAGE(WM_OUTBOX_CHANGED, OnOutboxChanged)
END_MESSAGE_MAP()

CMainFrame::CMainFrame()
    : m_trayState(Idle), m_bReportRunning(false), m_bCloseAfterReport(false),
      m_nTaskbarCreated(RegisterWindowMessageA("TaskbarCreated")), m_pSender(NULL), m_nInFlight(0), m_nWaiting(0)
{
}

BOOL CMainFrame::PreCreateWindow(CREATESTRUCTA& cs)
{
    if (!CFrameWnd::PreCreateWindow(cs))
        return FALSE;
    cs.style = WS_CAPTION | FWS_ADDTOTITLE;  // a caption only: no system menu, border or boxes
    cs.dwExStyle &= ~WS_EX_CLIENTEDGE;
    cs.dwExStyle |= WS_EX_TOPMOST;  // so the dialogs and boxes it owns come up on top
    cs.lpszClass = AfxRegisterWndClass(0);
    return TRUE;
}

int CMainFrame::OnCreate(LPCREATESTRUCTA cs)
{
    if (CFrameWnd::OnCreate(cs) == -1)
        return -1;
    // The pane: WS_BORDER gives way to the client edge, as for a view.
    const char* paneClass = AfxRegisterWndClass(CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW, LoadCursor(NULL, IDC_ARROW),
                                                reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1));
    if (!m_wndView.CreateEx(WS_EX_CLIENTEDGE, paneClass, "", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, m_hWnd,
                            reinterpret_cast<HMENU>(static_cast<UINT_PTR>(AFX_IDW_PANE_FIRST))))
        return -1;
    NotifyTray(NIM_ADD, Idle);
    // Reports left waiting by an earlier run go out from now on.
    CReportPlace place;
    m_pSender = new CReportSender(place.ToolFolder(), place.ServerIni(), place.ProgramPath());
    m_pSender->Start(m_hWnd);
    return 0;
}

void CMainFrame::OnSetFocus(HWND)
{
    if (m_wndView.m_hWnd)
        ::SetFocus(m_wndView.m_hWnd);
}

LRESULT CMainFrame::OnSize(WPARAM, LPARAM lParam)
{
    if (m_wndView.m_hWnd)
        MoveWindow(m_wndView.m_hWnd, 0, 0, LOWORD(lParam), HIWORD(lParam), TRUE);
    return 0;
}

BOOL CMainFrame::OnCmdMsg(UINT id)
{
    // The pane has the first say, then the frame's own routing.
    if (m_wndView.OnCmdMsg(id))
        return TRUE;
    return CFrameWnd::OnCmdMsg(id);
}

LRESULT CMainFrame::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    // A restarted shell has forgotten the icon: add it again as it stands.
    if (message == m_nTaskbarCreated && m_nTaskbarCreated != 0) {
        NotifyTray(NIM_ADD, m_trayState);
        return 0;
    }
    return CFrameWnd::WindowProc(message, wParam, lParam);
}

void CMainFrame::NotifyTray(DWORD action, TrayState state)
{
    NOTIFYICONDATAA data;
    ZeroMemory(&data, sizeof(data));
    data.cbSize = kTrayRecordSize;
    data.hWnd = m_hWnd;
    data.uID = TRAY_ICON_ID;
    if (action == NIM_DELETE) {
        data.uFlags = NIF_ICON;
    } else {
        data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
        data.uCallbackMessage = WM_TRAYNOTIFY;
        data.hIcon = LoadIconA(AfxGetApp()->m_hInstance, MAKEINTRESOURCEA(kTrayLooks[state].icon));
        lstrcpynA(data.szTip, kTrayLooks[state].tip, 64);
        if (state == Idle && m_nWaiting > 0)
            std::snprintf(data.szTip, 64, "%s - %u report%s waiting to be sent", kTrayLooks[state].tip,
                          static_cast<unsigned>(m_nWaiting), m_nWaiting == 1 ? "" : "s");
        m_trayState = state;
    }
    Shell_NotifyIconA(action, &data);
}

void CMainFrame::SetTrayIdle()
{
    NotifyTray(NIM_MODIFY, Idle);
}

void CMainFrame::SetTraySending()
{
    NotifyTray(NIM_MODIFY, Sending);
}

void CMainFrame::RemoveTrayIcon()
{
    NotifyTray(NIM_DELETE, m_trayState);
}

LRESULT CMainFrame::OnTrayNotify(WPARAM wParam, LPARAM lParam)
{
    if (wParam != TRAY_ICON_ID)
        return 0;
    switch (lParam) {
    case WM_RBUTTONDOWN:
    case WM_CONTEXTMENU:
        ShowTrayMenu();
        break;
    case WM_LBUTTONDBLCLK:
        OnNewReport();
        break;
    default:
        break;  // single clicks, releases and moves
    }
    return 0;
}

void CMainFrame::ShowTrayMenu()
{
    HMENU menu = LoadMenuA(AfxGetApp()->m_hInstance, MAKEINTRESOURCEA(IDR_MAINFRAME));
    if (!menu)
        return;
    HMENU popup = GetSubMenu(menu, 0);
    if (popup) {
        // Without the foreground the menu would not close when the user clicks
        // elsewhere; the WM_NULL afterwards lets a second click work at once.
        SetForegroundWindow(m_hWnd);
        POINT cursor;
        GetCursorPos(&cursor);
        TrackPopupMenu(popup, 0, cursor.x, cursor.y, 0, m_hWnd, NULL);
        PostMessage(WM_NULL, 0, 0);
    }
    DestroyMenu(menu);
}

void CMainFrame::OnNewReport()
{
    if (m_bReportRunning) {
        // A run waits for the user in a dialog or message box: a second run would
        // share its working files. Bring the waiting window forward instead.
        HWND waiting = GetLastActivePopup(m_hWnd);
        if (waiting && waiting != m_hWnd)
            SetForegroundWindow(waiting);
        return;
    }
    CUserWait wait(this);
    CReportPlace place;
    if (m_pSender && ReportRun(place, *this, m_hWnd, *m_pSender))
        ++m_nInFlight;  // the tray stays in its sending state until it is done
}

LRESULT CMainFrame::OnReportDone(WPARAM outcome, LPARAM noInternet)
{
    if (m_nInFlight > 0)
        --m_nInFlight;
    if (m_nInFlight == 0)
        SetTrayIdle();
    CUserWait wait(this);
    BringWindowToTop(m_hWnd);
    if (noInternet)
        MessageBoxA(NULL, "It appears that you have no Internet connection.\nPlease connect and try again.", "Error",
                    MB_ICONERROR | MB_OK);
    switch (outcome) {
    case kReportSent:
        MessageBoxA(m_hWnd, "Your report was sent. Thank you.", "Bug Report", MB_ICONINFORMATION);
        break;
    case kReportKept:
        MessageBoxA(m_hWnd,
                    "Error sending report. Please try again later.\n\nYour report is kept and will be sent by itself "
                    "as soon as the report server can be reached.",
                    "Bug Report Error", MB_ICONERROR);
        break;
    case kReportRefused:
        MessageBoxA(m_hWnd,
                    "Error sending report. Please try again later.\n\nThe report server refused this report, so it "
                    "will not be sent again; it is kept in the folder outbox\\refused beside kvBugReporter.",
                    "Bug Report Error", MB_ICONERROR);
        break;
    default:
        MessageBoxA(m_hWnd, kNotSent, "Bug Report Error", MB_ICONERROR);
        break;
    }
    return 0;
}

LRESULT CMainFrame::OnOutboxChanged(WPARAM waiting, LPARAM)
{
    if (m_nWaiting != waiting) {
        m_nWaiting = waiting;
        if (m_trayState == Idle)
            NotifyTray(NIM_MODIFY, Idle);
    }
    return 0;
}

void CMainFrame::OnExit()
{
    RemoveTrayIcon();
    PostMessage(WM_CLOSE, 0, 0);
}

void CMainFrame::OnClose()
{
    RemoveTrayIcon();
    if (m_bReportRunning) {
        // Closing now would pull the frame away from under the waiting run; the
        // close comes when the run has ended.
        m_bCloseAfterReport = true;
        return;
    }
    if (m_pSender) {
        // A send under way is not waited for long: its report stays in the
        // outbox whole and goes at the next start. The sender is left to the
        // process's end while its thread still runs.
        if (m_pSender->Stop(kExitWaitMs))
            delete m_pSender;
        m_pSender = NULL;
    }
    CFrameWnd::OnClose();
}
