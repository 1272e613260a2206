// The "Bug Report" dialog: what happened, whether the screenshot goes along, and
// the contact details. It only exchanges its fields with its controls and, on
// Send, composes the user block; the caller fills the contact details in before
// and keeps them after.
#pragma once
#include <string>

#include "Dialog.h"

class CBugReportDlg : public CDialog {
public:
    explicit CBugReportDlg(CWnd* parent = NULL);

    // Exchanged with the controls: set before DoModal, read after IDOK.
    int m_bAttachScreenshot;     // 1: the screenshot goes with the report; 1 whenever the dialog opens
    std::string m_strEmail;
    std::string m_strName;       // required
    std::string m_strPhone;
    std::string m_strReport;     // the description, as typed
    // Made on Send from the fields above.
    std::string m_strUserInput;  // the description cleaned: no control bytes, no bytes above 0x7F, no '|'
    std::string m_strUserBlock;  // "[User]..." with the cleaned description and the contact details

protected:
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
    void OnOK() override;
};
