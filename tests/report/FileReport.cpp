// Files one report through kvBugReporter as a user would: a double click on the
// tray icon, the dialog filled in, Send, the result read and confirmed.
//   file-report <kvBugReporter.exe> <description> <name> <email> <phone>
// Prints what the user saw; saves a picture of the dialog in the build tree.
#include <windows.h>

#include <cstdio>

#include "ReporterIds.h"
#include "TestSupport.h"

using namespace kvtest;

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: file-report <kvBugReporter.exe> <description> <name> <email> <phone>\n");
        return 2;
    }
    std::string exe = WindowsPath(argv[1]);
    std::string folder = exe.substr(0, exe.find_last_of('\\'));
    const DWORD wait = 60000;

    RunningProgram tool;
    if (!tool.Start(exe, "", folder)) {
        std::fprintf(stderr, "file-report: cannot start %s\n", exe.c_str());
        return 1;
    }
    HWND frame = WaitForWindow(tool.ProcessId(), nullptr, "kvBugReporter MainWnd", wait, false);
    if (!frame) {
        std::fprintf(stderr, "file-report: the tool did not start\n");
        return 1;
    }
    std::printf("double click on the tray icon\n");
    PostMessageA(frame, reporter::kTrayMessage, reporter::kTrayId, WM_LBUTTONDBLCLK);
    HWND dialog = WaitForWindow(tool.ProcessId(), "#32770", "Bug Report", wait);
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
    WaitForWindowGone(dialog, wait);

    int status = 1;
    for (;;) {
        HWND box = WaitForWindow(tool.ProcessId(), "#32770", nullptr, wait);
        if (!box)
            break;
        MessageBoxSeen seen = ReadMessageBox(box);
        std::printf("message box \"%s\": %s\n", seen.caption.c_str(), seen.text.c_str());
        PressButton(box, IDOK);
        WaitForWindowGone(box, wait);
        if (seen.caption == "Bug Report")
            status = 0;
        if (seen.caption == "Bug Report" || seen.caption == "Bug Report Error")
            break;
    }
    PostMessageA(frame, WM_COMMAND, reporter::kExit, 0);
    tool.WaitForExit(wait);
    std::fflush(stdout);
    return status;
}
