#pragma once

#include <cstdint>

// Milliseconds of the monotonic clock. Only differences of two values mean
// anything. Any thread.
int64_t xGetTickCount();
