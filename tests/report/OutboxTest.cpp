// The outbox, end to end: a report that could not be sent is kept in the tool
// folder's outbox\ and goes by itself later, at start-up and on a timer, with
// no window shown; a kill or an exit at any moment loses nothing, and the
// outbox keeps to its bounds.
#include <cstdio>
#include <functional>

#include "ReportRunFixture.h"

namespace {

// Polls until done() holds, up to timeoutMs.
bool WaitUntil(const std::function<bool()>& done, DWORD timeoutMs)
{
    DWORD start = GetTickCount();
    while (!done()) {
        if (GetTickCount() - start > timeoutMs)
            return false;
        Sleep(100);
    }
    return true;
}

unsigned long long FileTimeNow()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

const unsigned long long kMinute = 600000000ull;  // in 100 ns units

class Outbox : public ReportRun {
protected:
    // The outbox's name of a report kept minutesAgo.
    std::string NameOf(unsigned long long minutesAgo, unsigned serial, const char* suffix = ".report")
    {
        char name[64];
        std::snprintf(name, sizeof(name), "%016llx-%08lx-%08x%s", FileTimeNow() - minutesAgo * kMinute, 0x77ul,
                      serial, suffix);
        return Tool("outbox\\") + name;
    }

    // A waiting report as an earlier run of the tool left it, kept minutesAgo.
    std::string PutWaiting(const std::string& text, unsigned long long minutesAgo, unsigned serial)
    {
        report::OutboxRecord record;
        record.user = "Ann";
        record.version = "5.4.3.210";
        record.userText = text;
        record.fileName = Tool("feed.zip");
        record.archive = "PK\5\6" + std::string(18, '\0') + text;  // an empty archive with a comment-ish tail
        CreateDirectoryA(Tool("outbox").c_str(), NULL);
        std::string path = NameOf(minutesAgo, serial);
        WriteBytes(path, report::EncodeOutboxRecord(record));
        return path;
    }

    // The description of each request the receiver took since before, in order.
    std::vector<std::string> TextsSince(int before)
    {
        std::vector<std::string> texts;
        for (int n = before + 1; n <= RequestCount(); ++n) {
            std::istringstream lines(ReadBytes(Spool() + "\\" + std::to_string(n) + ".txt"));
            std::string line;
            while (std::getline(lines, line))
                if (line.compare(0, 15, "param.usertext=") == 0)
                    texts.push_back(line.substr(15));
        }
        return texts;
    }

    size_t WaitingCount() const
    {
        size_t count = 0;
        for (const std::string& file : OutboxFiles())  // not refused\..., not a temporary file
            count += file.find('\\') == std::string::npos && EndsWith(file, ".report") ? 1 : 0;
        return count;
    }

    bool NoBoxShown() const { return FindWindows(m_program.ProcessId(), "#32770", nullptr).empty(); }
};

TEST_F(Outbox, AReportFiledWhileTheServerIsDownGoesByItselfWhenItIsBack)
{
    WriteServerIni("/status/503/upload", "127.0.0.2", "[Outbox]\r\nRetrySeconds=1\r\n");
    ReportOutcome outcome = FileReport();
    ASSERT_EQ(1u, outcome.boxes.size());
    EXPECT_EQ(kKept, outcome.boxes[0].text);
    ASSERT_EQ(1u, WaitingCount());
    std::string zip = ReadBytes(Tool("feed.zip"));

    // The server is back: no click, no box, and the report arrives whole.
    int before = RequestCount();
    WriteServerIni("/reports/upload", "127.0.0.2", "[Outbox]\r\nRetrySeconds=1\r\n");
    ASSERT_TRUE(WaitUntil([&] { return WaitingCount() == 0; }, 60000));
    EXPECT_TRUE(NoBoxShown());
    ASSERT_EQ(before + 1, RequestCount());
    Request request = LastRequest();
    EXPECT_EQ("/reports/upload", request.fields["target"]);
    EXPECT_EQ("Crash on start  Saw error", request.fields["param.usertext"]);
    EXPECT_EQ("Ann", request.fields["param.user"]);
    EXPECT_EQ(Tool("feed.zip"), request.fields["param.filename"]);
    EXPECT_EQ(zip, request.part);
    ASSERT_TRUE(ExtractFirstEntry(request));
    EXPECT_EQ("client log\r\n", ReadBytes(Tool("out\\KVCLIENT.LOG")));
    EXPECT_TRUE(OutboxFiles().empty());
}

// What a kill can leave behind, found at the next start: whole reports are
// sent oldest first, a half-written one is removed unsent, a damaged one is
// set aside unsent, one past the age bound is dropped.
TEST_F(Outbox, AtStartUpWaitingReportsGoOldestFirstAndLeftoversAreTidied)
{
    PutWaiting("second", 10, 2);
    PutWaiting("first", 20, 1);
    std::string old = PutWaiting("too old", 31 * 24 * 60, 3);
    std::string cut = PutWaiting("cut short", 5, 4);
    std::string whole = ReadBytes(cut);
    DeleteFileA(cut.c_str());
    WriteBytes(cut + ".tmp", whole.substr(0, whole.size() / 2));
    std::string damaged = NameOf(15, 6);
    WriteBytes(damaged, "KVOUTBOX 1\r\n3\r\nAnn\r\n");
    ASSERT_EQ(5u, ListFiles(Tool("outbox")).size());

    int before = RequestCount();
    StartTool();
    ASSERT_TRUE(WaitUntil([&] { return WaitingCount() == 0; }, 60000));
    EXPECT_EQ((std::vector<std::string>{"first", "second"}), TextsSince(before));
    EXPECT_FALSE(Exists(old));
    std::vector<std::string> left = OutboxFiles();
    EXPECT_EQ((std::vector<std::string>{"refused" + damaged.substr(damaged.find_last_of('\\'))}), left);
    EXPECT_TRUE(NoBoxShown());
}

TEST_F(Outbox, WhenFullTheOldestReportGivesWay)
{
    WriteServerIni("/status/503/upload", "127.0.0.2", "[Outbox]\r\nMaxReports=2\r\nRetrySeconds=3600\r\n");
    for (const char* text : {"one", "two", "three"}) {
        ReportInput input;
        input.description = text;
        ReportOutcome outcome = FileReport(input);
        ASSERT_EQ(1u, outcome.boxes.size());
        EXPECT_EQ(kKept, outcome.boxes[0].text);
    }
    std::vector<std::string> kept = OutboxFiles();
    ASSERT_EQ(2u, kept.size());
    EXPECT_EQ("two", WaitingRecord(Tool("outbox\\") + kept[0]).userText);
    EXPECT_EQ("three", WaitingRecord(Tool("outbox\\") + kept[1]).userText);
}

TEST_F(Outbox, AReportTooLargeForTheSizeBoundIsNotKept)
{
    WriteServerIni("/status/503/upload", "127.0.0.2", "[Outbox]\r\nMaxMegabytes=1\r\nRetrySeconds=3600\r\n");
    WriteBytes(Product("18.log"), PatternBytes(3 << 20, 7));  // packs to more than a megabyte
    ReportOutcome outcome = FileReport();
    ASSERT_EQ(1u, outcome.boxes.size());
    EXPECT_EQ(kNotSent, outcome.boxes[0].text);
    EXPECT_TRUE(OutboxFiles().empty());
}

// Killed at points from the user's Send on, while the report is packed and
// kept: every report the outbox holds afterwards is whole, and after a restart
// every one of them arrives whole.
TEST_F(Outbox, AKillWhileAReportIsKeptLeavesItWholeOrNotAtAll)
{
    WriteServerIni("/status/503/upload", "127.0.0.2", "[Outbox]\r\nRetrySeconds=3600\r\n");
    WriteBytes(Product("18.log"), PatternBytes(16 << 20, 3));  // long enough to pack and keep to be cut
    // The last round waits until the report is kept, then kills.
    const DWORD untilKept = 0xFFFFFFFFu;
    for (DWORD delay : std::vector<DWORD>{0, 200, 400, 800, 1600, untilKept}) {
        size_t keptBefore = WaitingCount();
        WriteBytes(Product("kvClient.log"), "client log\r\n");
        StartTool();
        PostMessageA(m_frame, reporter::kTrayMessage, reporter::kTrayId, WM_LBUTTONDBLCLK);
        HWND dialog = WaitForWindow(m_program.ProcessId(), "#32770", "Bug Report", kWait);
        ASSERT_NE(nullptr, dialog);
        SetControlText(GetDlgItem(dialog, reporter::kName), "Ann");
        SetControlText(GetDlgItem(dialog, reporter::kDescription), "killed after " + std::to_string(delay));
        PressButton(dialog, IDOK);
        if (delay == untilKept)
            EXPECT_TRUE(WaitUntil([&] { return WaitingCount() > keptBefore; }, 60000));
        else
            Sleep(delay);
        m_program.Kill();
        m_frame = NULL;
        for (const std::string& file : OutboxFiles())
            if (EndsWith(file, ".report"))
                EXPECT_FALSE(WaitingRecord(Tool("outbox\\") + file).archive.empty()) << delay;
    }
    size_t kept = WaitingCount();
    EXPECT_GT(kept, 0u);

    WriteServerIni("/reports/upload");
    int before = RequestCount();
    StartTool();
    ASSERT_TRUE(WaitUntil([&] { return OutboxFiles().empty(); }, 120000));  // temporary files gone too
    EXPECT_EQ(before + static_cast<int>(kept), RequestCount());
    for (int n = before + 1; n <= RequestCount(); ++n) {
        WriteBytes(Tool("received.zip"), ReadBytes(Spool() + "\\" + std::to_string(n) + ".part"));
        ArchiveListing listing = ListArchive(Tool("received.zip"));
        EXPECT_EQ(zip::Error::None, listing.error) << n;
        EXPECT_FALSE(listing.entries.empty()) << n;
    }
    std::printf("kills left %u whole reports; all arrived\n", static_cast<unsigned>(kept));
}

// A resend under way when the user ends the tool, or when it is killed: the
// report stays whole and goes at the next start.
enum class Ending { Exit, Kill };

class EndDuringResend : public Outbox, public ::testing::WithParamInterface<Ending> {};

TEST_P(EndDuringResend, TheReportStaysWholeAndGoesAtTheNextStart)
{
    WriteServerIni("/hang/upload", "127.0.0.2", "timeout=120\r\n");
    std::string path = PutWaiting("under way", 1, 1);
    std::string bytes = ReadBytes(path);
    report::OutboxRecord kept;
    int before = RequestCount();
    StartTool();
    ASSERT_TRUE(WaitUntil([&] { return RequestCount() == before + 1; }, 30000));  // the server has it, unanswered
    if (GetParam() == Ending::Exit) {
        // The send blocks no window: a new report opens its dialog meanwhile.
        PostMessageA(m_frame, reporter::kTrayMessage, reporter::kTrayId, WM_LBUTTONDBLCLK);
        HWND dialog = WaitForWindow(m_program.ProcessId(), "#32770", "Bug Report", 15000);
        ASSERT_NE(nullptr, dialog);
        PressButton(dialog, IDCANCEL);
        EXPECT_TRUE(WaitForWindowGone(dialog, 15000));
        PostMessageA(m_frame, WM_COMMAND, reporter::kExit, 0);
        EXPECT_TRUE(m_program.WaitForExit(15000));  // not the two minutes of the send
    }
    m_program.Kill();
    m_frame = NULL;
    ASSERT_TRUE(Exists(path));
    EXPECT_EQ(bytes, ReadBytes(path));

    WriteServerIni("/reports/upload");
    before = RequestCount();
    StartTool();
    ASSERT_TRUE(WaitUntil([&] { return WaitingCount() == 0; }, 60000));
    EXPECT_EQ((std::vector<std::string>{"under way"}), TextsSince(before));
    EXPECT_EQ(report::DecodeOutboxRecord(bytes, kept) ? kept.archive : "", LastRequest().part);
}

INSTANTIATE_TEST_SUITE_P(Ending, EndDuringResend, ::testing::Values(Ending::Exit, Ending::Kill),
                         [](const ::testing::TestParamInfo<Ending>& info) {
                             return std::string(info.param == Ending::Exit ? "Exit" : "Kill");
                         });

}  // namespace
