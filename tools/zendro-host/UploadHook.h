#pragma once

// --on-upload: runs a command after every finished upload, without a shell,
// with what the upload was in environment variables (ZENDRO_UPLOAD_...), on
// a few worker threads of its own, so that an upload never waits for it.
// Each run has a time limit (its whole process group is killed past it);
// its exit status is printed. A full queue drops the run and says so.
//
// Threads: Enqueue from data channel threads (the upload report callback);
// Start and Stop from the main thread; the workers run the commands. `lock`
// guards queue and bStopping; the counts are atomic.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FinishedUpload.h"

namespace zendrohost
{

class HostConsole;
class HostMetrics;

class UploadHook
{
public:
    static constexpr size_t kMaxQueued = 10000;

    // `command`: program (looked up in PATH when it has no '/') and arguments.
    UploadHook(std::vector<std::string> command, unsigned jobs, unsigned timeoutSeconds, HostConsole& console,
               HostMetrics& metrics);
    ~UploadHook();
    UploadHook(const UploadHook&) = delete;
    UploadHook& operator=(const UploadHook&) = delete;

    void Start();
    // Queues one run; never waits.
    void Enqueue(const FinishedUpload& upload);
    // Runs what is still queued (each within its time limit), then ends the
    // workers.
    void Stop();

    // "NAME=value" lines of the environment a run gets for `upload`, beyond
    // the host's own.
    static std::vector<std::string> Environment(const FinishedUpload& upload);

private:
    void Work();
    void Run(const FinishedUpload& upload);

    const std::vector<std::string> command;
    const unsigned jobs;
    const unsigned timeoutSeconds;
    HostConsole& console;
    HostMetrics& metrics;
    std::mutex lock;
    std::condition_variable queued;       // waited on with lock
    std::deque<FinishedUpload> queue;     // lock
    bool bStopping = false;               // lock
    std::vector<std::thread> workers;     // main thread
};

}  // namespace zendrohost
