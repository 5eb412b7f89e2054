/*
 * Holds a calendar date and time as separate fields and turns it into text, a weekday or a
 * difference. Values come from the local clock, from ready-made local time fields or from single
 * numbers. Differences go through TicksSince1601, which puts both values on one 100-ns scale,
 * while text is built straight from the fields. No time zone is applied anywhere, so two values
 * compare sensibly only when both are in the same zone.
 */
#include "foundation/DateTime.h"

#include <chrono>

#include "foundation/StrUtils.h"

namespace
{

constexpr uint16_t kFloorYear = 1899;
constexpr int64_t kSecondsFrom1601To1970 = 11644473600LL;
constexpr int64_t kTicksPerSecond = 10000000;  // 100-ns units
constexpr int64_t kTicksPerMillisecond = 10000;
constexpr int64_t kSecondsPerDay = 86400;

const char* const kListingMonthNames[12] = {
    "Jan", "Feb", "Mar", "Apr", "May", "June", "July", "Aug", "Sept", "Oct", "Nov", "Dec"};

bool IsLeapYear(int year)
{
    // Century years count only when divisible by 400: 2000 is a leap year, 1900 is not.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month)
{
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // `month` must be 1 to 12, as it indexes the table. HasValidFields tests the month before it
    // calls this.
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// The range of dates a 100-ns count since 1601 can represent as fields.
bool HasValidFields(const xDateTime& value)
{
    return value.year >= 1601 && value.year <= 30827 && value.month >= 1 && value.month <= 12 &&
           value.day >= 1 && value.day <= DaysInMonth(value.year, value.month) && value.hour < 24 &&
           value.minute < 60 && value.second < 60 && value.milliseconds < 1000;
}

// 100-ns units since 1 January 1601 of the fields as they stand (no time
// zone applied); 0 for a value whose fields are out of range.
int64_t TicksSince1601(const xDateTime& value)
{
    if (!HasValidFields(value))
        return 0;
    const std::chrono::sys_days date = std::chrono::year_month_day{
        std::chrono::year{value.year}, std::chrono::month{value.month}, std::chrono::day{value.day}};
    const int64_t secondsSince1970 = static_cast<int64_t>(date.time_since_epoch().count()) * kSecondsPerDay +
                                     value.hour * 3600 + value.minute * 60 + value.second;
    // The shift is 134,774 days of 86,400 seconds. The year limit of 30827 keeps the final tick
    // count within 64 bits.
    const int64_t secondsSince1601 = secondsSince1970 + kSecondsFrom1601To1970;
    return secondsSince1601 * kTicksPerSecond + value.milliseconds * kTicksPerMillisecond;
}

std::wstring TwoDigits(int value)
{
    return WStrFormat(L"%02d", value);
}

}  // namespace

xDateTime::xDateTime() : xDateTime(LocalTimeNow())
{
    // Only this constructor applies the floor; the other two keep the fields they are given.
    ApplyFloor();
}

xDateTime::xDateTime(const xLocalTime& fields)
    : year(fields.year), month(fields.month), dayOfWeek(fields.dayOfWeek), day(fields.day), hour(fields.hour),
      minute(fields.minute), second(fields.second), milliseconds(fields.milliseconds)
{
}

xDateTime::xDateTime(uint16_t year, uint16_t month, uint16_t day, uint16_t hour, uint16_t minute,
                     uint16_t second, uint16_t milliseconds)
    : year(year), month(month), day(day), hour(hour), minute(minute), second(second),
      milliseconds(milliseconds)
{
    // The weekday is worked out here, whereas the constructor from local time fields copies the
    // one it gets.
    UpdateDayOfWeek();
}

std::wstring xDateTime::ToString() const
{
    return Format(L"yyyy-mm-dd hh:mm:ss");
}

std::string xDateTime::ToAnsiString() const
{
    return WideToAnsi(ToString());
}

std::wstring xDateTime::Format(const std::wstring& pattern) const
{
    std::wstring text = pattern;
    // Only the first "mm" after the first "hh" means minutes.
    const size_t hourPos = text.find(L"hh");
    // Minutes get their own mark "mi" first, because "mm" is also the month. "yyyy-mm-dd hh:mm:ss"
    // becomes "yyyy-mm-dd hh:mi:ss", and 5 March 2024, 07:08:09 gives "2024-03-05 07:08:09". In a
    // pattern without "hh" every "mm" is the month.
    if (hourPos != std::wstring::npos) {
        const size_t minutePos = text.find(L"mm", hourPos);
        if (minutePos != std::wstring::npos)
            text.replace(minutePos, 2, L"mi");
    }
    text = WStrReplaceAll(text, L"yyyy", WStrFormat(L"%04d", year));
    text = WStrReplaceAll(text, L"mm", TwoDigits(month));
    text = WStrReplaceAll(text, L"dd", TwoDigits(day));
    text = WStrReplaceAll(text, L"hh", TwoDigits(hour));
    text = WStrReplaceAll(text, L"mi", TwoDigits(minute));
    text = WStrReplaceAll(text, L"ss", TwoDigits(second));
    text = WStrReplaceAll(text, L"ms", WStrFormat(L"%03d", milliseconds));
    return text;
}

std::string xDateTime::ToListingDate() const
{
    // Months outside 1..12 cannot come from the clock or a file time; they get
    // no name rather than a read past the table.
    const char* monthName = month >= 1 && month <= 12 ? kListingMonthNames[month - 1] : "";
    // A date in the current year shows the time, another one the year: "Mar 5 07:08" or "Mar 5
    // 2023". The clock is read on each call.
    if (year == xDateTime().year)
        return StrFormat("%s %d %02d:%02d", monthName, day, hour, minute);
    return StrFormat("%s %d %d", monthName, day, year);
}

void xDateTime::UpdateDayOfWeek()
{
    // Zeller's congruence, shifted so that 0 is Sunday.
    int m = month;
    int y = year;
    // January and February count as months 13 and 14 of the year before, which puts the leap day
    // at the end of the counted year.
    if (m == 1 || m == 2) {
        m += 12;
        y -= 1;
    }
    const int k = y % 100;
    const int j = y / 100;
    // For 1 January 2024, m is 13, k 23 and j 20: 1 + 36 + 23 + 5 + 5 - 40 - 1 = 29, and 29 % 7 =
    // 1, a Monday.
    const int w = day + (13 * (m + 1)) / 5 + k + k / 4 + j / 4 - 2 * j - 1;
    // The sum can be negative, and % keeps the sign, so 7 is added before the second remainder.
    dayOfWeek = static_cast<uint16_t>(((w % 7) + 7) % 7);
}

void xDateTime::ApplyFloor()
{
    if (year >= kFloorYear)
        return;
    // Earlier dates become 30 December 1899, a Saturday; the time of day is kept.
    year = kFloorYear;
    month = 12;
    day = 30;
    UpdateDayOfWeek();
}

int64_t xDateTime::SecondsBetween(const xDateTime& a, const xDateTime& b)
{
    // Positive when `a` is later. Parts of a second are dropped towards zero, so 1.5 seconds gives
    // 1 and -1.5 gives -1. A value with fields out of range counts as the start of 1601.
    return (TicksSince1601(a) - TicksSince1601(b)) / kTicksPerSecond;
}

int32_t xDateTime::DaysBetween(const xDateTime& a, const xDateTime& b)
{
    // Counts full 24-hour spans, not changes of date: 23:00 to 01:00 the next day is 0, and 47
    // hours are 1.
    return static_cast<int32_t>(SecondsBetween(a, b) / kSecondsPerDay);
}
