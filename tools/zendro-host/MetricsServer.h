#pragma once

// --metrics ADDRESS:PORT: a small HTTP endpoint on a thread of its own that
// answers GET /metrics with the text `render` makes, one connection at a
// time (a scraper asks every few seconds), each bounded by a time limit so a
// client that stalls cannot hold it. Anything else gets 404 or 405.
//
// Threads: Start and Stop from the main thread; the serving thread calls
// render. The listener is opened in Start before the thread exists and
// closed in Stop after it has ended; bStopping is atomic.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "HostSystem.h"

namespace zendrohost
{

class MetricsServer
{
public:
    static constexpr int kClientTimeoutMs = 2000;
    static constexpr size_t kMaxRequestBytes = 8192;
    // How soon the serving thread sees a stop.
    static constexpr int kAcceptWaitMs = 200;

    explicit MetricsServer(std::function<std::string()> render);
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // Listens on address:port and starts serving; false with the reason.
    bool Start(const std::string& address, uint16_t port, std::string& error);
    void Stop();

private:
    void Serve();
    void Answer(std::intptr_t client);

    std::function<std::string()> render;
    hostsystem::TcpListener listener;
    std::atomic<bool> bStopping{false};
    std::thread thread;
};

}  // namespace zendrohost
