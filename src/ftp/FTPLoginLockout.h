#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

// Failed logins per client address, and the addresses refused for a while
// after too many of them: N failures within a window lock an address out
// for a time. Off while the policy's failure count is 0 (devices behind one
// NAT address share it, so this is for hosts that know their fleet).
//
// Memory is bounded: per address at most the policy's failure count of
// times, and at most kMaxAddresses addresses; when the table is full,
// addresses with nothing current are dropped first (at most one such walk a
// second), and a new address that still finds no room is not tracked.
//
// Threads: completion workers (connect, PASS) and the session manager's
// sweep. `lock` guards `records`; no other lock is taken inside it.
class CFTPLoginLockout
{
public:
    static constexpr size_t kMaxAddresses = 65536;
    static constexpr int64_t kFullPrunePeriodMs = 1000;

    struct tagPolicy
    {
        uint32_t nFailures = 0;  // 0: no lockout
        int64_t nWindowMs = 0;
        int64_t nDurationMs = 0;
    };

    // Notes a failed login. True when this failure locks the address out.
    bool RecordFailure(const std::string& address, const tagPolicy& policy, int64_t nowMs);
    bool IsLockedOut(const std::string& address, const tagPolicy& policy, int64_t nowMs);
    // Drops addresses with no failure in the window and no lockout running.
    void Prune(const tagPolicy& policy, int64_t nowMs);
    void Clear();
    size_t TrackedAddresses();

private:
    struct tagRecord
    {
        std::deque<int64_t> failures;  // the most recent ones, oldest first
        int64_t nLockedUntilMs = 0;
    };

    static bool IsCurrent(const tagRecord& record, const tagPolicy& policy, int64_t nowMs);
    void PruneLocked(const tagPolicy& policy, int64_t nowMs);

    std::mutex lock;
    std::unordered_map<std::string, tagRecord> records;  // lock
    int64_t nLastFullPruneMs = INT64_MIN / 2;            // lock
};
