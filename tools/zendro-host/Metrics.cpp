/*
 * Counts finished uploads and hook runs as they happen and turns them, with the library statistics
 * passed in, into one text page of metrics. Recording is kept cheap: an upload touches one bucket,
 * the count and the sum under `lock`, and a hook run bumps one atomic. Render does the remaining
 * work, writing each family's header before its samples and adding the buckets up. It takes `lock`
 * only around the histogram, so hook counts may be slightly newer than the upload figures on the
 * same page.
 */
#include "Metrics.h"

#include <cstdio>

namespace zendrohost
{
namespace
{
// Bucket bounds as written ("0.05", "300"): six significant digits are
// more than any bound needs.
std::string Bound(double value)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%g", value);
    return text;
}

void Family(std::string& out, const char* name, const char* type, const char* help)
{
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// `name` carries the label set too, already in braces and quotes; nothing is escaped here, so
// label values must not contain quotes, backslashes or line breaks.
void Sample(std::string& out, const std::string& name, uint64_t value)
{
    out += name + " " + std::to_string(value) + "\n";
}
}  // namespace

void HostMetrics::RecordUpload(double seconds)
{
    std::lock_guard<std::mutex> hold(lock);
    // Only the first bound that fits is counted, and a value equal to a bound belongs to it: 0.3 s
    // goes to the 0.5 bucket. Above 300 s no bucket matches and the upload shows only in
    // uploadCount, hence in +Inf.
    for (size_t i = 0; i < kDurationBuckets.size(); ++i) {
        if (seconds <= kDurationBuckets[i]) {
            ++bucketCounts[i];
            break;
        }
    }
    ++uploadCount;
    uploadSeconds += seconds;
}

void HostMetrics::RecordHook(HookOutcome outcome)
{
    // Relaxed order is enough because no other data is published through these counters.
    // HookOutcome::Count is a size, not an outcome, and would index past the end.
    hookCounts[static_cast<size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
}

std::string HostMetrics::Render(const ZENDRO_Statistics* stats, int serviceState) const
{
    std::string out;
    Family(out, "zendro_service_state", "gauge", "1 for the state the FTP service is in.");
    // The position is the serviceState number. All four samples are written each time, and a
    // number outside 0 to 3 leaves them all at 0.
    const char* const states[] = {"stopped", "starting", "running", "failed"};
    for (int state = 0; state < 4; ++state) {
        Sample(out, std::string("zendro_service_state{state=\"") + states[state] + "\"}",
               state == serviceState ? 1 : 0);
    }
    if (stats != nullptr) {
        const struct
        {
            const char* name;
            const char* type;
            const char* help;
            uint64_t value;
        } singles[] = {
            {"zendro_sessions_accepted_total", "counter", "Control connections greeted with 220.",
             stats->sessionsAccepted},
            {"zendro_sessions_refused_total", "counter", "Connections turned away at the session limit.",
             stats->sessionsRefused},
            {"zendro_sessions_active", "gauge", "Control connections open now.", stats->sessionsActive},
            {"zendro_received_bytes_total", "counter", "Data-connection bytes received.", stats->bytesReceived},
            {"zendro_sent_bytes_total", "counter", "Data-connection bytes sent.", stats->bytesSent},
        };
        for (const auto& single : singles) {
            Family(out, single.name, single.type, single.help);
            Sample(out, single.name, single.value);
        }
        const struct
        {
            const char* name;
            const char* help;
            uint64_t ok;
            uint64_t failed;
        } byResult[] = {
            {"zendro_logins_total", "PASS commands by result.", stats->loginsSucceeded, stats->loginsFailed},
            {"zendro_uploads_total", "Uploads (STOR, APPE) by result.", stats->uploadsSucceeded,
             stats->uploadsFailed},
            {"zendro_downloads_total", "Downloads (RETR) by result.", stats->downloadsSucceeded,
             stats->downloadsFailed},
        };
        for (const auto& counter : byResult) {
            Family(out, counter.name, "counter", counter.help);
            Sample(out, std::string(counter.name) + "{result=\"ok\"}", counter.ok);
            Sample(out, std::string(counter.name) + "{result=\"failed\"}", counter.failed);
        }
    }
    {
        // Held until the count is written, so buckets, sum and count describe the same set of
        // uploads.
        std::lock_guard<std::mutex> hold(lock);
        Family(out, "zendro_upload_duration_seconds", "histogram", "Time from an upload's start to its end.");
        // Each bucket line must include the smaller ones. Uploads of 0.07, 0.3 and 400 s give 0 at
        // 0.05, 1 at 0.1 and 0.25, 2 from 0.5 to 300, and 3 at +Inf.
        uint64_t cumulative = 0;
        for (size_t i = 0; i < kDurationBuckets.size(); ++i) {
            cumulative += bucketCounts[i];
            Sample(out, "zendro_upload_duration_seconds_bucket{le=\"" + Bound(kDurationBuckets[i]) + "\"}",
                   cumulative);
        }
        Sample(out, "zendro_upload_duration_seconds_bucket{le=\"+Inf\"}", uploadCount);
        char sum[48];
        std::snprintf(sum, sizeof(sum), "%.3f", uploadSeconds);
        out += std::string("zendro_upload_duration_seconds_sum ") + sum + "\n";
        Sample(out, "zendro_upload_duration_seconds_count", uploadCount);
    }
    Family(out, "zendro_upload_hook_runs_total", "counter", "Runs of the --on-upload command by outcome.");
    // Same order as HookOutcome. The loop runs to HookOutcome::Count, so a new outcome needs a
    // name here as well.
    const char* const outcomes[] = {"ok", "failed", "timeout", "dropped"};
    for (size_t i = 0; i < hookCounts.size(); ++i) {
        Sample(out, std::string("zendro_upload_hook_runs_total{outcome=\"") + outcomes[i] + "\"}",
               hookCounts[i].load(std::memory_order_relaxed));
    }
    return out;
}

}  // namespace zendrohost
