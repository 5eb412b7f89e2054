#include "ftp/FTPLoginLockout.h"

bool CFTPLoginLockout::RecordFailure(const std::string& address, const tagPolicy& policy, int64_t nowMs)
{
    if (policy.nFailures == 0) {
        return false;
    }
    std::lock_guard<std::mutex> hold(lock);
    auto found = records.find(address);
    if (found == records.end()) {
        if (records.size() >= kMaxAddresses) {
            // A full table is walked at most once a second, so a scan from
            // many addresses cannot make every failure cost a whole walk.
            if (nowMs - nLastFullPruneMs < kFullPrunePeriodMs) {
                return false;
            }
            nLastFullPruneMs = nowMs;
            PruneLocked(policy, nowMs);
            if (records.size() >= kMaxAddresses) {
                return false;
            }
        }
        found = records.emplace(address, tagRecord{}).first;
    }
    tagRecord& record = found->second;
    if (record.nLockedUntilMs > nowMs) {
        return false;  // already locked out; the running lockout is not extended
    }
    record.failures.push_back(nowMs);
    while (!record.failures.empty() &&
           (record.failures.size() > policy.nFailures || nowMs - record.failures.front() > policy.nWindowMs)) {
        record.failures.pop_front();
    }
    if (record.failures.size() < policy.nFailures) {
        return false;
    }
    record.failures.clear();
    record.nLockedUntilMs = nowMs + policy.nDurationMs;
    return true;
}

bool CFTPLoginLockout::IsLockedOut(const std::string& address, const tagPolicy& policy, int64_t nowMs)
{
    if (policy.nFailures == 0) {
        return false;
    }
    std::lock_guard<std::mutex> hold(lock);
    const auto found = records.find(address);
    return found != records.end() && found->second.nLockedUntilMs > nowMs;
}

void CFTPLoginLockout::Prune(const tagPolicy& policy, int64_t nowMs)
{
    std::lock_guard<std::mutex> hold(lock);
    PruneLocked(policy, nowMs);
}

// Walks every tracked address: at most kMaxAddresses, once per sweep or when
// the table is full.
void CFTPLoginLockout::PruneLocked(const tagPolicy& policy, int64_t nowMs)
{
    for (auto it = records.begin(); it != records.end();) {
        it = IsCurrent(it->second, policy, nowMs) ? std::next(it) : records.erase(it);
    }
}

bool CFTPLoginLockout::IsCurrent(const tagRecord& record, const tagPolicy& policy, int64_t nowMs)
{
    return record.nLockedUntilMs > nowMs ||
           (!record.failures.empty() && nowMs - record.failures.back() <= policy.nWindowMs);
}

void CFTPLoginLockout::Clear()
{
    std::lock_guard<std::mutex> hold(lock);
    records.clear();
}

size_t CFTPLoginLockout::TrackedAddresses()
{
    std::lock_guard<std::mutex> hold(lock);
    return records.size();
}
