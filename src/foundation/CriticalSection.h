#pragma once

#include <mutex>
#include <thread>

#include "foundation/Object.h"

// A re-entrant lock: the holder may take it again, and each Lock() needs its
// own Unlock(). Any thread may use it. lock()/unlock() make it usable with
// std::condition_variable_any and the standard scoped holders.
//
// A taker that finds the lock held tries again up to kSpinCount times before
// it sleeps: most holds are a few microseconds, far shorter than a sleep and
// a wake-up. With one processor there is nobody to spin for, so it sleeps at
// once.
class xCriticalSection : public xObject
{
public:
    static constexpr int kSpinCount = 4000;

    xCriticalSection() = default;
    xCriticalSection(const xCriticalSection&) = delete;
    xCriticalSection& operator=(const xCriticalSection&) = delete;

    void Lock() { lock(); }
    void Unlock() { unlock(); }

    void lock()
    {
        for (int spin = SpinBudget(); spin > 0; --spin) {
            if (mutex.try_lock()) {
                return;
            }
            CpuRelax();
        }
        mutex.lock();
    }
    void unlock() { mutex.unlock(); }

private:
    static int SpinBudget()
    {
        static const int budget = std::thread::hardware_concurrency() > 1 ? kSpinCount : 0;
        return budget;
    }

    static void CpuRelax()
    {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }

    std::recursive_mutex mutex;
};
