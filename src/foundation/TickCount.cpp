#include "foundation/TickCount.h"

#include "platform/Clock.h"

int64_t xGetTickCount()
{
    return MonotonicMilliseconds();
}
