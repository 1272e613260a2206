// Sends feed.zip to the report server: one multipart/form-data POST through
// WinINet, on port 80 (or over HTTPS on 443 with server.ini's "secure", or on
// its "port"), with the name, version and description as parameters of the
// part's header. A certificate the system does not trust fails the upload.
#pragma once
#include <windows.h>
#include <wininet.h>

#include <string>

#include "ServerIni.h"

// How an upload ended: sent (the server answered with a 2xx status), or not and
// why: the HTTP status the server answered with (0 when no answer came), or the
// WinINet or Win32 error code of the step that failed (0 when the step that
// stopped it was not a call: a missing address, an unreadable file).
struct UploadResult {
    bool sent;
    DWORD error;
    DWORD status;
    bool noInternet;  // the Internet handle itself could not be had
};

class CReportUploader {
public:
    // zipPath: the archive's full path (at most 259 characters are kept); agent:
    // the User-Agent, the running program's path; server: from server.ini.
    CReportUploader(const char* zipPath, const std::string& agent, const ServerAddress& server);
    virtual ~CReportUploader();

    // Stores the texts, cleans and cuts the user text, and posts the report.
    UploadResult Upload(const std::string& name, const std::string& version, const std::string& userText);
    // The same with the archive's bytes given; the file name goes into the
    // request as it is.
    UploadResult UploadArchive(const std::string& name, const std::string& version, const std::string& userText,
                               const std::string& archive);
    // Reads the archive from its file unless archive is given.
    UploadResult PostReport(const std::string* archive = nullptr);
    // Writes the whole body into body (sized for it) and sets its length; false
    // when the file cannot be read whole.
    bool BuildRequestBody(std::string& body, DWORD& length, const std::string& boundary, const char* zipPath,
                          HANDLE file, DWORD fileSize);

    std::string m_strUserText;
    std::string m_strUser;
    std::string m_strVersion;
    char m_szZipPath[MAX_PATH];
    char m_szHost[MAX_PATH];
    char m_szObject[MAX_PATH];

private:
    CReportUploader(const CReportUploader&) = delete;
    CReportUploader& operator=(const CReportUploader&) = delete;

    std::string m_strAgent;
    DWORD m_nTimeoutMs;
    bool m_bSecure;
    INTERNET_PORT m_nPort;
};
