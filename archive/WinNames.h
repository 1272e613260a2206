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
// The lead bytes of a double-byte code page, as the system knows them.
zip::LeadBytes LeadBytesOf(UINT codePage);
// A stored name in the ANSI code page, as the program uses paths: a UTF-8 name
// (flag 11, or a Unicode Path extra field that matches the stored name) when
// there is one, otherwise the OEM name. False when the ANSI code page cannot
// hold it exactly.
bool NameToAnsi(const zip::DirectoryEntry& entry, std::string& ansi);

}  // namespace winio
