/*
 * Stores each new report in the outbox and sends it from one worker thread, which also works
 * through the outbox's older reports. Submit keeps a report and queues it in m_fresh under m_lock,
 * then signals m_wake. Run waits on m_stop and m_wake, with a timeout set by the retry schedule,
 * and sends queued reports first through SendFresh. After a timeout or a successful new send, it
 * walks the outbox with SendWaiting. Results reach m_window as posted messages.
 */
#include "ReportSender.h"

namespace {

// The retry ceiling of one hour. The doubling at the end of Run stops here.
const DWORD kMaxRetryMs = 3600 * 1000;

class CLock {
public:
    explicit CLock(CRITICAL_SECTION& section) : m_section(section) { EnterCriticalSection(&m_section); }
    ~CLock() { LeaveCriticalSection(&m_section); }
    CLock(const CLock&) = delete;
    CLock& operator=(const CLock&) = delete;

private:
    CRITICAL_SECTION& m_section;
};

}  // namespace

// Only these four statuses set a report aside for good. Any other, including status 0 when no
// answer came, leaves the report to be tried again.
bool RefusedForGood(const UploadResult& result)
{
    switch (result.status) {
    case 400:  // malformed
    case 413:  // too large
    case 415:  // not a type the server takes
    case 422:  // well-formed but unusable
        return true;
    default:
        return false;  // 404 included: the administrator mends the path
    }
}

CReportSender::CReportSender(const std::string& toolFolder, const std::string& iniPath, const std::string& agent)
    : m_strIniPath(iniPath), m_strAgent(agent), m_outbox(toolFolder), m_window(NULL), m_thread(NULL),
      m_stop(CreateEventA(NULL, TRUE, FALSE, NULL)), m_wake(CreateEventA(NULL, FALSE, FALSE, NULL))
{
    InitializeCriticalSection(&m_lock);
}

CReportSender::~CReportSender()
{
    Stop(INFINITE);
    if (m_thread)
        CloseHandle(m_thread);
    if (m_stop)
        CloseHandle(m_stop);
    if (m_wake)
        CloseHandle(m_wake);
    DeleteCriticalSection(&m_lock);
}

bool CReportSender::Start(HWND window)
{
    if (m_thread || !m_stop || !m_wake)
        return false;
    m_window = window;
    m_outbox.RemoveUnfinished();
    m_thread = CreateThread(NULL, 0, ThreadMain, this, 0, NULL);
    return m_thread != NULL;
}

void CReportSender::Submit(const report::OutboxRecord& record)
{
    // Read outside the lock, because only the write and the queueing need it. This way SendWaiting
    // never lists a half-written file.
    OutboxSettings bounds = ReadOutboxSettings(m_strIniPath);
    {
        CLock lock(m_lock);
        Fresh fresh;
        fresh.record = record;
        fresh.path = m_outbox.Store(record, bounds);
        m_fresh.push_back(std::move(fresh));
    }
    if (m_thread) {
        SetEvent(m_wake);
        return;
    }
    // No thread to send it: sent here, so the report still gets its answer.
    Fresh fresh;
    bool passNow = false;
    if (TakeFresh(fresh))
        SendFresh(fresh, passNow);
}

bool CReportSender::Stop(DWORD waitMs)
{
    if (!m_thread)
        return true;
    SetEvent(m_stop);
    return WaitForSingleObject(m_thread, waitMs) == WAIT_OBJECT_0;
}

DWORD WINAPI CReportSender::ThreadMain(void* self)
{
    static_cast<CReportSender*>(self)->Run();
    return 0;
}

bool CReportSender::TakeFresh(Fresh& fresh)
{
    CLock lock(m_lock);
    if (m_fresh.empty())
        return false;
    fresh = std::move(m_fresh.front());
    m_fresh.pop_front();
    return true;
}

bool CReportSender::IsFresh(const std::string& path)
{
    CLock lock(m_lock);
    for (const Fresh& fresh : m_fresh)
        if (fresh.path == path)
            return true;
    return false;
}

UploadResult CReportSender::Send(const report::OutboxRecord& record)
{
    CReportUploader uploader(record.fileName.c_str(), m_strAgent, ReadServerAddress(m_strIniPath));
    return uploader.UploadArchive(record.user, record.version, record.userText, record.archive);
}

void CReportSender::SendFresh(Fresh& fresh, bool& passNow)
{
    UploadResult result = Send(fresh.record);
    ReportOutcome outcome;
    // A send that worked sets passNow, so Run goes on to the waiting reports. An empty path means
    // Store could not keep the report, so there is nothing to set aside or retry.
    if (result.sent) {
        m_outbox.Remove(fresh.path);
        outcome = kReportSent;
        passNow = true;
    } else if (fresh.path.empty()) {
        outcome = kReportLost;
    } else if (RefusedForGood(result)) {
        m_outbox.SetAside(fresh.path, ReadOutboxSettings(m_strIniPath));
        outcome = kReportRefused;
    } else {
        outcome = kReportKept;
    }
    PostMessageA(m_window, WM_REPORT_DONE, outcome, result.noInternet ? TRUE : FALSE);
}

bool CReportSender::SendWaiting()
{
    OutboxSettings bounds = ReadOutboxSettings(m_strIniPath);
    std::vector<std::string> waiting;
    {
        CLock lock(m_lock);  // no report is half kept while the folder is read
        waiting = m_outbox.Waiting(bounds);
    }
    for (const std::string& path : waiting) {
        // Returning true here counts as no failure: Run resets the retry delay and, with reports
        // still waiting, passes again at once.
        if (Stopping() || IsFresh(path))
            return true;  // a new report goes first; this one waits for the next pass
        {
            CLock lock(m_lock);
            if (!m_fresh.empty())
                return true;
        }
        report::OutboxRecord record;
        if (!m_outbox.Load(path, record)) {
            if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES)
                m_outbox.SetAside(path, bounds);  // damaged: kept for a look, never sent
            continue;
        }
        UploadResult result = Send(record);
        if (result.sent)
            m_outbox.Remove(path);
        else if (RefusedForGood(result))
            m_outbox.SetAside(path, bounds);
        else
            return false;
        TellCount();
    }
    return true;
}

void CReportSender::TellCount()
{
    PostMessageA(m_window, WM_OUTBOX_CHANGED, m_outbox.Count(), 0);
}

void CReportSender::Run()
{
    // Read once when the thread starts, so a later change to RetrySeconds takes effect only with a
    // new thread.
    const DWORD firstRetryMs = ReadOutboxSettings(m_strIniPath).retrySeconds * 1000;
    DWORD retryMs = firstRetryMs;
    bool scheduled = true;  // a pass at start-up
    DWORD dueAt = GetTickCount();
    TellCount();
    for (;;) {
        DWORD wait = INFINITE;
        if (scheduled) {
            // For example, dueAt 0x10 and now 0xFFFFFFF0 give 32 ms rather than a wait of nearly
            // fifty days.
            LONG remaining = static_cast<LONG>(dueAt - GetTickCount());  // right across the tick count's wrap
            wait = remaining > 0 ? static_cast<DWORD>(remaining) : 0;
        }
        HANDLE events[2] = {m_stop, m_wake};
        DWORD woke = WaitForMultipleObjects(2, events, FALSE, wait);
        if (woke == WAIT_OBJECT_0 || woke == WAIT_FAILED)
            return;
        // A wake from m_wake alone leaves passNow false. The waiting reports then go only after a
        // new report is sent or the timer runs out.
        bool passNow = woke == WAIT_TIMEOUT;

        Fresh fresh;
        while (!Stopping() && TakeFresh(fresh)) {
            SendFresh(fresh, passNow);
            // A new report kept after a failed send gets a retry pass, unless one is already due.
            if (!passNow && !scheduled && m_outbox.Count() > 0) {
                scheduled = true;
                dueAt = GetTickCount() + retryMs;
            }
            TellCount();
        }
        if (Stopping())
            return;
        if (!passNow)
            continue;
        if (SendWaiting()) {
            retryMs = firstRetryMs;
            scheduled = !Stopping() && m_outbox.Count() > 0;  // left for a new report: at once
            dueAt = GetTickCount();
        } else {
            scheduled = true;
            dueAt = GetTickCount() + retryMs;
            // Doubling stops at half the ceiling, so the value never overflows. With RetrySeconds
            // 60, the delays run 60 s, 120 s, and so on up to 1,920 s, then 3,600 s from then on.
            retryMs = retryMs >= kMaxRetryMs / 2 ? kMaxRetryMs : retryMs * 2;
        }
        TellCount();
    }
}
