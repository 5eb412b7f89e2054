#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "foundation/SingleInstance.h"
#include "foundation/Thread.h"
#include "foundation/ThreadPool.h"

class CDataChannelThread;
class CFTPSession;

// Owns every data channel of the process: creates and starts them for PORT
// and PASV, stops the ones a session no longer wants, times out idle ones,
// and deletes channel objects once their threads have ended. It alone frees
// a channel; sessions only hold a reference to their current one.
//
// Every channel runs on a thread of its own, borrowed from `channelThreads`:
// a channel that ends gives its thread back parked, and the next channel
// starts on it with one wake-up instead of a thread made and ended per
// PORT or PASV. The sweep ends threads parked for longer than the pool's
// limit, but keeps kWaitingThreadsPerProcessor per processor waiting from the
// service's start on: a burst of transfers after a quiet spell (or the
// first after a start) then finds threads ready instead of making dozens
// at the same moment. A service stop ends them all.
//
// Threads: its own thread (Execute: the idle sweep, the deleting pass and
// the trim of parked threads);
// completion workers running PORT, PASV, ABOR and QUIT and the session close
// path (GreateDataChannel, ReleaseDataChannel, ReleaseSessionChannels); the
// unloading thread (StopAll, from the destructor).
// Locks: `managerLock` guards activeChannels, deleteList and `registered`.
// UseChannel, which every STOR, RETR, LIST and PASV goes through, takes it
// shared, so that commands of different sessions never queue behind each
// other (a job's queueing wakes the channel's thread under it); what
// changes the lists takes it exclusively. Inside it the manager takes a
// channel's own locks briefly (stop request, session detach, job queue),
// never the reverse; it is never held while waiting for a channel thread to
// end, so creating and releasing channels never waits for one.
class CDataChannelManager : public xThread, public xSingleInstance<CDataChannelManager>
{
public:
    static constexpr unsigned kSweepPauseMs = 4000;
    static constexpr unsigned kDeletePauseMs = 1000;
    static constexpr int64_t kDefaultIdleLimitMs = 3600000;
    static constexpr size_t kWaitingThreadsPerProcessor = 2;

    CDataChannelManager();
    // Stops the thread, then every channel, waiting for each to end.
    ~CDataChannelManager() override;

    // Creates a channel, makes it the session's current channel, starts its
    // thread, registers it and releases the channel it replaces. Returns the
    // new channel, or null (the session then has none).
    CDataChannelThread* GreateDataChannel(CFTPSession* session, int32_t passive, const std::string& ip,
                                          uint16_t port);
    // Stops a registered channel (without waiting) and queues it for
    // deletion; does nothing for a channel already released.
    void ReleaseDataChannel(CDataChannelThread* channel);
    // For a session whose connection has ended: its channels are released
    // and none of them reaches the session again once this returns. Call it
    // without holding the session's socket lock.
    void ReleaseSessionChannels(CFTPSession* session);

    // Runs `use` on the channel under managerLock (shared) when the manager
    // still holds it (a session's pointer may outlive a deleted channel
    // otherwise); false when it does not. `use` must not wait for the channel
    // thread, nor call back into the manager; it may run beside another
    // `use` of another session.
    bool UseChannel(CDataChannelThread* channel, const std::function<void(CDataChannelThread&)>& use);

    // The service is stopping and every control connection ends: each
    // channel is stopped and released, and none reaches its session again
    // (the sessions are about to be destroyed).
    void ReleaseAllChannels();

    // One idle and end-of-thread sweep over the active channels.
    void CheckTimeoutThread();
    // One pass over the channels to delete; with `wait`, waits (outside
    // managerLock) for each thread to end first.
    void DeleteThreadInList(bool wait);
    // Stops every channel and deletes them all once their threads ended.
    void StopAll();
    // The service has stopped and its channels are deleted: the parked
    // threads end too.
    void EndParkedThreads();
    // The service starts: the threads kept waiting are started.
    void StartWaitingThreads();
    xThreadPool& ChannelThreads() { return channelThreads; }

    size_t ActiveCount();
    size_t DeleteListCount();
    // Idle time after which an active channel is stopped.
    void SetIdleLimitMs(int64_t ms) { nIdleLimitMs = ms; }

protected:
    void Execute() override;

private:
    // managerLock held: stops the channel at `index` and moves it to
    // deleteList.
    void RetireActive(size_t index, bool stop, bool serviceStopping = false);
    // managerLock held: drops the channel at `found` of deleteList and
    // hands it back for deleting outside the lock.
    std::unique_ptr<CDataChannelThread> TakeFromDeleteList(
        std::vector<std::unique_ptr<CDataChannelThread>>::iterator found);

    // First member, so that it goes last: no channel runs when it goes.
    xThreadPool channelThreads;
    std::shared_mutex managerLock;
    std::vector<std::unique_ptr<CDataChannelThread>> activeChannels;  // managerLock
    std::vector<std::unique_ptr<CDataChannelThread>> deleteList;      // managerLock
    // Every channel of both lists, for UseChannel's check.
    std::unordered_set<const CDataChannelThread*> registered;  // managerLock
    std::atomic<int64_t> nIdleLimitMs{kDefaultIdleLimitMs};
};
