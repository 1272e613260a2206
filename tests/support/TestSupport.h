// Helpers for tests that run under Wine: scratch folders, files, archives and
// starting a real program the way a user would, answering its message boxes.
#pragma once
#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZipDirectory.h"

namespace kvtest {

// A fresh folder below the test's working directory, removed with all it holds.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& name);
    ~ScratchDir();
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& relative) const { return m_path + "\\" + relative; }

private:
    std::string m_path;
};

void RemoveTree(const std::string& path);
void MakeDirs(const std::string& path);
void WriteBytes(const std::string& path, const std::string& data);
std::string ReadBytes(const std::string& path);  // throws std::runtime_error when unreadable
bool Exists(const std::string& path);
DWORD Attributes(const std::string& path);
bool SetLastWriteTime(const std::string& path, const SYSTEMTIME& localTime);
bool GetLastWriteTime(const std::string& path, SYSTEMTIME& localTime);
// Every file below root, as relative paths with '\', sorted.
std::vector<std::string> ListFiles(const std::string& root);
// Deterministic bytes for test files.
std::string PatternBytes(size_t size, uint32_t seed);

// A Windows path for a path that came from the Linux side of the build.
std::string WindowsPath(const std::string& path);
// The path of a program named by an environment variable (set by the build).
std::string ProgramFromEnvironment(const char* variable);

// True when the test runs under Wine rather than Windows.
bool RunningUnderWine();

// Skips a test that cannot pass under Wine; the reason says where Wine differs.
#define KV_SKIP_UNDER_WINE(reason)                           \
    do {                                                     \
        if (::kvtest::RunningUnderWine())                    \
            GTEST_SKIP() << "excluded under Wine: " reason; \
    } while (0)

// The FileVersion string of a program's first translation, or empty.
std::string FileVersionString(const std::string& program);
// String id of a program's string table, or empty.
std::string ResourceString(const std::string& program, UINT id);

// Reads an archive's central directory from a file.
struct ArchiveListing {
    zip::Error error = zip::Error::None;
    std::vector<zip::DirectoryEntry> entries;
    std::vector<std::string> Names() const;
};
ArchiveListing ListArchive(const std::string& path);

struct MessageBoxSeen {
    std::string caption;
    std::string text;
    bool hasIcon = false;    // shows an icon at all
    bool errorIcon = false;  // the icon is the system's error (stop) icon
    HWND owner = NULL;       // the window that owns the box, if any
};

// Whether a box shows the error icon, as far as can be told: Windows shares the
// system icons between processes, so the handle compares equal; Wine gives each
// process its own handles and no way to read another's, so there only the
// presence of the icon can be checked.
bool ShowsErrorIcon(const MessageBoxSeen& box);

struct RunResult {
    bool started = false;
    bool timedOut = false;
    DWORD exitCode = 0;
    std::vector<MessageBoxSeen> boxes;  // every message box, answered with OK
};

// A program started in the background, ended (killed if need be) with the object.
class RunningProgram {
public:
    RunningProgram() = default;
    ~RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    // Starts `"program" arguments` in workDir; false when it could not start.
    bool Start(const std::string& program, const std::string& arguments, const std::string& workDir);
    // Waits for the end; false on time-out. exitCode receives the exit code.
    bool WaitForExit(DWORD timeoutMs, DWORD* exitCode = nullptr);
    void Kill();
    bool Running() const;
    DWORD ProcessId() const { return m_info.dwProcessId; }
    DWORD ThreadId() const { return m_info.dwThreadId; }

private:
    PROCESS_INFORMATION m_info = {};
};

// The first top-level window of process pid with this class and title (either
// may be null: any), waiting up to timeoutMs. visibleOnly skips hidden windows.
HWND WaitForWindow(DWORD pid, const char* className, const char* title, DWORD timeoutMs, bool visibleOnly = true);
// All such windows now.
std::vector<HWND> FindWindows(DWORD pid, const char* className, const char* title, bool visibleOnly = true);
// Waits until window is gone; false on time-out.
bool WaitForWindowGone(HWND window, DWORD timeoutMs);

// Text of a control or window of another process (WM_GETTEXT, not GetWindowText).
std::string ControlText(HWND control);
void SetControlText(HWND control, const std::string& text);
// Presses a dialog's button as a click would, without waiting for what follows.
void PressButton(HWND dialog, int id);
// Reads a message box's caption, text and icon.
MessageBoxSeen ReadMessageBox(HWND box);
// The window that has the keyboard focus in thread threadId.
HWND FocusOfThread(DWORD threadId);

// Saves what the virtual screen shows as name.bmp in the build tree's
// screenshots folder (turned into PNG at the end of the run).
void SaveScreenshot(const std::string& name);

// Starts program with exactly `"program" arguments` as its command line in
// folder workDir, answers each message box it shows with OK and waits for it
// to end (killing it after timeoutMs).
RunResult RunProgram(const std::string& program, const std::string& arguments, const std::string& workDir,
                     DWORD timeoutMs = 60000);

}  // namespace kvtest
