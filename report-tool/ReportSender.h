// Sends reports off the window thread, one at a time: each new report first,
// then the outbox's waiting ones, oldest first, at start-up, after every report
// that was sent, and on a timer that waits longer after each failure (the
// outbox's RetrySeconds, doubling up to an hour; back to the start after a
// success). What it does reaches the window as posted messages.
#pragma once
#include <windows.h>

#include <deque>
#include <string>

#include "Outbox.h"
#include "ReportUploader.h"

// wParam: a ReportOutcome; lParam: TRUE when no Internet handle could be had.
#define WM_REPORT_DONE (WM_APP + 1)
// wParam: how many reports wait in the outbox.
#define WM_OUTBOX_CHANGED (WM_APP + 2)

// What became of a new report.
enum ReportOutcome {
    kReportSent,
    kReportKept,     // not sent; waits in the outbox
    kReportRefused,  // refused as malformed or too large: set aside, not sent again
    kReportLost,     // not sent and could not be kept
};

// Whether a failed answer means the report itself is at fault, so that
// sending it again cannot help.
bool RefusedForGood(const UploadResult& result);

class CReportSender {
public:
    // toolFolder with its trailing backslash; iniPath: server.ini, read before
    // every send so that a mended address is used at once; agent: the User-Agent.
    CReportSender(const std::string& toolFolder, const std::string& iniPath, const std::string& agent);
    ~CReportSender();

    // Removes what a kill left half written and starts the thread, which tells
    // window.
    bool Start(HWND window);

    // Keeps record in the outbox (on the calling thread, so it is on disk before
    // this returns) and has it sent next; sends it at once, on the calling
    // thread, when the sending thread could not be started.
    void Submit(const report::OutboxRecord& record);

    // Asks the thread to end and waits up to waitMs for it. A send under way
    // may outlast the wait: the report stays in the outbox whole, and true is
    // returned only when the thread has ended (the object may then go).
    bool Stop(DWORD waitMs);

    size_t Waiting() const { return m_outbox.Count(); }

private:
    CReportSender(const CReportSender&) = delete;
    CReportSender& operator=(const CReportSender&) = delete;

    struct Fresh {
        report::OutboxRecord record;
        std::string path;  // in the outbox, or empty when it could not be kept
    };

    static DWORD WINAPI ThreadMain(void* self);
    void Run();
    bool TakeFresh(Fresh& fresh);
    bool IsFresh(const std::string& path);
    UploadResult Send(const report::OutboxRecord& record);
    void SendFresh(Fresh& fresh, bool& passNow);
    // Sends the waiting reports in turn; false when one failed and the rest wait.
    bool SendWaiting();
    bool Stopping() const { return WaitForSingleObject(m_stop, 0) == WAIT_OBJECT_0; }
    void TellCount();

    std::string m_strIniPath;
    std::string m_strAgent;
    COutbox m_outbox;
    HWND m_window;
    HANDLE m_thread;
    HANDLE m_stop;  // manual reset
    HANDLE m_wake;  // auto reset: a new report
    CRITICAL_SECTION m_lock;  // guards m_fresh and outbox writes against listing
    std::deque<Fresh> m_fresh;
};
