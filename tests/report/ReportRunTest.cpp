// Whole reports, end to end: kvBugReporter under Wine files a report from the
// tray to a real HTTP listener on loopback, with a product installation of its
// own, and every outcome the user can meet.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <sstream>

#include "ReporterIds.h"
#include "TestSupport.h"
#include "ZipArchive.h"

using namespace kvtest;

namespace {

const char kFrameTitle[] = "kvBugReporter MainWnd";
const char kProductKey[] = "Software\\Zentora\\1.0\\Client";
const char kWineAppKey[] = "Software\\Wine\\AppDefaults\\kvBugReporter.exe";
constexpr DWORD kWait = 30000;

struct Request {
    std::map<std::string, std::string> fields;  // method, target, header.*, param.*
    std::string raw;
    std::string part;  // the file part as a multipart parser read it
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

int RequestCount()
{
    std::string counter = Spool() + "\\counter";
    return Exists(counter) ? std::stoi(ReadBytes(counter)) : 0;
}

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

bool EndsWith(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

struct ReportInput {
    std::string description = "Crash on start\r\nSaw|error";
    std::string name = "Ann";
    std::string email;
    std::string phone = "123";
    bool attach = true;
    bool cancel = false;
};

struct ReportOutcome {
    std::vector<MessageBoxSeen> boxes;  // in the order they came
};

class ReportRun : public ::testing::Test {
protected:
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
        SetProductPath(m_product->path() + "\\");
    }

    void TearDown() override
    {
        EndTool();
        RegDeleteKeyA(HKEY_CURRENT_USER, kProductKey);
        RegDeleteKeyA(HKEY_CURRENT_USER, kWineAppKey);
        m_tool.reset();
        m_product.reset();
    }

    void WriteServerIni(const std::string& path, const std::string& host = "127.0.0.2")
    {
        std::string ini = "[Address]\r\nip=" + host + "\r\n";
        if (!path.empty())
            ini += "path=" + path + "\r\n";
        WriteBytes(*m_tool / "server.ini", ini);
    }

    static void SetProductPath(const std::string& folder, DWORD type = REG_SZ)
    {
        HKEY key;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, kProductKey, 0, NULL, 0, KEY_WRITE, NULL, &key,
                                                 NULL));
        RegSetValueExA(key, "Path", 0, type, reinterpret_cast<const BYTE*>(folder.c_str()),
                       static_cast<DWORD>(folder.size() + 1));
        RegCloseKey(key);
    }

    static void SetWineVersion(const char* version)
    {
        HKEY key;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, kWineAppKey, 0, NULL, 0, KEY_WRITE, NULL, &key,
                                                 NULL));
        RegSetValueExA(key, "Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(version),
                       static_cast<DWORD>(strlen(version) + 1));
        RegCloseKey(key);
    }

    void StartTool()
    {
        ASSERT_TRUE(m_program.Start(m_exe, "", m_tool->path()));
        m_frame = WaitForWindow(m_program.ProcessId(), nullptr, kFrameTitle, kWait, false);
        ASSERT_NE(nullptr, m_frame);
    }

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
        SendMessageA(GetDlgItem(dialog, reporter::kAttachScreenshot), BM_SETCHECK, input.attach ? BST_CHECKED : BST_UNCHECKED, 0);
        PressButton(dialog, input.cancel ? IDCANCEL : IDOK);
        EXPECT_TRUE(WaitForWindowGone(dialog, kWait));
        if (input.cancel)
            return outcome;
        // The result box, after a possible "Error" box about the connection.
        for (;;) {
            HWND box = WaitForWindow(m_program.ProcessId(), "#32770", nullptr, kWait);
            EXPECT_NE(nullptr, box);
            if (!box)
                break;
            outcome.boxes.push_back(ReadMessageBox(box));
            PressButton(box, IDOK);
            EXPECT_TRUE(WaitForWindowGone(box, kWait));
            const std::string& caption = outcome.boxes.back().caption;
            if (caption == "Bug Report" || caption == "Bug Report Error" || caption == "kvBugReporter")
                break;
        }
        return outcome;
    }

    std::string Tool(const char* name) const { return *m_tool / name; }

    // Unpacks the first entry of the received archive into the tool folder's "out".
    bool ExtractFirstEntry(const Request& request)
    {
        WriteBytes(Tool("received.zip"), request.part);
        ZipArchive archive;
        archive.Open(Tool("received.zip").c_str(), ZipArchive::Existing);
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

const char kSent[] = "Your report was sent. Thank you.";
const char kNotSent[] = "Error sending report. Please try again later.";

TEST_F(ReportRun, AFullReportReachesTheServerAsOneMultipartUpload)
{
    ReportOutcome outcome = FileReport();
    ASSERT_EQ(1u, outcome.boxes.size());
    EXPECT_EQ("Bug Report", outcome.boxes[0].caption);
    EXPECT_EQ(kSent, outcome.boxes[0].text);
    EXPECT_TRUE(outcome.boxes[0].hasIcon);

    Request request = LastRequest();
    EXPECT_EQ("POST", request.fields["method"]);
    EXPECT_EQ("/reports/upload", request.fields["target"]);
    EXPECT_EQ(m_exe, request.fields["header.user-agent"]);
    const std::string contentType = request.fields["header.content-type"];
    const std::string prefix = "multipart/form-data; boundary=";
    ASSERT_EQ(0u, contentType.find(prefix)) << contentType;
    std::string boundary = contentType.substr(prefix.size());
    ASSERT_EQ(16u, boundary.size());
    EXPECT_EQ("--------", boundary.substr(0, 8));
    EXPECT_EQ(std::string::npos, boundary.find_first_not_of("-0123456789abcdef"));

    // The body, byte for byte.
    std::string zip = ReadBytes(Tool("feed.zip"));
    std::string expected = "--" + boundary +
                           "\r\nContent-Disposition: form-data; user=\"Ann\"; version=\"5.4.3.210\"; "
                           "usertext=\"Crash on start  Saw error\"; name=\"clientfile\"; filename=\"" +
                           Tool("feed.zip") + "\"\r\n\r\n" + zip + "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(expected, request.Body());
    EXPECT_EQ(std::to_string(expected.size()), request.fields["header.content-length"]);

    // A standard multipart parser reads the same.
    EXPECT_EQ("Ann", request.fields["param.user"]);
    EXPECT_EQ("5.4.3.210", request.fields["param.version"]);
    EXPECT_EQ("clientfile", request.fields["param.name"]);
    EXPECT_EQ(Tool("feed.zip"), request.fields["param.filename"]);
    EXPECT_EQ(zip, request.part);

    // The archive: client log, highest-numbered log, screenshot, report text.
    WriteBytes(Tool("received.zip"), request.part);
    ArchiveListing listing = ListArchive(Tool("received.zip"));
    ASSERT_EQ(zip::Error::None, listing.error);
    EXPECT_EQ((std::vector<std::string>{"KVCLIENT.LOG", "18.log", "sshot.jpg", "userinpt.txt"}), listing.Names());

    // The client log went from the product folder into the report, and nowhere else.
    EXPECT_FALSE(Exists(Product("kvClient.log")));
    EXPECT_TRUE(Exists(Product("18.log")));
    std::vector<std::string> files = ListFiles(m_tool->path());
    EXPECT_EQ((std::vector<std::string>{"feed.zip", "kvBugReporter.exe", "received.zip", "server.ini", "sshot.jpg",
                                        "userinpt.txt"}),
              files);
}

TEST_F(ReportRun, TheReportTextDescribesUserMachineProductAndProcesses)
{
    ReportOutcome outcome = FileReport();
    ASSERT_EQ(1u, outcome.boxes.size());
    std::string text = ReadBytes(Tool("userinpt.txt"));
    const std::string userBlock =
        "[User]\r\nUserInput=Crash on start  Saw error\r\nName=Ann\r\nEmail=\r\nPhone=123\r\n\r\n[Versions]\r\n";
    ASSERT_EQ(0u, text.find(userBlock)) << text;
    ASSERT_TRUE(EndsWith(text, "\r\n"));
    std::vector<std::string> lines = Lines(text.substr(userBlock.size()));
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(0u, lines[0].find("Winver=")) << lines[0];
    EXPECT_NE(std::string::npos, lines[0].find(", build ")) << lines[0];
    EXPECT_EQ(0u, lines[1].find("InternetExplorer=")) << lines[1];

    // The product's files: program files first, then libraries.
    size_t i = 2;
    std::vector<std::string> programs, libraries;
    for (; i < lines.size() && EndsWith(lines[i].substr(0, lines[i].find('=')), ".exe"); ++i)
        programs.push_back(lines[i]);
    for (; i < lines.size() && EndsWith(lines[i].substr(0, lines[i].find('=')), ".dll"); ++i)
        libraries.push_back(lines[i]);
    std::sort(programs.begin(), programs.end());
    std::sort(libraries.begin(), libraries.end());
    EXPECT_EQ((std::vector<std::string>{"Korvel.exe=5.4.3.210", "NoVersion.exe=Unknown"}), programs);
    EXPECT_EQ((std::vector<std::string>{"kvCore.dll=1.0.0.7", "kvPlain.dll=Unknown"}), libraries);
    ASSERT_LT(i + 1, lines.size());
    EXPECT_EQ("", lines[i]);
    EXPECT_EQ("[Processes]", lines[i + 1]);

    // Running programs, numbered from 0 without gaps; the tool and this test among them.
    bool sawTool = false, sawTest = false;
    int expectedNumber = 0;
    for (size_t j = i + 2; j < lines.size(); ++j, ++expectedNumber) {
        EXPECT_EQ(std::to_string(expectedNumber) + "=", lines[j].substr(0, lines[j].find('=') + 1));
        std::string name = lines[j].substr(lines[j].find('=') + 1);
        sawTool = sawTool || lstrcmpiA(name.c_str(), "kvBugReporter.exe") == 0;
        sawTest = sawTest || lstrcmpiA(name.c_str(), "report_run_test.exe") == 0;
    }
    EXPECT_GT(expectedNumber, 1);
    EXPECT_TRUE(sawTool);
    EXPECT_TRUE(sawTest);
}

struct StatusCase {
    const char* path;
    const char* text;
    const char* caption;
};

class ServerAnswers : public ReportRun, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ServerAnswers, AnyHttpStatusCountsAsSent)
{
    WriteServerIni(GetParam().path);
    ReportOutcome outcome = FileReport();
    ASSERT_EQ(1u, outcome.boxes.size());
    EXPECT_EQ(GetParam().caption, outcome.boxes[0].caption);
    EXPECT_EQ(GetParam().text, outcome.boxes[0].text);
    EXPECT_EQ(GetParam().path, LastRequest().fields["target"]);
}

INSTANTIATE_TEST_SUITE_P(Statuses, ServerAnswers,
                         ::testing::Values(StatusCase{"/status/404/upload", kSent, "Bug Report"},
                                           StatusCase{"/status/500/upload", kSent, "Bug Report"}));

TEST_F(ReportRun, NobodyListeningGivesTheErrorMessage)
{
    WriteServerIni("/reports/upload", "127.0.0.3");
    int before = RequestCount();
    ReportOutcome outcome = FileReport();
    ASSERT_EQ(1u, outcome.boxes.size());
    EXPECT_EQ("Bug Report Error", outcome.boxes[0].caption);
    EXPECT_EQ(kNotSent, outcome.boxes[0].text);
    EXPECT_TRUE(ShowsErrorIcon(outcome.boxes[0]));
    EXPECT_EQ(before, RequestCount());
}

TEST_F(ReportRun, AnArchiveThatCannotBeCreatedIsReportedAndTheToolRunsOn)
{
    CreateDirectoryA(Tool("feed.zip").c_str(), NULL);  // no file can take its place
    int before = RequestCount();
    ReportOutcome outcome = FileReport();
    ASSERT_EQ(1u, outcome.boxes.size());
    EXPECT_EQ("kvBugReporter", outcome.boxes[0].caption);
    EXPECT_NE(std::string::npos, outcome.boxes[0].text.find(Tool("feed.zip"))) << outcome.boxes[0].text;
    EXPECT_TRUE(ShowsErrorIcon(outcome.boxes[0]));
    // The dialog has gone and no window of the tool is active: the frame owns
    // the box all the same, so it stays above other windows with the frame.
    EXPECT_EQ(m_frame, outcome.boxes[0].owner);
    EXPECT_EQ(before, RequestCount());
    // The tool is still there, idle, and the next report works.
    RemoveDirectoryA(Tool("feed.zip").c_str());
    outcome = FileReport();
    ASSERT_EQ(1u, outcome.boxes.size());
    EXPECT_EQ(kSent, outcome.boxes[0].text);
}

TEST_F(ReportRun, AMissingPathSendsNothing)
{
    WriteServerIni("");
    int before = RequestCount();
    ReportOutcome outcome = FileReport();
    ASSERT_EQ(1u, outcome.boxes.size());
    EXPECT_EQ(kNotSent, outcome.boxes[0].text);
    EXPECT_EQ(before, RequestCount());
    EXPECT_TRUE(Exists(Tool("feed.zip")));  // packed, not sent
}

// Tool and product folders in paths that hold characters of the ANSI code page
// the OEM one lacks, or that come close to MAX_PATH: the report is packed and
// sent as from any other folder.
class ReportRunInFolder : public ReportRun, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override
    {
        ReportRun::SetUp();
        std::string suffix = GetParam();
        if (suffix == "long") {
            // The program's path 250 characters long.
            std::string base = CurrentFolder() + "\\scratch\\tool long ";
            suffix = "long " + std::string(250 - base.size() - strlen("\\kvBugReporter.exe"), 'x');
        }
        MoveTo(m_tool, "tool " + suffix);
        MoveTo(m_product, "product " + suffix);
        m_exe = *m_tool / "kvBugReporter.exe";
        SetProductPath(m_product->path() + "\\");
    }

    static std::string CurrentFolder()
    {
        char folder[MAX_PATH];
        DWORD length = GetCurrentDirectoryA(MAX_PATH, folder);
        return std::string(folder, length < MAX_PATH ? length : 0);
    }

    static void MoveTo(std::unique_ptr<ScratchDir>& folder, const std::string& name)
    {
        std::unique_ptr<ScratchDir> moved(new ScratchDir(name));
        for (const std::string& file : ListFiles(folder->path()))
            ASSERT_TRUE(CopyFileA((*folder / file).c_str(), (*moved / file).c_str(), FALSE)) << file;
        folder.swap(moved);
    }
};

TEST_P(ReportRunInFolder, TheReportIsPackedAndSent)
{
    ReportOutcome outcome = FileReport();
    ASSERT_EQ(1u, outcome.boxes.size());
    EXPECT_EQ(kSent, outcome.boxes[0].text);
    Request request = LastRequest();
    EXPECT_EQ(m_exe, request.fields["header.user-agent"]);
    // The file name as the tool names it, in the ANSI code page: the body's
    // bytes (a parser decodes the parameter as UTF-8).
    EXPECT_NE(std::string::npos, request.Body().find("; filename=\"" + Tool("feed.zip") + "\"\r\n"));
    EXPECT_EQ("5.4.3.210", request.fields["param.version"]);
    EXPECT_EQ(ReadBytes(Tool("feed.zip")), request.part);
    WriteBytes(Tool("received.zip"), request.part);
    ArchiveListing listing = ListArchive(Tool("received.zip"));
    ASSERT_EQ(zip::Error::None, listing.error);
    EXPECT_EQ((std::vector<std::string>{"KVCLIENT.LOG", "18.log", "sshot.jpg", "userinpt.txt"}), listing.Names());
    EXPECT_FALSE(Exists(Product("kvClient.log")));
}

// "\x80uro \x99": the euro and trade mark signs of code page 1252, not in 437.
INSTANTIATE_TEST_SUITE_P(Folders, ReportRunInFolder, ::testing::Values("\x80uro \x99", "long"));

// What the product installation and the user's choice make of a report: the
// entries of feed.zip, the version sent, and what becomes of the client log.
enum class Installation {
    AsInstalled,
    NoProductKey,        // no registry key: no logs, no modules, the bare "Korvel.exe"
    PathWithoutBackslash,
    ExpandablePath,      // REG_EXPAND_SZ "%KV_TEST_PRODUCTS%\product-..."
    LongFileVersion,     // Korvel.exe with a FileVersion of more than 39 characters
    NoTranslationTable,  // Korvel.exe with a version resource but no translation table
};

struct ContentCase {
    const char* name;
    Installation installation;
    bool attach;
    std::vector<std::string> entries;
    const char* version;
    bool clientLogTaken;  // gone from the product folder (and not left in the tool folder)
    bool moduleLines;     // the versions section lists the product's files
};

std::ostream& operator<<(std::ostream& out, const ContentCase& c)
{
    return out << c.name;
}

const std::vector<std::string> kAllEntries = {"KVCLIENT.LOG", "18.log", "sshot.jpg", "userinpt.txt"};

const ContentCase kContentCases[] = {
    {"AsInstalled", Installation::AsInstalled, true, kAllEntries, "5.4.3.210", true, true},
    {"ScreenshotCleared", Installation::AsInstalled, false, {"KVCLIENT.LOG", "18.log", "userinpt.txt"}, "5.4.3.210", true,
     true},
    {"NoProductKey", Installation::NoProductKey, true, {"sshot.jpg", "userinpt.txt"}, "Unknown", false, false},
    {"PathWithoutBackslash", Installation::PathWithoutBackslash, true, kAllEntries, "5.4.3.210", true, true},
    {"ExpandablePath", Installation::ExpandablePath, true, kAllEntries, "5.4.3.210", true, true},
    // The request's version field holds 39 characters.
    {"LongFileVersion", Installation::LongFileVersion, true, kAllEntries, "1.0.0.0 built on a very long night by t", true,
     true},
    {"NoTranslationTable", Installation::NoTranslationTable, true, kAllEntries, "Unknown", true, true},
};

class ReportContents : public ReportRun, public ::testing::WithParamInterface<ContentCase> {
protected:
    void Prepare(Installation installation)
    {
        std::string files = WindowsPath(KV_PRODUCT_DIR);
        switch (installation) {
        case Installation::AsInstalled:
            break;
        case Installation::NoProductKey:
            RegDeleteKeyA(HKEY_CURRENT_USER, kProductKey);
            break;
        case Installation::PathWithoutBackslash:
            SetProductPath(m_product->path());
            break;
        case Installation::ExpandablePath: {
            // The variable is the tool's own, inherited from this test.
            std::string folder = m_product->path();
            size_t slash = folder.find_last_of('\\');
            ASSERT_TRUE(SetEnvironmentVariableA("KV_TEST_PRODUCTS", folder.substr(0, slash).c_str()));
            SetProductPath("%KV_TEST_PRODUCTS%" + folder.substr(slash), REG_EXPAND_SZ);
            break;
        }
        case Installation::LongFileVersion:
            ASSERT_TRUE(CopyFileA((files + "\\LongVersion.exe").c_str(), Product("Korvel.exe").c_str(), FALSE));
            break;
        case Installation::NoTranslationTable:
            ASSERT_TRUE(CopyFileA((files + "\\NoTranslation.exe").c_str(), Product("Korvel.exe").c_str(), FALSE));
            break;
        }
    }
    void TearDown() override
    {
        SetEnvironmentVariableA("KV_TEST_PRODUCTS", NULL);
        ReportRun::TearDown();
    }
};

TEST_P(ReportContents, EntriesVersionAndClientLog)
{
    const ContentCase& c = GetParam();
    Prepare(c.installation);
    ReportInput input;
    input.attach = c.attach;
    ReportOutcome outcome = FileReport(input);
    ASSERT_EQ(1u, outcome.boxes.size());
    EXPECT_EQ(kSent, outcome.boxes[0].text);
    Request request = LastRequest();
    EXPECT_EQ(c.version, request.fields["param.version"]);
    WriteBytes(Tool("received.zip"), request.part);
    EXPECT_EQ(c.entries, ListArchive(Tool("received.zip")).Names());

    EXPECT_TRUE(Exists(Tool("sshot.jpg")));  // written whether it goes along or not
    EXPECT_EQ(!c.clientLogTaken, Exists(Product("kvClient.log")));
    EXPECT_FALSE(Exists(Tool("KVCLIENT.LOG")));

    std::string text = ReadBytes(Tool("userinpt.txt"));
    EXPECT_EQ(!c.attach, text.find("\r\nPhone=123\r\nScreenshot=0\r\n\r\n[Versions]") != std::string::npos) << text;
    std::vector<std::string> lines = Lines(text);
    auto browser = std::find_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.find("InternetExplorer=") == 0; });
    ASSERT_LT(browser + 1, lines.end());
    EXPECT_EQ(c.moduleLines, !(browser + 1)->empty()) << *(browser + 1);
}

INSTANTIATE_TEST_SUITE_P(Product, ReportContents, ::testing::ValuesIn(kContentCases),
                         [](const ::testing::TestParamInfo<ContentCase>& info) { return info.param.name; });

TEST_F(ReportRun, CancelWritesOnlyTheScreenshot)
{
    int before = RequestCount();
    ReportInput input;
    input.cancel = true;
    FileReport(input);
    EXPECT_EQ((std::vector<std::string>{"kvBugReporter.exe", "server.ini", "sshot.jpg"}), ListFiles(m_tool->path()));
    EXPECT_EQ(before, RequestCount());
    EXPECT_TRUE(Exists(Product("kvClient.log")));
}

TEST_F(ReportRun, AClientLogLeftByAnEarlierRunGivesWayToTheNewOne)
{
    WriteBytes(Tool("KVCLIENT.LOG"), "left over\r\n");
    FileReport();
    Request request = LastRequest();
    ASSERT_TRUE(ExtractFirstEntry(request));
    EXPECT_EQ("client log\r\n", ReadBytes(Tool("out\\KVCLIENT.LOG")));
    EXPECT_FALSE(Exists(Tool("KVCLIENT.LOG")));
}

// The tool installed in the product folder: the client log cannot keep its name.
class ToolInProductFolder : public ReportRun {
protected:
    // Moves the tool into the product folder; Path names that folder as spell
    // writes it.
    void Install(std::string (*spell)(const std::string& folder))
    {
        std::string inProduct = Product("kvBugReporter.exe");
        ASSERT_TRUE(CopyFileA(m_exe.c_str(), inProduct.c_str(), FALSE));
        ASSERT_TRUE(CopyFileA(Tool("server.ini").c_str(), Product("server.ini").c_str(), FALSE));
        m_exe = inProduct;
        m_tool.swap(m_product);  // the product folder is now the tool folder
        std::string spelt = spell(m_tool->path());
        ASSERT_NE(m_tool->path() + "\\", spelt);
        SetProductPath(spelt);
    }
};

std::string UpperCase(const std::string& folder)
{
    std::string upper = folder;
    CharUpperBuffA(&upper[0], static_cast<DWORD>(upper.size()));
    return upper + "\\";
}

std::string DoubledBackslash(const std::string& folder)
{
    return folder + "\\\\";
}

std::string DotPiece(const std::string& folder)
{
    size_t slash = folder.find_last_of('\\');
    return folder.substr(0, slash) + "\\." + folder.substr(slash) + "\\";
}

std::string ShortName(const std::string& folder)
{
    char shortPath[MAX_PATH] = "";
    DWORD length = GetShortPathNameA(folder.c_str(), shortPath, sizeof(shortPath));
    return length > 0 && length < sizeof(shortPath) ? std::string(shortPath) + "\\" : folder + "\\";
}

struct SpellingCase {
    const char* name;
    std::string (*spell)(const std::string& folder);
};

std::ostream& operator<<(std::ostream& out, const SpellingCase& c)
{
    return out << c.name;
}

class ToolInProductFolderSpelt : public ToolInProductFolder, public ::testing::WithParamInterface<SpellingCase> {};

// However Path spells the tool's own folder, the client log is sent, under its
// own name, and neither lost nor left behind.
TEST_P(ToolInProductFolderSpelt, TheClientLogTravelsAsRnClientLog)
{
    Install(GetParam().spell);
    ReportOutcome outcome = FileReport();
    ASSERT_EQ(1u, outcome.boxes.size());
    EXPECT_EQ(kSent, outcome.boxes[0].text);
    Request request = LastRequest();
    WriteBytes(Tool("received.zip"), request.part);
    EXPECT_EQ((std::vector<std::string>{"rnCLIENT.LOG", "18.log", "sshot.jpg", "userinpt.txt"}),
              ListArchive(Tool("received.zip")).Names());
    ASSERT_TRUE(ExtractFirstEntry(request));
    EXPECT_EQ("client log\r\n", ReadBytes(Tool("out\\rnCLIENT.LOG")));
    EXPECT_FALSE(Exists(Tool("kvClient.log")));
    EXPECT_FALSE(Exists(Tool("rnCLIENT.LOG")));
}

INSTANTIATE_TEST_SUITE_P(Path, ToolInProductFolderSpelt,
                         ::testing::Values(SpellingCase{"UpperCase", UpperCase},
                                           SpellingCase{"DoubledBackslash", DoubledBackslash},
                                           SpellingCase{"DotPiece", DotPiece},
                                           SpellingCase{"ShortName", ShortName}),
                         [](const ::testing::TestParamInfo<SpellingCase>& info) { return info.param.name; });

TEST_F(ToolInProductFolder, AnOldRnClientLogIsSentAndTheClientLogWaits)
{
    Install(UpperCase);
    WriteBytes(Tool("rnCLIENT.LOG"), "older\r\n");
    ReportOutcome outcome = FileReport();
    ASSERT_EQ(1u, outcome.boxes.size());
    Request request = LastRequest();
    ASSERT_TRUE(ExtractFirstEntry(request));
    EXPECT_EQ("older\r\n", ReadBytes(Tool("out\\rnCLIENT.LOG")));
    EXPECT_EQ("client log\r\n", ReadBytes(Tool("kvClient.log")));  // stays for the next run
    EXPECT_FALSE(Exists(Tool("rnCLIENT.LOG")));
}

// Windows names, through Wine's version setting for the program.
struct WindowsVersionCase {
    const char* wineVersion;
    const char* winver;
};

class WindowsNames : public ReportRun, public ::testing::WithParamInterface<WindowsVersionCase> {};

TEST_P(WindowsNames, TheReportNamesTheWindowsVersion)
{
    SetWineVersion(GetParam().wineVersion);
    ReportOutcome outcome = FileReport();
    ASSERT_EQ(1u, outcome.boxes.size());
    std::vector<std::string> lines = Lines(ReadBytes(Tool("userinpt.txt")));
    auto winver = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("Winver=") == 0; });
    ASSERT_NE(lines.end(), winver);
    EXPECT_EQ(std::string("Winver=") + GetParam().winver, *winver);
}

INSTANTIATE_TEST_SUITE_P(
    Wine, WindowsNames,
    ::testing::Values(WindowsVersionCase{"winxp", "Windows XP Service Pack 3, build 2600"},
                      WindowsVersionCase{"win2k", "Windows 2000 Service Pack 4, build 2195"},
                      WindowsVersionCase{"win98", "Windows 98, build 67766446"},
                      WindowsVersionCase{"win7", "Unknown OS, build 7601"}),
    [](const ::testing::TestParamInfo<WindowsVersionCase>& info) { return std::string(info.param.wineVersion); });

}  // namespace
