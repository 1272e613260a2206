// Files one report through kvBugReporter as a user would: a double click on the
// tray icon, the dialog filled in, Send, the result read and confirmed.
//   file-report <kvBugReporter.exe> <description> <name> <email> <phone> [stay]
// Prints what the user saw; saves a picture of the dialog in the build tree.
// A tool already running is used as it is; with "stay" the tool keeps running
// afterwards (for reports that wait in its outbox), otherwise it is ended.
//   file-report --wait-outbox <kvBugReporter.exe> <seconds>
// Waits until no report waits in the tool's outbox (at most seconds), then
// ends the running tool; exit code 0 when the outbox emptied.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ReporterIds.h"
#include "TestSupport.h"

using namespace kvtest;

namespace {

const char kFrameTitle[] = "kvBugReporter MainWnd";
const DWORD kWait = 60000;

std::string FolderOf(const std::string& exe)
{
    return exe.substr(0, exe.find_last_of('\\'));
}

// The running tool's frame, or NULL.
HWND RunningFrame(DWORD& pid)
{
    HWND frame = FindWindowA(NULL, kFrameTitle);
    pid = 0;
    if (frame)
        GetWindowThreadProcessId(frame, &pid);
    return frame;
}

// Starts the tool without tying its life to this program.
HWND StartTool(const std::string& exe, DWORD& pid)
{
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    std::string commandLine = "\"" + exe + "\"";
    if (!CreateProcessA(exe.c_str(), &commandLine[0], NULL, NULL, FALSE, 0, NULL, FolderOf(exe).c_str(), &startup,
                        &info))
        return NULL;
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    pid = info.dwProcessId;
    return WaitForWindow(pid, nullptr, kFrameTitle, kWait, false);
}

bool OutboxEmpty(const std::string& exe)
{
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA((FolderOf(exe) + "\\outbox\\*.report").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE)
        return true;
    FindClose(find);
    return false;
}

void EndTool(HWND frame, DWORD pid)
{
    PostMessageA(frame, WM_COMMAND, reporter::kExit, 0);
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process) {
        WaitForSingleObject(process, kWait);
        CloseHandle(process);
    }
}

int WaitForOutbox(const std::string& exe, DWORD seconds)
{
    DWORD start = GetTickCount();
    while (!OutboxEmpty(exe) && GetTickCount() - start < seconds * 1000)
        Sleep(200);
    bool empty = OutboxEmpty(exe);
    std::printf(empty ? "the outbox is empty\n" : "reports still wait in the outbox\n");
    DWORD pid = 0;
    if (HWND frame = RunningFrame(pid))
        EndTool(frame, pid);
    std::fflush(stdout);
    return empty ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == "--wait-outbox")
        return WaitForOutbox(WindowsPath(argv[2]), static_cast<DWORD>(std::atoi(argv[3])));
    bool stay = argc == 7 && std::string(argv[6]) == "stay";
    if (argc != 6 && !stay) {
        std::fprintf(stderr,
                     "usage: file-report <kvBugReporter.exe> <description> <name> <email> <phone> [stay]\n"
                     "       file-report --wait-outbox <kvBugReporter.exe> <seconds>\n");
        return 2;
    }
    std::string exe = WindowsPath(argv[1]);

    DWORD pid = 0;
    HWND frame = RunningFrame(pid);
    if (!frame)
        frame = StartTool(exe, pid);
    if (!frame) {
        std::fprintf(stderr, "file-report: the tool did not start\n");
        return 1;
    }
    std::printf("double click on the tray icon\n");
    PostMessageA(frame, reporter::kTrayMessage, reporter::kTrayId, WM_LBUTTONDBLCLK);
    HWND dialog = WaitForWindow(pid, "#32770", "Bug Report", kWait);
    if (!dialog) {
        std::fprintf(stderr, "file-report: no dialog\n");
        return 1;
    }
    std::string description = argv[2];
    for (size_t at; (at = description.find("\\n")) != std::string::npos;)
        description.replace(at, 2, "\r\n");
    SetControlText(GetDlgItem(dialog, reporter::kDescription), description);
    SetControlText(GetDlgItem(dialog, reporter::kName), argv[3]);
    SetControlText(GetDlgItem(dialog, reporter::kEmail), argv[4]);
    SetControlText(GetDlgItem(dialog, reporter::kPhone), argv[5]);
    Sleep(300);
    SaveScreenshot("main-job-dialog");
    std::printf("typed the description and contact details, pressed Send\n");
    PressButton(dialog, IDOK);
    WaitForWindowGone(dialog, kWait);

    int status = 1;
    for (;;) {
        HWND box = WaitForWindow(pid, "#32770", nullptr, kWait);
        if (!box)
            break;
        MessageBoxSeen seen = ReadMessageBox(box);
        std::printf("message box \"%s\": %s\n", seen.caption.c_str(), seen.text.c_str());
        PressButton(box, IDOK);
        WaitForWindowGone(box, kWait);
        if (seen.caption == "Bug Report")
            status = 0;
        if (seen.caption == "Bug Report" || seen.caption == "Bug Report Error")
            break;
    }
    if (!stay)
        EndTool(frame, pid);
    std::fflush(stdout);
    return status;
}
