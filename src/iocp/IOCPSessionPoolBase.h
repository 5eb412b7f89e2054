#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <vector>

#include "foundation/CriticalSection.h"
#include "foundation/Thread.h"

class xIOCPSessionBase;
class xCompletionPort;

// Every session the server has made, in use, pending (released, waiting
// until every completion of the old connection has been handled, so that
// none reaches a session serving another connection or destroyed, and for
// at least kPendingDelayMs) or free. The pool's thread moves pending sessions
// to free every kCheckPeriodMs and destroys all sessions when it stops. At
// each check the free sessions beyond the most that one period of the last
// kTrimWindowPeriods handed out (and beyond kKeptFreeSessions) are destroyed:
// a burst of connections leaves no memory behind half a second after it
// ends, while a steady stream of them keeps reusing its sessions. What the
// pool holds beyond the sessions in use follows the rate of connections:
// about a fifth of a second's worth (at 21,000 logins a second some 12 MB,
// where a quarter-second delay and check held 25 MB). A derived pool makes
// and destroys the concrete sessions.
//
// The completion count, not the delay, is what keeps a session from being
// reused too early: by the time the server releases a session its data
// channels are detached and the session table has let it go, so the records
// it posted are the last references to it. The delay is a short margin on
// top; it no longer has to cover a worker held up for seconds.
//
// Threads: completion workers call GetSession/ReleaseSession; the pool's own
// thread runs CheckPendingSession and ClearSessions; the server's destruction
// calls DetachIOContext. The owner starts the thread after construction and
// stops it (Stop) before destruction.
// Locks: `lock` guards the three containers and the sessions' ticks; it is
// held for each whole operation, including CreateSession and DestroySession,
// but for the destruction of the surplus free sessions a check took out of
// the free list (no other thread can reach those any more).
// Inside it a session's own lock may be taken (DetachIOContext), never the
// reverse.
class xIOCPSessionPoolBase : public xThread
{
public:
    static constexpr int64_t kPendingDelayMs = 100;
    static constexpr unsigned kCheckPeriodMs = 100;
    static constexpr size_t kTrimWindowPeriods = 5;
    static constexpr size_t kKeptFreeSessions = 64;

    xIOCPSessionPoolBase() = default;
    // Destroys what ClearSessions has not (through the sessions' destructors).
    ~xIOCPSessionPoolBase() override;

    // A free session, else a new one from CreateSession; none when that
    // refuses.
    xIOCPSessionBase* GetSession();
    // In use -> pending, with its tick set to now. Anything else is ignored.
    void ReleaseSession(xIOCPSessionBase* session);
    // Pending sessions released more than the delay ago, with no completion
    // in flight, become free; free sessions beyond the most handed out in one
    // period of the trim window (and beyond kKeptFreeSessions) are destroyed,
    // after the lock is let go.
    void CheckPendingSession();
    // Destroys every session, free, pending or in use.
    void ClearSessions();
    // The server that handed these sessions its port and records is going
    // away: every session forgets them, and the completions it still waited
    // for, which will never come.
    void DetachIOContext();

    size_t GetUsingCount();
    size_t GetPendingCount();
    size_t GetFreeCount();

    // Tests only: shorter delay and check period for every pool; Restore puts
    // the real values back.
    static void SetTimingForTests(int64_t pendingDelayMs, unsigned checkPeriodMs);
    static void RestoreTiming();

protected:
    void Execute() override;
    // Non-zero when a new session was made and stored through `session`.
    virtual int32_t CreateSession(xIOCPSessionBase** session);
    // Destroys the session and sets the pointer to none; the base leaves it
    // to the pool, which then destroys it through its destructor.
    virtual void DestroySession(xIOCPSessionBase*& session);

private:
    void DestroyAll(bool useDerived);
    // With `lock` held, or for a session no container holds any more.
    void Destroy(xIOCPSessionBase* session, bool useDerived);
    // With `lock` held: moves the free sessions beyond what the window asks
    // for into `surplus`, which the caller destroys without the lock.
    void TakeSurplusFreeSessions(std::vector<xIOCPSessionBase*>& surplus);
    void DestroySurplus(std::vector<xIOCPSessionBase*>& surplus);

    xCriticalSection lock;
    std::deque<xIOCPSessionBase*> freeList;     // lock
    std::deque<xIOCPSessionBase*> pendingList;  // lock
    std::set<xIOCPSessionBase*> inUse;          // lock
    size_t nHandedOut = 0;                      // lock: GetSession's since the last check
    std::array<size_t, kTrimWindowPeriods> handedOutPerPeriod{};  // lock: the last periods' nHandedOut
    size_t nPeriodIndex = 0;                                      // lock
};
