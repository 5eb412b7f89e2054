#include "iocp/IOCPAcceptSignals.h"

#include <chrono>

// The accept thread is woken after the lock is let go, so that it does not
// wake only to wait for the lock.
void xIOCPAcceptSignals::SignalAcceptWake()
{
    {
        std::lock_guard<std::mutex> hold(lock);
        bAcceptWake = true;
    }
    signal.notify_all();
}

void xIOCPAcceptSignals::SignalAcceptDone()
{
    {
        std::lock_guard<std::mutex> hold(lock);
        bAcceptDone = true;
    }
    signal.notify_all();
}

xIOCPAcceptSignals::Signal xIOCPAcceptSignals::Wait(unsigned ms)
{
    std::unique_lock<std::mutex> hold(lock);
    signal.wait_for(hold, std::chrono::milliseconds(ms), [this] { return bAcceptWake || bAcceptDone; });
    if (bAcceptWake) {
        bAcceptWake = false;
        return kAcceptWake;
    }
    if (bAcceptDone) {
        bAcceptDone = false;
        return kAcceptDone;
    }
    return kTimeout;
}
