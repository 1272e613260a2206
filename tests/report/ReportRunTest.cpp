// Whole reports, end to end: kvBugReporter under Wine files a report from the
// tray to a real HTTP listener on loopback, with a product installation of its
// own, and every outcome the user can meet.
#include "ReportRunFixture.h"

namespace {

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

// Every way the server can answer, or fail to: only a 2xx answer is a report
// sent. The receiver answers the status named in the target (/status/NNN/),
// reads the body and never answers (/hang/), or closes the connection half-way
// through the body (/close/); nobody listens on 127.0.0.3.
enum class Outcome { Sent, Kept, Refused };

struct StatusCase {
    const char* name;
    const char* host;
    const char* path;
    Outcome outcome;
    bool recorded;  // the receiver keeps the request
};

std::ostream& operator<<(std::ostream& out, const StatusCase& c)
{
    return out << c.name;
}

// Malformed or too large (400, 413) is refused for good: set aside, not sent
// again. Everything else that is not 2xx waits in the outbox, 404 included.
const StatusCase kStatusCases[] = {
    {"Ok200", "127.0.0.2", "/status/200/upload", Outcome::Sent, true},
    {"Created201", "127.0.0.2", "/status/201/upload", Outcome::Sent, true},
    {"NoContent204", "127.0.0.2", "/status/204/upload", Outcome::Sent, true},
    {"Found302", "127.0.0.2", "/status/302/upload", Outcome::Kept, true},
    {"BadRequest400", "127.0.0.2", "/status/400/upload", Outcome::Refused, true},
    {"NotFound404", "127.0.0.2", "/status/404/upload", Outcome::Kept, true},
    {"TooLarge413", "127.0.0.2", "/status/413/upload", Outcome::Refused, true},
    {"TooMany429", "127.0.0.2", "/status/429/upload", Outcome::Kept, true},
    {"ServerError500", "127.0.0.2", "/status/500/upload", Outcome::Kept, true},
    {"Unavailable503", "127.0.0.2", "/status/503/upload", Outcome::Kept, true},
    {"ConnectionRefused", "127.0.0.3", "/reports/upload", Outcome::Kept, false},
    {"ClosedMidBody", "127.0.0.2", "/close/upload", Outcome::Kept, false},
    {"NeverAnswers", "127.0.0.2", "/hang/upload", Outcome::Kept, true},
};

class ServerAnswers : public ReportRun, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ServerAnswers, OnlyA2xxAnswerIsSentAndTheRestIsKept)
{
    const StatusCase& c = GetParam();
    // Long enough between tries that the outbox is seen as the first try left it.
    WriteServerIni(c.path, c.host, "timeout=3\r\n[Outbox]\r\nRetrySeconds=3600\r\n");
    int before = RequestCount();
    ReportOutcome outcome = FileReport();
    ASSERT_EQ(1u, outcome.boxes.size());
    const char* texts[] = {kSent, kKept, kRefused};
    EXPECT_EQ(texts[static_cast<int>(c.outcome)], outcome.boxes[0].text);
    EXPECT_EQ(c.outcome == Outcome::Sent ? "Bug Report" : "Bug Report Error", outcome.boxes[0].caption);
    if (c.outcome != Outcome::Sent)
        EXPECT_TRUE(ShowsErrorIcon(outcome.boxes[0]));
    EXPECT_EQ(before + (c.recorded ? 1 : 0), RequestCount());
    if (c.recorded) {
        Request request = LastRequest();
        EXPECT_EQ(c.path, request.fields["target"]);
        EXPECT_EQ("POST", request.fields["method"]);
        EXPECT_EQ(ReadBytes(Tool("feed.zip")), request.part);
    }
    // What is kept, and where: a waiting report holds the archive as it was sent.
    std::vector<std::string> kept = OutboxFiles();
    ASSERT_EQ(c.outcome == Outcome::Sent ? 0u : 1u, kept.size());
    if (c.outcome == Outcome::Kept)
        EXPECT_EQ(std::string::npos, kept[0].find('\\')) << kept[0];
    if (c.outcome == Outcome::Refused)
        EXPECT_EQ(0u, kept[0].find("refused\\")) << kept[0];
    if (!kept.empty())
        EXPECT_EQ(ReadBytes(Tool("feed.zip")), WaitingRecord(Tool("outbox\\") + kept[0]).archive);
}

INSTANTIATE_TEST_SUITE_P(Statuses, ServerAnswers, ::testing::ValuesIn(kStatusCases),
                         [](const ::testing::TestParamInfo<StatusCase>& info) { return info.param.name; });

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
    EXPECT_EQ(kKept, outcome.boxes[0].text);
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
