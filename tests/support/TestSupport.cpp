/*
 * Gives tests the Win32 plumbing they need to drive a real program from outside: scratch folders,
 * raw file I/O, timestamps, sorted file listings, zip central-directory reads and screenshots.
 * RunningProgram owns one child process's handles, and RunProgram builds on it by polling every 50
 * ms for exit while finding, recording and answering each new visible dialog of that process.
 * Window lookups all go through EnumWindows callbacks that receive a search struct through LPARAM.
 * Each cross-process message is sent with SendMessageTimeoutA and a 5-second limit, so a hung
 * target slows a test rather than blocking it.
 */
#include "TestSupport.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace kvtest {

namespace {

std::string CurrentDirectory()
{
    char buffer[MAX_PATH];
    // On success the call returns the length without the terminating null, which is exactly what
    // the string constructor needs.
    DWORD length = GetCurrentDirectoryA(sizeof(buffer), buffer);
    return std::string(buffer, length);
}

// Recurses depth-first and builds paths relative to the first root, e.g. root\a\b.txt becomes
// "a\b.txt". A root that cannot be opened adds nothing.
void ListInto(const std::string& root, const std::string& prefix, std::vector<std::string>& out)
{
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((root + "\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return;
    do {
        std::string name = data.cFileName;
        if (name == "." || name == "..")
            continue;
        std::string relative = prefix.empty() ? name : prefix + "\\" + name;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            ListInto(root + "\\" + name, relative, out);
        else
            out.push_back(relative);
    } while (FindNextFileA(find, &data));
    FindClose(find);
}

// Holds a reference, not a copy, so the string must outlive the source; ListArchive keeps it alive
// for the whole read.
class MemorySource : public zip::Source {
public:
    explicit MemorySource(const std::string& bytes) : m_bytes(bytes) {}
    uint64_t Size() const override { return m_bytes.size(); }
    bool ReadAt(uint64_t offset, void* buffer, size_t length) override
    {
        // The check is written as a subtraction so offset + length cannot overflow; a read past
        // the end fails instead of copying.
        if (offset > m_bytes.size() || length > m_bytes.size() - offset)
            return false;
        memcpy(buffer, m_bytes.data() + offset, length);
        return true;
    }

private:
    const std::string& m_bytes;
};

struct BoxSearch {
    DWORD processId;
    HWND found;
};

// Stops the enumeration at the first visible window of class "#32770" in the process; returning
// FALSE ends EnumWindows early.
BOOL CALLBACK FindBox(HWND window, LPARAM param)
{
    BoxSearch* search = reinterpret_cast<BoxSearch*>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    char className[64] = "";
    GetClassNameA(window, className, sizeof(className));
    if (pid == search->processId && lstrcmpA(className, "#32770") == 0 && IsWindowVisible(window)) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

std::string WindowText(HWND window)
{
    // The buffer starts empty, so a failed or timed-out send yields "" rather than garbage.
    char buffer[4096] = "";
    SendMessageTimeoutA(window, WM_GETTEXT, sizeof(buffer), reinterpret_cast<LPARAM>(buffer), SMTO_ABORTIFHUNG, 5000,
                        NULL);
    return buffer;
}

MessageBoxSeen ReadBoxImpl(HWND box)
{
    MessageBoxSeen seen;
    seen.caption = WindowText(box);
    seen.text = WindowText(GetDlgItem(box, 0xFFFF));
    seen.owner = GetWindow(box, GW_OWNER);
    // The icon is the static control that holds an icon.
    HICON errorIcon = LoadIconA(NULL, IDI_HAND);
    // Walks every direct child; hasIcon accumulates across them, and errorIcon is set only when a
    // handle equals the system's shared error icon.
    for (HWND child = GetWindow(box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        char className[32] = "";
        GetClassNameA(child, className, sizeof(className));
        if (lstrcmpiA(className, "Static") != 0 || (GetWindowLongA(child, GWL_STYLE) & SS_TYPEMASK) != SS_ICON)
            continue;
        DWORD_PTR icon = 0;
        SendMessageTimeoutA(child, STM_GETICON, 0, 0, SMTO_ABORTIFHUNG, 5000, &icon);
        seen.hasIcon = seen.hasIcon || icon != 0;
        if (reinterpret_cast<HICON>(icon) == errorIcon)
            seen.errorIcon = true;
    }
    return seen;
}

}  // namespace

ScratchDir::ScratchDir(const std::string& name)
{
    std::string base = CurrentDirectory() + "\\scratch";
    CreateDirectoryA(base.c_str(), NULL);
    // Replaces every character a Windows file name cannot hold, e.g. "Suite/Case/0" becomes
    // "Suite-Case-0".
    std::string safe = name;  // parameterised test names hold '/'
    for (char& ch : safe)
        if (strchr("\\/:*?\"<>|", ch))
            ch = '-';
    m_path = base + "\\" + safe;
    // Removes leftovers from an earlier run before recreating the folder, so each test starts
    // empty.
    RemoveTree(m_path);
    MakeDirs(m_path);
}

ScratchDir::~ScratchDir()
{
    RemoveTree(m_path);
}

namespace {

// Through the wide functions, so that names the ANSI code page lacks go too.
void RemoveTreeWide(const std::wstring& path)
{
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return;
    // Attributes are cleared first so read-only files and folders can still be deleted. Folders
    // are emptied depth-first and then removed; a missing path is a no-op.
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        DeleteFileW(path.c_str());
        return;
    }
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = data.cFileName;
            if (name != L"." && name != L"..")
                RemoveTreeWide(path + L"\\" + name);
        } while (FindNextFileW(find, &data));
        FindClose(find);
    }
    RemoveDirectoryW(path.c_str());
}

}  // namespace

void RemoveTree(const std::string& path)
{
    // Converts through the ANSI code page; an empty path gives length 0 and nothing is removed.
    int length = MultiByteToWideChar(CP_ACP, 0, path.c_str(), static_cast<int>(path.size()), NULL, 0);
    if (length <= 0)
        return;
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, path.c_str(), static_cast<int>(path.size()), &wide[0], length);
    RemoveTreeWide(wide);
}

void MakeDirs(const std::string& path)
{
    // Starting at index 3 skips a drive root such as "C:\". For "C:\a\b" it creates "C:\a" and
    // then "C:\a\b"; folders that already exist make CreateDirectoryA fail harmlessly.
    for (size_t i = 3; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '\\')
            CreateDirectoryA(path.substr(0, i).c_str(), NULL);
}

void WriteBytes(const std::string& path, const std::string& data)
{
    size_t slash = path.find_last_of('\\');
    if (slash != std::string::npos)
        MakeDirs(path.substr(0, slash));
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot create " + path);
    DWORD written = 0;
    // Empty data skips WriteFile, and written stays 0, which matches the size. The handle is
    // closed before any throw.
    BOOL ok = data.empty() || WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, NULL);
    CloseHandle(file);
    if (!ok || written != data.size())
        throw std::runtime_error("cannot write " + path);
}

std::string ReadBytes(const std::string& path)
{
    // Share modes let the test read a file the program under test still holds open. The loop ends
    // on a zero-byte read (end of file) or on a failed read.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0,
                              NULL);
    if (file == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot open " + path);
    std::string data;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof(buffer), &got, NULL) && got > 0)
        data.append(buffer, got);
    CloseHandle(file);
    return data;
}

bool Exists(const std::string& path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

DWORD Attributes(const std::string& path)
{
    return GetFileAttributesA(path.c_str());
}

bool SetLastWriteTime(const std::string& path, const SYSTEMTIME& localTime)
{
    FILETIME local, utc;
    // The caller's time is local wall-clock time; it is converted to a local FILETIME and then to
    // UTC, which SetFileTime stores.
    if (!SystemTimeToFileTime(&localTime, &local) || !LocalFileTimeToFileTime(&local, &utc))
        return false;
    DWORD attributes = GetFileAttributesA(path.c_str());
    // A read-only file cannot be opened for writing attributes, so its attributes are cleared
    // around the call and then restored.
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    HANDLE file = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_EXISTING, 0, NULL);
    BOOL ok = file != INVALID_HANDLE_VALUE && SetFileTime(file, NULL, NULL, &utc);
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    SetFileAttributesA(path.c_str(), attributes);
    return ok != FALSE;
}

bool GetLastWriteTime(const std::string& path, SYSTEMTIME& localTime)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    FILETIME local;
    // Each step runs only if the one before it succeeded, mirroring SetLastWriteTime in reverse:
    // UTC to local FILETIME, then to SYSTEMTIME.
    return GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data) &&
           FileTimeToLocalFileTime(&data.ftLastWriteTime, &local) && FileTimeToSystemTime(&local, &localTime);
}

std::vector<std::string> ListFiles(const std::string& root)
{
    std::vector<std::string> files;
    ListInto(root, "", files);
    // std::sort compares bytes, so the order is case-sensitive, e.g. "B.txt" comes before "a.txt".
    std::sort(files.begin(), files.end());
    return files;
}

std::string PatternBytes(size_t size, uint32_t seed)
{
    std::string data(size, '\0');
    // Mixing the seed first keeps nearby seeds from starting the generator at nearby states.
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        // Half text-like, half noise, so deflate has something to do.
        data[i] = (i / 4096) % 2 ? static_cast<char>(state >> 24) : static_cast<char>('a' + (state >> 24) % 16);
    }
    return data;
}

bool ShowsErrorIcon(const MessageBoxSeen& box)
{
    return box.errorIcon || (RunningUnderWine() && box.hasIcon);
}

bool RunningUnderWine()
{
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    // Wine's ntdll exports wine_get_version and Windows' ntdll does not, so a non-null export
    // means Wine.
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != NULL;
}

std::string WindowsPath(const std::string& path)
{
    // Only paths starting with '/' change, e.g. "/tmp/x/a.exe" becomes "Z:\tmp\x\a.exe"; all
    // others are returned as given.
    if (path.empty() || path[0] != '/')
        return path;
    std::string result = "Z:" + path;
    std::replace(result.begin(), result.end(), '/', '\\');
    return result;
}

std::string ProgramFromEnvironment(const char* variable)
{
    const char* value = getenv(variable);
    // An unset variable and an empty one both throw, so a test never starts a program from an
    // empty path.
    if (!value || !*value)
        throw std::runtime_error(std::string("environment variable not set: ") + variable);
    return WindowsPath(value);
}

std::vector<std::string> ArchiveListing::Names() const
{
    std::vector<std::string> names;
    for (const zip::DirectoryEntry& e : entries)
        names.push_back(e.name);
    return names;
}

ArchiveListing ListArchive(const std::string& path)
{
    ArchiveListing listing;
    // The whole file is read into memory, and bytes outlives source, which refers to it. If the
    // read fails, entries hold whatever the directory held.
    std::string bytes = ReadBytes(path);
    MemorySource source(bytes);
    zip::Directory directory;
    listing.error = zip::ReadDirectory(source, directory);
    listing.entries = directory.entries;
    return listing;
}

RunResult RunProgram(const std::string& program, const std::string& arguments, const std::string& workDir,
                     DWORD timeoutMs)
{
    RunResult result;
    RunningProgram running;
    if (!running.Start(program, arguments, workDir))
        return result;
    result.started = true;
    HWND lastBox = NULL;
    // waited counts only the 50 ms waits, so time spent reading boxes adds to the real elapsed
    // time. With 60000 ms the process is killed after the 1201st failed wait. On a time-out
    // exitCode stays 0, because WaitForExit writes it only after a real exit.
    for (DWORD waited = 0; !running.WaitForExit(50, &result.exitCode); waited += 50) {
        if (waited >= timeoutMs) {
            running.Kill();
            result.timedOut = true;
            break;
        }
        BoxSearch search = {running.ProcessId(), NULL};
        EnumWindows(FindBox, reinterpret_cast<LPARAM>(&search));
        // lastBox keeps the same box from being recorded again while the posted OK is still
        // queued. The click is posted, not sent, so the poll loop never blocks on the box.
        if (search.found && search.found != lastBox) {
            result.boxes.push_back(ReadBoxImpl(search.found));
            lastBox = search.found;
            PostMessageA(search.found, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        }
    }
    return result;
}

RunningProgram::~RunningProgram()
{
    Kill();
}

bool RunningProgram::Start(const std::string& program, const std::string& arguments, const std::string& workDir)
{
    // Ending any earlier process first lets one object be reused without leaking handles.
    Kill();
    std::string commandLine = "\"" + program + "\"";
    if (!arguments.empty())
        commandLine += " " + arguments;
    // CreateProcessA takes a writable command line, so the string is copied into a null-terminated
    // buffer.
    std::vector<char> buffer(commandLine.begin(), commandLine.end());
    buffer.push_back('\0');
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    // An empty workDir passes NULL, so the child starts in the test's current directory. Handles
    // are not inherited.
    return CreateProcessA(NULL, buffer.data(), NULL, NULL, FALSE, 0, NULL, workDir.empty() ? NULL : workDir.c_str(),
                          &startup, &m_info) != FALSE;
}

bool RunningProgram::WaitForExit(DWORD timeoutMs, DWORD* exitCode)
{
    // With no process the call reports an exit at once and leaves exitCode untouched.
    if (!m_info.hProcess)
        return true;
    if (WaitForSingleObject(m_info.hProcess, timeoutMs) != WAIT_OBJECT_0)
        return false;
    if (exitCode)
        GetExitCodeProcess(m_info.hProcess, exitCode);
    return true;
}

bool RunningProgram::Running() const
{
    return m_info.hProcess && WaitForSingleObject(m_info.hProcess, 0) == WAIT_TIMEOUT;
}

// Terminates a live process with exit code 255 and waits up to 5 seconds for it. Both handles are
// then closed and m_info zeroed, so later calls do nothing and ProcessId returns 0.
void RunningProgram::Kill()
{
    if (!m_info.hProcess)
        return;
    if (Running()) {
        TerminateProcess(m_info.hProcess, 255);
        WaitForSingleObject(m_info.hProcess, 5000);
    }
    CloseHandle(m_info.hThread);
    CloseHandle(m_info.hProcess);
    m_info = PROCESS_INFORMATION();
}

namespace {

struct WindowSearch {
    DWORD pid;
    const char* className;
    const char* title;
    bool visibleOnly;
    std::vector<HWND> found;
};

// Always returns TRUE so every match is collected. The class must match exactly, case included,
// and the title is read cross-process through WindowText.
BOOL CALLBACK CollectWindow(HWND window, LPARAM param)
{
    WindowSearch* search = reinterpret_cast<WindowSearch*>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if (pid != search->pid || (search->visibleOnly && !IsWindowVisible(window)))
        return TRUE;
    char text[256] = "";
    if (search->className) {
        GetClassNameA(window, text, sizeof(text));
        if (lstrcmpA(text, search->className) != 0)
            return TRUE;
    }
    if (search->title && WindowText(window) != search->title)
        return TRUE;
    search->found.push_back(window);
    return TRUE;
}

}  // namespace

std::vector<HWND> FindWindows(DWORD pid, const char* className, const char* title, bool visibleOnly)
{
    WindowSearch search = {pid, className, title, visibleOnly, {}};
    EnumWindows(CollectWindow, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

HWND WaitForWindow(DWORD pid, const char* className, const char* title, DWORD timeoutMs, bool visibleOnly)
{
    // The search runs once more after the time is up, so timeoutMs 0 still checks once, and the
    // first match in enumeration order is returned.
    for (DWORD waited = 0;; waited += 50) {
        std::vector<HWND> found = FindWindows(pid, className, title, visibleOnly);
        if (!found.empty())
            return found.front();
        if (waited >= timeoutMs)
            return NULL;
        Sleep(50);
    }
}

bool WaitForWindowGone(HWND window, DWORD timeoutMs)
{
    // A window that still exists but is hidden counts as gone.
    for (DWORD waited = 0; IsWindow(window) && IsWindowVisible(window); waited += 50) {
        if (waited >= timeoutMs)
            return false;
        Sleep(50);
    }
    return true;
}

std::string ControlText(HWND control)
{
    LRESULT length = 0;
    // If the length query fails, length stays 0 and the one-byte buffer yields "". One extra byte
    // is allocated for the terminator, and resize trims to the characters actually copied.
    SendMessageTimeoutA(control, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, reinterpret_cast<PDWORD_PTR>(&length));
    std::string text(static_cast<size_t>(length) + 1, '\0');
    DWORD_PTR got = 0;
    SendMessageTimeoutA(control, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(&text[0]), SMTO_ABORTIFHUNG, 5000,
                        &got);
    text.resize(got);
    return text;
}

void SetControlText(HWND control, const std::string& text)
{
    SendMessageTimeoutA(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()), SMTO_ABORTIFHUNG, 5000, NULL);
}

void PressButton(HWND dialog, int id)
{
    // The call is posted so it returns even if the click opens a modal box; lParam carries the
    // button's handle, as a real click's notification does.
    PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}

MessageBoxSeen ReadMessageBox(HWND box)
{
    return ReadBoxImpl(box);
}

HWND FocusOfThread(DWORD threadId)
{
    GUITHREADINFO info = {};
    info.cbSize = sizeof(info);
    return GetGUIThreadInfo(threadId, &info) ? info.hwndFocus : NULL;
}

void SaveScreenshot(const std::string& name)
{
    std::string path = WindowsPath(KV_SCREENSHOT_DIR);
    MakeDirs(path);
    path += "\\" + name + ".bmp";
    int width = GetSystemMetrics(SM_CXSCREEN);
    int height = GetSystemMetrics(SM_CYSCREEN);
    HDC screen = GetDC(NULL);
    HDC memory = CreateCompatibleDC(screen);
    // A positive height gives a bottom-up 24-bit DIB whose rows the file can store as they are.
    BITMAPINFOHEADER header = {sizeof(BITMAPINFOHEADER), width, height, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = NULL;
    HBITMAP bitmap = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, NULL, 0);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, 0, 0, SRCCOPY);
    // GdiFlush makes sure the BitBlt has finished before the section's bits are copied.
    GdiFlush();
    // Each row is rounded up to a multiple of 4 bytes: a width of 1366 gives 4098 bytes, stored as
    // 4100.
    DWORD stride = ((width * 3) + 3) & ~3u;
    BITMAPFILEHEADER file = {};
    file.bfType = 0x4D42;
    file.bfOffBits = sizeof(file) + sizeof(header);
    file.bfSize = file.bfOffBits + stride * height;
    std::string data(reinterpret_cast<const char*>(&file), sizeof(file));
    data.append(reinterpret_cast<const char*>(&header), sizeof(header));
    data.append(static_cast<const char*>(bits), stride * height);
    WriteBytes(path, data);
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(NULL, screen);
}



std::string FileVersionString(const std::string& program)
{
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeA(program.c_str(), &handle);
    if (!size)
        return "";
    std::vector<char> data(size);
    if (!GetFileVersionInfoA(program.c_str(), 0, size, data.data()))
        return "";
    struct Translation {
        WORD language, codePage;
    }* translation = nullptr;
    UINT length = 0;
    // Only the first language/code-page pair is used; e.g. 0x0409 and 0x04b0 give the key
    // "\StringFileInfo\040904b0\FileVersion". Any failed step returns "".
    if (!VerQueryValueA(data.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length) ||
        length < sizeof(Translation))
        return "";
    char key[64];
    wsprintfA(key, "\\StringFileInfo\\%04x%04x\\FileVersion", translation->language, translation->codePage);
    char* value = nullptr;
    if (!VerQueryValueA(data.data(), key, reinterpret_cast<void**>(&value), &length))
        return "";
    return value;
}

std::string ResourceString(const std::string& program, UINT id)
{
    // The module is loaded as a data file, so none of its code runs. An id that is missing leaves
    // the zeroed buffer, and longer strings are cut to 255 characters.
    HMODULE module = LoadLibraryExA(program.c_str(), NULL, LOAD_LIBRARY_AS_DATAFILE);
    if (!module)
        return "";
    char text[256] = "";
    LoadStringA(module, id, text, sizeof(text));
    FreeLibrary(module);
    return text;
}


}  // namespace kvtest
