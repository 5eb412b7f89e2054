/*
 * Hands finished uploads from the reporting threads to a fixed set of workers through a bounded
 * queue. Enqueue adds an entry and wakes one worker, which takes it out under the lock and runs
 * the command with the lock released. Every upload handed in ends as one recorded outcome, either
 * from Run or as Dropped from Enqueue. Stop closes the queue to new entries, lets the workers
 * empty it and joins them.
 */
#include "UploadHook.h"

#include <chrono>
#include <cstdio>

#include "HostConsole.h"
#include "HostSystem.h"
#include "Metrics.h"

namespace zendrohost
{
namespace
{
std::string Seconds(std::chrono::steady_clock::duration elapsed)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.2fs", std::chrono::duration<double>(elapsed).count());
    return text;
}
}  // namespace
// `command` must hold at least the program, since Run reads command[0]. The console and metrics
// are kept by reference and must outlive the workers.
UploadHook::UploadHook(std::vector<std::string> command, unsigned jobs, unsigned timeoutSeconds,
                       HostConsole& console, HostMetrics& metrics)
    : command(std::move(command)), jobs(jobs), timeoutSeconds(timeoutSeconds), console(console), metrics(metrics)
{
}

UploadHook::~UploadHook()
{
    Stop();
}

void UploadHook::Start()
{
    // With zero jobs nothing would ever take entries off the queue.
    for (unsigned i = 0; i < jobs; ++i) {
        workers.emplace_back([this] { Work(); });
    }
}

void UploadHook::Enqueue(const FinishedUpload& upload)
{
    {
        std::lock_guard<std::mutex> hold(lock);
        if (!bStopping && queue.size() < kMaxQueued) {
            queue.push_back(upload);
            queued.notify_one();
            return;
        }
    }
    // Reached with the lock already released, so reporting a drop does not hold up the workers or
    // other uploads.
    metrics.RecordHook(HookOutcome::Dropped);
    console.Error("upload " + std::to_string(upload.id) + " hook: not run, " +
                  std::to_string(kMaxQueued) + " runs are waiting already");
}

void UploadHook::Stop()
{
    {
        std::lock_guard<std::mutex> hold(lock);
        // Set under the lock so that a worker cannot check the condition, miss the change and then
        // sleep through the notification.
        bStopping = true;
    }
    queued.notify_all();
    for (std::thread& worker : workers) {
        worker.join();
    }
    // Leaves nothing to join when the destructor calls Stop again.
    workers.clear();
}

void UploadHook::Work()
{
    for (;;) {
        FinishedUpload upload;
        {
            std::unique_lock<std::mutex> hold(lock);
            queued.wait(hold, [this] { return bStopping || !queue.empty(); });
            // An empty queue after the wait means a stop was asked for. While entries remain the
            // worker keeps taking them, so a stop with three runs waiting still carries out all
            // three.
            if (queue.empty()) {
                return;
            }
            upload = std::move(queue.front());
            queue.pop_front();
        }
        Run(upload);
    }
}

std::vector<std::string> UploadHook::Environment(const FinishedUpload& upload)
{
    return {
        "ZENDRO_UPLOAD_ID=" + std::to_string(upload.id),
        "ZENDRO_UPLOAD_RESULT=" + std::string(upload.ok ? "ok" : "failed"),
        "ZENDRO_UPLOAD_PATH=" + upload.path,
        "ZENDRO_UPLOAD_SIZE=" + std::to_string(upload.size),
        "ZENDRO_UPLOAD_BYTES=" + std::to_string(upload.bytes),
        "ZENDRO_UPLOAD_ACCOUNT=" + upload.account,
        "ZENDRO_UPLOAD_CLIENT=" + upload.clientAddress,
        "ZENDRO_UPLOAD_GUID=" + upload.guid,
        "ZENDRO_UPLOAD_FTP_PATH=" + upload.clientPath,
        "ZENDRO_UPLOAD_MODE=" + std::to_string(upload.storageMode),
    };
}

void UploadHook::Run(const FinishedUpload& upload)
{
    const std::string label = "upload " + std::to_string(upload.id) + " hook: ";
    // The steady clock keeps the measured time right when the system time is changed.
    const auto started = std::chrono::steady_clock::now();
    const hostsystem::CommandOutcome outcome =
        hostsystem::RunCommand(command, Environment(upload), timeoutSeconds);
    const std::string took = " after " + Seconds(std::chrono::steady_clock::now() - started);
    // Each case records one outcome and returns. An end by signal and a failed start both count as
    // Failed, and only the printed text tells them apart.
    switch (outcome.kind) {
    case hostsystem::CommandOutcome::Kind::Exited:
        if (outcome.exitCode == 0) {
            metrics.RecordHook(HookOutcome::Succeeded);
            console.Line(label + "exit 0" + took);
            return;
        }
        metrics.RecordHook(HookOutcome::Failed);
        console.Error(label + "exit " + std::to_string(outcome.exitCode) + took);
        return;
    case hostsystem::CommandOutcome::Kind::Ended:
        metrics.RecordHook(HookOutcome::Failed);
        console.Error(label + "ended by " + outcome.text + took);
        return;
    case hostsystem::CommandOutcome::Kind::TimedOut:
        metrics.RecordHook(HookOutcome::TimedOut);
        console.Error(label + "killed after the time limit of " + std::to_string(timeoutSeconds) + "s");
        return;
    case hostsystem::CommandOutcome::Kind::NotStarted:
        metrics.RecordHook(HookOutcome::Failed);
        console.Error(label + "cannot start " + command[0] + ": " + outcome.text);
        return;
    }
}

}  // namespace zendrohost
