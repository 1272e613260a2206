// Times one report with a large client log, as the user meets it: from the
// press on Send to the result box, split at the moment feed.zip was closed into
// packing and upload; and the tool's peak memory over the run.
//   report_bench <kvBugReporter.exe> <work folder> <client log MB> <receiver address>
//   report_bench --write-log <path> <MB>     only writes the client log
// Prints key=value lines. The receiver must listen on <address>:80.
#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <cstdlib>

#include "TestSupport.h"

using namespace kvtest;

namespace {

// FILETIME counts 100-nanosecond ticks, so subtracting the tick count at 1970 and dividing by 1e7
// gives seconds; a value 10,000,000 ticks past that point gives 1.0.
double Seconds(const FILETIME& t)
{
    ULARGE_INTEGER v;
    v.LowPart = t.dwLowDateTime;
    v.HighPart = t.dwHighDateTime;
    return (v.QuadPart - 116444736000000000ULL) / 1e7;  // since 1970
}

// Reads the wall clock rather than a performance counter, so send and result share a scale with
// feed.zip's last-write time, which is compared against them.
double Now()
{
    FILETIME t;
    GetSystemTimeAsFileTime(&t);
    return Seconds(t);
}

// A client log as the product writes one: timestamped lines with levels and
// varying messages, deterministic.
void WriteClientLog(const std::string& path, size_t megabytes)
{
    static const char* const kLevels[] = {"INFO ", "DEBUG", "WARN ", "INFO ", "TRACE"};
    static const char* const kWords[] = {"session", "cache",  "render", "socket", "request", "retry",
                                         "config",  "plugin", "update", "sync",   "queue",   "timer"};
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    std::string chunk;
    // The fixed seed and the linear congruential step make every run of the same size write the
    // same bytes; each field draws on a different bit range of state.
    uint32_t state = 1976;
    size_t written = 0;
    unsigned second = 0;
    // Each chunk is filled until it reaches 1 MiB, so the file ends a little past the requested
    // size: for 3, the third chunk takes written from just over 2 MiB to just over 3 MiB.
    while (written < megabytes * 1024 * 1024) {
        chunk.clear();
        while (chunk.size() < (1 << 20)) {
            state = state * 1103515245u + 12345u;
            char line[200];
            int n = std::snprintf(line, sizeof(line), "2026-12-13 %02u:%02u:%02u.%03u [%s] %s %s id=%u took %ums\r\n",
                                  (second / 3600) % 24, (second / 60) % 60, second % 60, (state >> 8) % 1000,
                                  kLevels[(state >> 4) % 5], kWords[(state >> 12) % 12], kWords[(state >> 16) % 12],
                                  (state >> 10) % 100000, (state >> 20) % 5000);
            chunk.append(line, n);
            // The clock advances 0 to 2 seconds a line and the hour wraps at 24, so every
            // timestamp stays well formed however long the log is.
            second += (state >> 28) % 3;
        }
        DWORD out = 0;
        WriteFile(file, chunk.data(), static_cast<DWORD>(chunk.size()), &out, NULL);
        written += out;
    }
    CloseHandle(file);
}

}  // namespace

int main(int argc, char** argv)
{
    // Log-only mode is checked before the usage test because it takes four arguments, not five.
    if (argc == 4 && std::string(argv[1]) == "--write-log") {
        WriteClientLog(WindowsPath(argv[2]), static_cast<size_t>(std::atoi(argv[3])));
        return 0;
    }
    if (argc != 5) {
        std::fprintf(stderr, "usage: report_bench <kvBugReporter.exe> <work folder> <client log MB> <address>\n");
        return 2;
    }
    std::string work = WindowsPath(argv[2]);
    std::string tool = work + "\\tool";
    std::string product = work + "\\product";
    // Both folders are emptied and rebuilt so that files left by an earlier run cannot affect this
    // run's archive or timing.
    RemoveTree(tool);
    RemoveTree(product);
    MakeDirs(tool);
    MakeDirs(product);
    std::string exe = tool + "\\kvBugReporter.exe";
    CopyFileA(WindowsPath(argv[1]).c_str(), exe.c_str(), FALSE);
    WriteBytes(tool + "\\server.ini", std::string("[Address]\r\nip=") + argv[4] + "\r\npath=/bench/upload\r\n");
    WriteClientLog(product + "\\kvClient.log", static_cast<size_t>(std::atoi(argv[3])));
    HKEY key;
    RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Zentora\\1.0\\Client", 0, NULL, 0, KEY_WRITE, NULL, &key, NULL);
    // The folder is stored with a trailing backslash, and the size counts the terminating zero, as
    // REG_SZ data requires.
    std::string folder = product + "\\";
    RegSetValueExA(key, "Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                   static_cast<DWORD>(folder.size() + 1));
    RegCloseKey(key);

    const DWORD wait = 600000;
    RunningProgram program;
    if (!program.Start(exe, "", tool))
        return 1;
    HWND frame = WaitForWindow(program.ProcessId(), nullptr, "kvBugReporter MainWnd", wait, false);
    PostMessageA(frame, 3000, 1976, WM_LBUTTONDBLCLK);
    HWND dialog = WaitForWindow(program.ProcessId(), "#32770", "Bug Report", wait);
    if (!dialog)
        return 1;
    SetControlText(GetDlgItem(dialog, 1000), "Benchmark report with a large client log.");
    SetControlText(GetDlgItem(dialog, 1002), "Bench");
    // What the tool holds before Send: its own start, the screenshot's peak, the dialog.
    PROCESS_MEMORY_COUNTERS before = {};
    before.cb = sizeof(before);
    HANDLE watched = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, program.ProcessId());
    // PeakWorkingSetSize covers the whole life of the process, so this reading shows whether Send
    // raised the peak above what start-up and the screenshot had reached.
    GetProcessMemoryInfo(watched, &before, sizeof(before));
    CloseHandle(watched);
    double send = Now();
    PressButton(dialog, IDOK);
    // The result box: the first message box after the dialog has gone.
    WaitForWindowGone(dialog, wait);
    HWND box = NULL;
    // Polls every 10 ms for any dialog-class window of the process other than the report dialog,
    // so the result time can be up to about 10 ms late; past the limit, box stays null.
    for (DWORD waited = 0; !box && waited < wait; waited += 10) {
        for (HWND candidate : FindWindows(program.ProcessId(), "#32770", nullptr))
            if (candidate != dialog)
                box = candidate;
        if (!box)
            Sleep(10);
    }
    double result = Now();
    MessageBoxSeen seen = box ? ReadMessageBox(box) : MessageBoxSeen();

    PROCESS_MEMORY_COUNTERS memory = {};
    memory.cb = sizeof(memory);
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, program.ProcessId());
    GetProcessMemoryInfo(process, &memory, sizeof(memory));
    CloseHandle(process);

    WIN32_FILE_ATTRIBUTE_DATA zip = {};
    GetFileAttributesExA((tool + "\\feed.zip").c_str(), GetFileExInfoStandard, &zip);
    // The archive's last-write time marks the end of packing, so send_to_packed_s is packing and
    // the remainder up to result is upload.
    double packed = Seconds(zip.ftLastWriteTime);
    if (box)
        PressButton(box, IDOK);
    // The result box is closed first, then a command is posted to the main window and the process
    // exit is awaited before the registry key is deleted.
    PostMessageA(frame, WM_COMMAND, 57665, 0);
    program.WaitForExit(wait);
    RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Zentora\\1.0\\Client");

    std::printf("result=%s\n", seen.text.c_str());
    std::printf("client_log_bytes=%llu\n", static_cast<unsigned long long>(std::atoi(argv[3])) * 1024 * 1024);
    std::printf("archive_bytes=%lu\n", zip.nFileSizeLow);
    std::printf("time.send=%.6f\ntime.packed=%.6f\ntime.result=%.6f\n", send, packed, result);
    std::printf("send_to_result_s=%.3f\n", result - send);
    std::printf("send_to_packed_s=%.3f\n", packed - send);
    std::printf("peak_working_set=%lu\n", static_cast<unsigned long>(memory.PeakWorkingSetSize));
    std::printf("working_set_before_send=%lu\n", static_cast<unsigned long>(before.WorkingSetSize));
    std::printf("peak_working_set_before_send=%lu\n", static_cast<unsigned long>(before.PeakWorkingSetSize));
    std::printf("peak_private=%lu\n", static_cast<unsigned long>(memory.PeakPagefileUsage));
    // The exit code is 0 only when a result box was found and its caption is Bug Report.
    return seen.caption == "Bug Report" ? 0 : 1;
}
