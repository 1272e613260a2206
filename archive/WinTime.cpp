#include "WinTime.h"

namespace winio {

namespace {

zip::CivilTime CivilFromSystemTime(const SYSTEMTIME& st)
{
    return zip::CivilTime{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond};
}

}  // namespace

zip::DosDateTime DosTimeFromFileTime(const FILETIME& utc)
{
    SYSTEMTIME universal, local;
    if (FileTimeToSystemTime(&utc, &universal) && SystemTimeToTzSpecificLocalTime(NULL, &universal, &local))
        return zip::ToDosDateTime(CivilFromSystemTime(local));
    // The conversion fails only beyond what SYSTEMTIME holds: before 1601 in
    // local time (FILETIME 0 and the hours after it, west of UTC) or past the
    // year 30827. Each clamps to its own end of the DOS range.
    const ULONGLONG kYear2000 = 125911584000000000ULL;  // 2000-01-01 00:00 UTC as a FILETIME
    ULARGE_INTEGER value;
    value.LowPart = utc.dwLowDateTime;
    value.HighPart = utc.dwHighDateTime;
    if (value.QuadPart < kYear2000)
        return zip::ToDosDateTime(zip::CivilTime{1601, 1, 1, 0, 0, 0});
    return zip::ToDosDateTime(zip::CivilTime{30000, 1, 1, 0, 0, 0});
}

bool FileTimeFromDosTime(zip::DosDateTime dos, FILETIME& utc)
{
    zip::CivilTime c = zip::FromDosDateTime(dos.date, dos.time);
    SYSTEMTIME local = {};
    local.wYear = static_cast<WORD>(c.year);
    local.wMonth = static_cast<WORD>(c.month);
    local.wDay = static_cast<WORD>(c.day);
    local.wHour = static_cast<WORD>(c.hour);
    local.wMinute = static_cast<WORD>(c.minute);
    local.wSecond = static_cast<WORD>(c.second);
    SYSTEMTIME universal;
    return TzSpecificLocalTimeToSystemTime(NULL, &local, &universal) && SystemTimeToFileTime(&universal, &utc);
}

}  // namespace winio
