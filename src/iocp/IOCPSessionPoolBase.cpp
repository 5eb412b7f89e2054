#include "iocp/IOCPSessionPoolBase.h"

#include <algorithm>
#include <memory>

#include "foundation/AutoLock.h"
#include "foundation/TickCount.h"
#include "iocp/IOCPSessionBase.h"
#include "log/FileLog.h"
#include "platform/Process.h"

namespace
{
// The timing every pool uses; changed only by tests.
struct PoolTiming
{
    std::atomic<int64_t> nPendingDelayMs{xIOCPSessionPoolBase::kPendingDelayMs};
    std::atomic<unsigned> nCheckPeriodMs{xIOCPSessionPoolBase::kCheckPeriodMs};
};

PoolTiming& Timing()
{
    static PoolTiming timing;
    return timing;
}
}

void xIOCPSessionPoolBase::SetTimingForTests(int64_t pendingDelayMs, unsigned checkPeriodMs)
{
    Timing().nPendingDelayMs = pendingDelayMs;
    Timing().nCheckPeriodMs = checkPeriodMs;
}

void xIOCPSessionPoolBase::RestoreTiming()
{
    SetTimingForTests(kPendingDelayMs, kCheckPeriodMs);
}

xIOCPSessionPoolBase::~xIOCPSessionPoolBase()
{
    // The thread has to end first, as its Execute works on the same containers. By now the derived
    // part is gone and a virtual call would land in the base DestroySession, hence false below.
    Stop();
    DestroyAll(false);
}

xIOCPSessionBase* xIOCPSessionPoolBase::GetSession()
{
    xAutoLock hold(lock);
    xIOCPSessionBase* session = nullptr;
    if (!freeList.empty()) {
        session = freeList.front();
        freeList.pop_front();
    } else if (CreateSession(&session) == 0) {
        session = nullptr;
    }
    if (session != nullptr) {
        inUse.insert(session);
        ++nHandedOut;
    }
    return session;
}

void xIOCPSessionPoolBase::ReleaseSession(xIOCPSessionBase* session)
{
    xAutoLock hold(lock);
    // A second release finds nothing to erase and stops here, so a session cannot be queued twice
    // as pending.
    if (session == nullptr || inUse.erase(session) == 0) {
        return;
    }
    session->SetTick(xGetTickCount());
    pendingList.push_back(session);
}

// Walks only the pending list; it holds the sessions of the last moments.
// The delay alone is no proof that the old connection is done with the
// session: a worker held up (preempted, or the process stopped) may still be
// handling one of its completions.
void xIOCPSessionPoolBase::CheckPendingSession()
{
    std::vector<xIOCPSessionBase*> surplus;
    {
        xAutoLock hold(lock);
        const int64_t now = xGetTickCount();
        const int64_t delay = Timing().nPendingDelayMs.load();
        bool moved = false;
        for (auto it = pendingList.begin(); it != pendingList.end();) {
            if (now - (*it)->GetTick() > delay && !(*it)->HasCompletionsInFlight()) {
                freeList.push_back(*it);
                it = pendingList.erase(it);
                moved = true;
            } else {
                ++it;
            }
        }
        TakeSurplusFreeSessions(surplus);
        if (moved || !surplus.empty()) {
            ConsoleTrace("xIOCPSessionPoolBase::CheckPendingSession Using :%u, Pending %u, Free %u\n",
                         static_cast<unsigned>(inUse.size()), static_cast<unsigned>(pendingList.size()),
                         static_cast<unsigned>(freeList.size()));
        }
    }
    DestroySurplus(surplus);
}

void xIOCPSessionPoolBase::TakeSurplusFreeSessions(std::vector<xIOCPSessionBase*>& surplus)
{
    handedOutPerPeriod[nPeriodIndex] = nHandedOut;
    nPeriodIndex = (nPeriodIndex + 1) % handedOutPerPeriod.size();
    nHandedOut = 0;
    const size_t busiestPeriod = *std::max_element(handedOutPerPeriod.begin(), handedOutPerPeriod.end());
    const size_t keep = std::max(kKeptFreeSessions, busiestPeriod);
    // A free session has no completion in flight (not even its timer's): its
    // connection is closed, and it left the pending list only once every
    // record it had posted was handled.
    while (freeList.size() > keep) {
        surplus.push_back(freeList.back());
        freeList.pop_back();
    }
}

// Out of any container, so no other thread can reach them: destroyed
// without holding up the workers that take and release sessions.
void xIOCPSessionPoolBase::DestroySurplus(std::vector<xIOCPSessionBase*>& surplus)
{
    for (xIOCPSessionBase* session : surplus) {
        Destroy(session, true);
    }
    if (surplus.size() >= kKeptFreeSessions) {
        ReleaseFreeHeapMemory();
    }
    surplus.clear();
}

void xIOCPSessionPoolBase::Destroy(xIOCPSessionBase* session, bool useDerived)
{
    if (useDerived) {
        DestroySession(session);
    }
    // Deletes the session if DestroySession was skipped or left the pointer set; a pointer it
    // cleared leaves nothing to delete.
    std::unique_ptr<xIOCPSessionBase> owned(session);
}

void xIOCPSessionPoolBase::ClearSessions()
{
    DestroyAll(true);
}

void xIOCPSessionPoolBase::DestroyAll(bool useDerived)
{
    xAutoLock hold(lock);
    for (xIOCPSessionBase* session : freeList) {
        Destroy(session, useDerived);
    }
    for (xIOCPSessionBase* session : pendingList) {
        Destroy(session, useDerived);
    }
    for (xIOCPSessionBase* session : inUse) {
        Destroy(session, useDerived);
    }
    // The pointers dangle until these clears, still under the lock. Afterwards a late
    // ReleaseSession finds no entry and a second DestroyAll has nothing to do.
    freeList.clear();
    pendingList.clear();
    inUse.clear();
}

void xIOCPSessionPoolBase::DetachIOContext()
{
    xAutoLock hold(lock);
    for (xIOCPSessionBase* session : freeList) {
        session->SetIOContext(nullptr, nullptr, nullptr);
    }
    for (xIOCPSessionBase* session : pendingList) {
        session->SetIOContext(nullptr, nullptr, nullptr);
        // Otherwise CheckPendingSession could hold the session back for good. Free sessions need
        // no such call, having left pending with nothing in flight.
        session->ForgetCompletionsInFlight();
    }
    for (xIOCPSessionBase* session : inUse) {
        session->SetIOContext(nullptr, nullptr, nullptr);
        session->ForgetCompletionsInFlight();
    }
}

size_t xIOCPSessionPoolBase::GetUsingCount()
{
    xAutoLock hold(lock);
    return inUse.size();
}

size_t xIOCPSessionPoolBase::GetPendingCount()
{
    xAutoLock hold(lock);
    return pendingList.size();
}

size_t xIOCPSessionPoolBase::GetFreeCount()
{
    xAutoLock hold(lock);
    return freeList.size();
}

void xIOCPSessionPoolBase::Execute()
{
    while (!IsTerminated()) {
        CheckPendingSession();
        IdleSleep(Timing().nCheckPeriodMs.load());
    }
    // Runs on this thread while the derived pool still exists, provided the owner stops the pool
    // before destroying it, so DestroySession reaches the derived version.
    ClearSessions();
}

int32_t xIOCPSessionPoolBase::CreateSession(xIOCPSessionBase** session)
{
    (void)session;
    return 0;
}

void xIOCPSessionPoolBase::DestroySession(xIOCPSessionBase*& session)
{
    (void)session;
}
