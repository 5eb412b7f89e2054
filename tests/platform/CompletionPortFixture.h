#pragma once

// What the completion port tests of both systems share: worker threads that
// collect completions, and connected loopback pairs.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/CompletionPort.h"
#include "support/Sockets.h"

namespace porttest
{
using namespace std::chrono_literals;
constexpr auto kWaitLimit = 10s;

// Worker threads that take completions off the port until a stop packet.
class Collector
{
public:
    Collector(xCompletionPort& port, int threads) : port(port)
    {
        for (int i = 0; i < threads; ++i) {
            workers.emplace_back([this] { Run(); });
        }
    }
    ~Collector() { StopAll(); }

    void StopAll()
    {
        for (size_t i = 0; i < workers.size(); ++i) {
            port.PostStop();
        }
        for (auto& worker : workers) {
            if (worker.joinable()) {
                worker.join();
            }
        }
    }

    bool WaitFor(size_t count)
    {
        std::unique_lock<std::mutex> hold(lock);
        return signal.wait_for(hold, kWaitLimit, [&] { return done.size() >= count; });
    }

    std::vector<xPortCompletion> Taken()
    {
        std::lock_guard<std::mutex> hold(lock);
        return done;
    }

private:
    void Run()
    {
        for (;;) {
            xPortCompletion completion;
            const bool ok = port.GetCompletion(completion);
            if (ok && completion.pKey == nullptr && completion.pOverlapped == nullptr) {
                return;
            }
            std::lock_guard<std::mutex> hold(lock);
            done.push_back(completion);
            signal.notify_all();
        }
    }

    xCompletionPort& port;
    std::vector<std::thread> workers;
    std::mutex lock;
    std::condition_variable signal;
    std::vector<xPortCompletion> done;  // lock
};

// A listening socket on 127.0.0.1 as the port takes it (non-blocking for
// the epoll port); its port is written to `port`.
inline testsupport::Socket ListenForPort(uint16_t& port)
{
    const testsupport::Socket listener = testsupport::ListenLoopback(port);
#if !defined(_WIN32)
    testsupport::SetNonBlocking(listener, true);
#endif
    return listener;
}

// A connected pair: `server` for the port (non-blocking for the epoll port),
// `client` blocking.
struct TcpPair
{
    testsupport::Socket server = testsupport::kNoSocket;
    testsupport::Socket client = testsupport::kNoSocket;

    TcpPair()
    {
        uint16_t port = 0;
        const testsupport::Socket listener = testsupport::ListenLoopback(port);
        client = testsupport::ConnectTo(port);
        server = testsupport::AcceptConnection(listener);
#if !defined(_WIN32)
        testsupport::SetNonBlocking(server, true);
#endif
        testsupport::CloseSocket(listener);
    }
    ~TcpPair() { testsupport::CloseSocket(client); }
    TcpPair(const TcpPair&) = delete;
    TcpPair& operator=(const TcpPair&) = delete;
};

}  // namespace porttest
