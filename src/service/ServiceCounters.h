#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "foundation/SingleInstance.h"

struct ZENDRO_Statistics;

// What the service has done since the library was loaded, for
// ZENDRO_GetStatistics: plain counters that any part of the library adds to
// where the event happens. To count something new, add a value before
// Count, a field at the end of ZENDRO_Statistics (raising
// ZENDRO_STATISTICS_VERSION) and its line in Fill.
enum class eServiceCounter
{
    SessionsAccepted,    // control connections greeted with 220
    SessionsRefused,     // turned away at the session limit
    LoginsSucceeded,
    LoginsFailed,        // PASS with a wrong user name or password
    UploadsSucceeded,    // STOR and APPE answered 226
    UploadsFailed,       // uploads answered with anything but 226
    DownloadsSucceeded,
    DownloadsFailed,
    BytesReceived,       // data-connection bytes received (uploads)
    BytesSent,           // data-connection bytes sent (downloads, listings)
    Count
};

// Threads: every thread of the library adds; any host thread reads. Each
// counter is atomic and counted relaxed (one lock-free add per event or
// block), so a snapshot is a set of values each exact at its own moment, not
// one instant of the whole server.
class CServiceCounters : public xSingleInstance<CServiceCounters>
{
public:
    void Add(eServiceCounter counter, uint64_t amount = 1)
    {
        values[static_cast<size_t>(counter)].fetch_add(amount, std::memory_order_relaxed);
    }
    uint64_t Get(eServiceCounter counter) const
    {
        return values[static_cast<size_t>(counter)].load(std::memory_order_relaxed);
    }

    // Fills the fields of `stats` that fit in its structSize (the size the
    // host was built with) and sets structSize to the bytes filled and
    // version to this library's; false when the size cannot hold the header.
    // `sessionsActive` and `serviceState` come from the caller.
    bool Fill(ZENDRO_Statistics& stats, uint64_t sessionsActive, int32_t serviceState) const;

private:
    std::array<std::atomic<uint64_t>, static_cast<size_t>(eServiceCounter::Count)> values{};
};

// Defined with the other single instances (Instances.cpp).
template <>
CServiceCounters& xSingleInstance<CServiceCounters>::Instance();

// Shorthand for the one instance.
inline void CountEvent(eServiceCounter counter, uint64_t amount = 1)
{
    CServiceCounters::Instance().Add(counter, amount);
}
