/*
 * Reads a file's whole version resource into a buffer and takes the first language and code-page
 * pair from its translation table. It then looks up that pair's FileVersion string and copies it
 * up to its terminator or the buffer's end.
 */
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
    // Each word becomes four uppercase hex digits: 0x0409 and 0x04B0 give
    // "\StringFileInfo\040904B0\FileVersion".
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
