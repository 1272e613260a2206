// kvBugReporter as a user meets it: one instance, the tray icon and its menu,
// the "Bug Report" dialog and what it keeps in server.ini.
#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include "ReporterIds.h"
#include "TestSupport.h"

using namespace kvtest;

namespace {

// The frame is found by this title alone, so it must stay equal to resource string 128, which
// TitlesAndFileVersion checks.
const char kFrameTitle[] = "kvBugReporter MainWnd";
using reporter::kExit;
using reporter::kNewReport;
using reporter::kTrayId;
using reporter::kTrayMessage;
// Every wait in this file, for a window, a box, a vanished window or an exit, gives up after 15
// seconds. A slow run under Wine then fails a check instead of hanging.
constexpr DWORD kWait = 15000;

// Asks the shell whether it holds the icon (hwnd, id): only an icon that is
// there can be modified.
bool TrayIconExists(HWND frame, UINT id = kTrayId)
{
    NOTIFYICONDATAA data = {};
    data.cbSize = 88;
    data.hWnd = frame;
    data.uID = id;
    data.uFlags = 0;
    // With uFlags 0 the modify call changes nothing about the icon. It still fails when the shell
    // holds no icon for this (hwnd, id) pair, so its result serves as a yes or no answer.
    return Shell_NotifyIconA(NIM_MODIFY, &data) != FALSE;
}

std::string ReadIni(const std::string& path, const char* section, const char* key)
{
    char value[512] = "";
    // The default is a byte no test ever writes. A key saved as empty, such as "Email=", therefore
    // reads as "" while an absent key reads as "\x01". Values of 512 bytes or more come back cut
    // short.
    GetPrivateProfileStringA(section, key, "\x01", value, sizeof(value), path.c_str());
    return value;  // "\x01" when the key is missing
}

// One copy of the tool in its own folder, started and ended per test.
class Reporter : public ::testing::Test {
protected:
    // Each test gets its own scratch folder named after the test, holding a fresh copy of the
    // program named by KV_REPORTER_EXE. The server.ini and sshot.jpg of one test can then never be
    // seen by another.
    void SetUp() override
    {
        m_folder.reset(new ScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        m_exe = *m_folder / "kvBugReporter.exe";
        ASSERT_TRUE(CopyFileA(ProgramFromEnvironment("KV_REPORTER_EXE").c_str(), m_exe.c_str(), FALSE));
    }

    // Shutdown runs in three steps: the exit command when the frame is known, then a bounded wait,
    // then Kill as a fallback. Only after that is the folder released, so the program's files are
    // no longer in use.
    void TearDown() override
    {
        if (m_program.Running() && m_frame)
            PostMessageA(m_frame, WM_COMMAND, kExit, 0);
        DWORD code = 0;
        if (m_program.Running()) {
            EXPECT_TRUE(m_program.WaitForExit(kWait, &code));
        }
        m_program.Kill();
        m_folder.reset();
    }

    // The working folder is the scratch folder, which is where the tests look for server.ini,
    // sshot.jpg and userinpt.txt. m_frame must be set before Tray, OpenDialog or TearDown can
    // reach the program.
    void Start()
    {
        ASSERT_TRUE(m_program.Start(m_exe, "", m_folder->path()));
        m_frame = WaitForWindow(m_program.ProcessId(), nullptr, kFrameTitle, kWait, false);
        ASSERT_NE(nullptr, m_frame);
    }

    // Posts the notification the shell would send for the tray icon: wParam is the icon id and
    // lParam the mouse message.
    void Tray(WPARAM id, LPARAM mouse) { PostMessageA(m_frame, kTrayMessage, id, mouse); }

    HWND OpenDialog()
    {
        Tray(kTrayId, WM_LBUTTONDBLCLK);
        // Returns null when no dialog of class #32770 titled "Bug Report" appears within kWait.
        // Callers assert on that.
        return WaitForWindow(m_program.ProcessId(), "#32770", "Bug Report", kWait);
    }

    // Sent or not (these tests name no report server), the run ends with a box.
    void ConfirmResult()
    {
        // No server is configured in these tests, so a finished run always ends in the error
        // caption and never in "Bug Report".
        HWND box = WaitForBox("Bug Report Error");
        ASSERT_NE(nullptr, box);
        PressButton(box, IDOK);
        ASSERT_TRUE(WaitForWindowGone(box, kWait));
    }

    HWND WaitForBox(const char* caption)
    {
        return WaitForWindow(m_program.ProcessId(), "#32770", caption, kWait);
    }

    std::string Ini() const { return *m_folder / "server.ini"; }

    std::unique_ptr<ScratchDir> m_folder;
    std::string m_exe;
    RunningProgram m_program;
    HWND m_frame = NULL;
};

// Reads the two titles from the program's string resources and its file version, without starting
// it.
TEST(ReporterResources, TitlesAndFileVersion)
{
    std::string program = ProgramFromEnvironment("KV_REPORTER_EXE");
    EXPECT_EQ("kvBugReporter", ResourceString(program, 57344));
    EXPECT_EQ("kvBugReporter MainWnd", ResourceString(program, 128));
    EXPECT_EQ("2.7", FileVersionString(program));
}

TEST_F(Reporter, ASecondStartEndsQuietlyAndExitLetsANewOneStart)
{
    Start();
    EXPECT_TRUE(TrayIconExists(m_frame));

    // The second copy runs in the same folder and must exit on its own with code 0. It must show
    // no box and leave the first copy's icon as the only one.
    RunResult second = RunProgram(m_exe, "", m_folder->path(), kWait);
    EXPECT_TRUE(second.started);
    EXPECT_FALSE(second.timedOut);
    EXPECT_EQ(0u, second.exitCode);
    EXPECT_TRUE(second.boxes.empty());
    EXPECT_TRUE(TrayIconExists(m_frame));
    // Probing the neighbouring id shows that the second start added no icon of its own.
    EXPECT_FALSE(TrayIconExists(m_frame, kTrayId + 1));

    PostMessageA(m_frame, WM_COMMAND, kExit, 0);
    DWORD code = 1;
    ASSERT_TRUE(m_program.WaitForExit(kWait, &code));
    EXPECT_EQ(0u, code);
    // The icon is gone once the process has ended, so exiting also removes it from the shell.
    EXPECT_FALSE(TrayIconExists(m_frame));

    // The mutex went with the process: a new start works at once.
    Start();
    EXPECT_TRUE(TrayIconExists(m_frame));
}

TEST_F(Reporter, ADoubleClickOpensTheDialogAndCancelWritesOnlyTheScreenshot)
{
    Start();
    HWND dialog = OpenDialog();
    ASSERT_NE(nullptr, dialog);
    // The description box must hold keyboard focus when the dialog opens, and the screenshot box
    // must start ticked.
    EXPECT_EQ(GetDlgItem(dialog, reporter::kDescription), FocusOfThread(GetWindowThreadProcessId(dialog, NULL)));
    EXPECT_EQ(BST_CHECKED, SendMessageA(GetDlgItem(dialog, reporter::kAttachScreenshot), BM_GETCHECK, 0, 0));
    SaveScreenshot("bug-report-dialog");

    PressButton(dialog, IDCANCEL);
    ASSERT_TRUE(WaitForWindowGone(dialog, kWait));
    // Cancel still leaves sshot.jpg behind, because the screenshot is taken before the dialog
    // shows.
    EXPECT_EQ((std::vector<std::string>{"kvBugReporter.exe", "sshot.jpg"}), ListFiles(m_folder->path()));
    EXPECT_TRUE(TrayIconExists(m_frame));
}

TEST_F(Reporter, TheRightButtonOpensTheMenuOfTheFirstPopup)
{
    Start();
    // What the menu offers, read from the program's own resources.
    HMODULE module = LoadLibraryExA(m_exe.c_str(), NULL, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(nullptr, module);
    HMENU menu = LoadMenuA(module, MAKEINTRESOURCEA(128));
    ASSERT_NE(nullptr, menu);
    HMENU file = GetSubMenu(menu, 0);
    // Only positions 0 and 2 are checked by text and id; the count pins the menu at three entries.
    ASSERT_EQ(3, GetMenuItemCount(file));
    char text[64];
    GetMenuStringA(file, 0, text, sizeof(text), MF_BYPOSITION);
    EXPECT_STREQ("New Report...", text);
    EXPECT_EQ(static_cast<UINT>(kNewReport), GetMenuItemID(file, 0));
    GetMenuStringA(file, 2, text, sizeof(text), MF_BYPOSITION);
    EXPECT_STREQ("E&xit", text);
    EXPECT_EQ(static_cast<UINT>(kExit), GetMenuItemID(file, 2));
    DestroyMenu(menu);
    FreeLibrary(module);

    // Both the button press and the context-menu notification must open the popup, class #32768.
    // Escape closes it so the next round starts with no menu open.
    for (LPARAM mouse : {static_cast<LPARAM>(WM_RBUTTONDOWN), static_cast<LPARAM>(WM_CONTEXTMENU)}) {
        Tray(kTrayId, mouse);
        HWND popup = WaitForWindow(m_program.ProcessId(), "#32768", nullptr, kWait);
        ASSERT_NE(nullptr, popup) << mouse;
        Sleep(300);  // let the menu paint before the picture
        SaveScreenshot("tray-menu");
        PostMessageA(popup, WM_KEYDOWN, VK_ESCAPE, 0);
        ASSERT_TRUE(WaitForWindowGone(popup, kWait));
    }

    // "New Report..." from the menu starts a report like the double click.
    Tray(kTrayId, WM_RBUTTONDOWN);
    HWND popup = WaitForWindow(m_program.ProcessId(), "#32768", nullptr, kWait);
    ASSERT_NE(nullptr, popup);
    // Down then Return chooses the entry at position 0, "New Report...", and must open the same
    // dialog as a double click.
    PostMessageA(popup, WM_KEYDOWN, VK_DOWN, 0);
    PostMessageA(popup, WM_KEYDOWN, VK_RETURN, 0);
    HWND dialog = WaitForWindow(m_program.ProcessId(), "#32770", "Bug Report", kWait);
    ASSERT_NE(nullptr, dialog);
    PressButton(dialog, IDCANCEL);
    ASSERT_TRUE(WaitForWindowGone(dialog, kWait));
}

TEST_F(Reporter, OtherNotificationsAndForeignIconsAreIgnored)
{
    Start();
    const struct {
        WPARAM id;
        LPARAM mouse;
    } kIgnored[] = {
        {kTrayId, WM_LBUTTONDOWN}, {kTrayId, WM_LBUTTONUP}, {kTrayId, WM_RBUTTONUP},
        {kTrayId, WM_MOUSEMOVE},   {kTrayId + 1, WM_LBUTTONDBLCLK}, {kTrayId + 1, WM_RBUTTONDOWN},
        {0, WM_CONTEXTMENU},
    };
    for (const auto& n : kIgnored) {
        DWORD_PTR result = 1;
        // SendMessageTimeout waits until the frame has handled each notification, so its return
        // value of 0 can be checked. It also stops the test from blocking on a hung frame.
        ASSERT_TRUE(SendMessageTimeoutA(m_frame, kTrayMessage, n.id, n.mouse, SMTO_ABORTIFHUNG, kWait, &result));
        EXPECT_EQ(0u, result) << n.id << " " << n.mouse;
    }
    // Leaves time for anything these notifications might have posted before the windows are
    // counted.
    Sleep(500);
    EXPECT_TRUE(FindWindows(m_program.ProcessId(), "#32770", nullptr).empty());
    EXPECT_TRUE(FindWindows(m_program.ProcessId(), "#32768", nullptr).empty());
    // No screenshot file means no report was even begun.
    EXPECT_FALSE(Exists(*m_folder / "sshot.jpg"));
}

TEST_F(Reporter, ARestartedShellGetsTheIconAgain)
{
    Start();
    NOTIFYICONDATAA data = {};
    data.cbSize = 88;
    data.hWnd = m_frame;
    data.uID = kTrayId;
    data.uFlags = NIF_ICON;
    // Removing the icon from the outside stands for a shell that restarted and lost it.
    // Broadcasting "TaskbarCreated" must make the frame add the icon again.
    ASSERT_TRUE(Shell_NotifyIconA(NIM_DELETE, &data));  // as if the shell had forgotten it
    ASSERT_FALSE(TrayIconExists(m_frame));
    DWORD_PTR result = 0;
    SendMessageTimeoutA(m_frame, RegisterWindowMessageA("TaskbarCreated"), 0, 0, SMTO_ABORTIFHUNG, kWait, &result);
    EXPECT_TRUE(TrayIconExists(m_frame));
}

TEST_F(Reporter, SendKeepsTheContactDetails)
{
    // The worked example: two lines, Ann, no e-mail, 123, screenshot cleared.
    WriteBytes(Ini(), "[User]\r\nEmail=ann@old.example\r\n");
    Start();
    HWND dialog = OpenDialog();
    ASSERT_NE(nullptr, dialog);
    EXPECT_EQ("ann@old.example", ControlText(GetDlgItem(dialog, reporter::kEmail)));
    // Worked example: "\r", "\n" and "|" each become a space. So "Crash on start\r\nSaw|error" is
    // written as "Crash on start  Saw error", with two spaces.
    SetControlText(GetDlgItem(dialog, reporter::kDescription), "Crash on start\r\nSaw|error");
    SetControlText(GetDlgItem(dialog, reporter::kName), "Ann");
    SetControlText(GetDlgItem(dialog, reporter::kEmail), "");
    SetControlText(GetDlgItem(dialog, reporter::kPhone), "123");
    SendMessageA(GetDlgItem(dialog, reporter::kAttachScreenshot), BM_SETCHECK, BST_UNCHECKED, 0);
    PressButton(dialog, IDOK);
    ASSERT_TRUE(WaitForWindowGone(dialog, kWait));
    ConfirmResult();

    // "Screenshot=0" appears only because the box was cleared. ReportContents checks the same line
    // against the attach choice.
    EXPECT_EQ(0u, ReadBytes(*m_folder / "userinpt.txt")
                      .find("[User]\r\nUserInput=Crash on start  Saw error\r\nName=Ann\r\nEmail=\r\n"
                            "Phone=123\r\nScreenshot=0\r\n\r\n[Versions]\r\n"));
    EXPECT_EQ("Ann", ReadIni(Ini(), "User", "Name"));
    EXPECT_EQ("123", ReadIni(Ini(), "User", "Phone"));
    EXPECT_EQ("ann@old.example", ReadIni(Ini(), "User", "Email"));  // an empty field keeps the saved value

    // The next report starts with them, an empty description and the box ticked.
    dialog = OpenDialog();
    ASSERT_NE(nullptr, dialog);
    EXPECT_EQ("Ann", ControlText(GetDlgItem(dialog, reporter::kName)));
    EXPECT_EQ("ann@old.example", ControlText(GetDlgItem(dialog, reporter::kEmail)));
    EXPECT_EQ("123", ControlText(GetDlgItem(dialog, reporter::kPhone)));
    EXPECT_EQ("", ControlText(GetDlgItem(dialog, reporter::kDescription)));
    EXPECT_EQ(BST_CHECKED, SendMessageA(GetDlgItem(dialog, reporter::kAttachScreenshot), BM_GETCHECK, 0, 0));
    PressButton(dialog, IDCANCEL);
    ASSERT_TRUE(WaitForWindowGone(dialog, kWait));
}

TEST_F(Reporter, AnEmptyNameIsRefusedAndANameOfBlanksIsNot)
{
    Start();
    HWND dialog = OpenDialog();
    ASSERT_NE(nullptr, dialog);
    SetControlText(GetDlgItem(dialog, reporter::kDescription), "something");
    PressButton(dialog, IDOK);
    HWND box = WaitForBox("Bug report: No name");
    ASSERT_NE(nullptr, box);
    MessageBoxSeen seen = ReadMessageBox(box);
    EXPECT_EQ("Please type your name in corresponding field.", seen.text);
    EXPECT_TRUE(ShowsErrorIcon(seen));
    // The refusal box is owned by the dialog, and focus returns to the name field. No server.ini
    // is written while the name is refused.
    EXPECT_EQ(dialog, GetWindow(box, GW_OWNER));
    PressButton(box, IDOK);
    ASSERT_TRUE(WaitForWindowGone(box, kWait));
    EXPECT_TRUE(IsWindowVisible(dialog));
    EXPECT_EQ(GetDlgItem(dialog, reporter::kName), FocusOfThread(GetWindowThreadProcessId(dialog, NULL)));
    EXPECT_FALSE(Exists(Ini()));

    // Three blanks count as a name: the report goes ahead and the details are saved.
    SetControlText(GetDlgItem(dialog, reporter::kName), "   ");
    PressButton(dialog, IDOK);
    ASSERT_TRUE(WaitForWindowGone(dialog, kWait));
    ConfirmResult();
    EXPECT_TRUE(Exists(Ini()));  // sent: the contact details were kept
}

TEST_F(Reporter, AnOverlongNameFromServerIniBringsTheLimitMessage)
{
    // An 80-character name from server.ini is shown in full. Only pressing OK applies the
    // 50-character limit, and the first 50 characters are then accepted and saved.
    std::string name(80, 'n');
    WriteBytes(Ini(), "[User]\r\nName=" + name + "\r\n");
    Start();
    HWND dialog = OpenDialog();
    ASSERT_NE(nullptr, dialog);
    EXPECT_EQ(name, ControlText(GetDlgItem(dialog, reporter::kName)));  // shown in full
    PressButton(dialog, IDOK);
    HWND box = WaitForBox("kvBugReporter");
    ASSERT_NE(nullptr, box);
    MessageBoxSeen seen = ReadMessageBox(box);
    EXPECT_EQ("Please enter no more than 50 characters.", seen.text);
    EXPECT_TRUE(seen.hasIcon);
    PressButton(box, IDOK);
    ASSERT_TRUE(WaitForWindowGone(box, kWait));
    EXPECT_TRUE(IsWindowVisible(dialog));
    EXPECT_EQ(GetDlgItem(dialog, reporter::kName), FocusOfThread(GetWindowThreadProcessId(dialog, NULL)));

    SetControlText(GetDlgItem(dialog, reporter::kName), name.substr(0, 50));
    PressButton(dialog, IDOK);
    ASSERT_TRUE(WaitForWindowGone(dialog, kWait));
    ConfirmResult();
    EXPECT_EQ(name.substr(0, 50), ReadIni(Ini(), "User", "Name"));
}

TEST_F(Reporter, CancelLeavesServerIniAsItWas)
{
    const std::string before = "[User]\r\nName=Old\r\nEmail=old@example\r\nPhone=1\r\n[Address]\r\nip=127.0.0.1\r\n";
    // The file is compared byte for byte, including a section the dialog never edits. Cancel must
    // not rewrite any of it.
    WriteBytes(Ini(), before);
    Start();
    HWND dialog = OpenDialog();
    ASSERT_NE(nullptr, dialog);
    SetControlText(GetDlgItem(dialog, reporter::kName), "New");
    SetControlText(GetDlgItem(dialog, reporter::kPhone), "2");
    PressButton(dialog, IDCANCEL);
    ASSERT_TRUE(WaitForWindowGone(dialog, kWait));
    EXPECT_EQ(before, ReadBytes(Ini()));
}

TEST_F(Reporter, ANewReportDuringTheDialogStartsNothing)
{
    Start();
    HWND dialog = OpenDialog();
    ASSERT_NE(nullptr, dialog);
    // The screenshot from the first open is deleted, so a second report starting would show up as
    // a new sshot.jpg.
    DeleteFileA((*m_folder / "sshot.jpg").c_str());
    Tray(kTrayId, WM_LBUTTONDBLCLK);
    PostMessageA(m_frame, WM_COMMAND, kNewReport, 0);
    Sleep(1000);
    EXPECT_EQ(1u, FindWindows(m_program.ProcessId(), "#32770", "Bug Report").size());
    EXPECT_FALSE(Exists(*m_folder / "sshot.jpg"));  // no second screenshot either
    PressButton(dialog, IDCANCEL);
    ASSERT_TRUE(WaitForWindowGone(dialog, kWait));
}

TEST_F(Reporter, TheAboutCommandShowsTheAboutBox)
{
    Start();
    PostMessageA(m_frame, WM_COMMAND, reporter::kAbout, 0);
    HWND about = WaitForWindow(m_program.ProcessId(), "#32770", "About kvBugReporter", kWait);
    ASSERT_NE(nullptr, about);
    bool sawVersion = false;
    // The version text sits in a child control, so every child of the about box is searched.
    for (HWND child = GetWindow(about, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
        sawVersion = sawVersion || ControlText(child) == "kvBugReporter Version 1.0";
    EXPECT_TRUE(sawVersion);
    PressButton(about, IDOK);
    EXPECT_TRUE(WaitForWindowGone(about, kWait));
}

TEST_F(Reporter, ExitDuringTheDialogWaitsForTheRunToEnd)
{
    Start();
    HWND dialog = OpenDialog();
    ASSERT_NE(nullptr, dialog);
    PostMessageA(m_frame, WM_COMMAND, kExit, 0);
    Sleep(500);
    EXPECT_TRUE(m_program.Running());
    // Exit removes the icon straight away, but the process stays until the dialog is closed. It
    // then ends with code 0.
    EXPECT_FALSE(TrayIconExists(m_frame));  // the icon goes at once
    PressButton(dialog, IDCANCEL);
    DWORD code = 1;
    ASSERT_TRUE(m_program.WaitForExit(kWait, &code));
    EXPECT_EQ(0u, code);
}

}  // namespace
