#pragma once

#include <mutex>

#include "foundation/Object.h"

// A re-entrant lock: the holder may take it again, and each Lock() needs its
// own Unlock(). Any thread may use it. lock()/unlock() make it usable with
// std::condition_variable_any and the standard scoped holders.
//
// A taker that finds it held sleeps at once, without spinning first: spinning
// 4000 times before sleeping cost 5 to 10% more processor time per file and
// per login under load (a spinner burns its slice while the holder waits for
// the processor) and won nothing measurable when the holder was running.
class xCriticalSection : public xObject
{
public:
    xCriticalSection() = default;
    xCriticalSection(const xCriticalSection&) = delete;
    xCriticalSection& operator=(const xCriticalSection&) = delete;

    void Lock() { mutex.lock(); }
    void Unlock() { mutex.unlock(); }

    void lock() { mutex.lock(); }
    void unlock() { mutex.unlock(); }

private:
    std::recursive_mutex mutex;
};
