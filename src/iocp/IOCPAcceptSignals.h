#pragma once

#include <condition_variable>
#include <mutex>

// The two auto-reset events the accept thread waits on: accept-wake (a
// connection waits with no accept posted, or a stop was requested) and
// accept-done (an accept completed).
//
// Threads: workers and the owner signal; the accept thread waits.
// Locks: `lock` guards both flags.
class xIOCPAcceptSignals
{
public:
    enum Signal
    {
        kTimeout = 0,
        kAcceptWake = 1,
        kAcceptDone = 2,
    };

    void SignalAcceptWake();
    void SignalAcceptDone();
    // The first signalled event, accept-wake before accept-done, which is
    // reset; kTimeout when neither was signalled within `ms`.
    Signal Wait(unsigned ms);

private:
    std::mutex lock;
    std::condition_variable signal;  // waited on with lock
    bool bAcceptWake = false;        // lock
    bool bAcceptDone = false;        // lock
};
