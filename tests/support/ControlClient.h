#pragma once

// A plain blocking control-connection client for tests: connects to
// 127.0.0.1 (or another loopback address, "::1" included), sends raw bytes or
// lines, reads replies with bounded waits.
#include <chrono>
#include <string>

#include "support/Sockets.h"

namespace testsupport
{

class ControlClient
{
public:
    // `source`: the local address to connect from (another loopback
    // address stands for another client machine); the system's choice when
    // null.
    explicit ControlClient(uint16_t port, const char* address = "127.0.0.1", const char* source = nullptr)
    {
        fd = source != nullptr ? ConnectFrom(port, source, address) : ConnectTo(port, address);
    }
    ~ControlClient() { Close(); }
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    bool Connected() const { return fd >= 0; }
    void Close()
    {
        if (fd >= 0) {
            CloseSocket(fd);
            fd = kNoSocket;
        }
    }

    bool SendRaw(const std::string& bytes) { return SendAll(fd, bytes); }
    bool SendLine(const std::string& line) { return SendRaw(line + "\r\n"); }

    // One reply line without its CR LF; empty when none came in time or the
    // connection closed.
    std::string ReadLine(int timeoutMs = 5000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const size_t end = pending.find("\r\n");
            if (end != std::string::npos) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 2);
                return line;
            }
            if (!ReadMore(deadline)) {
                return {};
            }
        }
    }

    // Sends a line and returns the first reply line.
    std::string Command(const std::string& line, int timeoutMs = 5000)
    {
        SendLine(line);
        return ReadLine(timeoutMs);
    }

    // True when the server closed the connection within the time (after any
    // bytes still pending, which are kept).
    bool WaitForClose(int timeoutMs = 5000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!closedByPeer) {
            if (!ReadMore(deadline) && !closedByPeer) {
                return false;
            }
        }
        return true;
    }

    const std::string& Pending() const { return pending; }
    Socket Fd() const { return fd; }

private:
    bool ReadMore(std::chrono::steady_clock::time_point deadline)
    {
        if (fd < 0 || closedByPeer) {
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        if (WaitSocket(fd, static_cast<int>(left.count())) != 1) {
            return false;
        }
        char buffer[4096];
        const int64_t n = ReceiveSome(fd, buffer, sizeof(buffer));
        if (n <= 0) {
            closedByPeer = true;
            return false;
        }
        pending.append(buffer, static_cast<size_t>(n));
        return true;
    }

    Socket fd = kNoSocket;
    bool closedByPeer = false;
    std::string pending;
};

}  // namespace testsupport
