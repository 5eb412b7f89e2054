#pragma once

// A plain blocking control-connection client for tests: connects to
// 127.0.0.1, sends raw bytes or lines, reads replies with bounded waits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace testsupport
{

class ControlClient
{
public:
    explicit ControlClient(uint16_t port, const char* address = "127.0.0.1")
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &target.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~ControlClient() { Close(); }
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    bool Connected() const { return fd >= 0; }
    void Close()
    {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }

    bool SendRaw(const std::string& bytes)
    {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            sent += static_cast<size_t>(n);
        }
        return true;
    }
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
    int Fd() const { return fd; }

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
        pollfd waiter{fd, POLLIN, 0};
        if (::poll(&waiter, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            closedByPeer = true;
            return false;
        }
        pending.append(buffer, static_cast<size_t>(n));
        return true;
    }

    int fd = -1;
    bool closedByPeer = false;
    std::string pending;
};

}  // namespace testsupport
