#include "foundation/DateTime.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/StrUtils.h"

namespace
{

// 1 May 2024 13:45:09.007, a Wednesday.
xDateTime SampleTime()
{
    return xDateTime(2024, 5, 1, 13, 45, 9, 7);
}

TEST(DateTimeFormatTest, PatternTable)
{
    struct Case
    {
        std::wstring pattern;
        std::wstring expected;
    };
    const Case cases[] = {
        {L"yyyy-mm-dd hh:mm:ss", L"2024-05-01 13:45:09"},
        {L"yyyy-mm-dd hh:mi:ss ms", L"2024-05-01 13:45:09 007"},
        {L"yyyy-mm-dd_hh_mi_ss", L"2024-05-01_13_45_09"},
        {L"mm:ss", L"05:09"},          // no "hh": "mm" is the month
        {L"hh:mm mm", L"13:45 05"},    // only the first "mm" after "hh" is minutes
        {L"mm hh mm", L"05 13 45"},    // an "mm" before "hh" stays the month
        {L"Date: dd/mm (x)", L"Date: 01/05 (x)"},
        {L"", L""},
    };
    const xDateTime value = SampleTime();
    for (const Case& c : cases)
        EXPECT_EQ(value.Format(c.pattern), c.expected) << WideToUtf8(c.pattern);
}

TEST(DateTimeFormatTest, FieldWidths)
{
    const xDateTime early(987, 1, 2, 3, 4, 5, 5);
    EXPECT_EQ(early.Format(L"yyyy"), L"0987");
    EXPECT_EQ(early.Format(L"ms"), L"005");
    EXPECT_EQ(early.Format(L"hh:mi:ss"), L"03:04:05");
}

TEST(DateTimeFormatTest, StringForms)
{
    EXPECT_EQ(SampleTime().ToString(), L"2024-05-01 13:45:09");
    EXPECT_EQ(SampleTime().ToAnsiString(), "2024-05-01 13:45:09");
}

TEST(DateTimeListingTest, CurrentYearShowsTimeOtherYearShowsYear)
{
    const uint16_t thisYear = xDateTime().year;
    EXPECT_EQ(xDateTime(thisYear, 6, 7, 8, 5).ToListingDate(), "June 7 08:05");
    EXPECT_EQ(xDateTime(thisYear, 3, 5, 9, 7).ToListingDate(), "Mar 5 09:07");
    EXPECT_EQ(xDateTime(2019, 7, 7, 23, 59).ToListingDate(), "July 7 2019");
    EXPECT_EQ(xDateTime(2019, 9, 30).ToListingDate(), "Sept 30 2019");
}

TEST(DateTimeListingTest, MonthNames)
{
    const char* const expected[12] = {"Jan", "Feb", "Mar", "Apr", "May", "June",
                                      "July", "Aug", "Sept", "Oct", "Nov", "Dec"};
    for (uint16_t month = 1; month <= 12; ++month) {
        const std::string listing = xDateTime(2001, month, 1).ToListingDate();
        EXPECT_EQ(listing, std::string(expected[month - 1]) + " 1 2001");
    }
}

TEST(DateTimeDayOfWeekTest, ZellerTable)
{
    struct Case
    {
        uint16_t year, month, day, expected;
    };
    const Case cases[] = {
        {1899, 12, 30, 6},
        {2024, 1, 1, 1},
        {2004, 2, 29, 0},
        {2000, 3, 1, 3},
        {1970, 1, 1, 4},
        {2024, 5, 1, 3},
        {2100, 2, 28, 0},
    };
    for (const Case& c : cases) {
        xDateTime value = SampleTime();
        value.year = c.year;
        value.month = c.month;
        value.day = c.day;
        value.UpdateDayOfWeek();
        EXPECT_EQ(value.dayOfWeek, c.expected) << c.year << "-" << c.month << "-" << c.day;
    }
}

TEST(DateTimeFloorTest, EarlyYearBecomesEndOf1899KeepingTimeOfDay)
{
    xDateTime value(1601, 3, 4, 11, 22, 33, 444);
    value.ApplyFloor();
    EXPECT_EQ(value.Format(L"yyyy-mm-dd hh:mi:ss ms"), L"1899-12-30 11:22:33 444");
    EXPECT_EQ(value.dayOfWeek, 6);

    xDateTime unchanged(1899, 1, 1, 1, 2, 3);
    unchanged.ApplyFloor();
    EXPECT_EQ(unchanged.ToString(), L"1899-01-01 01:02:03");
}

TEST(DateTimeFloorTest, ClockReadingIsPlausible)
{
    const xDateTime now;
    EXPECT_GE(now.year, 2020);
    EXPECT_GE(now.month, 1);
    EXPECT_LE(now.month, 12);
    EXPECT_LE(now.milliseconds, 999);
    xDateTime recomputed = now;
    recomputed.UpdateDayOfWeek();
    EXPECT_EQ(recomputed.dayOfWeek, now.dayOfWeek);
}

TEST(DateTimeDifferenceTest, SecondsAndDays)
{
    const xDateTime beforeMidnight(2023, 12, 31, 23, 59, 59);
    const xDateTime afterMidnight(2024, 1, 1, 0, 0, 0);
    EXPECT_EQ(xDateTime::SecondsBetween(afterMidnight, beforeMidnight), 1);
    EXPECT_EQ(xDateTime::SecondsBetween(beforeMidnight, afterMidnight), -1);

    // Leap day counted.
    EXPECT_EQ(xDateTime::SecondsBetween(xDateTime(2024, 3, 1), xDateTime(2024, 2, 28)), 2 * 86400);

    const xDateTime start(2024, 5, 1, 12, 0, 0);
    EXPECT_EQ(xDateTime::DaysBetween(xDateTime(2024, 5, 5, 11, 59, 59), start), 3);
    EXPECT_EQ(xDateTime::DaysBetween(xDateTime(2024, 5, 5, 12, 0, 0), start), 4);
    EXPECT_EQ(xDateTime::DaysBetween(start, xDateTime(2024, 5, 5, 11, 59, 59)), -3);

    // Milliseconds take part before the truncation to whole seconds.
    EXPECT_EQ(xDateTime::SecondsBetween(xDateTime(2024, 1, 1, 0, 0, 1, 0),
                                        xDateTime(2024, 1, 1, 0, 0, 0, 500)),
              0);

    EXPECT_GE(xDateTime::DaysBetween(SampleTime(), xDateTime(1899, 12, 30)), 45000);
}

TEST(DateTimeDifferenceTest, OutOfRangeFieldsCountAsYear1601)
{
    const xDateTime origin(1601, 1, 1);
    const xDateTime badMonth(2024, 13, 1);
    const xDateTime badDay(2023, 2, 29);
    const xDateTime tooEarly(1600, 12, 31);
    for (const xDateTime& bad : {badMonth, badDay, tooEarly})
        EXPECT_EQ(xDateTime::SecondsBetween(bad, origin), 0) << WideToUtf8(bad.ToString());

    EXPECT_EQ(xDateTime::SecondsBetween(xDateTime(1970, 1, 1), origin), 11644473600LL);
}

}  // namespace
