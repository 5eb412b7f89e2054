#pragma once

#include <cstdint>
#include <string>

#include "foundation/Object.h"
#include "platform/Clock.h"

// Broken-down local wall-clock time, a plain value owned by one thread at a
// time. No time zones: values are local time as the system reports it.
class xDateTime : public xObject
{
public:
    // The current local time, with the floor rule applied.
    xDateTime();
    // The fields the system gave, as they are (no floor rule).
    explicit xDateTime(const xLocalTime& fields);
    // The fields as given (no floor rule); dayOfWeek is recomputed.
    xDateTime(uint16_t year, uint16_t month, uint16_t day, uint16_t hour = 0,
              uint16_t minute = 0, uint16_t second = 0, uint16_t milliseconds = 0);

    // Format(L"yyyy-mm-dd hh:mm:ss").
    std::wstring ToString() const;
    std::string ToAnsiString() const;
    // Tokens yyyy mm dd hh mi ss ms; the first "mm" after the first "hh"
    // means minutes, every other "mm" the month.
    std::wstring Format(const std::wstring& pattern) const;
    // "June 7 08:05" in the current year, "July 7 2019" otherwise.
    std::string ToListingDate() const;
    void UpdateDayOfWeek();
    // A year below 1899 becomes 30 December 1899, time of day kept.
    void ApplyFloor();

    // Whole seconds / days from b to a (positive when a is later).
    static int64_t SecondsBetween(const xDateTime& a, const xDateTime& b);
    static int32_t DaysBetween(const xDateTime& a, const xDateTime& b);

    uint16_t year = 0;
    uint16_t month = 0;
    uint16_t dayOfWeek = 0;
    uint16_t day = 0;
    uint16_t hour = 0;
    uint16_t minute = 0;
    uint16_t second = 0;
    uint16_t milliseconds = 0;
};
