// The fixture of whole-report tests: kvBugReporter under Wine, a copy of it in
// a tool folder of its own with a product installation beside it, the
// loopback receiver's spool, and a user who files reports from the tray.
#pragma once
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>

#include "OutboxRecord.h"
#include "ReporterIds.h"
#include "TestSupport.h"
#include "ZipArchive.h"

using namespace kvtest;

namespace {

// StartTool finds the tool's main frame by this exact title.
const char kFrameTitle[] = "kvBugReporter MainWnd";
const char kProductKey[] = "Software\\Zentora\\1.0\\Client";
const char kWineAppKey[] = "Software\\Wine\\AppDefaults\\kvBugReporter.exe";
// Upper bound in milliseconds for each window wait and exit wait in the fixture.
constexpr DWORD kWait = 30000;

// One request as the receiver spooled it: fields parsed from n.txt, the bytes as received, and the
// file part.
struct Request {
    std::map<std::string, std::string> fields;  // method, target, header.*, param.*
    std::string raw;
    std::string part;  // the file part as a multipart parser read it
    // Everything after the first blank line that ends the headers. If raw has no such line, the
    // body is empty.
    std::string Body() const
    {
        size_t end = raw.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : raw.substr(end + 4);
    }
};

std::string Spool()
{
    return WindowsPath(KV_RECEIVER_SPOOL);
}

// A missing counter file means the receiver has taken no request yet, so the count is 0. Requests
// are numbered 1 to this count.
int RequestCount()
{
    std::string counter = Spool() + "\\counter";
    return Exists(counter) ? std::stoi(ReadBytes(counter)) : 0;
}

// The spool's "last" file holds the number n of the newest request. The request is read from
// n.txt, n.raw and n.part, the part only if it exists. Each line splits at its first '=', so
// values may hold '='. Lines without '=' are skipped, and a repeated key keeps its last value.
Request LastRequest()
{
    Request request;
    std::string number = ReadBytes(Spool() + "\\last");
    std::istringstream lines(ReadBytes(Spool() + "\\" + number + ".txt"));
    std::string line;
    while (std::getline(lines, line)) {
        size_t equals = line.find('=');
        if (equals != std::string::npos)
            request.fields[line.substr(0, equals)] = line.substr(equals + 1);
    }
    request.raw = ReadBytes(Spool() + "\\" + number + ".raw");
    if (Exists(Spool() + "\\" + number + ".part"))
        request.part = ReadBytes(Spool() + "\\" + number + ".part");
    return request;
}

// Splits on CRLF only. A text ending in CRLF gives no empty last line, and an unterminated tail
// becomes the last line. For example, "a\r\n\r\nb" gives "a", "", "b".
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

// A waiting report's record as kept in the outbox.
report::OutboxRecord WaitingRecord(const std::string& path)
{
    report::OutboxRecord record;
    // EXPECT rather than ASSERT, since the function returns a value. A failed decode marks the
    // test failed and names the file, and whatever the record holds is still returned.
    EXPECT_TRUE(report::DecodeOutboxRecord(ReadBytes(path), record)) << path;
    return record;
}

// The size check comes first, so compare never gets an offset before the start. An empty tail
// always matches.
bool EndsWith(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

struct ReportInput {
    // A line break and a '|' in the default description; the outbox test expects both to arrive as
    // spaces in param.usertext.
    std::string description = "Crash on start\r\nSaw|error";
    std::string name = "Ann";
    std::string email;
    std::string phone = "123";
    bool attach = true;
    // When true, FileReport presses Cancel instead of Send and returns with no boxes.
    bool cancel = false;
};

struct ReportOutcome {
    std::vector<MessageBoxSeen> boxes;  // in the order they came
};

class ReportRun : public ::testing::Test {
protected:
    // Each test gets its own tool and product folders named after it, so no test sees another's
    // outbox, server.ini or logs. The product files, logs, a default server.ini and the registry
    // Path are set before any test starts the tool.
    void SetUp() override
    {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        m_tool.reset(new ScratchDir("tool-" + name));
        m_product.reset(new ScratchDir("product-" + name));
        m_exe = *m_tool / "kvBugReporter.exe";
        ASSERT_TRUE(CopyFileA(ProgramFromEnvironment("KV_REPORTER_EXE").c_str(), m_exe.c_str(), FALSE));
        std::string files = WindowsPath(KV_PRODUCT_DIR);
        for (const char* file : {"Korvel.exe", "NoVersion.exe", "kvCore.dll", "kvPlain.dll"})
            ASSERT_TRUE(CopyFileA((files + "\\" + file).c_str(), (*m_product / file).c_str(), FALSE)) << file;
        WriteBytes(*m_product / "kvClient.log", "client log\r\n");
        WriteBytes(*m_product / "17.log", "seventeen\r\n");
        WriteBytes(*m_product / "18.log", "eighteen\r\n");
        WriteBytes(*m_product / "error.log", "errors\r\n");
        WriteServerIni("/reports/upload");
        // The folder goes into the registry with a trailing backslash.
        SetProductPath(m_product->path() + "\\");
    }

    // The tool is ended first, so the scratch folders are released only after it has stopped. The
    // registry keys both tests write are removed every time.
    void TearDown() override
    {
        EndTool();
        RegDeleteKeyA(HKEY_CURRENT_USER, kProductKey);
        RegDeleteKeyA(HKEY_CURRENT_USER, kWineAppKey);
        m_tool.reset();
        m_product.reset();
    }

    void WriteServerIni(const std::string& path, const std::string& host = "127.0.0.2", const std::string& more = "")
    {
        std::string ini = "[Address]\r\nip=" + host + "\r\n";
        if (!path.empty())
            ini += "path=" + path + "\r\n";
        ini += more;
        WriteBytes(*m_tool / "server.ini", ini);
    }

    // The size passed counts the terminating NUL. The type parameter lets a test store the same
    // text under a type other than REG_SZ.
    static void SetProductPath(const std::string& folder, DWORD type = REG_SZ)
    {
        HKEY key;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, kProductKey, 0, NULL, 0, KEY_WRITE, NULL, &key,
                                                 NULL));
        RegSetValueExA(key, "Path", 0, type, reinterpret_cast<const BYTE*>(folder.c_str()),
                       static_cast<DWORD>(folder.size() + 1));
        RegCloseKey(key);
    }

    // Writes Version under Wine's per-application defaults for kvBugReporter.exe; TearDown deletes
    // the key.
    static void SetWineVersion(const char* version)
    {
        HKEY key;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, kWineAppKey, 0, NULL, 0, KEY_WRITE, NULL, &key,
                                                 NULL));
        RegSetValueExA(key, "Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(version),
                       static_cast<DWORD>(strlen(version) + 1));
        RegCloseKey(key);
    }

    // The tool runs with its own folder as working directory. A failed ASSERT here returns only
    // from this helper, so the caller goes on with m_frame null.
    void StartTool()
    {
        ASSERT_TRUE(m_program.Start(m_exe, "", m_tool->path()));
        m_frame = WaitForWindow(m_program.ProcessId(), nullptr, kFrameTitle, kWait, false);
        ASSERT_NE(nullptr, m_frame);
    }

    // Asks the tool to exit through its own kExit command and waits up to kWait. Kill then runs
    // regardless, covering a hang or a missing frame. Clearing m_frame makes the next FileReport
    // start the tool anew.
    void EndTool()
    {
        if (m_program.Running() && m_frame) {
            PostMessageA(m_frame, WM_COMMAND, reporter::kExit, 0);
            m_program.WaitForExit(kWait);
        }
        m_program.Kill();
        m_frame = NULL;
    }

    // Files one report as a user would: a double click on the tray icon, the
    // dialog filled in, Send, and every message box read and answered.
    ReportOutcome FileReport(const ReportInput& input = ReportInput())
    {
        ReportOutcome outcome;
        // A null frame means no tool started by this fixture is known to run.
        if (!m_frame)
            StartTool();
        PostMessageA(m_frame, reporter::kTrayMessage, reporter::kTrayId, WM_LBUTTONDBLCLK);
        HWND dialog = WaitForWindow(m_program.ProcessId(), "#32770", "Bug Report", kWait);
        EXPECT_NE(nullptr, dialog);
        if (!dialog)
            return outcome;
        SetControlText(GetDlgItem(dialog, reporter::kDescription), input.description);
        SetControlText(GetDlgItem(dialog, reporter::kName), input.name);
        SetControlText(GetDlgItem(dialog, reporter::kEmail), input.email);
        SetControlText(GetDlgItem(dialog, reporter::kPhone), input.phone);
        // BM_SETCHECK sets the box's state directly rather than by a click.
        SendMessageA(GetDlgItem(dialog, reporter::kAttachScreenshot), BM_SETCHECK, input.attach ? BST_CHECKED : BST_UNCHECKED, 0);
        PressButton(dialog, input.cancel ? IDCANCEL : IDOK);
        EXPECT_TRUE(WaitForWindowGone(dialog, kWait));
        if (input.cancel)
            return outcome;
        // The result box, after a possible "Error" box about the connection.
        for (;;) {
            // Each box is awaited with any caption. Boxes with other captions, such as a
            // connection error, are recorded, answered, and the loop goes on.
            HWND box = WaitForWindow(m_program.ProcessId(), "#32770", nullptr, kWait);
            EXPECT_NE(nullptr, box);
            if (!box)
                break;
            outcome.boxes.push_back(ReadMessageBox(box));
            PressButton(box, IDOK);
            EXPECT_TRUE(WaitForWindowGone(box, kWait));
            const std::string& caption = outcome.boxes.back().caption;
            // Any of these three captions marks the final result box.
            if (caption == "Bug Report" || caption == "Bug Report Error" || caption == "kvBugReporter")
                break;
        }
        return outcome;
    }

    std::string Tool(const char* name) const { return *m_tool / name; }

    // The files below the tool's outbox folder, as relative paths.
    std::vector<std::string> OutboxFiles() const
    {
        // A missing outbox folder counts as an empty outbox.
        return Exists(Tool("outbox")) ? ListFiles(Tool("outbox")) : std::vector<std::string>();
    }

    // Unpacks the first entry of the received archive into the tool folder's "out".
    bool ExtractFirstEntry(const Request& request)
    {
        WriteBytes(Tool("received.zip"), request.part);
        ZipArchive archive;
        archive.Open(Tool("received.zip").c_str(), ZipArchive::Existing);
        // Entry 0 goes into the tool folder's out; callers then read the extracted file there.
        bool extracted = archive.ExtractEntry(0, Tool("out").c_str());
        archive.Close();
        return extracted;
    }
    std::string Product(const char* name) const { return *m_product / name; }

    std::unique_ptr<ScratchDir> m_tool;
    std::unique_ptr<ScratchDir> m_product;
    std::string m_exe;
    RunningProgram m_program;
    HWND m_frame = NULL;
};

// Tests compare these texts exactly with what the boxes show, so the tool's wording and these
// strings must match.
const char kSent[] = "Your report was sent. Thank you.";
const char kNotSent[] = "Error sending report. Please try again later.";
// kNotSent plus a paragraph, shown when a failed report went into the outbox.
const char kKept[] =
    "Error sending report. Please try again later.\n\nYour report is kept and will be sent by itself as soon as the "
    "report server can be reached.";
// kNotSent plus a paragraph, shown when the server refused the report and it was set aside rather
// than kept for resending.
const char kRefused[] =
    "Error sending report. Please try again later.\n\nThe report server refused this report, so it will not be sent "
    "again; it is kept in the folder outbox\\refused beside kvBugReporter.";

}  // namespace
