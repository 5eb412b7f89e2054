#include "service/ServiceCounters.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "zendro.h"

namespace
{
// structSize, version, serviceState and reserved: what every caller's
// struct has room for.
constexpr uint32_t kHeaderBytes = 16;
static_assert(offsetof(ZENDRO_Statistics, sessionsAccepted) == kHeaderBytes);
}

bool CServiceCounters::Fill(ZENDRO_Statistics& stats, uint64_t sessionsActive, int32_t serviceState) const
{
    if (stats.structSize < kHeaderBytes) {
        return false;
    }
    ZENDRO_Statistics full{};
    full.structSize = static_cast<uint32_t>(std::min<size_t>(stats.structSize, sizeof(ZENDRO_Statistics)));
    full.version = ZENDRO_STATISTICS_VERSION;
    full.serviceState = serviceState;
    full.sessionsAccepted = Get(eServiceCounter::SessionsAccepted);
    full.sessionsRefused = Get(eServiceCounter::SessionsRefused);
    full.sessionsActive = sessionsActive;
    full.loginsSucceeded = Get(eServiceCounter::LoginsSucceeded);
    full.loginsFailed = Get(eServiceCounter::LoginsFailed);
    full.uploadsSucceeded = Get(eServiceCounter::UploadsSucceeded);
    full.uploadsFailed = Get(eServiceCounter::UploadsFailed);
    full.downloadsSucceeded = Get(eServiceCounter::DownloadsSucceeded);
    full.downloadsFailed = Get(eServiceCounter::DownloadsFailed);
    full.bytesReceived = Get(eServiceCounter::BytesReceived);
    full.bytesSent = Get(eServiceCounter::BytesSent);
    // Only the bytes the caller's struct has: an older host's struct is
    // smaller than this one.
    std::memcpy(&stats, &full, full.structSize);
    return true;
}
