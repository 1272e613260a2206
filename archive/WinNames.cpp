/*
 * Converts text between code pages and UTF-16 with the Win32 converters, each conversion in two
 * calls: one to measure, one to fill. ToWide fails on invalid UTF-8. FromWide can report whether
 * its result converts back to the same wide text. NameToWide picks a zip entry name's encoding:
 * UTF-8 when the entry's flag says so or a Unicode name is carried, otherwise the OEM code page.
 */
#include "WinNames.h"

namespace winio {

bool ToWide(UINT codePage, const std::string& text, std::wstring& wide)
{
    wide.clear();
    // The converters fail on zero-length input, so an empty string is handled here as a valid,
    // empty result.
    if (text.empty())
        return true;
    // Only UTF-8 input is checked, so invalid sequences fail the conversion instead of being
    // replaced.
    DWORD flags = codePage == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0;
    int length = MultiByteToWideChar(codePage, flags, text.data(), static_cast<int>(text.size()), NULL, 0);
    if (length <= 0)
        return false;
    wide.resize(static_cast<size_t>(length));
    return MultiByteToWideChar(codePage, flags, text.data(), static_cast<int>(text.size()), &wide[0], length) ==
           length;
}

std::string ToUtf8(const std::wstring& wide)
{
    if (wide.empty())
        return std::string();
    int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), NULL, 0, NULL, NULL);
    if (length <= 0)
        return std::string();
    std::string utf8(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), &utf8[0], length, NULL, NULL);
    return utf8;
}

std::string FromWide(UINT codePage, const std::wstring& wide, bool* exact)
{
    if (exact)
        *exact = true;
    if (wide.empty())
        return std::string();
    int length = WideCharToMultiByte(codePage, 0, wide.data(), static_cast<int>(wide.size()), NULL, 0, NULL, NULL);
    if (length <= 0) {
        if (exact)
            *exact = false;
        return std::string();
    }
    std::string text(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(codePage, 0, wide.data(), static_cast<int>(wide.size()), &text[0], length, NULL, NULL);
    if (exact) {
        // Best-fit mapping gives a look-alike (or '?') without a word: only
        // the way back tells.
        std::wstring back;
        *exact = ToWide(codePage, text, back) && back == wide;
    }
    return text;
}

std::string DisplayPath(const std::wstring& path)
{
    // Example: "\\?\UNC\srv\x" keeps "\srv\x" and gains one backslash, showing "\\srv\x".
    if (path.compare(0, 8, L"\\\\?\\UNC\\") == 0)
        return "\\" + FromWide(CP_ACP, path.substr(7));
    if (path.compare(0, 4, L"\\\\?\\") == 0)
        return FromWide(CP_ACP, path.substr(4));
    return FromWide(CP_ACP, path);
}

bool NameToWide(const zip::DirectoryEntry& entry, std::wstring& wide)
{
    wide.clear();
    if (entry.name.empty())
        return true;
    // The UTF-8 flag makes the name itself UTF-8; otherwise a separate Unicode name is used when
    // one is present.
    const std::string* utf8 = (entry.flags & zip::kFlagUtf8) ? &entry.name
                              : entry.unicodeName.empty()     ? nullptr
                                                              : &entry.unicodeName;
    bool valid = utf8 ? ToWide(CP_UTF8, *utf8, wide) : ToWide(CP_OEMCP, entry.name, wide);
    // An empty result or an embedded null rejects the name, since neither can name a file.
    return valid && !wide.empty() && wide.find(L'\0') == std::wstring::npos;
}

}  // namespace winio
