// File times as the local DOS dates and times of ZIP entries.
#pragma once
#include <windows.h>

#include "ZipFormat.h"

namespace winio {

// Last-write time (UTC) as local DOS date and time, clamped to the DOS range.
// The local time is the one in force on that date (daylight saving included),
// as other ZIP tools store it, not the one in force today.
zip::DosDateTime DosTimeFromFileTime(const FILETIME& utc);
// A stored local time as UTC; false when the system cannot convert it.
bool FileTimeFromDosTime(zip::DosDateTime dos, FILETIME& utc);

}  // namespace winio
