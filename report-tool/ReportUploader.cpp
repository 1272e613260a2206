#include "ReportUploader.h"

#include <wininet.h>

#include <new>

#include "BugReportDlg.h"
#include "ReportCore.h"

namespace {

const char kAddressSection[] = "Address";

// Closes a WinINet handle on every way out.
struct InternetHandle {
    HINTERNET handle;
    explicit InternetHandle(HINTERNET h = NULL) : handle(h) {}
    ~InternetHandle()
    {
        if (handle)
            InternetCloseHandle(handle);
    }
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;
};

struct FileHandle {
    HANDLE handle;
    explicit FileHandle(HANDLE h) : handle(h) {}
    ~FileHandle()
    {
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
};

}  // namespace

CReportUploader::CReportUploader(const char* zipPath)
{
    m_szZipPath[0] = m_szIniPath[0] = m_szHost[0] = m_szObject[0] = '\0';
    lstrcpynA(m_szZipPath, zipPath ? zipPath : "", MAX_PATH);
    std::string folder = ToolFolder();
    if (!folder.empty() && folder.size() + lstrlenA("server.ini") < MAX_PATH)
        lstrcpynA(m_szIniPath, (folder + "server.ini").c_str(), MAX_PATH);
}

CReportUploader::~CReportUploader() {}

bool CReportUploader::Upload(const std::string& name, const std::string& version, const std::string& userText)
{
    m_strVersion = version;
    m_strUser = name;
    m_strUserText = report::UploadUserText(userText);
    return PostReport();
}

bool CReportUploader::PostReport()
{
    char agent[MAX_PATH] = "";
    GetModuleFileNameA(NULL, agent, sizeof(agent));
    agent[MAX_PATH - 1] = '\0';

    InternetHandle internet(InternetOpenA(agent, INTERNET_OPEN_TYPE_PRECONFIG, NULL, NULL, 0));
    if (!internet.handle) {
        MessageBoxA(NULL, "It appears that you have no Internet connection.\nPlease connect and try again.", "Error",
                    MB_ICONERROR | MB_OK);
        return false;
    }
    if (!m_szIniPath[0])
        return false;
    GetPrivateProfileStringA(kAddressSection, "ip", "", m_szHost, sizeof(m_szHost), m_szIniPath);
    if (!m_szHost[0])
        return false;
    InternetHandle connection(InternetConnectA(internet.handle, m_szHost, INTERNET_DEFAULT_HTTP_PORT, "", "",
                                               INTERNET_SERVICE_HTTP,
                                               INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_KEEP_CONNECTION, 0));
    GetPrivateProfileStringA(kAddressSection, "path", "", m_szObject, sizeof(m_szObject), m_szIniPath);
    if (!m_szObject[0])
        return false;
    if (!connection.handle)
        return false;
    InternetHandle request(HttpOpenRequestA(connection.handle, "POST", m_szObject, NULL, NULL, NULL,
                                            INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_KEEP_CONNECTION |
                                                INTERNET_FLAG_FORMS_SUBMIT,
                                            0));
    if (!request.handle)
        return false;

    FileHandle file(CreateFileA(m_szZipPath, GENERIC_READ, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL));
    if (file.handle == INVALID_HANDLE_VALUE)
        return false;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file.handle, &size) || size.QuadPart > 0x7FFFFFFF)
        return false;  // the body travels in one buffer
    std::string boundary = report::MakeBoundary(GetTickCount());
    std::string header = "Content-Type: multipart/form-data; boundary=" + boundary;

    std::string body;
    DWORD length = 0;
    try {
        if (!BuildRequestBody(body, length, boundary, m_szZipPath, file.handle, static_cast<DWORD>(size.QuadPart)))
            return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
    return HttpSendRequestA(request.handle, header.c_str(), static_cast<DWORD>(-1), &body[0], length) != FALSE;
}

bool CReportUploader::BuildRequestBody(std::string& body, DWORD& length, const std::string& boundary,
                                       const char* zipPath, HANDLE file, DWORD fileSize)
{
    std::string head = report::BodyHead(boundary, m_strUser, m_strVersion, m_strUserText, zipPath);
    std::string tail = report::BodyTail(boundary);
    // Sized for exactly what goes in, whatever the lengths of the values.
    body.assign(head.size() + fileSize + tail.size(), '\0');
    std::copy(head.begin(), head.end(), body.begin());
    DWORD got = 0;
    if (fileSize && (!ReadFile(file, &body[head.size()], fileSize, &got, NULL) || got != fileSize))
        return false;
    std::copy(tail.begin(), tail.end(), body.begin() + static_cast<std::ptrdiff_t>(head.size() + fileSize));
    length = static_cast<DWORD>(body.size());
    return true;
}
