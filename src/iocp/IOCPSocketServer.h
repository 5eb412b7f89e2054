#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "foundation/Thread.h"
#include "iocp/IOCPAcceptSignals.h"
#include "iocp/IOCPServiceBase.h"
#include "platform/CompletionPort.h"

struct tagxIOCPOVERLAPPED;

// The completion-port server of one TCP port: the accept thread (this
// object's xThread part) listens and keeps accepts posted; processors x 2 + 2
// completion workers, started at construction, run every completion. With
// IPv6 on, a second listening socket takes IPv6 connections on the same port
// (IPv6 only, so IPv4 clients keep their plain addresses); each listening
// socket has its own supply of accepts.
//
// Threads: the owner constructs, starts the accept thread (Start), calls
// StopAccepting, stops the accept thread (Stop) and destroys; the accept
// thread runs Execute and DoAsyncAccept; workers run OnAccept,
// OnAcceptFailed and RecycleSession.
// Locks: `listenLock` guards each listener's hSocket, so no accept is posted
// on a number the system already gave to another socket; `stateLock` guards
// eListen and strListenFailure (the accept thread sets them once, the owner
// waits on them). The accept counters and the stop flag are atomic; the
// accept thread reads the outstanding counts without a lock. Owner shutdown
// order: StopAccepting, Stop, destruction.
class xIOCPSocketServer : public xIOCPServiceBase, public xThread
{
public:
    static constexpr int32_t kInitialAccepts = 200;
    static constexpr int32_t kAcceptLimit = 500;
    static constexpr int32_t kAcceptBurst = 50;
    static constexpr int32_t kAcceptRefillBatch = 16;
    static constexpr unsigned kAcceptWaitMs = 60000;
    static constexpr int kListenBacklog = 256;
    static constexpr int kListenReceiveBufferBytes = 8192;
    static constexpr int32_t kAcceptBlockBytes = 1024;

    // What became of the listening socket.
    enum class eListenState
    {
        Pending,    // the accept thread has not got that far yet
        Listening,  // connections are accepted
        Failed,     // the socket could not be set up; GetListenFailure says why
    };

    // The listening sockets: IPv4 always, IPv6 when asked for.
    static constexpr int32_t kIPv4Listener = 0;
    static constexpr int32_t kIPv6Listener = 1;

    // `listenAddress`: dotted IPv4 address to listen on; empty: every local
    // address. `listenIPv6`: also take IPv6 connections on the port (every
    // local IPv6 address); when that cannot be set up, IPv4 is served alone
    // and the log says why.
    xIOCPSocketServer(xIOCPSessionPoolBase* sessionPool, xIOCPNotifierBase* notifier, int32_t port,
                      std::string listenAddress = {}, bool listenIPv6 = false);
    ~xIOCPSocketServer() override;

    // Closes the listening socket (its pending accepts fail and return their
    // records) and ends the accept loop.
    void StopAccepting() override;

    // What became of one accept DoAsyncAccept tried to post.
    enum class eAcceptPost
    {
        Posted,
        Failed,   // traced; the next refill tries again
        Stopped,  // the listening socket is closed: nothing more is posted
    };
    // Posts one accept on a listening socket.
    eAcceptPost DoAsyncAccept(int32_t listener = kIPv4Listener);
    // A completed accept, on a worker: true when a session took the
    // connection (else the caller closes the accepted socket).
    bool OnAccept(tagxIOCPOVERLAPPED* record);
    // A failed accept, on a worker: lowers the outstanding count and closes
    // the record's socket. The caller gives the record back.
    void OnAcceptFailed(tagxIOCPOVERLAPPED* record);

    // The port actually bound (useful when 0 was asked for); 0 before listen.
    uint16_t GetBoundPort() const { return nBoundPort.load(); }
    int32_t GetOutstandingAccepts(int32_t listener = kIPv4Listener) const
    {
        return listeners[listener].nOutstandingAccepts.load();
    }
    // True once StopAccepting or destruction began: failed accepts are then
    // the ones the stop cancelled.
    bool IsStopping() const { return bStop.load(); }

    // Waits up to `ms` for the listening socket to be set up or to fail;
    // returns the state then. Any thread.
    eListenState WaitForListenResult(unsigned ms);
    // Why listening failed ("bind: <system text>"); empty otherwise.
    std::string GetListenFailure();

    // What became of the IPv6 listening socket.
    enum class eIPv6State
    {
        Off,        // not asked for
        Pending,    // asked for, not set up yet
        Listening,  // IPv6 connections are accepted
        Failed,     // could not be set up (logged); IPv4 is served alone
    };
    eIPv6State GetIPv6State() const { return eIPv6.load(); }

protected:
    void Execute() override;

private:
    // One listening socket and its accept supply.
    struct tagListener
    {
        xSocketHandle hSocket = kInvalidSocketHandle;  // listenLock
        std::atomic<int32_t> nCompletedAccepts{0};
        std::atomic<int32_t> nOutstandingAccepts{0};
    };
    static constexpr int32_t kListenerCount = 2;

    bool OpenListeningSocket();
    void SetListenResult(eListenState state, const std::string& failure = {});
    void OpenIPv6ListeningSocket();
    // Publishes a listening socket under listenLock; false (socket closed)
    // when the server is stopping meanwhile.
    bool PublishListener(int32_t listener, xSocketHandle socket);
    void PostInitialAccepts(int32_t listener);
    void RefillAccepts(int32_t listener, int32_t count);
    // Sets the stop flag and closes the listening sockets, under listenLock.
    void CloseListeningSocket();

    std::mutex listenLock;
    tagListener listeners[kListenerCount];
    int32_t nPort;
    const std::string strListenAddress;
    std::mutex stateLock;
    std::condition_variable stateChanged;        // waited on with stateLock
    eListenState eListen = eListenState::Pending;  // stateLock
    std::string strListenFailure;                 // stateLock
    const bool bListenIPv6;
    std::atomic<bool> bStop{false};
    xCompletionPort completionPort;
    xIOCPAcceptSignals acceptSignals;
    std::atomic<uint16_t> nBoundPort{0};
    std::atomic<eIPv6State> eIPv6;
};
