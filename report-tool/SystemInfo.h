// What the report tells of the machine: the "[Versions]" and "[Processes]"
// sections of the report text.
#pragma once
#include <string>

// "\r\n\r\n[Versions]\r\nWinver=<name>, build <n>\r\nInternetExplorer=<version>\r\n"
// followed by the module lines of the product folder when it is known.
std::string BuildVersionsSection(const std::string& productFolder);

// One "name=version\r\n" line per "*.exe", then per "*.dll" of folder (which
// ends with a backslash); empty when the folder holds no "*.exe".
std::string ListModuleVersions(const std::string& folder);

// "\r\n[Processes]\r\n" and one "n=program\r\n" line per process that can be
// examined, numbered from 0 without gaps.
std::string BuildProcessesSection();
