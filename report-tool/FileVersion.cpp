#include "FileVersion.h"

#include <windows.h>

#include <cstdio>
#include <vector>

bool ReadFileVersion(const std::string& path, std::string& version)
{
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeA(path.c_str(), &handle);
    if (size == 0)
        return false;
    std::vector<char> block(size);
    if (!GetFileVersionInfoA(path.c_str(), 0, size, block.data()))
        return false;
    WORD* translation = NULL;
    UINT length = 0;
    if (!VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation),
                        &length) ||
        !translation || length < 2 * sizeof(WORD))
        return false;
    char query[64];
    std::snprintf(query, sizeof(query), "\\StringFileInfo\\%4.4X%4.4X\\FileVersion", translation[0], translation[1]);
    char* text = NULL;
    if (!VerQueryValueA(block.data(), query, reinterpret_cast<void**>(&text), &length) || !text)
        return false;
    // length counts characters with the terminator; the text never runs past the block.
    size_t available = static_cast<size_t>(block.data() + block.size() - text);
    size_t n = 0;
    while (n < available && text[n])
        ++n;
    version.assign(text, n);
    return true;
}

std::string ProductFolder()
{
    HKEY key = NULL;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Zentora\\1.0\\Client", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return std::string();
    char value[MAX_PATH] = "";
    DWORD size = sizeof(value);
    DWORD type = 0;
    LONG result = RegQueryValueExA(key, "Path", NULL, &type, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(key);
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
