/*
 * Builds the "[Versions]" and "[Processes]" text of the report. BuildVersionsSection writes the
 * Windows name and build, the browser version read from the registry and, for a known folder, the
 * lines of ListModuleVersions, which runs AppendVersionLines on "*.exe" and then "*.dll".
 * BuildProcessesSection numbers the base name of each process it can open.
 */
#include "SystemInfo.h"

#include <windows.h>
#include <psapi.h>

#include <cstdio>

#include "FileVersion.h"
#include "Handles.h"
#include "ReportText.h"

namespace {

// The browser's version, or empty.
std::string BrowserVersion()
{
    HKEY opened = NULL;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Internet Explorer", 0, KEY_READ, &opened) !=
        ERROR_SUCCESS)
        return std::string();
    CRegistryKey key(opened);
    char value[100] = "";
    DWORD size = sizeof(value);
    DWORD type = 0;
    // size comes back in bytes and includes the terminating zero only when the value was stored
    // with one.
    LONG result = RegQueryValueExA(key.Get(), "Version", NULL, &type, reinterpret_cast<BYTE*>(value), &size);
    if (result != ERROR_SUCCESS || type != REG_SZ || size == 0)
        return std::string();
    // A value stored without its terminator gets one here: five characters with size 5 get
    // value[5] set to zero.
    if (value[size - 1] != '\0') {
        if (size >= sizeof(value))
            return std::string();  // 100 characters without room for the end: too long
        value[size] = '\0';
    }
    return value;
}

// One "name=version\r\n" line per file matching pattern in folder; false when
// the search finds nothing.
bool AppendVersionLines(const std::string& folder, const char* pattern, std::string& text)
{
    WIN32_FIND_DATAA found;
    CFindHandle search(FindFirstFileA((folder + pattern).c_str(), &found));
    if (!search.IsValid())
        return false;
    do {
        std::string version;
        std::string path = folder + found.cFileName;
        // A path the version reader cannot take, or a file without readable version data, is
        // listed as "Unknown".
        if (path.size() >= MAX_PATH || !ReadFileVersion(path, version))
            version = "Unknown";
        text += found.cFileName;
        text += "=" + version + "\r\n";
    } while (FindNextFileA(search.Get(), &found));
    return true;
}

}  // namespace

std::string BuildVersionsSection(const std::string& productFolder)
{
    std::string text = "\r\n\r\n[Versions]\r\nWinver=";
    OSVERSIONINFOA info;
    ZeroMemory(&info, sizeof(info));
    info.dwOSVersionInfoSize = sizeof(info);
    GetVersionExA(&info);
    // Forces a terminator into the service-pack text before it is passed on as a string.
    info.szCSDVersion[sizeof(info.szCSDVersion) - 1] = '\0';
    text += report::WindowsName(info.dwMajorVersion, info.dwMinorVersion, info.dwPlatformId, info.szCSDVersion);
    char build[64];
    // The whole field: on the Windows 95 family its high half holds the version.
    std::snprintf(build, sizeof(build), ", build %d\r\nInternetExplorer=", static_cast<int>(info.dwBuildNumber));
    text += build;
    text += BrowserVersion();
    text += "\r\n";
    if (!productFolder.empty())
        text += ListModuleVersions(productFolder);
    return text;
}

std::string ListModuleVersions(const std::string& folder)
{
    std::string text;
    if (!AppendVersionLines(folder, "*.exe", text))
        return std::string();  // no program file: no libraries either
    AppendVersionLines(folder, "*.dll", text);
    return text;
}

std::string BuildProcessesSection()
{
    std::string text = "\r\n[Processes]\r\n";
    DWORD ids[1024];
    DWORD needed = 0;
    if (!EnumProcesses(ids, sizeof(ids), &needed))
        return text;
    // needed is in bytes; the count is clamped so the loop never reads past the 1024 ids.
    DWORD count = needed / sizeof(DWORD);
    if (count > 1024)
        count = 1024;
    int number = 0;
    for (DWORD i = 0; i < count; ++i) {
        CKernelHandle process(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, ids[i]));
        if (!process.IsValid())
            continue;  // idle, system and other users' processes take no number
        HMODULE module = NULL;
        DWORD moduleBytes = 0;
        char name[MAX_PATH] = "";
        // Room for one module handle gives only the first module, which is the program; number
        // grows only when a name was read, so lines stay without gaps.
        if (EnumProcessModules(process.Get(), &module, sizeof(module), &moduleBytes) &&
            GetModuleBaseNameA(process.Get(), module, name, sizeof(name))) {
            char line[MAX_PATH + 32];
            std::snprintf(line, sizeof(line), "%d=%s\r\n", number, name);
            text += line;
            ++number;
        }
    }
    return text;
}
