// Sends feed.zip to the report server: one multipart/form-data POST on port 80
// through WinINet, with the name, version and description as parameters of the
// part's header.
#pragma once
#include <windows.h>

#include <string>

class CReportUploader {
public:
    // zipPath: the archive's full path (at most 259 characters are kept).
    explicit CReportUploader(const char* zipPath);
    virtual ~CReportUploader();

    // Stores the texts, sanitises and cuts the user text, and posts the report.
    // True when the request went out and the server answered (any status).
    bool Upload(const std::string& name, const std::string& version, const std::string& userText);
    bool PostReport();
    // Writes the whole body into body (sized for it) and sets its length; false
    // when the file cannot be read whole.
    bool BuildRequestBody(std::string& body, DWORD& length, const std::string& boundary, const char* zipPath,
                          HANDLE file, DWORD fileSize);

    std::string m_strUserText;
    std::string m_strUser;
    std::string m_strVersion;
    char m_szZipPath[MAX_PATH];
    char m_szIniPath[MAX_PATH];
    char m_szHost[MAX_PATH];
    char m_szObject[MAX_PATH];

private:
    CReportUploader(const CReportUploader&) = delete;
    CReportUploader& operator=(const CReportUploader&) = delete;
};
