// The "Bug Report" dialog: what happened, whether the screenshot goes along, and
// the contact details it remembers in server.ini.
#pragma once
#include <string>

#include "Dialog.h"

class CBugReportDlg : public CDialog {
public:
    explicit CBugReportDlg(CWnd* parent = NULL);

    int m_bAttachScreenshot;     // 1: the screenshot goes with the report
    std::string m_strEmail;
    std::string m_strName;       // required
    std::string m_strPhone;
    std::string m_strReport;     // the description while open; after Send, the user block
    std::string m_strUserInput;  // after Send, the sanitised description

protected:
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
    void OnOK() override;

private:
    std::string m_strIniPath;
};

// The tool folder: the folder of the program's file, with a trailing backslash.
std::string ToolFolder();
