// The application object, command-line parsing and message boxes.
#pragma once
#include <windows.h>
#include <string>

#include "CmdTarget.h"

class CWnd;

// Resource id of the application title string (the caption of message boxes).
#define AFX_IDS_APP_TITLE 57344

// Receives the parameters of the command line one by one.
class CCommandLineInfo {
public:
    virtual ~CCommandLineInfo() {}
    // param: the parameter less one leading '/' or '-'; flag: whether one was
    // removed; last: whether it is the final parameter.
    virtual void ParseParam(const char* param, BOOL flag, BOOL last) = 0;
    // The same parameter as the wide command line holds it, with any character
    // the ANSI code page lacks; called first. By default it hands the
    // parameter, in the ANSI code page, to ParseParam.
    virtual void ParseParamW(const wchar_t* param, BOOL flag, BOOL last);
};

// One global instance per program, derived from CWinApp. The framework's WinMain
// runs InitInstance, then (when it returns TRUE) the message loop, then
// ExitInstance, whose result is the process exit code. Commands that no window
// takes reach the application's message map.
class CWinApp : public CCmdTarget {
public:
    CWinApp();
    ~CWinApp() override;

    virtual BOOL InitInstance();
    virtual int Run();
    virtual int ExitInstance();

    // Splits the process command line (its wide form, by the rules of
    // kv::SplitCommandLine) and hands every parameter to info.
    void ParseCommandLine(CCommandLineInfo& info);

    HINSTANCE m_hInstance;
    CWnd* m_pMainWnd;           // the main window; its end ends the message loop
    std::string m_strAppName;   // string 57344, or the module name without it
    int m_nExitCode;            // returned by the base ExitInstance

private:
    friend int AfxWinMain(HINSTANCE instance);
};

CWinApp* AfxGetApp();
const char* AfxGetAppName();

// MessageBoxA with the application title as caption, owned by the active
// window of the program, or by its main window when none is active.
int AfxMessageBox(const char* text, UINT type = MB_OK);

// The framework's start-up and last-chance exception handling; called by WinMain.
int AfxWinMain(HINSTANCE instance);
