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
    FILETIME utc{};
    if (!FileTimeOf(unixSeconds, nanoseconds, utc)) {
        return false;
    }
    FILETIME local{};
    SYSTEMTIME fields{};
    if (!::FileTimeToLocalFileTime(&utc, &local) || !::FileTimeToSystemTime(&local, &fields)) {
        return false;
    }
    out = FromSystemTime(fields);
    return true;
}
