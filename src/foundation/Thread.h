#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "foundation/CriticalSection.h"
#include "foundation/Object.h"

// Base of every long-lived worker. Execute() loops while IsTerminated() is
// false and sleeps with IdleSleep(); another thread ends it with Stop(), which
// returns once Execute() has returned. Nothing kills a thread.
//
// Threads: Start() and Stop() come from the owner's thread (never from the
// thread itself); IsTerminated() and IdleSleep() from the running thread;
// IsRunning() from anywhere.
// Locks: `lock` guards bTerminated and is what IdleSleep waits on;
// `handleLock` guards hThread (creation and join); `exitMutex` guards
// bExitSignalled (the manual-reset exit event).
class xThread : public xObject
{
public:
    xThread();
    xThread(const xThread&) = delete;
    xThread& operator=(const xThread&) = delete;
    // Owners stop the thread first; as a last resort this stops and joins it.
    ~xThread() override;

    // Starts Execute() on a new thread. Ignored while a run is in progress.
    void Start();
    // Sets the stop flag, wakes IdleSleep, waits for Execute() to return,
    // then 10 ms more. Returns at once when no thread runs.
    void Stop();

    bool IsTerminated();
    // Waits about `ms` (at least one 20 ms step) and returns at once when the
    // stop flag is set.
    void IdleSleep(unsigned ms);

    // True from Start() until Execute() has returned.
    bool IsRunning();
    uint32_t GetThreadId() const { return dwThreadId.load(); }

    // Called by Execute(): the library stays loaded until this thread has
    // ended (see HoldLibraryLoaded). For the one thread that owns the others.
    void HoldLibraryWhileRunning();
    int64_t GetLastActiveTick() const { return nLastActiveTick.load(); }

protected:
    virtual void Execute() {}

private:
    static void ThreadProc(xThread* self);
    void SetExitEvent(bool signalled);
    void WaitExitEvent();
    void JoinIfFinished();

    std::mutex handleLock;
    std::thread hThread;                      // handleLock
    bool bTerminated = true;                  // lock
    xCriticalSection lock;
    std::condition_variable_any stopSignal;   // waited on with `lock`
    std::atomic<uint32_t> dwThreadId{0};
    std::mutex exitMutex;
    std::condition_variable exitEvent;
    bool bExitSignalled = true;               // exitMutex
    std::atomic<int64_t> nLastActiveTick;
    std::atomic<bool> bHoldsLibrary{false};   // set by the running thread
};
