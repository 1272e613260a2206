#include "ReportUploader.h"

#include <wininet.h>

#include <new>

#include "Handles.h"
#include "RequestBody.h"

namespace {

struct InternetHandleTraits {
    typedef HINTERNET Type;
    static HINTERNET Invalid() { return NULL; }
    static void Close(HINTERNET handle) { InternetCloseHandle(handle); }
};
typedef CHandleOwner<InternetHandleTraits> CInternetHandle;

UploadResult NotSent(DWORD error)
{
    return UploadResult{false, error, 0, false};
}

// Only a 2xx answer means the server took the report: anything else (a refusal,
// a redirect, a server error) leaves it unsent.
UploadResult Answered(DWORD status)
{
    return UploadResult{status >= 200 && status <= 299, 0, status, false};
}

// Bounds the wait for the connection, the body's way out and the answer, so a
// server that never answers ends as a failed upload. Set on every handle: the
// layers differ in which handles they read them from.
void SetTimeouts(HINTERNET handle, DWORD milliseconds)
{
    for (DWORD option : {INTERNET_OPTION_CONNECT_TIMEOUT, INTERNET_OPTION_SEND_TIMEOUT, INTERNET_OPTION_RECEIVE_TIMEOUT})
        InternetSetOptionA(handle, option, &milliseconds, sizeof(milliseconds));
}

}  // namespace

CReportUploader::CReportUploader(const char* zipPath, const std::string& agent, const ServerAddress& server)
    : m_strAgent(agent)
{
    lstrcpynA(m_szZipPath, zipPath ? zipPath : "", MAX_PATH);
    lstrcpynA(m_szHost, server.host.c_str(), MAX_PATH);
    lstrcpynA(m_szObject, server.path.c_str(), MAX_PATH);
    m_nTimeoutMs = server.timeoutSeconds * 1000;
    m_bSecure = server.secure;
    m_nPort = static_cast<INTERNET_PORT>(
        server.port ? server.port : (server.secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT));
}

CReportUploader::~CReportUploader() {}

UploadResult CReportUploader::Upload(const std::string& name, const std::string& version, const std::string& userText)
{
    m_strVersion = version;
    m_strUser = name;
    m_strUserText = report::UploadUserText(userText);
    return PostReport();
}

UploadResult CReportUploader::UploadArchive(const std::string& name, const std::string& version,
                                            const std::string& userText, const std::string& archive)
{
    m_strVersion = version;
    m_strUser = name;
    m_strUserText = report::UploadUserText(userText);
    return PostReport(&archive);
}

UploadResult CReportUploader::PostReport(const std::string* archive)
{
    CInternetHandle internet(InternetOpenA(m_strAgent.c_str(), INTERNET_OPEN_TYPE_PRECONFIG, NULL, NULL, 0));
    if (!internet.IsValid()) {
        // The caller tells the user, if there is one to tell.
        UploadResult result = NotSent(GetLastError());
        result.noInternet = true;
        return result;
    }
    if (!m_szHost[0])
        return NotSent(0);
    SetTimeouts(internet.Get(), m_nTimeoutMs);
    CInternetHandle connection(InternetConnectA(internet.Get(), m_szHost, m_nPort, "", "",
                                                INTERNET_SERVICE_HTTP,
                                                INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_KEEP_CONNECTION, 0));
    DWORD connectError = connection.IsValid() ? 0 : GetLastError();
    if (!m_szObject[0])
        return NotSent(0);
    if (!connection.IsValid())
        return NotSent(connectError);
    CInternetHandle request(HttpOpenRequestA(connection.Get(), "POST", m_szObject, NULL, NULL, NULL,
                                             INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_KEEP_CONNECTION |
                                                 // A redirect followed would turn the POST into a
                                                 // GET without the report: it counts as not sent.
                                                 INTERNET_FLAG_FORMS_SUBMIT | INTERNET_FLAG_NO_AUTO_REDIRECT |
                                                 // The system checks the certificate; no error is ignored.
                                                 (m_bSecure ? INTERNET_FLAG_SECURE : 0),
                                             0));
    if (!request.IsValid())
        return NotSent(GetLastError());
    SetTimeouts(connection.Get(), m_nTimeoutMs);
    SetTimeouts(request.Get(), m_nTimeoutMs);

    std::string boundary = report::MakeBoundary(GetTickCount());
    std::string header = "Content-Type: multipart/form-data; boundary=" + boundary;
    std::string body;
    DWORD length = 0;
    try {
        if (archive) {
            if (archive->size() > 0x7FFFFFFF)
                return NotSent(ERROR_NOT_ENOUGH_MEMORY);  // the body travels in one buffer
            std::string head = report::BodyHead(boundary, m_strUser, m_strVersion, m_strUserText, m_szZipPath);
            body = head + *archive + report::BodyTail(boundary);
            length = static_cast<DWORD>(body.size());
        } else {
            CFileHandle file(
                CreateFileA(m_szZipPath, GENERIC_READ, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL));
            if (!file.IsValid())
                return NotSent(GetLastError());
            LARGE_INTEGER size;
            if (!GetFileSizeEx(file.Get(), &size))
                return NotSent(GetLastError());
            if (size.QuadPart > 0x7FFFFFFF)
                return NotSent(ERROR_NOT_ENOUGH_MEMORY);  // the body travels in one buffer
            if (!BuildRequestBody(body, length, boundary, m_szZipPath, file.Get(), static_cast<DWORD>(size.QuadPart)))
                return NotSent(GetLastError());
        }
    } catch (const std::bad_alloc&) {
        return NotSent(ERROR_NOT_ENOUGH_MEMORY);
    }
    if (!HttpSendRequestA(request.Get(), header.c_str(), static_cast<DWORD>(-1), &body[0], length))
        return NotSent(GetLastError());
    DWORD status = 0;
    DWORD statusSize = sizeof(status);
    if (!HttpQueryInfoA(request.Get(), HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &statusSize, NULL))
        return NotSent(GetLastError());
    return Answered(status);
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
    if (fileSize && (!ReadFile(file, &body[head.size()], fileSize, &got, NULL) || got != fileSize)) {
        if (GetLastError() == NO_ERROR)
            SetLastError(ERROR_HANDLE_EOF);  // fewer bytes than the file's size
        return false;
    }
    std::copy(tail.begin(), tail.end(), body.begin() + static_cast<std::ptrdiff_t>(head.size() + fileSize));
    length = static_cast<DWORD>(body.size());
    return true;
}
