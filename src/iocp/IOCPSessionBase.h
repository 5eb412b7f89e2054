#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/CriticalSection.h"
#include "iocp/IOCPOverlapped.h"
#include "platform/CompletionPort.h"

class xIOCPOverLappedPool;
class xIOCPNotifierBase;

// The server side of one accepted TCP connection: the socket, both
// addresses, a fixed 100-byte receive buffer with its embedded record (one
// receive in flight at most), and the operations that post receives and
// sends and end the connection. Sessions are pooled and reused; the
// application derives its own session from this class.
//
// Threads: the worker handling the session's receive path (ReceiveAsync and
// the receive buffer), workers handling its send completions, and any thread
// that sends or ends the connection (replies also leave from data-channel
// threads, idle sweeps end connections from the manager's thread).
// Locks: `lock` guards hSocket, pOverLappedPool and pPort: every operation
// that uses the socket holds it, so a socket number is never used after Close
// released it (the system may hand the number to the next connection at
// once). nQueuedSendBytes, nTick, bTimerPending and nInFlight are atomic;
// the addresses are written by Init on the accepting worker before anyone
// else sees the connection.
class xIOCPSessionBase
{
public:
    static constexpr int32_t kRecvSize = 100;
    static constexpr int32_t kSpareSize = 200;
    // Bytes posted and not yet sent beyond which Send refuses and ends the
    // connection: a client that never reads its replies cannot make the
    // server hold more than this for it.
    static constexpr int64_t kMaxQueuedSendBytes = 1 << 20;

    xIOCPSessionBase();
    xIOCPSessionBase(const xIOCPSessionBase&) = delete;
    xIOCPSessionBase& operator=(const xIOCPSessionBase&) = delete;
    // Closes the socket (without the port, which may be gone) and frees the
    // buffers.
    virtual ~xIOCPSessionBase();

    // Prepares the object for a new connection: clears both buffers.
    virtual void Reset();
    // Called after a send was posted, with 1 and the length.
    virtual void OnSend(int32_t flag, int32_t length);

    // Takes the connection's socket and addresses; traces the peer.
    void Init(xSocketHandle socket, const xIPEndpoint& remote, const xIPEndpoint& local, int64_t connection);
    // Posts the one receive; false (traced) when it cannot be posted.
    bool ReceiveAsync();
    // Copies the bytes into a pooled block and posts them; with closeAfter
    // the session is closed once they have gone out. True when posted (or
    // length is 0). False when the connection is closed, no block is to be
    // had, or the reply queue would pass kMaxQueuedSendBytes; in that last
    // case the connection is ended as by Disconnect.
    bool Send(const char* data, int32_t length, bool closeAfter);
    bool Send(const std::string& text, bool closeAfter);
    // Shuts down and closes the socket. True only for the call that closed
    // it. Notifies nobody: the server calls it on its own close path and
    // then runs OnSessionClose and the release to the pool. A Close from
    // outside the workers leaves those undone; use Disconnect there.
    bool Close();
    // Ends the connection from any thread so that the server's own close path
    // runs: the socket is shut down, the pending receive completes with 0
    // bytes, and the worker that takes it calls Close, OnSessionClose and the
    // release to the pool, once. Pending sends fail and their blocks return.
    // False when the connection is already closed.
    bool Disconnect();

    // Starts the session's one timer: after `delayMs` a worker calls the
    // notifier's OnSessionTimer, holding no thread meanwhile. Closing the
    // connection cancels it. False when the connection is closed or the
    // timer already runs (its completion has not been handled yet).
    bool StartTimer(uint32_t delayMs);
    // The server reports the timer's completion (of any outcome).
    void OnTimerFinished() { bTimerPending = false; }
    bool IsTimerPending() const { return bTimerPending.load(); }

    // Set by the server when it hands the session a connection; cleared when
    // the server goes away, after which Close and Disconnect act on the
    // socket directly.
    void SetIOContext(xIOCPOverLappedPool* pool, xCompletionPort* port, xIOCPNotifierBase* notifier);
    // The server reports a send record's completion (of any outcome).
    void OnSendFinished(uint32_t postedBytes);
    // A worker has finished handling the completion of a record this session
    // posted (pOwner): nothing of that completion reaches the session any
    // more.
    void OnCompletionHandled() { --nInFlight; }
    // Records posted and their completions not yet handled (a receive, sends,
    // the timer). The pool keeps a released session from reuse and
    // destruction until none is left: a worker held up in a completion of
    // the old connection still reaches the object.
    bool HasCompletionsInFlight() const { return nInFlight.load() > 0; }
    // The server that took these records is gone with its port: none of
    // them will complete.
    void ForgetCompletionsInFlight() { nInFlight = 0; }

    xSocketHandle GetSocket();
    const std::string& GetRemoteAddress() const { return strRemoteAddress; }
    uint16_t GetRemotePort() const { return nRemotePort; }
    const std::string& GetLocalAddress() const { return strLocalAddress; }
    uint16_t GetLocalPort() const { return nLocalPort; }
    char* GetRecvBuffer() { return pRecvBuffer.get(); }
    char* GetSpareBuffer() { return pSpareBuffer.get(); }
    int32_t GetRecvSize() const { return nRecvSize; }
    int64_t GetTick() const { return nTick.load(); }
    void SetTick(int64_t tick) { nTick = tick; }
    int64_t GetQueuedSendBytes() const { return nQueuedSendBytes.load(); }

private:
    xSocketHandle hSocket = kIOCPInvalidSocket;  // lock
    xCriticalSection lock;
    std::string strRemoteAddress;
    uint16_t nRemotePort = 0;
    std::string strLocalAddress;
    uint16_t nLocalPort = 0;
    int32_t nRecvSize = kRecvSize;
    int32_t nSpareSize = kSpareSize;
    tagxIOCPBUF RecvBuf;
    std::unique_ptr<char[]> pRecvBuffer;
    std::unique_ptr<char[]> pSpareBuffer;
    tagxIOCPOVERLAPPED RecvOverlapped;
    tagxIOCPOVERLAPPED TimerOverlapped;  // lock while posted
    std::atomic<bool> bTimerPending{false};
    std::atomic<int64_t> nTick;
    xIOCPOverLappedPool* pOverLappedPool = nullptr;  // lock
    xCompletionPort* pPort = nullptr;                // lock
    xIOCPNotifierBase* pNotifier = nullptr;          // lock
    std::atomic<int64_t> nQueuedSendBytes{0};
    std::atomic<int32_t> nInFlight{0};
};
