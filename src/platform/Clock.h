#pragma once

#include <cstdint>

// The system's clocks. Any thread; no state.

// Local wall-clock time, broken down; dayOfWeek 0 is Sunday.
struct xLocalTime
{
    uint16_t year = 0;
    uint16_t month = 0;
    uint16_t dayOfWeek = 0;
    uint16_t day = 0;
    uint16_t hour = 0;
    uint16_t minute = 0;
    uint16_t second = 0;
    uint16_t milliseconds = 0;
};

// Milliseconds of a clock that never goes back (not the wall clock).
int64_t MonotonicMilliseconds();

// The local time now.
xLocalTime LocalTimeNow();

// The local time of a moment given in seconds (and nanoseconds) since
// 1970-01-01 00:00 UTC; false when the system cannot convert it.
bool LocalTimeOf(int64_t unixSeconds, uint32_t nanoseconds, xLocalTime& out);
