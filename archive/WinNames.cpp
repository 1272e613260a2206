#include "WinNames.h"

namespace winio {

bool ToWide(UINT codePage, const std::string& text, std::wstring& wide)
{
    wide.clear();
    if (text.empty())
        return true;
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

zip::LeadBytes LeadBytesOf(UINT codePage)
{
    CPINFO info;
    if (!GetCPInfo(codePage, &info) || info.MaxCharSize < 2)
        return zip::LeadBytes();
    return zip::LeadBytes::FromRanges(info.LeadByte, MAX_LEADBYTES);
}

bool NameToAnsi(const zip::DirectoryEntry& entry, std::string& ansi)
{
    if (entry.name.empty()) {
        ansi.clear();
        return true;
    }
    const std::string* utf8 = (entry.flags & zip::kFlagUtf8) ? &entry.name
                              : entry.unicodeName.empty()     ? nullptr
                                                              : &entry.unicodeName;
    if (utf8) {
        std::wstring w;
        if (!ToWide(CP_UTF8, *utf8, w) || w.empty())
            return false;
        int wide = static_cast<int>(w.size());
        BOOL lossy = FALSE;
        int bytes = WideCharToMultiByte(CP_ACP, 0, w.data(), wide, NULL, 0, NULL, &lossy);
        if (bytes <= 0)
            return false;
        ansi.assign(static_cast<size_t>(bytes), '\0');
        WideCharToMultiByte(CP_ACP, 0, w.data(), wide, &ansi[0], bytes, NULL, &lossy);
        return !lossy;  // a character the code page lacks would become a different name
    }
    ansi = entry.name;
    if (ansi.find('\0') != std::string::npos)
        return false;
    OemToCharBuffA(ansi.c_str(), &ansi[0], static_cast<DWORD>(ansi.size()));
    return true;
}

}  // namespace winio
