#include "App.h"

#include <new>

#include "CommandLineSplit.h"
#include "Exception.h"
#include "Wnd.h"

namespace {
CWinApp* g_app = NULL;
}

CWinApp::CWinApp() : m_hInstance(NULL), m_pMainWnd(NULL), m_nExitCode(0)
{
    g_app = this;
}

CWinApp::~CWinApp()
{
    if (g_app == this)
        g_app = NULL;
}

BOOL CWinApp::InitInstance()
{
    return TRUE;
}

int CWinApp::Run()
{
    if (!m_pMainWnd)
        PostQuitMessage(0);  // nothing to wait for
    MSG msg;
    BOOL result;
    while ((result = GetMessageA(&msg, NULL, 0, 0)) != 0 && result != -1) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    if (result == 0)
        m_nExitCode = static_cast<int>(msg.wParam);
    return ExitInstance();
}

int CWinApp::ExitInstance()
{
    return m_nExitCode;
}

namespace {

std::string FromWide(UINT codePage, const wchar_t* text, int length)
{
    int bytes = WideCharToMultiByte(codePage, 0, text, length, NULL, 0, NULL, NULL);
    if (bytes <= 0)
        return std::string();
    std::string result(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(codePage, 0, text, length, &result[0], bytes, NULL, NULL);
    return result;
}

std::wstring ToWide(UINT codePage, const std::string& text)
{
    int length = MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), NULL, 0);
    if (length <= 0)
        return std::wstring();
    std::wstring result(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), &result[0], length);
    return result;
}

}  // namespace

void CCommandLineInfo::ParseParamW(const wchar_t* param, BOOL flag, BOOL last)
{
    std::string ansi = FromWide(CP_ACP, param, lstrlenW(param));
    ParseParam(ansi.c_str(), flag, last);
}

// The wide command line is split in UTF-8, where every byte of a character
// other than ASCII is 0x80 or above: no such byte passes for a blank, a quote
// or a backslash, so the rules are those of an ANSI command line exactly.
void CWinApp::ParseCommandLine(CCommandLineInfo& info)
{
    const wchar_t* commandLine = GetCommandLineW();
    std::vector<std::string> params =
        kv::SplitCommandLine(FromWide(CP_UTF8, commandLine, lstrlenW(commandLine)).c_str());
    for (size_t i = 0; i < params.size(); ++i) {
        BOOL flag = kv::StripSwitchPrefix(params[i]) ? TRUE : FALSE;
        std::wstring wide = ToWide(CP_UTF8, params[i]);
        info.ParseParamW(wide.c_str(), flag, i + 1 == params.size());
    }
}

CWinApp* AfxGetApp()
{
    return g_app;
}

const char* AfxGetAppName()
{
    return g_app ? g_app->m_strAppName.c_str() : "";
}

int AfxMessageBox(const char* text, UINT type)
{
    // Without an active window of ours (a dialog that has just closed, another
    // program in front) the main window owns the box, so that it is not left
    // behind other windows.
    HWND owner = GetActiveWindow();
    if (!owner && g_app && g_app->m_pMainWnd)
        owner = g_app->m_pMainWnd->m_hWnd;
    return MessageBoxA(owner, text, AfxGetAppName(), type);
}

namespace {

std::string LoadAppTitle(HINSTANCE instance)
{
    char title[256];
    if (LoadStringA(instance, AFX_IDS_APP_TITLE, title, sizeof(title)) > 0)
        return title;
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(instance, path, sizeof(path));
    if (length == 0 || length >= sizeof(path))
        return "Application";
    std::string name(path, length);
    size_t slash = name.find_last_of("\\/");
    if (slash != std::string::npos)
        name.erase(0, slash + 1);
    size_t dot = name.rfind('.');
    if (dot != std::string::npos)
        name.erase(dot);
    return name;
}

// Shows what ended the program, for failures nothing else caught.
void ReportFatal(const std::string& text)
{
    MessageBoxA(NULL, text.c_str(), AfxGetAppName(), MB_OK | MB_ICONERROR);
}

}  // namespace

int AfxWinMain(HINSTANCE instance)
{
    // A drive without a medium makes the file call fail instead of prompting.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);

    CWinApp* app = AfxGetApp();
    if (!app)
        return 1;
    app->m_hInstance = instance;
    app->m_strAppName = LoadAppTitle(instance);

    try {
        if (!app->InitInstance())
            return app->ExitInstance();
        return app->Run();
    } catch (CException* e) {
        std::string text = e->GetDescription();
        e->Delete();
        ReportFatal(text);
    } catch (const std::bad_alloc&) {
        ReportFatal("Out of memory.");
    } catch (...) {
        ReportFatal("An unexpected error ended the program.");
    }
    app->m_nExitCode = 1;
    try {
        app->ExitInstance();
    } catch (...) {
    }
    return 1;
}
