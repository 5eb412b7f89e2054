#include "platform/StreamSocket.h"

#include "platform/SocketAddress.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace
{
bool ParseIPv4(const std::string& text, in_addr& out)
{
    return ::inet_pton(AF_INET, text.c_str(), &out) == 1;
}
}  // namespace

xSocketHandle CreateBlockingSocket(int family)
{
    return ::socket(SystemFamily(family), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
}

bool SetBlocking(xSocketHandle handle, bool blocking)
{
    const int socket = static_cast<int>(handle);
    const int flags = ::fcntl(socket, F_GETFL, 0);
    if (flags < 0) {
        return false;
    }
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return wanted == flags || ::fcntl(socket, F_SETFL, wanted) == 0;
}

bool StartConnect(xSocketHandle handle, const std::string& ip, uint16_t port)
{
    const int socket = static_cast<int>(handle);
    sockaddr_storage address{};
    const socklen_t length = ToSocketAddress(ip, port, address);
    if (length == 0) {
        errno = EINVAL;
        return false;
    }
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
        return true;
    }
    return errno == EINPROGRESS || errno == EINTR;
}

int PendingConnectError(xSocketHandle handle)
{
    const int socket = static_cast<int>(handle);
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        return errno;
    }
    return error;
}

ePollResult PollSocket(xSocketHandle handle, int timeoutMs, bool forWrite)
{
    const int socket = static_cast<int>(handle);
    pollfd entry{};
    entry.fd = socket;
    entry.events = forWrite ? POLLOUT : POLLIN;
    for (;;) {
        const int ready = ::poll(&entry, 1, timeoutMs);
        if (ready > 0) {
            return ePollResult::Ready;
        }
        if (ready == 0) {
            return ePollResult::TimedOut;
        }
        if (errno != EINTR) {
            return ePollResult::Failed;
        }
    }
}

int64_t SendSome(xSocketHandle handle, const char* data, size_t length)
{
    const int socket = static_cast<int>(handle);
    for (;;) {
        const ssize_t sent = ::send(socket, data, length, MSG_NOSIGNAL);
        if (sent >= 0 || errno != EINTR) {
            return sent;
        }
    }
}

namespace
{
// sendfile() has no MSG_NOSIGNAL: the calling thread blocks SIGPIPE once, and
// a SIGPIPE raised for a broken connection is taken off its pending set.
void BlockBrokenPipeSignal()
{
    thread_local bool blocked = false;
    if (!blocked) {
        sigset_t pipeOnly;
        sigemptyset(&pipeOnly);
        sigaddset(&pipeOnly, SIGPIPE);
        blocked = ::pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr) == 0;
    }
}

void DiscardBrokenPipeSignal()
{
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    const timespec noWait{0, 0};
    const int savedError = errno;
    while (::sigtimedwait(&pipeOnly, nullptr, &noWait) == SIGPIPE) {
    }
    errno = savedError;
}
}  // namespace

int64_t SendFileSome(xSocketHandle handle, xFileHandle file, size_t length)
{
    const int socket = static_cast<int>(handle);
    const int fileHandle = static_cast<int>(file);
    BlockBrokenPipeSignal();
    for (;;) {
        const ssize_t sent = ::sendfile(socket, fileHandle, nullptr, length);
        if (sent >= 0 || errno != EINTR) {
            if (sent < 0 && errno == EPIPE) {
                DiscardBrokenPipeSignal();
            }
            return sent;
        }
    }
}

int64_t ReceiveSome(xSocketHandle handle, char* buffer, size_t length)
{
    const int socket = static_cast<int>(handle);
    for (;;) {
        const ssize_t got = ::recv(socket, buffer, length, 0);
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
}

int64_t ReceiveSomeNow(xSocketHandle handle, char* buffer, size_t length, bool& wouldBlock)
{
    const int socket = static_cast<int>(handle);
    wouldBlock = false;
    for (;;) {
        const ssize_t got = ::recv(socket, buffer, length, MSG_DONTWAIT);
        if (got >= 0) {
            return got;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wouldBlock = true;
            return 0;
        }
        return -1;
    }
}

// One system call while data keeps coming: the receive is tried without
// waiting first, and poll() is asked only when nothing is there yet.
int64_t ReceiveSomeWithin(xSocketHandle handle, char* buffer, size_t length, int timeoutMs, bool& timedOut)
{
    timedOut = false;
    for (;;) {
        bool wouldBlock = false;
        const int64_t got = ReceiveSomeNow(handle, buffer, length, wouldBlock);
        if (!wouldBlock) {
            return got;
        }
        const ePollResult polled = PollSocket(handle, timeoutMs);
        if (polled == ePollResult::TimedOut) {
            timedOut = true;
            return 0;
        }
        if (polled == ePollResult::Failed) {
            return -1;
        }
    }
}

bool PeerClosedWithNothingUnread(xSocketHandle handle)
{
    const int socket = static_cast<int>(handle);
    pollfd waiter{socket, POLLIN, 0};
    if (::poll(&waiter, 1, 0) <= 0) {
        return false;
    }
    char byte = 0;
    const ssize_t count = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (count == 0) {
        return true;
    }
    return count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

xSocketHandle AcceptPeer(xSocketHandle listenHandle, std::string& peerIp)
{
    const int listenSocket = static_cast<int>(listenHandle);
    sockaddr_storage address{};
    int accepted = -1;
    do {
        socklen_t length = sizeof(address);
        accepted = ::accept4(listenSocket, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    } while (accepted < 0 && errno == EINTR);
    if (accepted < 0) {
        return kInvalidSocketHandle;
    }
    peerIp = SocketAddressText(address);
    return accepted;
}

void ShutdownBoth(xSocketHandle handle)
{
    const int socket = static_cast<int>(handle);
    ::shutdown(socket, SHUT_RDWR);
}

void CloseSocket(xSocketHandle handle)
{
    const int socket = static_cast<int>(handle);
    ::close(socket);
}

int LastSocketError()
{
    return errno;
}

void SetLastSocketError(int errorCode)
{
    errno = errorCode;
}

int CancelledSocketError()
{
    return ECANCELED;
}

bool SameIPv4Address(const std::string& a, const std::string& b)
{
    in_addr first{};
    in_addr second{};
    return ParseIPv4(a, first) && ParseIPv4(b, second) && first.s_addr == second.s_addr;
}
