#include "platform/Clock.h"

#include "platform/windows/WindowsApi.h"

using namespace winplatform;

namespace
{
xLocalTime FromSystemTime(const SYSTEMTIME& time)
{
    xLocalTime out;
    out.year = time.wYear;
    out.month = time.wMonth;
    out.dayOfWeek = time.wDayOfWeek;
    out.day = time.wDay;
    out.hour = time.wHour;
    out.minute = time.wMinute;
    out.second = time.wSecond;
    out.milliseconds = time.wMilliseconds;
    return out;
}
}  // namespace

int64_t MonotonicMilliseconds()
{
    return static_cast<int64_t>(::GetTickCount64());
}

xLocalTime LocalTimeNow()
{
    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    return FromSystemTime(now);
}

// FileTimeToLocalFileTime applies the zone's current bias, as the system's
// own file dialogs do.
bool LocalTimeOf(int64_t unixSeconds, uint32_t nanoseconds, xLocalTime& out)
{
    if (unixSeconds < -kSecondsFrom1601To1970 || unixSeconds > INT64_MAX / kFileTimeTicksPerSecond - kSecondsFrom1601To1970) {
        return false;
    }
    const auto ticks = static_cast<uint64_t>((unixSeconds + kSecondsFrom1601To1970) * kFileTimeTicksPerSecond +
                                             nanoseconds / 100);
    FILETIME utc{};
    utc.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    utc.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    FILETIME local{};
    SYSTEMTIME fields{};
    if (!::FileTimeToLocalFileTime(&utc, &local) || !::FileTimeToSystemTime(&local, &fields)) {
        return false;
    }
    out = FromSystemTime(fields);
    return true;
}
