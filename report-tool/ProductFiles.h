// What a report takes from the product's install folder: the version of the
// product program, the highest-numbered log and the client log.
#pragma once
#include <string>

// The FileVersion of "Korvel.exe" in the product folder (with an empty folder,
// the bare name, found by the system's search for programs), cut to 39
// characters; "Unknown" when there is none.
std::string ProductVersion(const std::string& productFolder);

// The full path of the "*.log" in folder whose name reads as the highest number
// (compared unsigned, the first found of equals); empty when none reads above 0.
std::string FindHighestNumberedLog(const std::string& folder);

// Moves the product's client log into the tool folder and returns where it
// went: the upper-cased tool folder + "KVCLIENT.LOG", or "rnCLIENT.LOG" when
// the tool lives in the product folder itself. A client log an earlier run left
// in another tool folder is deleted first. Empty when either path does not fit.
std::string TakeClientLog(const std::string& productFolder, const std::string& toolFolder);

// Whether two paths name the same folder: by identity (volume and file index)
// when both can be opened, by their full long forms otherwise; so letter case,
// short names, "\.\" pieces and doubled backslashes do not tell them apart.
bool SameFolder(const std::string& a, const std::string& b);
