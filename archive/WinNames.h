// Names between the code pages: ANSI, OEM, UTF-16 and UTF-8.
#pragma once
#include <windows.h>

#include <string>

#include "ZipDirectory.h"
#include "ZipFormat.h"

namespace winio {

// Text in a code page as UTF-16; false when it is not valid there.
bool ToWide(UINT codePage, const std::string& text, std::wstring& wide);
std::string ToUtf8(const std::wstring& wide);
// UTF-16 text in a code page; exact (when given) tells whether the code page
// holds it exactly, so that it converts back to the same text.
std::string FromWide(UINT codePage, const std::wstring& wide, bool* exact = nullptr);
// A path for messages, which are in the ANSI code page: the "\\?\" prefix of
// a long path left out.
std::string DisplayPath(const std::wstring& path);
// A stored name in UTF-16: the UTF-8 name (flag 11, or a Unicode Path extra
// field that matches the stored name) when there is one, otherwise the OEM
// name. False for a name that is not valid in its encoding or holds a NUL.
bool NameToWide(const zip::DirectoryEntry& entry, std::wstring& wide);

}  // namespace winio
