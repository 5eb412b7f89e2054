#pragma once

#include <cstdint>
#include <string>

#include "platform/Handles.h"

// The system calls behind blocking TCP data connections (client sockets and
// the listening sockets of passive data channels). Every function keeps no
// state and may be called from any thread; a failing one leaves the system's
// error code for LastSocketError() on the calling thread.

enum class ePollResult
{
    Ready,
    TimedOut,
    Failed,
};

// A blocking, close-on-exec stream socket of `family` (4 or 6), or
// kInvalidSocketHandle.
xSocketHandle CreateBlockingSocket(int family = 4);
bool SetBlocking(xSocketHandle socket, bool blocking);
// Starts a connect on a non-blocking socket to `ip`:`port` (IPv4 or IPv6
// text, the socket's family). True when it completed or is in progress;
// false on an immediate failure (a text that is no address fails with
// EINVAL).
bool StartConnect(xSocketHandle socket, const std::string& ip, uint16_t port);
// The outcome of a connect that poll reported as writable: 0 or an errno.
int PendingConnectError(xSocketHandle socket);
// Waits up to `timeoutMs` (-1: no limit) for the socket to become readable
// (or writable with `forWrite`). Hang-ups and errors count as Ready so that
// the next call reports them.
ePollResult PollSocket(xSocketHandle socket, int timeoutMs, bool forWrite = false);
// send() without SIGPIPE; the count or -1.
int64_t SendSome(xSocketHandle socket, const char* data, size_t length);
// sendfile() of up to `length` bytes from the file's own position (which it
// advances) to the socket, without SIGPIPE; the count, 0 at the end of the
// file, -1 on error.
int64_t SendFileSome(xSocketHandle socket, xFileHandle file, size_t length);
// recv(); the count, 0 at an orderly close, -1 on error.
int64_t ReceiveSome(xSocketHandle socket, char* buffer, size_t length);
// recv() that waits at most `timeoutMs` for something to arrive: the count,
// 0 at an orderly close or when the time passed (then `timedOut` is set),
// -1 on error. Data already waiting is taken without a wait of any kind.
int64_t ReceiveSomeWithin(xSocketHandle socket, char* buffer, size_t length, int timeoutMs, bool& timedOut);
// recv() that never waits: the count, 0 at an orderly close, -1 on error;
// 0 with `wouldBlock` set when nothing has arrived yet.
int64_t ReceiveSomeNow(xSocketHandle socket, char* buffer, size_t length, bool& wouldBlock);
// True when the peer has closed or reset the connection and nothing it sent
// is left unread; never waits.
bool PeerClosedWithNothingUnread(xSocketHandle socket);
// accept() as a blocking, close-on-exec socket, with the peer's address
// text ("127.0.0.1", "::1"); kInvalidSocketHandle on failure.
xSocketHandle AcceptPeer(xSocketHandle listenSocket, std::string& peerIp);
// Shuts both directions down without closing: a thread blocked in recv,
// send, poll or accept on the socket returns.
void ShutdownBoth(xSocketHandle socket);
void CloseSocket(xSocketHandle socket);
int LastSocketError();
void SetLastSocketError(int errorCode);
// The code of an operation given up on purpose (a shutdown meanwhile).
int CancelledSocketError();
// True when both texts are dotted IPv4 addresses naming the same address.
bool SameIPv4Address(const std::string& a, const std::string& b);
// 4 for dotted IPv4 text, 6 for IPv6 text (without a zone), 0 for anything
// else.
int IPAddressFamily(const std::string& text);
// True when both texts are IPv4 or IPv6 addresses naming the same address;
// an IPv4-mapped IPv6 address ("::ffff:127.0.0.1") names its IPv4 address.
bool SameIPAddress(const std::string& a, const std::string& b);
