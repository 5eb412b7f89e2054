#include "platform/Clock.h"

#include <time.h>

namespace
{
xLocalTime FromFields(const tm& local, long nanoseconds)
{
    xLocalTime out;
    out.year = static_cast<uint16_t>(local.tm_year + 1900);
    out.month = static_cast<uint16_t>(local.tm_mon + 1);
    out.dayOfWeek = static_cast<uint16_t>(local.tm_wday);
    out.day = static_cast<uint16_t>(local.tm_mday);
    out.hour = static_cast<uint16_t>(local.tm_hour);
    out.minute = static_cast<uint16_t>(local.tm_min);
    out.second = static_cast<uint16_t>(local.tm_sec);
    out.milliseconds = static_cast<uint16_t>(nanoseconds / 1000000);
    return out;
}
}  // namespace

int64_t MonotonicMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

xLocalTime LocalTimeNow()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    return FromFields(local, now.tv_nsec);
}

bool LocalTimeOf(int64_t unixSeconds, uint32_t nanoseconds, xLocalTime& out)
{
    const time_t seconds = static_cast<time_t>(unixSeconds);
    tm local{};
    if (::localtime_r(&seconds, &local) == nullptr) {
        return false;
    }
    out = FromFields(local, static_cast<long>(nanoseconds));
    return true;
}
