#include "BugReportDlg.h"

#include "ReportText.h"
#include "resource.h"

namespace {

const char kUserSection[] = "User";

// A profile value of at most 199 characters, or empty.
std::string ReadProfileString(const char* key, const std::string& iniPath)
{
    char value[200] = "";
    if (iniPath.empty())
        return value;
    GetPrivateProfileStringA(kUserSection, key, "", value, sizeof(value), iniPath.c_str());
    return value;
}

}  // namespace

std::string ToolFolder()
{
    char path[MAX_PATH] = "";
    DWORD length = GetModuleFileNameA(NULL, path, sizeof(path));
    if (length == 0 || length >= sizeof(path))
        return std::string();
    std::string folder(path, length);
    size_t slash = folder.find_last_of('\\');
    return slash == std::string::npos ? std::string() : folder.substr(0, slash + 1);
}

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
    // Without a tool folder (a path too long for MAX_PATH) there is no server.ini:
    // a bare name would make the profile functions use the Windows folder.
    std::string folder = ToolFolder();
    m_strIniPath = folder.empty() ? std::string() : folder + "server.ini";
    std::string value = ReadProfileString("Name", m_strIniPath);
    if (!value.empty())
        m_strName = value;
    value = ReadProfileString("Email", m_strIniPath);
    if (!value.empty())
        m_strEmail = value;
    value = ReadProfileString("Phone", m_strIniPath);
    if (!value.empty())
        m_strPhone = value;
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

    report::SanitiseDescription(m_strReport);
    m_strUserInput = m_strReport;
    // The contact details are kept before any other report work, so they stay
    // even when the report later fails to go out.
    if (!m_strIniPath.empty()) {
        WritePrivateProfileStringA(kUserSection, "Name", m_strName.c_str(), m_strIniPath.c_str());
        if (!m_strEmail.empty())
            WritePrivateProfileStringA(kUserSection, "Email", m_strEmail.c_str(), m_strIniPath.c_str());
        if (!m_strPhone.empty())
            WritePrivateProfileStringA(kUserSection, "Phone", m_strPhone.c_str(), m_strIniPath.c_str());
    }
    m_strReport = report::ComposeUserBlock(m_strUserInput, m_strName, m_strEmail, m_strPhone, m_bAttachScreenshot != 0);
}
