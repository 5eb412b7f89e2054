#pragma once

// What zendro-host tells a Prometheus scraper: the library's counters
// (ZENDRO_GetStatistics), the service state, and what only the host sees:
// a histogram of upload durations and the outcomes of the upload hook.
// Rendered in the Prometheus text format (version 0.0.4).
//
// Threads: RecordUpload and RecordHook from data channel and hook threads,
// Render from the metrics thread. `lock` guards the histogram; the hook
// counts are atomic.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "zendro.h"

namespace zendrohost
{

enum class HookOutcome
{
    Succeeded,  // exit status 0
    Failed,     // another status, a signal, or it could not be started
    TimedOut,   // killed at the time limit
    Dropped,    // not run: the queue was full or the host was stopping
    Count
};

class HostMetrics
{
public:
    // Upper bounds of the upload duration buckets, in seconds (+Inf follows).
    static constexpr std::array<double, 11> kDurationBuckets = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 300};

    void RecordUpload(double seconds);
    void RecordHook(HookOutcome outcome);

    // The whole exposition. `stats` is null when the library has no
    // statistics (an older library): its families are then left out.
    std::string Render(const ZENDRO_Statistics* stats, int serviceState) const;

private:
    mutable std::mutex lock;
    std::array<uint64_t, kDurationBuckets.size()> bucketCounts{};  // lock; not cumulative
    uint64_t uploadCount = 0;                                      // lock
    double uploadSeconds = 0;                                      // lock
    std::array<std::atomic<uint64_t>, static_cast<size_t>(HookOutcome::Count)> hookCounts{};
};

}  // namespace zendrohost
