#pragma once

// Plain TCP sockets for tests, the same on Linux and Windows: loopback
// listeners and clients, whole sends, bounded waits. Sockets are held in one
// signed type; kNoSocket is the invalid one on both systems.
#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// windows.h names the service-control call StartService (a macro for
// StartServiceW), which would rename the library's own StartService.
#undef StartService
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport
{

using Socket = std::intptr_t;
constexpr Socket kNoSocket = -1;

#if defined(_WIN32)
namespace detail
{
inline bool StartSockets()
{
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}
inline SOCKET Native(Socket socket)
{
    return socket < 0 ? INVALID_SOCKET : static_cast<SOCKET>(socket);
}
inline Socket Wrap(SOCKET socket)
{
    return socket == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(socket);
}
using Length = int;
}  // namespace detail

inline int LastSocketError()
{
    return ::WSAGetLastError();
}

inline Socket OpenTcpSocket(int family = AF_INET)
{
    detail::StartSockets();
    const SOCKET socket = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                       WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    return detail::Wrap(socket);
}

inline void CloseSocket(Socket socket)
{
    if (socket >= 0) {
        ::closesocket(detail::Native(socket));
    }
}

inline void ShutdownSocket(Socket socket)
{
    ::shutdown(detail::Native(socket), SD_BOTH);
}

inline bool SetNonBlocking(Socket socket, bool nonBlocking)
{
    u_long mode = nonBlocking ? 1 : 0;
    return ::ioctlsocket(detail::Native(socket), FIONBIO, &mode) == 0;
}

// 1 when the socket is readable (or writable), 0 on time-out, -1 on error.
inline int WaitSocket(Socket socket, int timeoutMs, bool forWrite = false)
{
    WSAPOLLFD entry{};
    entry.fd = detail::Native(socket);
    entry.events = forWrite ? POLLWRNORM : POLLRDNORM;
    const int ready = ::WSAPoll(&entry, 1, timeoutMs);
    return ready > 0 ? 1 : ready;
}
#else
namespace detail
{
inline int Native(Socket socket)
{
    return static_cast<int>(socket);
}
inline Socket Wrap(int socket)
{
    return socket < 0 ? kNoSocket : static_cast<Socket>(socket);
}
using Length = socklen_t;
}  // namespace detail

inline int LastSocketError()
{
    return errno;
}

inline Socket OpenTcpSocket(int family = AF_INET)
{
    return detail::Wrap(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

inline void CloseSocket(Socket socket)
{
    if (socket >= 0) {
        ::close(detail::Native(socket));
    }
}

inline void ShutdownSocket(Socket socket)
{
    ::shutdown(detail::Native(socket), SHUT_RDWR);
}

inline bool SetNonBlocking(Socket socket, bool nonBlocking)
{
    const int flags = ::fcntl(detail::Native(socket), F_GETFL, 0);
    return flags >= 0 &&
           ::fcntl(detail::Native(socket), F_SETFL, nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

// 1 when the socket is readable (or writable), 0 on time-out, -1 on error.
inline int WaitSocket(Socket socket, int timeoutMs, bool forWrite = false)
{
    pollfd entry{detail::Native(socket), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    const int ready = ::poll(&entry, 1, timeoutMs);
    return ready > 0 ? 1 : ready;
}
#endif

// `address` (IPv4 or IPv6 text, "::1" included) and `port` as a socket
// address; its length, or 0 for text that is neither.
inline detail::Length AddressOf(uint16_t port, const char* address, sockaddr_storage& out)
{
    out = sockaddr_storage{};
    auto* ipv4 = reinterpret_cast<sockaddr_in*>(&out);
    if (::inet_pton(AF_INET, address, &ipv4->sin_addr) == 1) {
        ipv4->sin_family = AF_INET;
        ipv4->sin_port = htons(port);
        return sizeof(sockaddr_in);
    }
    out = sockaddr_storage{};
    auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (::inet_pton(AF_INET6, address, &ipv6->sin6_addr) == 1) {
        ipv6->sin6_family = AF_INET6;
        ipv6->sin6_port = htons(port);
        return sizeof(sockaddr_in6);
    }
    return 0;
}

// A socket listening on `address` (port 0: one the system picks, written
// back to `port`).
inline Socket ListenOn(uint16_t& port, const char* address = "127.0.0.1", int backlog = 64)
{
    sockaddr_storage local{};
    detail::Length length = AddressOf(port, address, local);
    const Socket socket = length == 0 ? kNoSocket : OpenTcpSocket(local.ss_family);
    if (socket < 0 || ::bind(detail::Native(socket), reinterpret_cast<sockaddr*>(&local), length) != 0 ||
        ::listen(detail::Native(socket), backlog) != 0 ||
        ::getsockname(detail::Native(socket), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        CloseSocket(socket);
        return kNoSocket;
    }
    port = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    return socket;
}

inline Socket ListenLoopback(uint16_t& port, const char* address = "127.0.0.1")
{
    port = 0;
    return ListenOn(port, address);
}

// A blocking client connected to `address`:`port` (IPv4 or IPv6), or
// kNoSocket.
inline Socket ConnectTo(uint16_t port, const char* address = "127.0.0.1")
{
    sockaddr_storage target{};
    const detail::Length length = AddressOf(port, address, target);
    const Socket socket = length == 0 ? kNoSocket : OpenTcpSocket(target.ss_family);
    if (socket < 0 || ::connect(detail::Native(socket), reinterpret_cast<const sockaddr*>(&target), length) != 0) {
        CloseSocket(socket);
        return kNoSocket;
    }
    return socket;
}

// A blocking client bound to `fromIp` (any loopback address) first, then
// connected to `address`:`port`; kNoSocket when either fails.
inline Socket ConnectFrom(uint16_t port, const char* fromIp, const char* address = "127.0.0.1")
{
    sockaddr_storage from{};
    sockaddr_storage to{};
    const detail::Length fromLength = AddressOf(0, fromIp, from);
    const detail::Length toLength = AddressOf(port, address, to);
    const Socket socket = fromLength == 0 || toLength == 0 ? kNoSocket : OpenTcpSocket(to.ss_family);
    if (socket < 0 || ::bind(detail::Native(socket), reinterpret_cast<const sockaddr*>(&from), fromLength) != 0 ||
        ::connect(detail::Native(socket), reinterpret_cast<const sockaddr*>(&to), toLength) != 0) {
        CloseSocket(socket);
        return kNoSocket;
    }
    return socket;
}

// True when this machine has the IPv6 loopback address [::1] to listen on;
// IPv6 tests skip without it.
inline bool HasIPv6Loopback()
{
    uint16_t port = 0;
    const Socket socket = ListenOn(port, "::1");
    CloseSocket(socket);
    return socket >= 0;
}

// An orderly end of the sending side; the socket stays open for reading.
inline void ShutdownSending(Socket socket)
{
#if defined(_WIN32)
    ::shutdown(detail::Native(socket), SD_SEND);
#else
    ::shutdown(detail::Native(socket), SHUT_WR);
#endif
}

// Closes with a reset instead of an orderly close.
inline void ResetConnection(Socket socket)
{
    linger hard{};
    hard.l_onoff = 1;
    hard.l_linger = 0;
    ::setsockopt(detail::Native(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof(hard));
    CloseSocket(socket);
}

// The next connection of a listener, waited for up to `timeoutMs`.
inline Socket AcceptConnection(Socket listener, int timeoutMs = 5000)
{
    if (WaitSocket(listener, timeoutMs) != 1) {
        return kNoSocket;
    }
#if defined(_WIN32)
    return detail::Wrap(::accept(detail::Native(listener), nullptr, nullptr));
#else
    return detail::Wrap(::accept4(detail::Native(listener), nullptr, nullptr, SOCK_CLOEXEC));
#endif
}

// One send call (never raising SIGPIPE); the count or -1.
inline int64_t SendSome(Socket socket, const void* data, size_t length)
{
#if defined(_WIN32)
    return ::send(detail::Native(socket), static_cast<const char*>(data), static_cast<int>(length), 0);
#else
    return ::send(detail::Native(socket), data, length, MSG_NOSIGNAL);
#endif
}

inline bool SendWouldBlock()
{
#if defined(_WIN32)
    return ::WSAGetLastError() == WSAEWOULDBLOCK;
#else
    return errno == EAGAIN || errno == EWOULDBLOCK;
#endif
}

// Sends all bytes; false when the connection failed first or took no byte
// for 30 s. The sends do not block: under Wine a blocked send is not woken
// when the peer resets the connection, and a reset is what a test of an
// aborted upload waits for.
inline bool SendAll(Socket socket, const std::string& bytes)
{
    SetNonBlocking(socket, true);
    size_t sent = 0;
    bool failed = false;
    while (sent < bytes.size() && !failed) {
        const int64_t n = SendSome(socket, bytes.data() + sent, bytes.size() - sent);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else {
            failed = n == 0 || !SendWouldBlock() || WaitSocket(socket, 30000, true) != 1;
        }
    }
    SetNonBlocking(socket, false);
    return !failed;
}

// One recv call: the count, 0 at an orderly close, -1 on error.
inline int64_t ReceiveSome(Socket socket, void* buffer, size_t length)
{
#if defined(_WIN32)
    return ::recv(detail::Native(socket), static_cast<char*>(buffer), static_cast<int>(length), 0);
#else
    return ::recv(detail::Native(socket), buffer, length, 0);
#endif
}

// Up to `count` bytes, each wait bounded by `timeoutMs`; fewer when the
// connection ended or went quiet.
inline std::string ReceiveExactly(Socket socket, size_t count, int timeoutMs = 10000)
{
    std::string data;
    char buffer[65536];
    while (data.size() < count) {
        if (WaitSocket(socket, timeoutMs) != 1) {
            break;
        }
        const size_t want = count - data.size() < sizeof(buffer) ? count - data.size() : sizeof(buffer);
        const int64_t got = ReceiveSome(socket, buffer, want);
        if (got <= 0) {
            break;
        }
        data.append(buffer, static_cast<size_t>(got));
    }
    return data;
}

// Everything until the peer closes (or `timeoutMs` of silence).
inline std::string ReceiveUntilClosed(Socket socket, int timeoutMs = 10000)
{
    std::string data;
    char buffer[65536];
    while (WaitSocket(socket, timeoutMs) == 1) {
        const int64_t got = ReceiveSome(socket, buffer, sizeof(buffer));
        if (got <= 0) {
            break;
        }
        data.append(buffer, static_cast<size_t>(got));
    }
    return data;
}

// True when the last failed call would have blocked a non-blocking socket.
inline bool LastCallWouldBlock()
{
#if defined(_WIN32)
    return LastSocketError() == WSAEWOULDBLOCK;
#else
    return LastSocketError() == EAGAIN || LastSocketError() == EWOULDBLOCK;
#endif
}

inline bool SetIntOption(Socket socket, int level, int name, int value)
{
    return ::setsockopt(detail::Native(socket), level, name, reinterpret_cast<const char*>(&value),
                        sizeof(value)) == 0;
}

// True when something listens on `port` now. This must not race with the
// service's own bind: a probe socket bound while the service binds would
// make the service fail. Windows reads the system's table of listeners;
// Linux probes with SO_REUSEADDR, which the service also sets, so the two
// binds never conflict and only a listening socket refuses the probe.
inline bool IsListening(uint16_t port)
{
#if defined(_WIN32)
    ULONG size = 0;
    ::GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_BASIC_LISTENER, 0);
    std::vector<char> table(size + 4096);
    size = static_cast<ULONG>(table.size());
    if (::GetExtendedTcpTable(table.data(), &size, FALSE, AF_INET, TCP_TABLE_BASIC_LISTENER, 0) != NO_ERROR) {
        return false;
    }
    const auto* listeners = reinterpret_cast<const MIB_TCPTABLE*>(table.data());
    for (DWORD i = 0; i < listeners->dwNumEntries; ++i) {
        if (ntohs(static_cast<u_short>(listeners->table[i].dwLocalPort)) == port) {
            return true;
        }
    }
    return false;
#else
    const Socket socket = OpenTcpSocket();
    if (socket < 0) {
        return false;
    }
    SetIntOption(socket, SOL_SOCKET, SO_REUSEADDR, 1);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    const bool bound = ::bind(detail::Native(socket), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    CloseSocket(socket);
    return !bound;
#endif
}

// True when a plain bind to `port` on every address succeeds now.
inline bool CanBind(uint16_t port)
{
    const Socket socket = OpenTcpSocket();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    const bool bound =
        socket >= 0 && ::bind(detail::Native(socket), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    CloseSocket(socket);
    return bound;
}

}  // namespace testsupport
