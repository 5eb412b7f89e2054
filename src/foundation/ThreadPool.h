#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Threads that run one task at a time and, between tasks, wait parked for
// the next one instead of ending: starting a task on a parked thread costs
// one wake-up, where a new thread costs its creation, its stack and, at its
// end, its exit and the join. A task always gets a thread of its own (a new
// one when none is parked), so a task may block for as long as it likes.
//
// Bounds: at most nMaxParked threads wait parked (a thread that finishes a
// task while that many wait ends instead), and Trim() ends those parked for
// longer than nParkLimitMs, oldest first, down to the nKeptParked that
// KeepParked() asked for; threads that ended are joined by the next Run(),
// Trim() or Drain(). KeepParked() also starts that many at once, so that the
// first burst of tasks after a start finds threads waiting instead of
// making them all at the same moment.
//
// Threads: Run() from any thread; KeepParked(), Trim(), Drain() and the
// counts from any thread but the pool's own. Locks: `poolLock` guards every
// field of the pool and of each tagCarrier except a carrier's std::thread,
// which only the joining thread touches once the carrier is in `ended`. A
// task runs without the lock.
class xThreadPool
{
public:
    static constexpr size_t kDefaultMaxParked = 128;
    static constexpr int64_t kDefaultParkLimitMs = 10000;

    xThreadPool(size_t maxParked = kDefaultMaxParked, int64_t parkLimitMs = kDefaultParkLimitMs);
    xThreadPool(const xThreadPool&) = delete;
    xThreadPool& operator=(const xThreadPool&) = delete;
    // Drain().
    ~xThreadPool();

    // Runs `task` on a parked thread, or on a new one when none is parked.
    // False (and `task` not run) when no thread could be made.
    bool Run(std::function<void()> task);
    // Ends the threads parked for longer than the park limit and joins the
    // ones that ended.
    void Trim();
    // From now on Trim() leaves at least `count` threads parked (at most
    // nMaxParked); new threads are started, parked, until that many exist
    // besides the busy ones. 0: none kept.
    void KeepParked(size_t count);
    // Ends every thread: parked ones at once, running ones once their task
    // has returned (owners end their tasks first); returns when all are
    // joined. A later Run() starts over.
    void Drain();

    size_t ParkedCount();
    // Threads running a task.
    size_t BusyCount();
    // Threads that exist: running a task, parked, or ended and not joined.
    size_t ThreadCount();
    void SetParkLimitMs(int64_t ms);

private:
    struct tagCarrier
    {
        std::thread thread;
        std::condition_variable wake;  // waited on with poolLock
        std::function<void()> task;    // poolLock: the next task to run
        int64_t nParkedSince = 0;      // poolLock
        bool bEnd = false;             // poolLock: end instead of waiting
        bool bStarting = false;        // poolLock: made by KeepParked, not parked yet
    };

    void CarrierLoop(tagCarrier* carrier);
    // poolLock held: true with a task to run, false when the thread ends.
    bool Park(tagCarrier* carrier, std::unique_lock<std::mutex>& hold);
    // poolLock held: moves the carrier to `ended` for a later join.
    void MarkEnded(tagCarrier* carrier);
    void JoinEnded();

    std::mutex poolLock;
    std::condition_variable endSignal;                  // waited on with poolLock: a carrier ended
    std::vector<std::unique_ptr<tagCarrier>> carriers;  // poolLock: running or parked
    std::vector<tagCarrier*> parked;                    // poolLock: most recently parked last
    std::vector<std::unique_ptr<tagCarrier>> ended;     // poolLock: left their loop, not joined
    const size_t nMaxParked;
    int64_t nParkLimitMs;    // poolLock
    size_t nKeptParked = 0;  // poolLock
    size_t nStarting = 0;    // poolLock: started without a task, not parked yet
    bool bDraining = false;  // poolLock: threads that finish a task end
};
