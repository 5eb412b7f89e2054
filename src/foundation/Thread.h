#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "foundation/CriticalSection.h"
#include "foundation/Object.h"

class xThreadPool;

// Base of every long-lived worker. Execute() loops while IsTerminated() is
// false and sleeps with IdleSleep(); another thread ends it with Stop(), which
// returns once Execute() has returned. Nothing kills a thread.
//
// Execute() runs on a thread of its own (Start) or on a thread borrowed from
// an xThreadPool (StartOn), which goes back to the pool when Execute() has
// returned; either way nothing else runs on that thread meanwhile.
//
// Threads: Start(), StartOn() and Stop() come from the owner's thread (never
// from the thread itself); IsTerminated() and IdleSleep() from the running
// thread; IsRunning() from anywhere.
// Locks: `lock` guards bTerminated and is what IdleSleep waits on;
// `handleLock` guards hThread and bPooled (creation and join); `exitMutex`
// guards bExitSignalled (the manual-reset exit event).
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
    // Starts Execute() on a thread of `pool`. Ignored while a run is in
    // progress. The pool must outlive the run.
    void StartOn(xThreadPool& pool);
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
    // ended (see HoldLibraryLoaded). For the one thread that owns the others;
    // ignored on a pool's thread.
    void HoldLibraryWhileRunning();
    int64_t GetLastActiveTick() const { return nLastActiveTick.load(); }

protected:
    virtual void Execute() {}

private:
    static void ThreadProc(xThread* self);
    // handleLock held: false when a run is in progress; else readies the
    // flags and the exit event for a new run.
    bool PrepareRun();
    void RunFailed();
    void SetExitEvent(bool signalled);
    void WaitExitEvent();
    void JoinIfFinished();

    std::mutex handleLock;
    std::thread hThread;                      // handleLock
    bool bPooled = false;                     // handleLock: the last run was on a pool's thread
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
