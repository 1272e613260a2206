// Reading a program file's FileVersion string.
#pragma once
#include <string>

// The FileVersion string of the first translation of path's version resource,
// exactly as stored. False when there is no version information, no translation
// table or no FileVersion.
bool ReadFileVersion(const std::string& path, std::string& version);

// The product's install folder from HKEY_CURRENT_USER\Software\Zentora\1.0\Client,
// value Path (environment variables expanded in a REG_EXPAND_SZ value), with a
// trailing backslash; empty when the key or value is missing,
// empty, not a string, or the folder with its backslash would not fit in a path.
std::string ProductFolder();
