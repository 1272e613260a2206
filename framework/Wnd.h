// Windows: a CWnd is attached to its window and receives its messages through
// the message maps of CmdTarget.h. The window procedure finds the object from
// the window, so handlers are ordinary member functions.
#pragma once
#include <windows.h>

#include "CmdTarget.h"

class CWnd : public CCmdTarget {
public:
    CWnd();
    ~CWnd() override;

    HWND m_hWnd;

    // The object attached to a window of this program, or NULL.
    static CWnd* FromHandle(HWND hwnd);

    // Creates the window with this object attached from its first message on.
    // On failure the object has had its PostNcDestroy: through the window's own
    // last message when the window came to exist (its creation was refused), or
    // called here when it never did. A window that deletes itself there must not
    // be touched after a failed CreateEx.
    BOOL CreateEx(DWORD exStyle, const char* className, const char* windowName, DWORD style, int x, int y,
                  int width, int height, HWND parent, HMENU menuOrId);
    BOOL DestroyWindow();
    // Centers the window over its owner, or over the screen's work area when the
    // owner is hidden or there is none.
    void CenterWindow();
    BOOL ShowWindow(int show) { return ::ShowWindow(m_hWnd, show); }
    BOOL UpdateWindow() { return ::UpdateWindow(m_hWnd); }
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0)
    {
        return ::PostMessageA(m_hWnd, message, wParam, lParam);
    }

protected:
    // Dispatches a message: WM_COMMAND through OnCmdMsg, everything else through
    // the message maps; what no map handles goes to DefWindowProc.
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    // Called once the window is gone; a heap-allocated window may delete itself.
    virtual void PostNcDestroy() {}

    // Calls a map entry for a message other than WM_COMMAND; false when there is none.
    bool CallEntry(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);

    void Attach(HWND hwnd);
    void Detach();
    // CreateWindowExA with this object as the creation parameter; attached tells
    // whether the window ever reached this object (then its last message has
    // ended it, should the creation fail).
    HWND CreateAttached(DWORD exStyle, const char* className, const char* windowName, DWORD style, int x, int y,
                        int width, int height, HWND parent, HMENU menuOrId, bool& attached);

    static LRESULT CALLBACK StaticWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

public:
    // The window procedure of classes registered through the framework.
    static WNDPROC StaticWindowProcAddress() { return &StaticWindowProc; }

protected:
    friend LRESULT AfxCallWindowProc(CWnd* wnd, UINT message, WPARAM wParam, LPARAM lParam);
};

// Runs a window's message handling inside the last-chance handler: a CException
// that escapes a handler is shown in an error box under the program's title and
// deleted, and the program keeps running.
LRESULT AfxCallWindowProc(CWnd* wnd, UINT message, WPARAM wParam, LPARAM lParam);

// Registers (once per set of values) a window class that uses the framework's
// window procedure, and returns its name.
const char* AfxRegisterWndClass(UINT classStyle, HCURSOR cursor = NULL, HBRUSH background = NULL, HICON icon = NULL);
