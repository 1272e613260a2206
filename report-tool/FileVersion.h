// Reading a program file's FileVersion string.
#pragma once
#include <string>

// The FileVersion string of the first translation of path's version resource,
// exactly as stored. False when there is no version information, no translation
// table or no FileVersion.
bool ReadFileVersion(const std::string& path, std::string& version);
