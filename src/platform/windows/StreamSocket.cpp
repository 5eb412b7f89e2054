#include "platform/StreamSocket.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <mutex>
#include <unordered_set>

#include "platform/SocketAddress.h"
#include "platform/windows/WindowsApi.h"

using namespace winplatform;

// Data sockets stay non-blocking in the system, and the calls below that
// block wait themselves, in slices of kWaitSliceMs: on Windows a shutdown
// from another thread does not wake a thread blocked in recv, send, select or
// accept on the socket, so every slice looks whether ShutdownBoth was called.
// Sockets are never given to select in bulk, so its 64-socket set limit does
// not apply.

namespace
{
constexpr int kWaitSliceMs = 50;

std::mutex shutLock;
std::unordered_set<SOCKET> shutSockets;  // shutLock; sockets ShutdownBoth was called on

bool IsShut(SOCKET socket)
{
    std::lock_guard<std::mutex> hold(shutLock);
    return shutSockets.count(socket) != 0;
}

bool ParseIPv4(const std::string& text, in_addr& out)
{
    return ::inet_pton(AF_INET, text.c_str(), &out) == 1;
}

bool WouldBlock()
{
    return ::WSAGetLastError() == WSAEWOULDBLOCK;
}

enum class eWait
{
    Ready,
    TimedOut,
    Shut,
    Failed,
};

// Readability (or writability, with `forWrite`) or an error of the socket,
// within `timeoutMs` (-1: no limit).
eWait WaitFor(SOCKET socket, int timeoutMs, bool forWrite)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        if (IsShut(socket)) {
            return eWait::Shut;
        }
        // The socket is looked at at least once: a zero timeout is a poll.
        int slice = kWaitSliceMs;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            slice = static_cast<int>(std::clamp<long long>(left.count(), 0, kWaitSliceMs));
        }
        fd_set ready;
        fd_set failed;
        FD_ZERO(&ready);
        FD_ZERO(&failed);
        FD_SET(socket, &ready);
        FD_SET(socket, &failed);
        timeval wait{0, slice * 1000};
        const int count = ::select(0, forWrite ? nullptr : &ready, forWrite ? &ready : nullptr, &failed, &wait);
        if (count > 0) {
            return eWait::Ready;
        }
        if (count < 0) {
            return eWait::Failed;
        }
        if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline) {
            return eWait::TimedOut;
        }
    }
}

int Clamp(size_t length)
{
    return static_cast<int>(std::min<size_t>(length, INT_MAX));
}

// Sends all of `length` bytes unless the connection fails: the count sent,
// or -1 when nothing could be.
int64_t SendAllOf(SOCKET socket, const char* data, size_t length)
{
    size_t done = 0;
    while (done < length) {
        const int64_t sent = SendSome(FromSocket(socket), data + done, length - done);
        if (sent <= 0) {
            return done > 0 ? static_cast<int64_t>(done) : -1;
        }
        done += static_cast<size_t>(sent);
    }
    return static_cast<int64_t>(done);
}
}  // namespace

xSocketHandle CreateBlockingSocket(int family)
{
    if (!EnsureWinsock()) {
        return kInvalidSocketHandle;
    }
    const SOCKET socket = ::WSASocketW(SystemFamily(family), SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                       WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) {
        return kInvalidSocketHandle;
    }
    u_long nonBlocking = 1;
    ::ioctlsocket(socket, FIONBIO, &nonBlocking);
    return FromSocket(socket);
}

// The system socket stays non-blocking either way (see above); the calls of
// this file give the blocking behaviour themselves.
bool SetBlocking(xSocketHandle socket, bool /*blocking*/)
{
    u_long nonBlocking = 1;
    return ::ioctlsocket(ToSocket(socket), FIONBIO, &nonBlocking) == 0;
}

bool StartConnect(xSocketHandle socket, const std::string& ip, uint16_t port)
{
    sockaddr_storage address{};
    const socklen_t length = ToSocketAddress(ip, port, address);
    if (length == 0) {
        ::WSASetLastError(WSAEINVAL);
        return false;
    }
    if (::connect(ToSocket(socket), reinterpret_cast<const sockaddr*>(&address), length) == 0) {
        return true;
    }
    return WouldBlock();
}

int PendingConnectError(xSocketHandle socket)
{
    int error = 0;
    int length = sizeof(error);
    if (::getsockopt(ToSocket(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
        return ::WSAGetLastError();
    }
    return error;
}

ePollResult PollSocket(xSocketHandle socket, int timeoutMs, bool forWrite)
{
    switch (WaitFor(ToSocket(socket), timeoutMs, forWrite)) {
    case eWait::Ready:
    case eWait::Shut:
        return ePollResult::Ready;
    case eWait::TimedOut:
        return ePollResult::TimedOut;
    case eWait::Failed:
        break;
    }
    return ePollResult::Failed;
}

int64_t SendSome(xSocketHandle handle, const char* data, size_t length)
{
    const SOCKET socket = ToSocket(handle);
    for (;;) {
        const int sent = ::send(socket, data, Clamp(length), 0);
        if (sent >= 0) {
            return sent;
        }
        if (!WouldBlock()) {
            return -1;
        }
        const eWait waited = WaitFor(socket, -1, true);
        if (waited == eWait::Shut) {
            ::WSASetLastError(WSAESHUTDOWN);
            return -1;
        }
        if (waited == eWait::Failed) {
            return -1;
        }
    }
}

// Plain reads and sends: a block of the file at its own position (which the
// read advances), then all of it to the socket.
int64_t SendFileSome(xSocketHandle socket, xFileHandle file, size_t length)
{
    constexpr size_t kBlock = 64 * 1024;
    thread_local char block[kBlock];
    DWORD got = 0;
    if (!::ReadFile(ToHandle(file), block, static_cast<DWORD>(std::min(length, kBlock)), &got, nullptr)) {
        ::WSASetLastError(static_cast<int>(::GetLastError()));
        return -1;
    }
    if (got == 0) {
        return 0;
    }
    return SendAllOf(ToSocket(socket), block, got);
}

// After ShutdownBoth a receive reports the end of the stream (0), as recv
// does on a socket shut down for reading elsewhere.
int64_t ReceiveSome(xSocketHandle handle, char* buffer, size_t length)
{
    bool timedOut = false;
    return ReceiveSomeWithin(handle, buffer, length, -1, timedOut);
}

int64_t ReceiveSomeNow(xSocketHandle handle, char* buffer, size_t length, bool& wouldBlock)
{
    wouldBlock = false;
    const SOCKET socket = ToSocket(handle);
    if (IsShut(socket)) {
        return 0;
    }
    const int got = ::recv(socket, buffer, Clamp(length), 0);
    if (got >= 0) {
        return got;
    }
    if (WouldBlock()) {
        wouldBlock = true;
        return 0;
    }
    return -1;
}

int64_t ReceiveSomeWithin(xSocketHandle handle, char* buffer, size_t length, int timeoutMs, bool& timedOut)
{
    timedOut = false;
    const SOCKET socket = ToSocket(handle);
    for (;;) {
        bool wouldBlock = false;
        const int64_t got = ReceiveSomeNow(handle, buffer, length, wouldBlock);
        if (!wouldBlock) {
            return got;
        }
        const eWait waited = WaitFor(socket, timeoutMs, false);
        if (waited == eWait::TimedOut) {
            timedOut = true;
            return 0;
        }
        if (waited == eWait::Shut) {
            return 0;
        }
        if (waited == eWait::Failed) {
            return -1;
        }
    }
}

bool PeerClosedWithNothingUnread(xSocketHandle handle)
{
    const SOCKET socket = ToSocket(handle);
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(socket, &ready);
    timeval now{0, 0};
    if (::select(0, &ready, nullptr, nullptr, &now) <= 0) {
        return false;
    }
    char byte = 0;
    const int got = ::recv(socket, &byte, 1, MSG_PEEK);
    return got == 0 || (got < 0 && !WouldBlock());
}

xSocketHandle AcceptPeer(xSocketHandle listenHandle, std::string& peerIp)
{
    const SOCKET listener = ToSocket(listenHandle);
    for (;;) {
        sockaddr_storage address{};
        int length = sizeof(address);
        const SOCKET accepted = ::accept(listener, reinterpret_cast<sockaddr*>(&address), &length);
        if (accepted != INVALID_SOCKET) {
            ::SetHandleInformation(reinterpret_cast<HANDLE>(accepted), HANDLE_FLAG_INHERIT, 0);
            u_long nonBlocking = 1;
            ::ioctlsocket(accepted, FIONBIO, &nonBlocking);
            peerIp = SocketAddressText(address);
            return FromSocket(accepted);
        }
        if (!WouldBlock()) {
            return kInvalidSocketHandle;
        }
        const eWait waited = WaitFor(listener, -1, false);
        if (waited == eWait::Shut) {
            ::WSASetLastError(WSAESHUTDOWN);
            return kInvalidSocketHandle;
        }
        if (waited == eWait::Failed) {
            return kInvalidSocketHandle;
        }
    }
}

void ShutdownBoth(xSocketHandle handle)
{
    const SOCKET socket = ToSocket(handle);
    {
        std::lock_guard<std::mutex> hold(shutLock);
        shutSockets.insert(socket);
    }
    ::shutdown(socket, SD_BOTH);
}

void CloseSocket(xSocketHandle handle)
{
    const SOCKET socket = ToSocket(handle);
    {
        std::lock_guard<std::mutex> hold(shutLock);
        shutSockets.erase(socket);
    }
    ::closesocket(socket);
}

int LastSocketError()
{
    return ::WSAGetLastError();
}

void SetLastSocketError(int errorCode)
{
    ::WSASetLastError(errorCode);
}

// "The I/O operation has been aborted ...": what the system reports for an
// operation cancelled on purpose.
int CancelledSocketError()
{
    return ERROR_OPERATION_ABORTED;
}

bool SameIPv4Address(const std::string& a, const std::string& b)
{
    in_addr first{};
    in_addr second{};
    return ParseIPv4(a, first) && ParseIPv4(b, second) && first.s_addr == second.s_addr;
}
