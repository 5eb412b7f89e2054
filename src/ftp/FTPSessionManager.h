#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "foundation/CriticalSection.h"
#include "foundation/SingleInstance.h"
#include "foundation/Thread.h"
#include "ftp/FTPLoginLockout.h"

class CFTPSession;

// The registry of connected FTP sessions: which of them are logged in, the
// limits on logged-in sessions, on connections still waiting to log in and
// on connections per address, the per-address lockout after failed logins,
// and the sweeps that end connections which never log in or stay idle.
//
// The host's session limit (ZENDRO_SetMaxSession) counts logged-in sessions
// only, so connections that never log in cannot keep a device out; those are
// bounded on their own (login.max-pending) and closed after login.timeout-s.
//
// Threads: completion workers register and unregister sessions, log them in
// and out and record failed logins (connect, close, PASS); the manager's own
// thread sweeps; the host sets the limit; the service thread clears the
// registry when the service stops.
// Locks: `sessionLock` guards `sessions`, `nLoggedIn` and `perAddress`.
// While holding it the sweeps take a session's activity lock and its socket's
// lock and write to the log; nobody takes sessionLock while holding one of
// those. The lockout has its own lock, never held together with sessionLock.
// nMaxSession and the login counters are atomic.
class CFTPSessionManager : public xThread, public xSingleInstance<CFTPSessionManager>
{
public:
    static constexpr int32_t kDefaultMaxSession = 50;

    enum class eAdmission
    {
        Admitted,
        TooManyWaiting,      // too many connections not logged in yet
        TooManyFromAddress,  // the per-address limit
        LockedOut,           // the address is locked out after failed logins
    };

    CFTPSessionManager() = default;
    ~CFTPSessionManager() override;

    void SetMaxSession(int32_t count) { nMaxSession = count; }
    int32_t GetMaxSession() const { return nMaxSession.load(); }
    // Logged-in sessions allowed at once: the host's limit; a limit of 0
    // still lets one device in, as it always has.
    int32_t GetLoginLimit() const;

    // Registers a new connection when the running service's limits allow it.
    eAdmission AdmitSession(CFTPSession* session);
    // Registers without any check.
    void AddSession(CFTPSession* session);
    void RemoveSession(CFTPSession* session);
    int32_t GetSessionCount();
    int32_t GetLoggedInCount();
    bool IsRegistered(CFTPSession* session);

    // Counts the session as logged in; false when the login limit is reached
    // (a session already counted always succeeds). A session never
    // registered is checked against the limit but not counted.
    bool TryLogIn(CFTPSession* session);
    // Counts it as waiting to log in again, from now.
    void LogOut(CFTPSession* session);

    bool IsAddressLockedOut(const std::string& address);
    // Counts a failed login; true when it locks the address out.
    bool RecordLoginFailure(const std::string& address);
    void CountLoginSuccess() { ++nLoginSuccesses; }
    uint64_t GetLoginSuccesses() const { return nLoginSuccesses.load(); }
    uint64_t GetLoginFailures() const { return nLoginFailures.load(); }

    // Ends every session idle for longer than the time-out: the connection
    // is shut down and the server's own close path returns it to the pool.
    void CheckTimeoutSession();
    // Ends every connection that has not logged in within login.timeout-s.
    void CheckLoginDeadlines();
    // Forgets every session and every lockout; the service calls it when
    // its stop has ended them all.
    void ClearSessions();

protected:
    void Execute() override;

private:
    struct tagEntry
    {
        std::string strAddress;
        bool bLoggedIn = false;
        int64_t nWaitingSinceMs = 0;  // while not logged in
    };
    using EntryMap = std::unordered_map<CFTPSession*, tagEntry>;

    // With sessionLock held.
    EntryMap::iterator EraseLocked(EntryMap::iterator it);
    static CFTPLoginLockout::tagPolicy LockoutPolicy();

    xCriticalSection sessionLock;
    EntryMap sessions;                                  // sessionLock
    int32_t nLoggedIn = 0;                              // sessionLock
    std::unordered_map<std::string, int32_t> perAddress;  // sessionLock
    CFTPLoginLockout lockout;
    std::atomic<int32_t> nMaxSession{kDefaultMaxSession};
    std::atomic<uint64_t> nLoginSuccesses{0};
    std::atomic<uint64_t> nLoginFailures{0};
};
