#pragma once

#include <atomic>
#include <cstdint>
#include <set>

#include "foundation/CriticalSection.h"
#include "foundation/SingleInstance.h"
#include "foundation/Thread.h"

class CFTPSession;

// The registry of connected FTP sessions: the session limit and the sweep
// that ends sessions idle for too long.
//
// Threads: completion workers register and unregister sessions and read the
// count (connect, close, PASS); the manager's own thread sweeps; the host
// sets the limit; the service thread clears the set when the service stops.
// Locks: `sessionLock` guards `sessions`. While holding it the sweep takes a
// session's activity lock and its socket's lock; nobody takes sessionLock
// while holding one of those. nMaxSession is atomic.
class CFTPSessionManager : public xThread, public xSingleInstance<CFTPSessionManager>
{
public:
    static constexpr int32_t kDefaultMaxSession = 50;

    CFTPSessionManager() = default;
    ~CFTPSessionManager() override;

    void SetMaxSession(int32_t count) { nMaxSession = count; }
    int32_t GetMaxSession() const { return nMaxSession.load(); }

    void AddSession(CFTPSession* session);
    void RemoveSession(CFTPSession* session);
    int32_t GetSessionCount();
    bool IsRegistered(CFTPSession* session);
    // Ends every session idle for longer than the time-out: the connection
    // is shut down and the server's own close path returns it to the pool.
    void CheckTimeoutSession();
    // Forgets every session; the service calls it when its stop has ended
    // them all.
    void ClearSessions();

protected:
    void Execute() override;

private:
    xCriticalSection sessionLock;
    std::set<CFTPSession*> sessions;  // sessionLock
    std::atomic<int32_t> nMaxSession{kDefaultMaxSession};
};
