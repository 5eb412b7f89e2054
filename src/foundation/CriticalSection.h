#pragma once

#include <mutex>

#include "foundation/Object.h"

// A re-entrant lock: the holder may take it again, and each Lock() needs its
// own Unlock(). Any thread may use it. lock()/unlock() make it usable with
// std::condition_variable_any and the standard scoped holders.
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
