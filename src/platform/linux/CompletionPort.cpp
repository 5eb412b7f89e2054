#include "platform/CompletionPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include "platform/PortRecordList.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace
{
// One readiness per wait: the kernel hands the next one to another waiting
// thread, so ready sockets are served side by side.
constexpr int kMaxEventsPerPoll = 1;

enum : uint8_t
{
    kInUse = 1,       // the socket number belongs to a socket the port knows
    kAssociated = 2,  // registered with epoll; pending operations are driven
    kShut = 4,        // Shutdown was called
    kListening = 8,   // accepts were posted on it
};

// True on the thread that is collecting readiness: its own completions need
// no wake-up of the poller.
thread_local bool tIsPolling = false;
// Set while the polling thread has queued a completion it will take itself
// once the poll returns: nobody needs waking for that one.
thread_local bool tPollerKeepsOne = false;
// True on a worker from the moment GetCompletion handed it a completion
// until it asks for the next one.
thread_local bool tIsHandling = false;
// Set while such a worker posts a receive: one that completes at once (the
// client's next command was already there) is taken by this worker, which
// posts the receive as its last act and comes straight back for it. Waking
// another worker for it would only make that one find the queue empty.
thread_local bool tHandlerKeepsReceive = false;

bool IsRetryableAcceptError(int error)
{
    return error == EINTR || error == ECONNABORTED || error == EPROTO;
}

// Errors that leave the listening socket usable: the accept stays pending.
bool IsTransientAcceptError(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EMFILE || error == ENFILE ||
           error == ENOBUFS || error == ENOMEM;
}

xIPEndpoint ToEndpoint(const sockaddr_storage& address)
{
    xIPEndpoint endpoint;
    if (address.ss_family == AF_INET6) {
        const auto& ipv6 = reinterpret_cast<const sockaddr_in6&>(address);
        endpoint.nFamily = 6;
        std::memcpy(endpoint.address, &ipv6.sin6_addr, sizeof(endpoint.address));
        endpoint.nPort = ntohs(ipv6.sin6_port);
    } else if (address.ss_family == AF_INET) {
        const auto& ipv4 = reinterpret_cast<const sockaddr_in&>(address);
        endpoint = xIPEndpoint::IPv4(ntohl(ipv4.sin_addr.s_addr), ntohs(ipv4.sin_port));
    }
    return endpoint;
}
}

// One socket's pending operations. Slots are made once per socket number and
// reused by later sockets with the same number; ~100 bytes each.
struct xCompletionPort::SocketState
{
    std::mutex lock;
    void* pKey = nullptr;                     // lock
    xPortOverlapped* pReceive = nullptr;      // lock
    xPortOverlapped* pSendHead = nullptr;     // lock; FIFO in posting order
    xPortOverlapped* pSendTail = nullptr;     // lock
    xPortOverlapped* pAcceptHead = nullptr;   // lock
    xPortOverlapped* pAcceptTail = nullptr;   // lock
    xPortOverlapped* pTimerHead = nullptr;    // lock; timers waiting, any order
    xPortOverlapped* pTimerTail = nullptr;    // lock
    uint8_t nFlags = 0;                       // lock
};

namespace
{
void PrepareRecord(xPortOverlapped& record, char* data, uint32_t length)
{
    record.pData = data;
    record.nLength = length;
    record.nDone = 0;
}
}  // namespace

xCompletionPort::xCompletionPort() = default;

xCompletionPort::~xCompletionPort()
{
    if (nEpoll >= 0) {
        ::close(nEpoll);
    }
    if (nWakeEvent >= 0) {
        ::close(nWakeEvent);
    }
    if (nTimerEvent >= 0) {
        ::close(nTimerEvent);
    }
}

bool xCompletionPort::Open()
{
    if (IsOpen()) {
        return true;
    }
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) {
        return false;
    }
    const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
        const int error = errno;
        ::close(epoll);
        errno = error;
        return false;
    }
    const int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;  // one edge per write, so one waiter wakes
    event.data.fd = wake;
    epoll_event timerEvent{};
    timerEvent.events = EPOLLIN | EPOLLET;  // one edge per expiry, so one waiter wakes
    timerEvent.data.fd = timer;
    if (timer < 0 || ::epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &event) != 0 ||
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, timer, &timerEvent) != 0) {
        const int error = errno;
        if (timer >= 0) {
            ::close(timer);
        }
        ::close(wake);
        ::close(epoll);
        errno = error;
        return false;
    }
    nWakeEvent = wake;
    nTimerEvent = timer;
    nEpoll = epoll;
    return true;
}

xCompletionPort::SocketState* xCompletionPort::FindState(int socket)
{
    if (socket < 0 || static_cast<size_t>(socket) >= kChunkSlots * kChunkCount) {
        return nullptr;
    }
    Chunk* chunk = chunks[static_cast<size_t>(socket) / kChunkSlots].load(std::memory_order_acquire);
    if (chunk == nullptr) {
        return nullptr;
    }
    return (*chunk)[static_cast<size_t>(socket) % kChunkSlots].load(std::memory_order_acquire);
}

xCompletionPort::SocketState* xCompletionPort::FindOrCreateState(int socket)
{
    if (SocketState* state = FindState(socket)) {
        return state;
    }
    if (socket < 0 || static_cast<size_t>(socket) >= kChunkSlots * kChunkCount) {
        return nullptr;
    }
    const size_t chunkIndex = static_cast<size_t>(socket) / kChunkSlots;
    const size_t slotIndex = static_cast<size_t>(socket) % kChunkSlots;
    std::lock_guard<std::mutex> hold(tableLock);
    Chunk* chunk = chunks[chunkIndex].load(std::memory_order_acquire);
    if (chunk == nullptr) {
        ownedChunks.push_back(std::make_unique<Chunk>());
        chunk = ownedChunks.back().get();
        for (auto& slot : *chunk) {
            slot.store(nullptr, std::memory_order_relaxed);
        }
        chunks[chunkIndex].store(chunk, std::memory_order_release);
    }
    SocketState* state = (*chunk)[slotIndex].load(std::memory_order_acquire);
    if (state == nullptr) {
        ownedStates.push_back(std::make_unique<SocketState>());
        state = ownedStates.back().get();
        (*chunk)[slotIndex].store(state, std::memory_order_release);
    }
    return state;
}

int xCompletionPort::Associate(xSocketHandle handle, void* key)
{
    const int socket = static_cast<int>(handle);
    if (!IsOpen()) {
        return EBADF;
    }
    SocketState* state = FindOrCreateState(socket);
    if (state == nullptr) {
        return EBADF;
    }
    bool connectionWaiting = false;
    {
        std::lock_guard<std::mutex> hold(state->lock);
        if ((state->nFlags & kAssociated) != 0) {
            return EEXIST;
        }
        epoll_event event{};
        event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        event.data.fd = socket;
        if (::epoll_ctl(nEpoll, EPOLL_CTL_ADD, socket, &event) != 0) {
            return errno;
        }
        state->pKey = key;
        state->nFlags |= kInUse | kAssociated;
        int listening = 0;
        socklen_t optionLength = sizeof(listening);
        if (::getsockopt(socket, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optionLength) == 0 && listening != 0) {
            state->nFlags |= kListening;
        }
        DriveAll(socket, *state, false, connectionWaiting);
    }
    if (connectionWaiting) {
        NotifyConnectionWaiting();
    }
    return 0;
}

int xCompletionPort::PostAccept(xSocketHandle listenHandle, xPortOverlapped* record, char* addressBlock,
                                uint32_t length)
{
    const int listenSocket = static_cast<int>(listenHandle);
    if (record == nullptr || addressBlock == nullptr || length < kAcceptAddressBytes) {
        return EINVAL;
    }
    SocketState* state = FindOrCreateState(listenSocket);
    if (state == nullptr) {
        return EBADF;
    }
    bool connectionWaiting = false;
    {
        std::lock_guard<std::mutex> hold(state->lock);
        if ((state->nFlags & kShut) != 0) {
            return EINVAL;
        }
        state->nFlags |= kInUse | kListening;
        record->pData = addressBlock;
        record->nLength = length;
        record->nDone = 0;
        record->nAcceptedSocket = kInvalidSocketHandle;
        PushBack(state->pAcceptHead, state->pAcceptTail, record);
        if ((state->nFlags & kAssociated) != 0) {
            DriveAccepts(listenSocket, *state, false, connectionWaiting);
        }
    }
    if (connectionWaiting) {
        NotifyConnectionWaiting();
    }
    return 0;
}

int xCompletionPort::PostReceive(xSocketHandle handle, xPortOverlapped* record, char* data, uint32_t length)
{
    const int socket = static_cast<int>(handle);
    if (record == nullptr || (data == nullptr && length > 0)) {
        return EINVAL;
    }
    SocketState* state = FindOrCreateState(socket);
    if (state == nullptr) {
        return EBADF;
    }
    std::lock_guard<std::mutex> hold(state->lock);
    if (state->pReceive != nullptr) {
        return EALREADY;
    }
    state->nFlags |= kInUse;
    record->pNext = nullptr;
    PrepareRecord(*record, data, length);
    if ((state->nFlags & kShut) != 0) {
        Complete(*state, record, true, 0, 0);
        return 0;
    }
    state->pReceive = record;
    if ((state->nFlags & kAssociated) != 0) {
        tHandlerKeepsReceive = tIsHandling;
        DriveReceive(socket, *state);
        tHandlerKeepsReceive = false;
    }
    return 0;
}

int xCompletionPort::PostSend(xSocketHandle handle, xPortOverlapped* record, const char* data, uint32_t length,
                              bool* completedNow)
{
    const int socket = static_cast<int>(handle);
    if (completedNow != nullptr) {
        *completedNow = false;
    }
    if (record == nullptr || (data == nullptr && length > 0)) {
        return EINVAL;
    }
    SocketState* state = FindOrCreateState(socket);
    if (state == nullptr) {
        return EBADF;
    }
    std::lock_guard<std::mutex> hold(state->lock);
    if ((state->nFlags & kShut) != 0) {
        return EPIPE;
    }
    state->nFlags |= kInUse;
    PrepareRecord(*record, const_cast<char*>(data), length);
    const bool mayFinishHere =
        completedNow != nullptr && state->pSendHead == nullptr && (state->nFlags & kAssociated) != 0;
    if (mayFinishHere && SendWholeAtOnce(socket, *record)) {
        *completedNow = true;
        return 0;
    }
    PushBack(state->pSendHead, state->pSendTail, record);
    if ((state->nFlags & kAssociated) != 0) {
        DriveSends(socket, *state);
    }
    return 0;
}

// Only on an associated socket: the completion must carry the key.
int xCompletionPort::PostTimer(xSocketHandle handle, xPortOverlapped* record, uint32_t delayMs)
{
    const int socket = static_cast<int>(handle);
    SocketState* state = record != nullptr ? FindState(socket) : nullptr;
    if (state == nullptr) {
        return record == nullptr ? EINVAL : EBADF;
    }
    std::lock_guard<std::mutex> hold(state->lock);
    if ((state->nFlags & kAssociated) == 0) {
        return EBADF;
    }
    if ((state->nFlags & kShut) != 0) {
        return EPIPE;
    }
    PrepareRecord(*record, nullptr, 0);
    QueueTimer(handle, record, delayMs);
    PushBack(state->pTimerHead, state->pTimerTail, record);
    return 0;
}

// Threads waiting for a poller's place take a stop packet too: once the
// pollers have taken theirs nobody is in the kernel wait to pass the wake
// on, and left to their idle time-out they held a service stop a second.
void xCompletionPort::PostStop()
{
    xPortCompletion stop;
    stop.bSuccess = true;
    Enqueue(stop);
    pollerSlot.notify_all();
}

void xCompletionPort::Shutdown(xSocketHandle handle)
{
    const int socket = static_cast<int>(handle);
    SocketState* state = FindOrCreateState(socket);
    if (state == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> hold(state->lock);
    ::shutdown(socket, SHUT_RDWR);
    state->nFlags |= kInUse | kShut;
    FailAll(*state, EPIPE, true);
}

void xCompletionPort::CloseSocket(xSocketHandle handle)
{
    const int socket = static_cast<int>(handle);
    if (socket < 0) {
        return;
    }
    SocketState* state = FindState(socket);
    if (state == nullptr) {
        ::shutdown(socket, SHUT_RDWR);
        ::close(socket);
        return;
    }
    // The number may be handed to a new socket as soon as close() returns;
    // holding the state's lock until it is reset keeps that socket's first
    // operations off the old ones.
    std::lock_guard<std::mutex> hold(state->lock);
    FailAll(*state, ECONNABORTED, false);
    ::shutdown(socket, SHUT_RDWR);
    ::close(socket);
    state->pKey = nullptr;
    state->nFlags = 0;
}

void xCompletionPort::SetConnectionWaitingHandler(std::function<void()> handler)
{
    std::lock_guard<std::mutex> hold(handlerLock);
    connectionWaiting = std::move(handler);
}

// A few idle workers wait in epoll_wait themselves; the kernel wakes one of
// them per readiness, and that thread does the I/O and handles the
// completion it made, so a handler that blocks holds up nobody else. The
// other idle workers wait for a poller's place: every thread inside
// epoll_wait takes the epoll's own lock to collect its events, and with
// dozens of them (two per processor) the kernel spent more time spinning on
// that lock than the server spent on its work.
bool xCompletionPort::GetCompletion(xPortCompletion& completion)
{
    tIsHandling = false;
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(queueLock);
            for (;;) {
                if (!queue.empty()) {
                    completion = queue.front();
                    queue.pop_front();
                    if (!queue.empty()) {
                        WakePoller();
                    }
                    tIsHandling = true;
                    return completion.bSuccess;
                }
                if (!IsOpen()) {
                    completion = xPortCompletion{};
                    return false;
                }
                if (nPollers < kMaxPollers) {
                    break;
                }
                ++nSlotWaiters;
                pollerSlot.wait_for(hold, std::chrono::milliseconds(kIdlePollMs));
                --nSlotWaiters;
            }
            ++nPollers;
        }
        tIsPolling = true;
        tPollerKeepsOne = false;
        PollOnce();
        tIsPolling = false;
        // A waiter is woken only when nobody polls any more: while another
        // poller waits in the kernel the port is served, and a worker coming
        // back from its completion takes the free place itself (a waiter
        // woken meanwhile would mostly find the place gone).
        bool nobodyPolls = false;
        {
            std::lock_guard<std::mutex> hold(queueLock);
            --nPollers;
            nobodyPolls = nPollers == 0 && nSlotWaiters > 0;
        }
        if (nobodyPolls) {
            pollerSlot.notify_one();
        }
    }
}

void xCompletionPort::PollOnce()
{
    epoll_event events[kMaxEventsPerPoll];
    // Never an unbounded wait: a stall noted by a thread that posted an
    // accept while this one was already waiting is picked up within a second.
    const int timeoutMs = nStalledListener.load() >= 0 ? kStalledAcceptRetryMs : kIdlePollMs;
    const int count = ::epoll_wait(nEpoll, events, kMaxEventsPerPoll, timeoutMs);
    bool connectionWaiting = false;
    const int stalled = nStalledListener.exchange(-1);
    if (stalled >= 0) {
        HandleReadiness(stalled, EPOLLIN, connectionWaiting);
    }
    for (int i = 0; i < count; ++i) {
        const int socket = events[i].data.fd;
        if (socket == nTimerEvent) {
            uint64_t expirations = 0;
            while (::read(nTimerEvent, &expirations, sizeof(expirations)) > 0) {
            }
            FireDueTimers();
            continue;
        }
        if (socket == nWakeEvent) {
            std::lock_guard<std::mutex> hold(queueLock);
            uint64_t value = 0;
            while (::read(nWakeEvent, &value, sizeof(value)) > 0) {
            }
            bWakePending = false;
            continue;
        }
        HandleReadiness(socket, events[i].events, connectionWaiting);
    }
    if (connectionWaiting) {
        NotifyConnectionWaiting();
    }
}

void xCompletionPort::HandleReadiness(int socket, uint32_t events, bool& connectionWaiting)
{
    SocketState* state = FindState(socket);
    if (state == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> hold(state->lock);
    // A stale event of a closed socket whose number is reused only makes the
    // new socket's operations be tried once more, which is harmless.
    if ((state->nFlags & kAssociated) == 0) {
        return;
    }
    const bool readable = (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
    DriveAll(socket, *state, readable, connectionWaiting);
}

void xCompletionPort::DriveAll(int socket, SocketState& state, bool readable, bool& connectionWaiting)
{
    if ((state.nFlags & kShut) != 0) {
        return;
    }
    if ((state.nFlags & kListening) != 0) {
        DriveAccepts(socket, state, readable, connectionWaiting);
    }
    DriveReceive(socket, state);
    DriveSends(socket, state);
}

void xCompletionPort::DriveReceive(int socket, SocketState& state)
{
    xPortOverlapped* record = state.pReceive;
    if (record == nullptr) {
        return;
    }
    for (;;) {
        const ssize_t received = ::recv(socket, record->pData, record->nLength, MSG_DONTWAIT);
        if (received >= 0) {
            state.pReceive = nullptr;
            Complete(state, record, true, static_cast<uint32_t>(received), 0);
            return;
        }
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        if (error == EAGAIN || error == EWOULDBLOCK) {
            return;
        }
        state.pReceive = nullptr;
        Complete(state, record, false, 0, error);
        return;
    }
}

void xCompletionPort::DriveSends(int socket, SocketState& state)
{
    while (xPortOverlapped* record = state.pSendHead) {
        if (record->nDone >= record->nLength) {
            PopFront(state.pSendHead, state.pSendTail);
            Complete(state, record, true, record->nLength, 0);
            continue;
        }
        const ssize_t sent = ::send(socket, record->pData + record->nDone, record->nLength - record->nDone,
                                    MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            record->nDone += static_cast<uint32_t>(sent);
            continue;
        }
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        if (error == EAGAIN || error == EWOULDBLOCK) {
            return;
        }
        // The connection is broken: every queued send fails, in order.
        while (xPortOverlapped* failed = PopFront(state.pSendHead, state.pSendTail)) {
            Complete(state, failed, false, 0, error);
        }
        return;
    }
}

// Sends what the socket takes now; true when all of the record went out. A
// send that would block or fails is left to DriveSends, which completes it.
bool xCompletionPort::SendWholeAtOnce(int socket, xPortOverlapped& record)
{
    while (record.nDone < record.nLength) {
        const ssize_t sent = ::send(socket, record.pData + record.nDone, record.nLength - record.nDone,
                                    MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        record.nDone += static_cast<uint32_t>(sent);
    }
    return true;
}

void xCompletionPort::DriveAccepts(int socket, SocketState& state, bool readable, bool& connectionWaiting)
{
    if (state.pAcceptHead == nullptr) {
        connectionWaiting = connectionWaiting || readable;
        return;
    }
    while (state.pAcceptHead != nullptr) {
        sockaddr_storage remote{};
        socklen_t remoteLength = sizeof(remote);
        const int accepted = ::accept4(socket, reinterpret_cast<sockaddr*>(&remote), &remoteLength,
                                       SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (accepted < 0) {
            const int error = errno;
            if (IsRetryableAcceptError(error)) {
                continue;
            }
            if (IsTransientAcceptError(error)) {
                // Out of descriptors or memory: no new readiness edge may
                // come for the connections already queued, so the poller
                // tries again shortly by itself.
                if (error != EAGAIN && error != EWOULDBLOCK) {
                    nStalledListener = socket;
                }
                return;
            }
            xPortOverlapped* failed = PopFront(state.pAcceptHead, state.pAcceptTail);
            Complete(state, failed, false, 0, error);
            continue;
        }
        // Replies are whole messages; without this a reply that follows one
        // the client has not acknowledged yet waits for its delayed ACK.
        const int noDelay = 1;
        ::setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
        sockaddr_storage local{};
        socklen_t localLength = sizeof(local);
        ::getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &localLength);
        xPortOverlapped* record = PopFront(state.pAcceptHead, state.pAcceptTail);
        const xIPEndpoint localEndpoint = ToEndpoint(local);
        const xIPEndpoint remoteEndpoint = ToEndpoint(remote);
        std::memcpy(record->pData, &localEndpoint, sizeof(localEndpoint));
        std::memcpy(record->pData + sizeof(localEndpoint), &remoteEndpoint, sizeof(remoteEndpoint));
        record->nAcceptedSocket = accepted;
        Complete(state, record, true, 0, 0);
    }
    // Every posted accept was used up; more connections may be waiting.
    connectionWaiting = true;
}

void xCompletionPort::FailAll(SocketState& state, int error, bool receiveSeesEnd)
{
    if (xPortOverlapped* record = state.pReceive) {
        state.pReceive = nullptr;
        Complete(state, record, receiveSeesEnd, 0, receiveSeesEnd ? 0 : error);
    }
    while (xPortOverlapped* record = PopFront(state.pSendHead, state.pSendTail)) {
        Complete(state, record, false, 0, error);
    }
    while (xPortOverlapped* record = PopFront(state.pAcceptHead, state.pAcceptTail)) {
        Complete(state, record, false, 0, error);
    }
    CancelTimers(state);
}

// With the socket's lock held. A timer already taken out as due and waiting
// for this lock is no longer in the queue; FireDueTimers then finds it gone
// from the socket's list and leaves it alone.
void xCompletionPort::CancelTimers(SocketState& state)
{
    while (xPortOverlapped* record = PopFront(state.pTimerHead, state.pTimerTail)) {
        DequeueTimer(record);
        Complete(state, record, false, 0, ECANCELED);
    }
}

// On the polling thread that saw the kernel timer go off.
void xCompletionPort::FireDueTimers()
{
    for (const xTimerQueue::tagEntry& entry : TakeDueTimers()) {
        SocketState* state = FindState(static_cast<int>(entry.nSocket));
        if (state == nullptr) {
            continue;
        }
        std::lock_guard<std::mutex> hold(state->lock);
        // Cancelled meanwhile, or the record already serves a later timer
        // (its fields are this socket's to read only while it waits here).
        if (!Contains(state->pTimerHead, entry.pRecord) || entry.pRecord->nTimerSerial != entry.nSerial) {
            continue;
        }
        Unlink(state->pTimerHead, state->pTimerTail, entry.pRecord);
        Complete(*state, entry.pRecord, true, 0, 0);
    }
}

void xCompletionPort::ArmTimerLocked(int64_t dueMs)
{
    if (dueMs == nArmedDueMs) {
        return;
    }
    itimerspec setting{};
    if (dueMs != xTimerQueue::kNever) {
        setting.it_value.tv_sec = static_cast<time_t>(dueMs / 1000);
        setting.it_value.tv_nsec = static_cast<long>((dueMs % 1000) * 1000000);
    }
    if (::timerfd_settime(nTimerEvent, TFD_TIMER_ABSTIME, &setting, nullptr) == 0) {
        nArmedDueMs = dueMs;
    }
}

// Called with the socket's lock held, so one socket's completions enter the
// queue in the order they happened.
void xCompletionPort::Complete(SocketState& state, xPortOverlapped* record, bool success, uint32_t bytes,
                               int error)
{
    xPortCompletion completion;
    completion.bSuccess = success;
    completion.nBytes = bytes;
    completion.pKey = state.pKey;
    completion.pOverlapped = record;
    completion.nError = error;
    Enqueue(completion);
}

void xCompletionPort::Enqueue(const xPortCompletion& completion)
{
    std::lock_guard<std::mutex> hold(queueLock);
    queue.push_back(completion);
    if (tIsPolling && !tPollerKeepsOne) {
        // The polling thread takes this one itself once its poll returns.
        tPollerKeepsOne = true;
        return;
    }
    if (tHandlerKeepsReceive) {
        tHandlerKeepsReceive = false;
        return;
    }
    WakePoller();
}

// With queueLock held: one thread waiting in epoll_wait comes out and takes
// from the queue; whoever takes leaves a wake for what is still queued.
void xCompletionPort::WakePoller()
{
    if (bWakePending || nWakeEvent < 0) {
        return;
    }
    bWakePending = true;
    const uint64_t one = 1;
    if (::write(nWakeEvent, &one, sizeof(one)) < 0) {
        bWakePending = false;
    }
}

void xCompletionPort::NotifyConnectionWaiting()
{
    std::function<void()> handler;
    {
        std::lock_guard<std::mutex> hold(handlerLock);
        handler = connectionWaiting;
    }
    if (handler) {
        handler();
    }
}
