#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/Handles.h"
#include "platform/TimerQueue.h"

// A completion port over non-blocking sockets. Sockets are associated with a
// key (the session, or none for a listening socket); accepts, receives and
// sends are posted with an operation record and complete later, exactly once,
// on whichever thread waits in GetCompletion, as (success, bytes, key, record,
// error). Posted operations are tried at once; what would block waits for
// readiness. On Linux a few idle threads wait in the kernel (kMaxPollers) and
// the rest wait for a place among them; each readiness wakes one poller,
// which does the I/O and takes the completion it made itself.
//
// Timers belong to a socket like its other operations: PostTimer completes
// the record with success and 0 bytes once the delay has passed, on a worker,
// without any thread waiting for it meanwhile; a shutdown or close of the
// socket before then completes it at once with a cancellation error
// (ECANCELED; ERROR_OPERATION_ABORTED on Windows).
//
// Guarantees the socket server builds on:
// - every posted operation completes exactly once, also when its socket is
//   shut down (receives complete with 0 bytes, sends fail) or closed (all
//   fail), so records always return to their owners;
// - one receive in flight per socket; sends of one socket go out whole, in
//   posting order, never interleaved, and complete in that order;
// - operations posted before Associate wait and run once it is called, so
//   their completions carry the key.
//
// On Windows the port is the system's I/O completion port: accepts are
// AcceptEx, receives WSARecv, sends WSASend, one at a time per socket from a
// FIFO so that the same guarantees hold; a shutdown also cancels what is in
// flight (shutdown alone does not end a pending WSARecv there).
//
// Threads: any thread posts, shuts down and closes; worker threads wait in
// GetCompletion. The owner calls Open before use and destroys the port after
// every waiting thread has gone.
// Locks: each socket's state has its own mutex (its key, pending records and
// flags; I/O on the socket happens under it); `queueLock` guards the
// completion queue and the poller bookkeeping and is always taken last;
// `tableLock` guards only the growth of the socket table, whose slots are
// read without a lock; `timerLock` guards the timer queue and the kernel
// timer's setting, taken inside a socket's lock and before `queueLock`. A socket's fd must not be used with the port after
// CloseSocket returned (the number may already belong to a new socket).

// An IPv4 or IPv6 address and a port (host byte order).
struct xIPEndpoint
{
    uint8_t nFamily = 4;        // 4 or 6
    uint8_t address[16] = {};   // network byte order; IPv4 in the first 4 bytes
    uint16_t nPort = 0;

    // An IPv4 endpoint of an address in host byte order.
    static xIPEndpoint IPv4(uint32_t hostOrderAddress, uint16_t port);
};

// Dotted-decimal text of an IPv4 address in host byte order.
std::string IPv4ToText(uint32_t address);
// The address's text: dotted for IPv4 ("127.0.0.1"), the RFC 5952 form for
// IPv6 ("::1").
std::string IPEndpointAddressText(const xIPEndpoint& endpoint);

// The port's part of an operation record. It must be the first member of the
// caller's record so that the record and this part share one address. Owned
// by the port from a successful Post* until the record's completion.
struct xPortOverlapped
{
#if defined(_WIN32)
    // The system's OVERLAPPED, first so that its address is the record's.
    alignas(8) unsigned char systemPart[32] = {};
    uint8_t nOperation = 0;           // what was posted (the port's own code)
    bool bEndWhenCancelled = false;   // a receive cancelled by Shutdown reports the end
    bool bLocal = false;              // completed by the port itself, not the system
    bool bLocalSuccess = false;
    uint32_t nLocalBytes = 0;
    int nLocalError = 0;
#endif
    xPortOverlapped* pNext = nullptr;  // link in the socket's pending FIFO
    char* pData = nullptr;             // buffer of the operation
    uint32_t nLength = 0;              // bytes to send or room to receive
    uint32_t nDone = 0;                // bytes of a send already on the wire
    xSocketHandle nAcceptedSocket = kInvalidSocketHandle;  // an accept's new socket
    int64_t nTimerDueMs = 0;           // a timer's due time (monotonic ms)
    uint64_t nTimerSerial = 0;         // tells a timer from a later one of the record
};

// What GetCompletion hands out. A stop packet has neither key nor record.
struct xPortCompletion
{
    bool bSuccess = false;
    uint32_t nBytes = 0;
    void* pKey = nullptr;
    xPortOverlapped* pOverlapped = nullptr;
    int nError = 0;
};

class xCompletionPort
{
public:
    // Size of the address block an accept needs; it is read with
    // ParseAcceptAddresses (local, then remote endpoint).
#if defined(_WIN32)
    static constexpr uint32_t kAcceptAddressBytes = 88;  // AcceptEx: sizeof(sockaddr_in6) + 16 per address
#else
    static constexpr uint32_t kAcceptAddressBytes = 2 * sizeof(xIPEndpoint);
#endif

    xCompletionPort();
    xCompletionPort(const xCompletionPort&) = delete;
    xCompletionPort& operator=(const xCompletionPort&) = delete;
    ~xCompletionPort();

    // Creates the kernel objects; false (errno set) on failure.
    bool Open();
#if defined(_WIN32)
    bool IsOpen() const { return hPort != nullptr; }
#else
    bool IsOpen() const { return nEpoll >= 0; }
#endif

    // Starts delivering the socket's readiness; completions carry `key`.
    // Operations posted before run now. Returns 0 or an errno value.
    int Associate(xSocketHandle socket, void* key);

    // Each returns 0 when the operation is in flight (its completion will
    // come), or an errno value when it was refused (no completion).
    // An accept fills `addressBlock` (kAcceptAddressBytes at least) and the
    // record's nAcceptedSocket; it completes with 0 bytes.
    int PostAccept(xSocketHandle listenSocket, xPortOverlapped* record, char* addressBlock, uint32_t length);
    // Refused (EALREADY) while another receive of the socket is in flight.
    // On a shut-down socket it completes with 0 bytes.
    int PostReceive(xSocketHandle socket, xPortOverlapped* record, char* data, uint32_t length);
    // Refused (EPIPE) on a shut-down socket. The bytes must stay valid until
    // the completion. With `completedNow`, a send that goes out whole at
    // once, with no earlier send of the socket pending, is finished here: no
    // completion is queued, *completedNow is set and the record is the
    // caller's again (a worker is not woken only to take it back).
    int PostSend(xSocketHandle socket, xPortOverlapped* record, const char* data, uint32_t length,
                 bool* completedNow = nullptr);
    // Completes the record (success, 0 bytes) after `delayMs` milliseconds,
    // or earlier, failed, when the socket is shut down or closed. Refused on
    // a socket not associated or shut down. The record must not be posted
    // again before its completion.
    int PostTimer(xSocketHandle socket, xPortOverlapped* record, uint32_t delayMs);
    // A completion with neither key nor record.
    void PostStop();

    // Blocks until a completion is there. False means a failed operation (a
    // record is set) or a port that is not open (nothing is set).
    bool GetCompletion(xPortCompletion& completion);

    // Shuts both directions: the pending receive completes with 0 bytes, the
    // pending sends fail; later receives complete with 0 bytes at once.
    void Shutdown(xSocketHandle socket);
    // Shuts down and closes the socket; every pending operation fails.
    void CloseSocket(xSocketHandle socket);

    // Called, on a waiting thread and without locks held, when the listening
    // socket reports a connection that no posted accept was there to take.
    void SetConnectionWaitingHandler(std::function<void()> handler);

    // Reads the address block of a completed accept.
    static bool ParseAcceptAddresses(const char* addressBlock, uint32_t length,
                                     xIPEndpoint& local, xIPEndpoint& remote);
#if defined(_WIN32)
    // The system timer's callback; for the port itself only.
    void FireDueTimersFromSystem();
#endif

private:
    struct SocketState;
#if defined(_WIN32)
    SocketState* FindState(xSocketHandle socket);
    SocketState* FindOrCreateState(xSocketHandle socket);
    SocketState* StateForPost(xSocketHandle socket, bool validArguments, int& error);
    void Issue(SocketState& state);
    bool IssueReceive(SocketState& state, xPortOverlapped* record);
    bool IssueSend(SocketState& state, xPortOverlapped* record);
    int IssueAccept(SocketState& state, xPortOverlapped* record);
    void CompleteLocally(SocketState& state, xPortOverlapped* record, bool success, uint32_t bytes, int error);
    void FailQueued(SocketState& state, int error, bool receiveSeesEnd);
    bool Finish(SocketState& state, xPortOverlapped* record, bool ok, uint32_t bytes, int error,
                xPortCompletion& completion, bool& connectionWaiting);
    bool ListenerHasWaitingConnection(SocketState& state);
    void CheckIdleListeners();
    void ReleaseOne(SocketState* state);
    void NotifyConnectionWaiting();

    static constexpr unsigned kIdleWaitMs = 1000;

    void* hPort = nullptr;   // the system's completion port
    void* hTimer = nullptr;  // a thread-pool timer for the timer queue

    // States live until the socket is closed and its last completion taken;
    // a socket number the system gives out again gets a new one.
    std::mutex tableLock;
    std::unordered_map<xSocketHandle, SocketState*> sockets;  // tableLock; open sockets the port knows
    std::vector<SocketState*> listeners;                      // tableLock; associated listening sockets
    std::unordered_map<SocketState*, std::unique_ptr<SocketState>> ownedStates;  // tableLock

    std::mutex handlerLock;
    std::function<void()> connectionWaiting;  // handlerLock
#else
    static constexpr size_t kChunkSlots = 1024;
    static constexpr size_t kChunkCount = 1024;  // sockets numbered below 2^20
    using Chunk = std::array<std::atomic<SocketState*>, kChunkSlots>;
    using CompletionList = std::vector<xPortCompletion>;

    SocketState* FindState(int socket);
    SocketState* FindOrCreateState(int socket);

    void PollOnce();
    void HandleReadiness(int socket, uint32_t events, bool& connectionWaiting);
    void DriveAll(int socket, SocketState& state, bool readable, bool& connectionWaiting);
    void DriveReceive(int socket, SocketState& state);
    void DriveSends(int socket, SocketState& state);
    static bool SendWholeAtOnce(int socket, xPortOverlapped& record);
    void DriveAccepts(int socket, SocketState& state, bool readable, bool& connectionWaiting);
    void FailAll(SocketState& state, int error, bool receiveSeesEnd);
    void Complete(SocketState& state, xPortOverlapped* record, bool success, uint32_t bytes, int error);
    void Enqueue(const xPortCompletion& completion);
    void WakePoller();
    void NotifyConnectionWaiting();

    // How many threads wait in epoll_wait at once. Each holds a place only
    // for the wait and the I/O it drives, never while it handles a
    // completion. Measured with 32 workers on 15 processors (login-rate):
    // all of them polling, 12,400 logins/s at 705 us of server CPU each; 1,
    // 18,200 at 224 us; 2, 21,000 at 282 us. Since a waiter is woken only
    // when nobody polls, 2 against 4 (two rounds, interleaved): login-rate
    // 23,200-23,400 against 25,100-25,200 logins/s (213 against 230 us),
    // small-files-64k 25,300-26,100 against 28,000-28,200 files/s; with 2,
    // the last poller leaving woke a waiter for nearly every file. 6 and 8
    // gained nothing more. A price is paid when many sessions store at the
    // same moment (1,000 sessions each starting a 200 KB file at the start
    // of every second; two interleaved rounds): 2, 3 and 4 pollers took
    // 542-572, 587-631 and 609-619 us of server CPU per file, and the
    // client's wait from closing the data connection to the 226 was 14-21,
    // 35-40 and 43-45 ms at p90. With the same sessions spread over the
    // second, 2 and 4 cost the same (445-448 against 434-468 us per file,
    // p99 0.73-0.76 against 0.75 ms).
    static constexpr int kMaxPollers = 4;

    // How soon accepts refused for lack of descriptors are tried again.
    static constexpr int kStalledAcceptRetryMs = 100;
    static constexpr int kIdlePollMs = 1000;

    int nEpoll = -1;
    // A listening socket whose queued connections could not be accepted
    // (EMFILE and the like); -1 when none.
    std::atomic<int> nStalledListener{-1};
    int nWakeEvent = -1;
    int nTimerEvent = -1;  // the kernel timer (timerfd) in the epoll set

    std::mutex tableLock;
    std::array<std::atomic<Chunk*>, kChunkCount> chunks{};     // grown under tableLock
    std::vector<std::unique_ptr<Chunk>> ownedChunks;          // tableLock
    std::vector<std::unique_ptr<SocketState>> ownedStates;    // tableLock

    std::mutex queueLock;
    std::deque<xPortCompletion> queue;     // queueLock
    bool bWakePending = false;             // queueLock
    // Threads inside PollOnce, at most kMaxPollers; the others wait on
    // pollerSlot for a place or for a queued completion.
    int nPollers = 0;                      // queueLock
    int nSlotWaiters = 0;                  // queueLock
    std::condition_variable pollerSlot;    // waited on with queueLock

    std::mutex handlerLock;
    std::function<void()> connectionWaiting;  // handlerLock
#endif

    // Timers, on both systems: the queue in due order and one system timer
    // set for its head; the thread it wakes completes what is due.
    // With the socket's lock held: queues the record's timer.
    void QueueTimer(xSocketHandle socket, xPortOverlapped* record, uint32_t delayMs);
    // With the socket's lock held: the record's timer leaves the queue.
    void DequeueTimer(const xPortOverlapped* record);
    // The timers due now, earliest first; the system timer is set for the
    // next one.
    std::vector<xTimerQueue::tagEntry> TakeDueTimers();
    // With the socket's lock held: every timer of the socket is cancelled.
    void CancelTimers(SocketState& state);
    void FireDueTimers();
    // With timerLock held: the system timer goes off at `dueMs` (kNever:
    // not at all). One side each.
    void ArmTimerLocked(int64_t dueMs);

    std::mutex timerLock;
    xTimerQueue timers;                         // timerLock
    int64_t nArmedDueMs = xTimerQueue::kNever;  // timerLock
    uint64_t nTimerSerial = 0;                  // timerLock
};
