/*
 * Creates top-level frames from a resource id and ties each frame's lifetime to its window.
 * LoadFrame reads the title and the menu, lets PreCreateWindow adjust the creation record, and
 * creates the window through CreateAttached, which reports whether the window ever reached the
 * object. WM_CLOSE destroys the window, and PostNcDestroy then deletes the frame; for the main
 * frame it also ends the message loop.
 */
#include "FrameWnd.h"

#include "App.h"

BEGIN_MESSAGE_MAP(CFrameWnd, CWnd)
    ON_WM_CREATE()
    ON_WM_CLOSE()
END_MESSAGE_MAP()

CFrameWnd::CFrameWnd() : m_hMenu(NULL) {}

CFrameWnd::~CFrameWnd() {}

BOOL CFrameWnd::LoadFrame(UINT idResource, DWORD style, CWnd* parent)
{
    HINSTANCE instance = AfxGetApp()->m_hInstance;
    char title[256] = "";
    LoadStringA(instance, idResource, title, sizeof(title));
    m_strTitle = title;
    // Only the part before a first '\n' becomes the caption: "A\nB" gives "A".
    size_t newline = m_strTitle.find('\n');
    if (newline != std::string::npos)
        m_strTitle.erase(newline);
    m_hMenu = LoadMenuA(instance, MAKEINTRESOURCEA(idResource));

    CREATESTRUCTA cs = {};
    cs.style = style;
    cs.x = cs.y = cs.cx = cs.cy = CW_USEDEFAULT;
    cs.hwndParent = parent ? parent->m_hWnd : NULL;
    cs.hMenu = m_hMenu;
    cs.hInstance = instance;
    cs.lpszName = m_strTitle.c_str();
    bool attached = false;
    if (PreCreateWindow(cs) && CreateAttached(cs.dwExStyle, cs.lpszClass, cs.lpszName, cs.style, cs.x, cs.y, cs.cx,
                                              cs.cy, cs.hwndParent, cs.hMenu, attached))
        return TRUE;
    if (!attached) {
        // No window took the menu or ended the frame: both go here.
        if (m_hMenu)
            DestroyMenu(m_hMenu);
        m_hMenu = NULL;
        PostNcDestroy();
    }
    // Otherwise the refused window's last message has already ended the frame.
    return FALSE;
}

BOOL CFrameWnd::PreCreateWindow(CREATESTRUCTA& cs)
{
    if (!cs.lpszClass)
        cs.lpszClass = AfxRegisterWndClass(CS_DBLCLKS, LoadCursor(NULL, IDC_ARROW),
                                           reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1),
                                           LoadIconA(NULL, IDI_APPLICATION));
    cs.dwExStyle |= WS_EX_CLIENTEDGE;
    return TRUE;
}

int CFrameWnd::OnCreate(LPCREATESTRUCTA)
{
    return 0;
}

void CFrameWnd::OnClose()
{
    DestroyWindow();
}

BOOL CFrameWnd::OnCmdMsg(UINT id)
{
    if (CWnd::OnCmdMsg(id))
        return TRUE;
    CWinApp* app = AfxGetApp();
    // Commands that no window map took go on to the application's map; with no application object
    // they are refused.
    return app && app->OnCmdMsg(id);
}

void CFrameWnd::PostNcDestroy()
{
    CWinApp* app = AfxGetApp();
    // m_pMainWnd is cleared first, so AfxMessageBox and dialogs no longer pick this window as
    // owner.
    if (app && app->m_pMainWnd == this) {
        app->m_pMainWnd = NULL;
        PostQuitMessage(0);
    }
    // The frame deletes itself, so nothing may use it once this call returns.
    delete this;
}
