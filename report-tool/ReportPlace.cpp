#include "ReportPlace.h"

#include <windows.h>

#include "Handles.h"

namespace {

const char kProductKey[] = "Software\\Zentora\\1.0\\Client";

std::string ReadProductFolder()
{
    HKEY opened = NULL;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kProductKey, 0, KEY_READ, &opened) != ERROR_SUCCESS)
        return std::string();
    CRegistryKey key(opened);
    char value[MAX_PATH] = "";
    DWORD size = sizeof(value);
    DWORD type = 0;
    LONG result = RegQueryValueExA(key.Get(), "Path", NULL, &type, reinterpret_cast<BYTE*>(value), &size);
    if (result != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || size <= 1)
        return std::string();
    value[size - 1 < sizeof(value) ? size - 1 : sizeof(value) - 1] = '\0';
    std::string folder(value);
    if (type == REG_EXPAND_SZ) {
        // "%LOCALAPPDATA%\Korvel" and the like; a folder that does not fit in a
        // path once expanded is taken as unknown.
        char expanded[MAX_PATH];
        DWORD length = ExpandEnvironmentStringsA(value, expanded, sizeof(expanded));
        if (length == 0 || length > sizeof(expanded))
            return std::string();
        folder = expanded;
    }
    if (folder.empty())
        return folder;
    if (folder.back() != '\\')
        folder += '\\';
    if (folder.size() >= MAX_PATH)
        return std::string();  // would not fit: taken as unknown rather than cut
    return folder;
}

}  // namespace

std::string PathIn(const std::string& folder, const char* name)
{
    if (folder.empty())
        return std::string();
    std::string path = folder + name;
    return path.size() < MAX_PATH ? path : std::string();
}

CReportPlace::CReportPlace() : m_bProductRead(false)
{
    char path[MAX_PATH] = "";
    DWORD length = GetModuleFileNameA(NULL, path, sizeof(path));
    if (length == 0 || length >= sizeof(path))
        return;  // no tool folder: no working files and no server.ini
    m_strProgramPath.assign(path, length);
    size_t slash = m_strProgramPath.find_last_of('\\');
    if (slash != std::string::npos)
        m_strToolFolder = m_strProgramPath.substr(0, slash + 1);
    // Without a tool folder there is no server.ini: a bare name would make the
    // profile functions use the Windows folder.
    m_strServerIni = PathIn(m_strToolFolder, "server.ini");
}

const std::string& CReportPlace::ProductFolder() const
{
    if (!m_bProductRead) {
        m_strProductFolder = ReadProductFolder();
        m_bProductRead = true;
    }
    return m_strProductFolder;
}
