/*
 * Moves the dialog's fields to and from its controls with length checks. On Send it requires a
 * name, then ends the dialog and builds the cleaned description and the user block from the
 * freshly exchanged fields.
 */
#include "BugReportDlg.h"

#include "ReportText.h"
#include "resource.h"

CBugReportDlg::CBugReportDlg(CWnd* parent) : CDialog(IDD_BUGREPORT, parent), m_bAttachScreenshot(1) {}

void CBugReportDlg::DoDataExchange(CDataExchange* dx)
{
    DDX_Check(dx, IDC_ATTACH_SCREENSHOT, m_bAttachScreenshot);
    DDX_Text(dx, IDC_EMAIL, m_strEmail);
    DDV_MaxChars(dx, m_strEmail, 100);
    DDX_Text(dx, IDC_NAME, m_strName);
    DDV_MaxChars(dx, m_strName, 50);
    DDX_Text(dx, IDC_PHONE, m_strPhone);
    DDV_MaxChars(dx, m_strPhone, 20);
    DDX_Text(dx, IDC_DESCRIPTION, m_strReport);
    DDV_MaxChars(dx, m_strReport, 32767);
}

BOOL CBugReportDlg::OnInitDialog()
{
    // Set on every opening, so the screenshot box starts checked whatever an earlier run left in
    // the field.
    m_bAttachScreenshot = 1;
    return CDialog::OnInitDialog();  // the description, the first tab stop, gets the focus
}

void CBugReportDlg::OnOK()
{
    if (!UpdateData(TRUE))
        return;
    if (m_strName.empty()) {
        SetFocus(GetDlgItem(m_hWnd, IDC_NAME));
        MessageBoxA(m_hWnd, "Please type your name in corresponding field.", "Bug report: No name",
                    MB_ICONERROR | MB_OK);
        return;
    }
    EndDialog(IDOK);
    // Made only after UpdateData succeeded and a name was given, so a cancelled or refused Send
    // leaves both results untouched.
    m_strUserInput = report::CleanText(m_strReport, report::Bar::Replaced);
    m_strUserBlock = report::ComposeUserBlock(m_strUserInput, m_strName, m_strEmail, m_strPhone,
                                              m_bAttachScreenshot != 0);
}
