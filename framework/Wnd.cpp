/*
 * Binds window objects to Win32 windows and dispatches their messages. Each object is stored in a
 * window property. StaticWindowProc is the procedure of every class AfxRegisterWndClass registers:
 * it attaches the object passed as creation parameter at WM_NCCREATE, routes each message through
 * AfxCallWindowProc to WindowProc, and at WM_NCDESTROY detaches the object and calls
 * PostNcDestroy. A chain of creation records lets CreateAttached learn whether the window ever
 * reached the object, which decides who calls PostNcDestroy when creation fails.
 */
#include "Wnd.h"

#include <cstdio>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <tuple>

#include "App.h"
#include "Exception.h"

namespace {

const char kObjectProperty[] = "KvWndObject";

// The window being created on this thread, innermost first: a window created
// inside another's WM_CREATE has its own record.
struct Creation {
    CWnd* wnd;
    // Set once WM_NCCREATE has attached this object; from then on the window's own WM_NCDESTROY
    // calls PostNcDestroy, even if creation later fails.
    bool attached;
    Creation* outer;
};
// The records live on CreateAttached's stack and are linked here only while CreateWindowExA runs.
Creation* g_creation = NULL;

}  // namespace

CWnd::CWnd() : m_hWnd(NULL) {}

CWnd::~CWnd()
{
    if (m_hWnd) {
        // Detaching before destroying keeps the window's remaining messages, WM_NCDESTROY among
        // them, from reaching an object that is being destroyed.
        HWND hwnd = m_hWnd;
        Detach();
        ::DestroyWindow(hwnd);
    }
}

CWnd* CWnd::FromHandle(HWND hwnd)
{
    // A window without the property gives NULL.
    return hwnd ? static_cast<CWnd*>(GetPropA(hwnd, kObjectProperty)) : NULL;
}

void CWnd::Attach(HWND hwnd)
{
    m_hWnd = hwnd;
    SetPropA(hwnd, kObjectProperty, this);
}

void CWnd::Detach()
{
    if (m_hWnd)
        RemovePropA(m_hWnd, kObjectProperty);
    m_hWnd = NULL;
}

HWND CWnd::CreateAttached(DWORD exStyle, const char* className, const char* windowName, DWORD style, int x, int y,
                          int width, int height, HWND parent, HMENU menuOrId, bool& attached)
{
    Creation creation = {this, false, g_creation};
    g_creation = &creation;
    // Passing this as the creation parameter is what StaticWindowProc reads back at WM_NCCREATE.
    HWND hwnd = CreateWindowExA(exStyle, className, windowName, style, x, y, width, height, parent, menuOrId,
                                AfxGetApp() ? AfxGetApp()->m_hInstance : GetModuleHandleA(NULL), this);
    // Restores the outer record, so a creation nested in another window's WM_CREATE hands control
    // back to it.
    g_creation = creation.outer;
    attached = creation.attached;
    return hwnd;
}

BOOL CWnd::CreateEx(DWORD exStyle, const char* className, const char* windowName, DWORD style, int x, int y,
                    int width, int height, HWND parent, HMENU menuOrId)
{
    bool attached = false;
    HWND hwnd = CreateAttached(exStyle, className, windowName, style, x, y, width, height, parent, menuOrId, attached);
    if (!hwnd && !attached)
        PostNcDestroy();  // no window ever came to do it
    return hwnd != NULL;
}

BOOL CWnd::DestroyWindow()
{
    return m_hWnd ? ::DestroyWindow(m_hWnd) : FALSE;
}

void CWnd::CenterWindow()
{
    RECT area;
    HWND owner = GetWindow(m_hWnd, GW_OWNER);
    // A hidden or minimised owner gives no useful rectangle, so the work area is used instead.
    if (owner && IsWindowVisible(owner) && !IsIconic(owner))
        GetWindowRect(owner, &area);
    else
        SystemParametersInfoA(SPI_GETWORKAREA, 0, &area, 0);
    RECT rect;
    GetWindowRect(m_hWnd, &rect);
    int width = rect.right - rect.left;
    int height = rect.bottom - rect.top;
    // Example: an area from 0 to 1000 wide and a 400-wide window give x = 300; a 1200-wide window
    // would give -100, which is clamped to area.left.
    int x = area.left + (area.right - area.left - width) / 2;
    int y = area.top + (area.bottom - area.top - height) / 2;
    SetWindowPos(m_hWnd, NULL, x < area.left ? area.left : x, y < area.top ? area.top : y, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    return ::DefWindowProcA(m_hWnd, message, wParam, lParam);
}

bool CWnd::CallEntry(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result)
{
    const MessageMapEntry* entry = FindEntry(message, 0);
    // WM_COMMAND is left to OnCmdMsg, which matches on the id; looked up with id 0 here, the first
    // WM_COMMAND entry would match any command.
    if (!entry || message == WM_COMMAND)
        return false;
    switch (entry->kind) {
    case HandlerKind::Message:
        result = (this->*reinterpret_cast<LRESULT (CCmdTarget::*)(WPARAM, LPARAM)>(entry->handler))(wParam, lParam);
        return true;
    case HandlerKind::Create:
        result = (this->*reinterpret_cast<int (CCmdTarget::*)(LPCREATESTRUCTA)>(entry->handler))(
            reinterpret_cast<LPCREATESTRUCTA>(lParam));
        return true;
    case HandlerKind::SetFocus:
        (this->*reinterpret_cast<void (CCmdTarget::*)(HWND)>(entry->handler))(reinterpret_cast<HWND>(wParam));
        result = 0;
        return true;
    case HandlerKind::Close:
    case HandlerKind::Command:
        (this->*reinterpret_cast<void (CCmdTarget::*)()>(entry->handler))();
        // Handlers with no return value give the message a result of 0.
        result = 0;
        return true;
    }
    return false;
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    // A command that a map takes returns 0; otherwise it falls through to the message map and then
    // to DefWindowProc.
    if (message == WM_COMMAND && OnCmdMsg(LOWORD(wParam)))
        return 0;
    LRESULT result = 0;
    if (CallEntry(message, wParam, lParam, result))
        return result;
    return DefWindowProc(message, wParam, lParam);
}

LRESULT CALLBACK CWnd::StaticWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    CWnd* wnd = FromHandle(hwnd);
    if (!wnd && message == WM_NCCREATE) {
        // CreateEx passed the object as the creation parameter.
        wnd = static_cast<CWnd*>(reinterpret_cast<LPCREATESTRUCTA>(lParam)->lpCreateParams);
        if (wnd) {
            wnd->Attach(hwnd);
            // Only the innermost record, and only when it is for this very object, is marked.
            if (g_creation && g_creation->wnd == wnd)
                g_creation->attached = true;
        }
    }
    if (!wnd)
        return ::DefWindowProcA(hwnd, message, wParam, lParam);
    LRESULT result = AfxCallWindowProc(wnd, message, wParam, lParam);
    // Detach comes before PostNcDestroy because PostNcDestroy may delete the object, as
    // CFrameWnd's does.
    if (message == WM_NCDESTROY) {
        wnd->Detach();
        wnd->PostNcDestroy();
    }
    return result;
}

LRESULT AfxCallWindowProc(CWnd* wnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    try {
        return wnd->WindowProc(message, wParam, lParam);
    } catch (CException* e) {
        std::string text = e->GetDescription();
        e->Delete();
        AfxMessageBox(text.c_str(), MB_ICONSTOP);
    } catch (const std::bad_alloc&) {
        // No exception may unwind through the system's message dispatch.
        AfxMessageBox("Out of memory.", MB_ICONSTOP);
    } catch (const std::exception&) {
        AfxMessageBox("An unexpected error stopped the last command.", MB_ICONSTOP);
    }
    // After a caught exception the message's result is 0.
    return 0;
}

const char* AfxRegisterWndClass(UINT classStyle, HCURSOR cursor, HBRUSH background, HICON icon)
{
    // One class per set of values, named after them.
    static std::map<std::tuple<UINT, HCURSOR, HBRUSH, HICON>, std::string> registered;
    // Example: two frames with the same style, cursor, brush and icon share one class.
    auto key = std::make_tuple(classStyle, cursor, background, icon);
    auto found = registered.find(key);
    if (found != registered.end())
        return found->second.c_str();
    HINSTANCE instance = AfxGetApp() ? AfxGetApp()->m_hInstance : GetModuleHandleA(NULL);
    char name[96];
    // The name carries the instance and all four values, so different sets of values get different
    // names.
    std::snprintf(name, sizeof(name), "Kv:%p:%x:%p:%p:%p", static_cast<void*>(instance), classStyle,
                  static_cast<void*>(cursor), static_cast<void*>(background), static_cast<void*>(icon));
    WNDCLASSA wc = {};
    wc.style = classStyle;
    wc.lpfnWndProc = CWnd::StaticWindowProcAddress();
    wc.hInstance = instance;
    wc.hCursor = cursor;
    wc.hbrBackground = background;
    wc.hIcon = icon;
    wc.lpszClassName = name;
    RegisterClassA(&wc);
    // The map keeps the name string, so the returned pointer stays valid after later calls.
    return registered.emplace(key, name).first->second.c_str();
}
