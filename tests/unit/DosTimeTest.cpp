// DOS dates and times: conversion, clamping at both ends, invalid fields.
#include <climits>
#include <cstdint>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "ZipFormat.h"
#include "ZipTestSupport.h"

namespace {

using zip::CivilTime;

// Packs fields without any checking, so invalid ones can be built too.
constexpr uint16_t Date(int year, int month, int day) { return uint16_t(((year - 1980) << 9) | (month << 5) | day); }
// Hours go in bits 11 to 15, minutes in 5 to 10 and halved seconds in 0 to 4, so an odd second
// rounds down: Time(10, 20, 13) stores 6, which reads back as 12.
constexpr uint16_t Time(int hour, int minute, int second) { return uint16_t((hour << 11) | (minute << 5) | (second / 2)); }

// Renders a CivilTime through the library's own printer, so a trace names every field of the
// failing case.
std::string Describe(const CivilTime& t)
{
    std::ostringstream s;
    zip::PrintTo(t, &s);
    return s.str();
}

struct ToDosCase {
    CivilTime time;
    uint16_t date, dosTime;
};

// The hex rows are the ends of the range in packed form. 0x0021 is Date(1980, 1, 1), which is (0
// << 9) | (1 << 5) | 1. 0xFF9F is Date(2107, 12, 31), which is 0xFE00 | 0x180 | 0x1F. 0xBF7D is
// Time(23, 59, 58), which is 0xB800 | 0x760 | 0x1D.
const ToDosCase kToDosCases[] = {
    {{2021, 6, 15, 10, 20, 30}, Date(2021, 6, 15), Time(10, 20, 30)},
    {{2021, 6, 15, 10, 20, 13}, Date(2021, 6, 15), Time(10, 20, 12)},  // seconds are halved
    {{1999, 12, 31, 23, 59, 59}, Date(1999, 12, 31), Time(23, 59, 58)},
    {{2000, 2, 29, 12, 0, 1}, Date(2000, 2, 29), Time(12, 0, 0)},
    {{2024, 2, 29, 0, 0, 0}, Date(2024, 2, 29), Time(0, 0, 0)},
    {{1980, 1, 1, 0, 0, 0}, 0x0021, 0x0000},                     // first DOS time
    {{2107, 12, 31, 23, 59, 58}, 0xFF9F, 0xBF7D},                // last DOS time
    {{2107, 12, 31, 23, 59, 59}, 0xFF9F, 0xBF7D},
    {{2021, 6, 15, 10, 20, 60}, Date(2021, 6, 15), Time(10, 20, 58)},  // a leap second
    // Before 1980: the first DOS time, whatever the other fields say.
    {{1979, 12, 31, 23, 59, 59}, 0x0021, 0x0000},
    {{1970, 1, 1, 0, 0, 0}, 0x0021, 0x0000},
    {{1601, 6, 15, 12, 30, 30}, 0x0021, 0x0000},
    {{-5, 1, 1, 0, 0, 0}, 0x0021, 0x0000},
    {{INT_MIN, 1, 1, 0, 0, 0}, 0x0021, 0x0000},
    // After 2107: the last DOS time, never a wrapped year.
    {{2108, 1, 1, 0, 0, 0}, 0xFF9F, 0xBF7D},
    {{2236, 1, 1, 0, 0, 0}, 0xFF9F, 0xBF7D},  // 2236 - 1980 = 256: would wrap to 1980
    {{30828, 9, 14, 2, 48, 5}, 0xFF9F, 0xBF7D},
    {{INT_MAX, 12, 31, 23, 59, 59}, 0xFF9F, 0xBF7D},
};

TEST(DosTime, ToDosDateTime)
{
    for (const ToDosCase& c : kToDosCases) {
        SCOPED_TRACE(Describe(c.time));
        // The date and the time are checked apart, so a failure shows which half is wrong.
        zip::DosDateTime d = zip::ToDosDateTime(c.time);
        EXPECT_EQ(d.date, c.date);
        EXPECT_EQ(d.time, c.dosTime);
    }
}

struct FromDosCase {
    uint16_t date, time;
    CivilTime expected;
};

// Raw fields are built past their ranges but within their bit widths. Month 0 to 15, day 0 to 31,
// hour 0 to 31, minute 0 to 63 and halved second 0 to 31 can all appear, and each is expected to
// clamp to its nearest valid value.
const FromDosCase kFromDosCases[] = {
    {0x0021, 0x0000, {1980, 1, 1, 0, 0, 0}},
    {0xFF9F, 0xBF7D, {2107, 12, 31, 23, 59, 58}},
    {Date(2021, 6, 15), Time(10, 20, 30), {2021, 6, 15, 10, 20, 30}},
    {Date(2024, 2, 29), Time(23, 59, 58), {2024, 2, 29, 23, 59, 58}},
    // Invalid fields are clamped into a valid time.
    {Date(2021, 0, 15), Time(10, 20, 30), {2021, 1, 15, 10, 20, 30}},
    {Date(2021, 13, 15), Time(10, 20, 30), {2021, 12, 15, 10, 20, 30}},
    {Date(2021, 14, 15), Time(10, 20, 30), {2021, 12, 15, 10, 20, 30}},
    {Date(2021, 15, 31), Time(10, 20, 30), {2021, 12, 31, 10, 20, 30}},
    {Date(2021, 6, 0), Time(10, 20, 30), {2021, 6, 1, 10, 20, 30}},
    {Date(2021, 2, 30), 0, {2021, 2, 28, 0, 0, 0}},
    {Date(2024, 2, 30), 0, {2024, 2, 29, 0, 0, 0}},
    {Date(2100, 2, 29), 0, {2100, 2, 28, 0, 0, 0}},  // 2100 is not a leap year
    {Date(2000, 2, 31), 0, {2000, 2, 29, 0, 0, 0}},  // 2000 is
    {Date(2021, 4, 31), 0, {2021, 4, 30, 0, 0, 0}},
    {Date(2021, 6, 15), Time(24, 0, 0), {2021, 6, 15, 23, 0, 0}},
    {Date(2021, 6, 15), Time(31, 0, 0), {2021, 6, 15, 23, 0, 0}},
    {Date(2021, 6, 15), Time(10, 60, 0), {2021, 6, 15, 10, 59, 0}},
    {Date(2021, 6, 15), Time(10, 63, 0), {2021, 6, 15, 10, 59, 0}},
    {Date(2021, 6, 15), Time(10, 20, 60), {2021, 6, 15, 10, 20, 58}},
    {Date(2021, 6, 15), Time(10, 20, 62), {2021, 6, 15, 10, 20, 58}},
    {0x0000, 0x0000, {1980, 1, 1, 0, 0, 0}},
    {0xFFFF, 0xFFFF, {2107, 12, 31, 23, 59, 58}},
};

TEST(DosTime, FromDosDateTimeClampsInvalidFields)
{
    for (const FromDosCase& c : kFromDosCases) {
        // The packed values are printed in hex, so each field's bits can be read off the trace.
        SCOPED_TRACE(testing::Message() << std::hex << "date 0x" << c.date << " time 0x" << c.time);
        EXPECT_EQ(zip::FromDosDateTime(c.date, c.time), c.expected);
    }
}

// The Gregorian rule is kept here so the expected day counts do not depend on the code under test.
bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int year, int month)
{
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Month must be 1 to 12, since it indexes kDays from zero; only February changes with the
    // year.
    return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

TEST(DosTime, ValidTimesRoundTrip)
{
    // Every valid day from 1980 through 2107 is visited. ASSERT stops at the first failure rather
    // than repeating it for thousands of days.
    for (int year = 1980; year <= 2107; ++year)
        for (int month = 1; month <= 12; ++month)
            for (int day = 1; day <= DaysIn(year, month); ++day) {
                // The clock fields come from the date, so each takes many values across the loop.
                // The seconds are always even, because halving must lose nothing for the round
                // trip to be exact; day 31 gives 62 % 60 = 2.
                const int hour = (year + day) % 24, minute = (month * 7 + day) % 60, second = (day * 2) % 60;
                CivilTime t = {year, month, day, hour, minute, second};
                zip::DosDateTime d = zip::ToDosDateTime(t);
                ASSERT_EQ(zip::FromDosDateTime(d.date, d.time), t) << Describe(t);
                ASSERT_EQ(d.date, Date(year, month, day));
                ASSERT_EQ(d.time, Time(hour, minute, second));
            }
}

// Whatever a foreign archive holds converts to a valid time, and that time
// converts back to itself.
TEST(DosTime, EveryDosValueGivesAValidTime)
{
    // Returns false when the converted time lies outside 1980 to 2107, has a day past its month's
    // length or has an odd second. It also returns false when packing that time and reading it
    // back gives a different time.
    auto check = [](uint16_t date, uint16_t time) {
        CivilTime t = zip::FromDosDateTime(date, time);
        bool valid = t.year >= 1980 && t.year <= 2107 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
                     t.day <= DaysIn(t.year, t.month) && t.hour >= 0 && t.hour <= 23 && t.minute >= 0 &&
                     t.minute <= 59 && t.second >= 0 && t.second <= 58 && t.second % 2 == 0;
        if (!valid)
            return false;
        zip::DosDateTime d = zip::ToDosDateTime(t);
        return zip::FromDosDateTime(d.date, d.time) == t;
    };
    // All 65536 dates are swept against one fixed time, and then all 65536 times against one fixed
    // date, rather than every pair of the two.
    for (uint32_t date = 0; date <= 0xFFFF; ++date)
        ASSERT_TRUE(check(uint16_t(date), 0x5A8F)) << "date 0x" << std::hex << date;
    for (uint32_t time = 0; time <= 0xFFFF; ++time)
        ASSERT_TRUE(check(0x52CF, uint16_t(time))) << "time 0x" << std::hex << time;
}

}  // namespace
