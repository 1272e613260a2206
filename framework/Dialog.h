// Modal dialogs from a template, with data exchange between members and controls.
#pragma once
#include <string>

#include "Wnd.h"

class CDialog;

// One exchange between a dialog's members and its controls, in either direction.
class CDataExchange {
public:
    CDataExchange(CDialog* dialog, BOOL saveAndValidate);
    BOOL m_bSaveAndValidate;  // TRUE: controls to members; FALSE: members to controls
    CDialog* m_pDlgWnd;

    // The control about to be exchanged; Fail() gives it the focus.
    HWND PrepareCtrl(int id);
    HWND LastControl() const { return m_hLastControl; }
    // Stops the exchange at the last prepared control.
    [[noreturn]] void Fail();

private:
    HWND m_hLastControl;
};

void DDX_Check(CDataExchange* dx, int id, int& value);
void DDX_Text(CDataExchange* dx, int id, std::string& value);
// On loading, limits the edit control to count characters; on saving, a longer
// value brings "Please enter no more than %1 characters." and stops the exchange.
void DDV_MaxChars(CDataExchange* dx, const std::string& value, int count);

class CDialog : public CWnd {
public:
    // parent NULL: owned by the application's main window.
    explicit CDialog(UINT idTemplate, CWnd* parent = NULL);

    // Runs the dialog modally; returns the code given to EndDialog, or -1 when the
    // dialog could not be created.
    virtual INT_PTR DoModal();
    // Exchanges all members with the controls; FALSE when a value was refused.
    BOOL UpdateData(BOOL saveAndValidate = TRUE);
    void EndDialog(int result);

protected:
    virtual BOOL OnInitDialog();  // loads the controls from the members
    virtual void OnOK();          // takes the values and ends with IDOK
    virtual void OnCancel();      // ends with IDCANCEL, taking nothing
    virtual void DoDataExchange(CDataExchange* dx);

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    UINT m_nIDTemplate;
    CWnd* m_pParentWnd;

private:
    static INT_PTR CALLBACK StaticDialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
};
