// kvBugReporter: a tray-resident bug report tool, one instance per logon.
#pragma once
#include "App.h"

class CReportToolApp : public CWinApp {
public:
    CReportToolApp();

    BOOL InitInstance() override;
    int ExitInstance() override;

    HANDLE m_hInstanceMutex;  // the single-instance mutex, NULL when another instance holds it

protected:
    void OnAppAbout();
    DECLARE_MESSAGE_MAP()

private:
    bool m_bOleInitialized;
};
