/*
 * Runs modal dialogs and the exchange of values between a dialog's members and its controls.
 * DoModal passes the object through DialogBoxParamA, and StaticDialogProc attaches it on
 * WM_INITDIALOG, which centres the dialog and loads the controls through UpdateData(FALSE). OK
 * calls UpdateData(TRUE), where DoDataExchange runs the DDX_ and DDV_ calls in order. A refused
 * value calls Fail, whose exception UpdateData catches, so the dialog stays open. Each DDX_ call
 * prepares its control first, so a DDV_ call right after it acts on that control.
 */
#include "Dialog.h"

#include "App.h"

namespace {

// Thrown by CDataExchange::Fail; caught by UpdateData.
struct ExchangeStopped {};

}  // namespace

CDataExchange::CDataExchange(CDialog* dialog, BOOL saveAndValidate)
    : m_bSaveAndValidate(saveAndValidate), m_pDlgWnd(dialog), m_hLastControl(NULL)
{
}

HWND CDataExchange::PrepareCtrl(int id)
{
    m_hLastControl = GetDlgItem(m_pDlgWnd->m_hWnd, id);
    return m_hLastControl;
}

void CDataExchange::Fail()
{
    if (m_hLastControl) {
        SetFocus(m_hLastControl);
        // Selecting the whole text lets the user retype the refused value at once.
        SendMessageA(m_hLastControl, EM_SETSEL, 0, -1);
    }
    throw ExchangeStopped();
}

void DDX_Check(CDataExchange* dx, int id, int& value)
{
    HWND control = dx->PrepareCtrl(id);
    if (dx->m_bSaveAndValidate) {
        LRESULT state = SendMessageA(control, BM_GETCHECK, 0, 0);
        // A three-state box reads BST_INDETERMINATE as 2, so the third state survives a save and
        // load; any other state reads as 0.
        value = state == BST_CHECKED ? 1 : state == BST_INDETERMINATE ? 2 : 0;
    } else {
        SendMessageA(control, BM_SETCHECK, value == 1 ? BST_CHECKED : value == 2 ? BST_INDETERMINATE : BST_UNCHECKED,
                     0);
    }
}

void DDX_Text(CDataExchange* dx, int id, std::string& value)
{
    HWND control = dx->PrepareCtrl(id);
    if (dx->m_bSaveAndValidate) {
        int length = GetWindowTextLengthA(control);
        // One extra char leaves room for the NUL that GetWindowTextA writes; the string is then
        // cut to the count actually copied, or to empty when nothing was copied.
        std::string text(static_cast<size_t>(length) + 1, '\0');
        int got = GetWindowTextA(control, &text[0], length + 1);
        text.resize(got > 0 ? static_cast<size_t>(got) : 0);
        value = text;
    } else {
        SetWindowTextA(control, value.c_str());
    }
}

void DDV_MaxChars(CDataExchange* dx, const std::string& value, int count)
{
    if (!dx->m_bSaveAndValidate) {
        // The last prepared control is the edit of this value.
        if (HWND control = dx->LastControl())
            SendMessageA(control, EM_LIMITTEXT, static_cast<WPARAM>(count), 0);
        return;
    }
    // Example: count 10 and an 11-character value show "Please enter no more than 10 characters."
    // and stop the exchange.
    if (value.size() > static_cast<size_t>(count)) {
        std::string text = "Please enter no more than %1 characters.";
        text.replace(text.find("%1"), 2, std::to_string(count));
        AfxMessageBox(text.c_str(), MB_ICONEXCLAMATION);
        dx->Fail();
    }
}

CDialog::CDialog(UINT idTemplate, CWnd* parent) : m_nIDTemplate(idTemplate), m_pParentWnd(parent) {}

INT_PTR CDialog::DoModal()
{
    HWND owner = NULL;
    if (m_pParentWnd)
        owner = m_pParentWnd->m_hWnd;
    else if (AfxGetApp() && AfxGetApp()->m_pMainWnd)
        owner = AfxGetApp()->m_pMainWnd->m_hWnd;
    // The object pointer travels as the init parameter; StaticDialogProc reads it back on
    // WM_INITDIALOG.
    return DialogBoxParamA(AfxGetApp()->m_hInstance, MAKEINTRESOURCEA(m_nIDTemplate), owner, StaticDialogProc,
                           reinterpret_cast<LPARAM>(this));
}

BOOL CDialog::UpdateData(BOOL saveAndValidate)
{
    CDataExchange dx(this, saveAndValidate);
    try {
        DoDataExchange(&dx);
    } catch (const ExchangeStopped&) {
        return FALSE;
    }
    return TRUE;
}

void CDialog::EndDialog(int result)
{
    ::EndDialog(m_hWnd, result);
}

BOOL CDialog::OnInitDialog()
{
    UpdateData(FALSE);
    return TRUE;  // the focus goes to the first tab stop
}

void CDialog::OnOK()
{
    if (!UpdateData(TRUE))
        return;
    EndDialog(IDOK);
}

void CDialog::OnCancel()
{
    EndDialog(IDCANCEL);
}

void CDialog::DoDataExchange(CDataExchange*) {}

LRESULT CDialog::DefWindowProc(UINT, WPARAM, LPARAM)
{
    // A dialog procedure that returns FALSE leaves the message to the dialog manager.
    return FALSE;  // the dialog manager does the default handling
}

LRESULT CDialog::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG: {
        // Dialogs come up in the middle of their owner (or of the screen, since
        // a hidden frame owns the report tool's dialogs).
        CenterWindow();
        return OnInitDialog();
    }
    case WM_COMMAND:
        // Mapped commands come first, so a derived map's entry for IDOK or IDCANCEL takes the
        // place of OnOK or OnCancel.
        if (OnCmdMsg(LOWORD(wParam)))
            return TRUE;
        if (LOWORD(wParam) == IDOK) {
            OnOK();
            return TRUE;
        }
        if (LOWORD(wParam) == IDCANCEL) {
            OnCancel();
            return TRUE;
        }
        return FALSE;
    default:
        break;
    }
    LRESULT result = 0;
    if (CallEntry(message, wParam, lParam, result)) {
        // A dialog procedure returns only handled or not handled; the message's own result has to
        // go into DWLP_MSGRESULT.
        SetWindowLongPtrA(m_hWnd, DWLP_MSGRESULT, result);
        return TRUE;
    }
    return FALSE;
}

INT_PTR CALLBACK CDialog::StaticDialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    CDialog* dialog = static_cast<CDialog*>(FromHandle(hwnd));
    // Messages that arrive before WM_INITDIALOG find no object and are left to the dialog manager.
    if (!dialog && message == WM_INITDIALOG) {
        dialog = reinterpret_cast<CDialog*>(lParam);
        dialog->Attach(hwnd);
    }
    if (!dialog)
        return FALSE;
    INT_PTR result = AfxCallWindowProc(dialog, message, wParam, lParam);
    // After the dialog's last message the property is removed and the object no longer holds the
    // handle.
    if (message == WM_NCDESTROY)
        dialog->Detach();
    return result;
}
