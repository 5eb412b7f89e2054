#include "platform/CompletionPort.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "platform/Clock.h"
#include "platform/PortRecordList.h"
#include "platform/windows/WindowsApi.h"

using namespace winplatform;

namespace
{
static_assert(sizeof(OVERLAPPED) == sizeof(xPortOverlapped::systemPart), "OVERLAPPED must fit the record's head");
static_assert(offsetof(xPortOverlapped, systemPart) == 0, "OVERLAPPED must come first in the record");

enum : uint8_t
{
    kOpReceive = 1,
    kOpSend = 2,
    kOpAccept = 3,
    kOpTimer = 4,
};

enum : uint8_t
{
    kAssociated = 1,  // attached to the system port; pending operations are issued
    kShut = 2,        // Shutdown was called
    kClosed = 4,      // CloseSocket was called; the state goes once nothing is pending
    kListening = 8,   // accepts were posted on it
};

// AcceptEx's room per address: the address plus 16 bytes.
constexpr DWORD kAcceptAddressRoom = sizeof(sockaddr_in6) + 16;
static_assert(2 * kAcceptAddressRoom <= xCompletionPort::kAcceptAddressBytes, "accept address block");

OVERLAPPED* SystemPart(xPortOverlapped* record)
{
    return reinterpret_cast<OVERLAPPED*>(record->systemPart);
}

void Prepare(xPortOverlapped* record, uint8_t operation, char* data, uint32_t length)
{
    std::memset(record->systemPart, 0, sizeof(record->systemPart));
    record->nOperation = operation;
    record->bEndWhenCancelled = false;
    record->bLocal = false;
    record->bLocalSuccess = false;
    record->nLocalBytes = 0;
    record->nLocalError = 0;
    record->pNext = nullptr;
    record->pData = data;
    record->nLength = length;
    record->nDone = 0;
}

// AcceptEx and GetAcceptExSockaddrs of the TCP provider, looked up once.
struct ExtensionFunctions
{
    LPFN_ACCEPTEX acceptEx = nullptr;
    LPFN_GETACCEPTEXSOCKADDRS acceptAddresses = nullptr;
};

const ExtensionFunctions& Extensions()
{
    static const ExtensionFunctions functions = [] {
        ExtensionFunctions found;
        const SOCKET probe = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
        if (probe == INVALID_SOCKET) {
            return found;
        }
        GUID acceptId = WSAID_ACCEPTEX;
        GUID addressesId = WSAID_GETACCEPTEXSOCKADDRS;
        DWORD bytes = 0;
        ::WSAIoctl(probe, SIO_GET_EXTENSION_FUNCTION_POINTER, &acceptId, sizeof(acceptId), &found.acceptEx,
                   sizeof(found.acceptEx), &bytes, nullptr, nullptr);
        ::WSAIoctl(probe, SIO_GET_EXTENSION_FUNCTION_POINTER, &addressesId, sizeof(addressesId),
                   &found.acceptAddresses, sizeof(found.acceptAddresses), &bytes, nullptr, nullptr);
        ::closesocket(probe);
        return found;
    }();
    return functions;
}

xIPEndpoint ToEndpoint(const sockaddr* address, int length)
{
    xIPEndpoint endpoint;
    if (address != nullptr && length >= static_cast<int>(sizeof(sockaddr_in6)) && address->sa_family == AF_INET6) {
        const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(address);
        endpoint.nFamily = 6;
        std::memcpy(endpoint.address, &ipv6->sin6_addr, sizeof(endpoint.address));
        endpoint.nPort = ntohs(ipv6->sin6_port);
    } else if (address != nullptr && length >= static_cast<int>(sizeof(sockaddr_in)) &&
               address->sa_family == AF_INET) {
        const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(address);
        endpoint = xIPEndpoint::IPv4(ntohl(ipv4->sin_addr.s_addr), ntohs(ipv4->sin_port));
    }
    return endpoint;
}

// The address family a listening socket was made with; its accepted sockets
// must have the same.
int ListeningFamily(SOCKET socket)
{
    sockaddr_storage address{};
    int length = sizeof(address);
    return ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0 ? address.ss_family : AF_INET;
}

bool IsListeningSocket(SOCKET socket)
{
    BOOL listening = FALSE;
    int length = sizeof(listening);
    return ::getsockopt(socket, SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<char*>(&listening), &length) == 0 &&
           listening != FALSE;
}
}  // namespace

// One socket's pending operations. What is posted before Associate waits
// here and is issued then. `nPending` counts system operations in flight and
// completions the port queued itself; a closed socket's state goes when it
// reaches 0.
struct xCompletionPort::SocketState
{
    std::mutex lock;
    SOCKET socket = INVALID_SOCKET;           // set at creation
    void* pKey = nullptr;                     // lock
    uint8_t nFlags = 0;                       // lock
    xPortOverlapped* pReceive = nullptr;      // lock
    bool bReceiveInFlight = false;            // lock
    xPortOverlapped* pSendHead = nullptr;     // lock; FIFO in posting order, the head in flight
    xPortOverlapped* pSendTail = nullptr;     // lock
    bool bSendInFlight = false;               // lock
    xPortOverlapped* pAcceptHead = nullptr;   // lock; accepts waiting for Associate
    xPortOverlapped* pAcceptTail = nullptr;   // lock
    int nAcceptsInFlight = 0;                 // lock
    xPortOverlapped* pTimerHead = nullptr;    // lock; timers waiting, any order
    xPortOverlapped* pTimerTail = nullptr;    // lock
    int nPending = 0;                         // lock
};

namespace
{
// The thread-pool timer's callback: runs on a thread of the system's pool,
// never on a worker of the port.
void CALLBACK OnTimerDue(PTP_CALLBACK_INSTANCE, PVOID port, PTP_TIMER)
{
    static_cast<xCompletionPort*>(port)->FireDueTimersFromSystem();
}
}  // namespace

xCompletionPort::xCompletionPort() = default;

xCompletionPort::~xCompletionPort()
{
    if (hTimer != nullptr) {
        auto* timer = static_cast<PTP_TIMER>(hTimer);
        ::SetThreadpoolTimer(timer, nullptr, 0, 0);
        ::WaitForThreadpoolTimerCallbacks(timer, TRUE);
        ::CloseThreadpoolTimer(timer);
    }
    if (hPort != nullptr) {
        ::CloseHandle(hPort);
    }
}

bool xCompletionPort::Open()
{
    if (IsOpen()) {
        return true;
    }
    if (!EnsureWinsock()) {
        return false;
    }
    hTimer = ::CreateThreadpoolTimer(&OnTimerDue, this, nullptr);
    if (hTimer == nullptr) {
        return false;
    }
    hPort = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    return hPort != nullptr;
}

xCompletionPort::SocketState* xCompletionPort::FindState(xSocketHandle socket)
{
    std::lock_guard<std::mutex> hold(tableLock);
    const auto found = sockets.find(socket);
    return found == sockets.end() ? nullptr : found->second;
}

xCompletionPort::SocketState* xCompletionPort::FindOrCreateState(xSocketHandle socket)
{
    if (socket < 0) {
        return nullptr;
    }
    std::lock_guard<std::mutex> hold(tableLock);
    SocketState*& slot = sockets[socket];
    if (slot == nullptr) {
        auto state = std::make_unique<SocketState>();
        state->socket = ToSocket(socket);
        slot = state.get();
        ownedStates.emplace(slot, std::move(state));
    }
    return slot;
}

// Called with the state's lock held once the socket is attached: issues what
// was posted before.
void xCompletionPort::Issue(SocketState& state)
{
    if (state.pReceive != nullptr && !state.bReceiveInFlight && !IssueReceive(state, state.pReceive)) {
        xPortOverlapped* record = state.pReceive;
        state.pReceive = nullptr;
        CompleteLocally(state, record, false, 0, ::WSAGetLastError());
    }
    if (state.pSendHead != nullptr && !state.bSendInFlight && !IssueSend(state, state.pSendHead)) {
        FailQueued(state, ::WSAGetLastError(), false);
    }
    while (xPortOverlapped* record = PopFront(state.pAcceptHead, state.pAcceptTail)) {
        const int error = IssueAccept(state, record);
        if (error != 0) {
            CompleteLocally(state, record, false, 0, error);
        }
    }
}

bool xCompletionPort::IssueReceive(SocketState& state, xPortOverlapped* record)
{
    std::memset(record->systemPart, 0, sizeof(record->systemPart));
    WSABUF buffer{record->nLength, record->pData};
    DWORD flags = 0;
    if (::WSARecv(state.socket, &buffer, 1, nullptr, &flags, SystemPart(record), nullptr) != 0 &&
        ::WSAGetLastError() != WSA_IO_PENDING) {
        return false;
    }
    state.bReceiveInFlight = true;
    ++state.nPending;
    return true;
}

bool xCompletionPort::IssueSend(SocketState& state, xPortOverlapped* record)
{
    std::memset(record->systemPart, 0, sizeof(record->systemPart));
    WSABUF buffer{record->nLength - record->nDone, record->pData + record->nDone};
    if (::WSASend(state.socket, &buffer, 1, nullptr, 0, SystemPart(record), nullptr) != 0 &&
        ::WSAGetLastError() != WSA_IO_PENDING) {
        return false;
    }
    state.bSendInFlight = true;
    ++state.nPending;
    return true;
}

// The connection's socket is made here and handed out with the completion.
int xCompletionPort::IssueAccept(SocketState& state, xPortOverlapped* record)
{
    const ExtensionFunctions& functions = Extensions();
    if (functions.acceptEx == nullptr || functions.acceptAddresses == nullptr) {
        return WSAEOPNOTSUPP;
    }
    const SOCKET accepted = ::WSASocketW(ListeningFamily(state.socket), SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                         WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (accepted == INVALID_SOCKET) {
        return ::WSAGetLastError();
    }
    std::memset(record->systemPart, 0, sizeof(record->systemPart));
    DWORD bytes = 0;
    if (!functions.acceptEx(state.socket, accepted, record->pData, 0, kAcceptAddressRoom, kAcceptAddressRoom, &bytes,
                            SystemPart(record))) {
        const int error = ::WSAGetLastError();
        if (error != ERROR_IO_PENDING) {
            ::closesocket(accepted);
            return error;
        }
    }
    record->nAcceptedSocket = FromSocket(accepted);
    ++state.nAcceptsInFlight;
    ++state.nPending;
    return 0;
}

// With the state's lock held: the record completes through the port like a
// system operation, with the given outcome.
void xCompletionPort::CompleteLocally(SocketState& state, xPortOverlapped* record, bool success, uint32_t bytes,
                                      int error)
{
    record->bLocal = true;
    record->bLocalSuccess = success;
    record->nLocalBytes = bytes;
    record->nLocalError = error;
    ++state.nPending;
    ::PostQueuedCompletionStatus(hPort, bytes, reinterpret_cast<ULONG_PTR>(&state), SystemPart(record));
}

// With the state's lock held: fails what waits and is not in flight. The
// receive may see the end instead (a shutdown), as it does on the system.
void xCompletionPort::FailQueued(SocketState& state, int error, bool receiveSeesEnd)
{
    if (state.pReceive != nullptr && !state.bReceiveInFlight) {
        xPortOverlapped* record = state.pReceive;
        state.pReceive = nullptr;
        CompleteLocally(state, record, receiveSeesEnd, 0, receiveSeesEnd ? 0 : error);
    }
    // Sends behind one in flight fail when it completes, so they keep their
    // order.
    if (!state.bSendInFlight) {
        while (xPortOverlapped* record = PopFront(state.pSendHead, state.pSendTail)) {
            CompleteLocally(state, record, false, 0, error);
        }
    }
    while (xPortOverlapped* record = PopFront(state.pAcceptHead, state.pAcceptTail)) {
        CompleteLocally(state, record, false, 0, error);
    }
}

int xCompletionPort::Associate(xSocketHandle socket, void* key)
{
    if (!IsOpen()) {
        return ERROR_INVALID_HANDLE;
    }
    SocketState* state = FindOrCreateState(socket);
    if (state == nullptr) {
        return WSAENOTSOCK;
    }
    const bool listening = IsListeningSocket(ToSocket(socket));
    bool connectionWaiting = false;
    {
        std::lock_guard<std::mutex> hold(state->lock);
        if ((state->nFlags & kAssociated) != 0) {
            return ERROR_ALREADY_EXISTS;
        }
        if (::CreateIoCompletionPort(reinterpret_cast<HANDLE>(state->socket), hPort,
                                     reinterpret_cast<ULONG_PTR>(state), 0) == nullptr) {
            return static_cast<int>(::GetLastError());
        }
        state->pKey = key;
        state->nFlags |= kAssociated | (listening ? kListening : 0);
        if ((state->nFlags & kShut) == 0) {
            Issue(*state);
        }
        connectionWaiting = listening && ListenerHasWaitingConnection(*state);
    }
    if (listening) {
        std::lock_guard<std::mutex> hold(tableLock);
        listeners.push_back(state);
    }
    if (connectionWaiting) {
        NotifyConnectionWaiting();
    }
    return 0;
}

// The state a Post* works on, or null with the reason in `error`.
xCompletionPort::SocketState* xCompletionPort::StateForPost(xSocketHandle socket, bool validArguments, int& error)
{
    error = !validArguments ? WSAEINVAL : !IsOpen() ? ERROR_INVALID_HANDLE : 0;
    SocketState* state = error == 0 ? FindOrCreateState(socket) : nullptr;
    if (error == 0 && state == nullptr) {
        error = WSAENOTSOCK;
    }
    return state;
}

int xCompletionPort::PostAccept(xSocketHandle listenSocket, xPortOverlapped* record, char* addressBlock,
                                uint32_t length)
{
    int error = 0;
    SocketState* state = StateForPost(
        listenSocket, record != nullptr && addressBlock != nullptr && length >= kAcceptAddressBytes, error);
    if (state == nullptr) {
        return error;
    }
    std::lock_guard<std::mutex> hold(state->lock);
    if ((state->nFlags & kShut) != 0) {
        return WSAEINVAL;
    }
    Prepare(record, kOpAccept, addressBlock, length);
    record->nAcceptedSocket = kInvalidSocketHandle;
    state->nFlags |= kListening;
    if ((state->nFlags & kAssociated) == 0) {
        PushBack(state->pAcceptHead, state->pAcceptTail, record);
        return 0;
    }
    return IssueAccept(*state, record);
}

int xCompletionPort::PostReceive(xSocketHandle socket, xPortOverlapped* record, char* data, uint32_t length)
{
    int error = 0;
    SocketState* state = StateForPost(socket, record != nullptr && (data != nullptr || length == 0), error);
    if (state == nullptr) {
        return error;
    }
    std::lock_guard<std::mutex> hold(state->lock);
    if (state->pReceive != nullptr) {
        return WSAEALREADY;
    }
    Prepare(record, kOpReceive, data, length);
    if ((state->nFlags & kShut) != 0) {
        CompleteLocally(*state, record, true, 0, 0);
        return 0;
    }
    state->pReceive = record;
    if ((state->nFlags & kAssociated) != 0 && !IssueReceive(*state, record)) {
        state->pReceive = nullptr;
        CompleteLocally(*state, record, false, 0, ::WSAGetLastError());
    }
    return 0;
}

// Never finished on the caller's thread: every send completes through the
// port, so *completedNow stays false.
int xCompletionPort::PostSend(xSocketHandle socket, xPortOverlapped* record, const char* data, uint32_t length,
                              bool* completedNow)
{
    if (completedNow != nullptr) {
        *completedNow = false;
    }
    int error = 0;
    SocketState* state = StateForPost(socket, record != nullptr && (data != nullptr || length == 0), error);
    if (state == nullptr) {
        return error;
    }
    std::lock_guard<std::mutex> hold(state->lock);
    if ((state->nFlags & kShut) != 0) {
        return WSAESHUTDOWN;
    }
    Prepare(record, kOpSend, const_cast<char*>(data), length);
    PushBack(state->pSendHead, state->pSendTail, record);
    if ((state->nFlags & kAssociated) != 0 && !state->bSendInFlight && !IssueSend(*state, state->pSendHead)) {
        FailQueued(*state, ::WSAGetLastError(), false);
    }
    return 0;
}

// Only on an associated socket: the completion must carry the key.
int xCompletionPort::PostTimer(xSocketHandle socket, xPortOverlapped* record, uint32_t delayMs)
{
    SocketState* state = record != nullptr && IsOpen() ? FindState(socket) : nullptr;
    if (state == nullptr) {
        return record == nullptr ? WSAEINVAL : WSAENOTSOCK;
    }
    std::lock_guard<std::mutex> hold(state->lock);
    if ((state->nFlags & kAssociated) == 0) {
        return WSAENOTSOCK;
    }
    if ((state->nFlags & (kShut | kClosed)) != 0) {
        return WSAESHUTDOWN;
    }
    Prepare(record, kOpTimer, nullptr, 0);
    QueueTimer(socket, record, delayMs);
    PushBack(state->pTimerHead, state->pTimerTail, record);
    return 0;
}

// With the state's lock held.
void xCompletionPort::CancelTimers(SocketState& state)
{
    while (xPortOverlapped* record = PopFront(state.pTimerHead, state.pTimerTail)) {
        DequeueTimer(record);
        CompleteLocally(state, record, false, 0, ERROR_OPERATION_ABORTED);
    }
}

void xCompletionPort::FireDueTimersFromSystem()
{
    FireDueTimers();
}

// On a thread of the system's pool. The state is looked up and locked under
// tableLock, so a socket closed meanwhile cannot have its state released
// under this thread (its timers were cancelled by the close).
void xCompletionPort::FireDueTimers()
{
    for (const xTimerQueue::tagEntry& entry : TakeDueTimers()) {
        std::lock_guard<std::mutex> holdTable(tableLock);
        const auto found = sockets.find(entry.nSocket);
        if (found == sockets.end()) {
            continue;
        }
        SocketState& state = *found->second;
        std::lock_guard<std::mutex> hold(state.lock);
        if (!Contains(state.pTimerHead, entry.pRecord) || entry.pRecord->nTimerSerial != entry.nSerial) {
            continue;
        }
        Unlink(state.pTimerHead, state.pTimerTail, entry.pRecord);
        CompleteLocally(state, entry.pRecord, true, 0, 0);
    }
}

// A relative due time: the thread-pool timer counts in 100 ns units, negative
// for "from now".
void xCompletionPort::ArmTimerLocked(int64_t dueMs)
{
    if (dueMs == nArmedDueMs || hTimer == nullptr) {
        return;
    }
    auto* timer = static_cast<PTP_TIMER>(hTimer);
    if (dueMs == xTimerQueue::kNever) {
        ::SetThreadpoolTimer(timer, nullptr, 0, 0);
    } else {
        const int64_t fromNowMs = std::max<int64_t>(dueMs - MonotonicMilliseconds(), 0);
        ULARGE_INTEGER relative;
        relative.QuadPart = static_cast<ULONGLONG>(-(fromNowMs * 10000));
        FILETIME dueTime;
        dueTime.dwLowDateTime = relative.LowPart;
        dueTime.dwHighDateTime = relative.HighPart;
        ::SetThreadpoolTimer(timer, &dueTime, 0, 0);
    }
    nArmedDueMs = dueMs;
}

void xCompletionPort::PostStop()
{
    if (IsOpen()) {
        ::PostQueuedCompletionStatus(hPort, 0, 0, nullptr);
    }
}

// shutdown() alone leaves a pending WSARecv waiting on Windows: what is in
// flight is cancelled, and the receive's cancellation reports the end.
void xCompletionPort::Shutdown(xSocketHandle socket)
{
    SocketState* state = FindOrCreateState(socket);
    if (state == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> hold(state->lock);
    ::shutdown(state->socket, SD_BOTH);
    state->nFlags |= kShut;
    if (state->bReceiveInFlight) {
        state->pReceive->bEndWhenCancelled = true;
    }
    FailQueued(*state, WSAESHUTDOWN, true);
    CancelTimers(*state);
    if (state->bReceiveInFlight || state->bSendInFlight || state->nAcceptsInFlight > 0) {
        ::CancelIoEx(reinterpret_cast<HANDLE>(state->socket), nullptr);
    }
}

void xCompletionPort::CloseSocket(xSocketHandle socket)
{
    if (socket < 0) {
        return;
    }
    SocketState* state = nullptr;
    {
        std::lock_guard<std::mutex> hold(tableLock);
        const auto found = sockets.find(socket);
        if (found != sockets.end()) {
            state = found->second;
            sockets.erase(found);
            std::erase(listeners, state);
        }
    }
    if (state == nullptr) {
        ::shutdown(ToSocket(socket), SD_BOTH);
        ::closesocket(ToSocket(socket));
        return;
    }
    bool release = false;
    {
        std::lock_guard<std::mutex> hold(state->lock);
        state->nFlags |= kClosed;
        FailQueued(*state, WSAECONNABORTED, false);
        CancelTimers(*state);
        // What is in flight ends with errors, each through the port: cancelled
        // first, as closing alone does not end every pending operation under
        // every implementation of the system.
        ::shutdown(state->socket, SD_BOTH);
        if (state->bReceiveInFlight || state->bSendInFlight || state->nAcceptsInFlight > 0) {
            ::CancelIoEx(reinterpret_cast<HANDLE>(state->socket), nullptr);
        }
        ::closesocket(state->socket);
        release = state->nPending == 0;
    }
    if (release) {
        ReleaseOne(state);
    }
}

void xCompletionPort::ReleaseOne(SocketState* state)
{
    std::lock_guard<std::mutex> hold(tableLock);
    ownedStates.erase(state);
}

bool xCompletionPort::GetCompletion(xPortCompletion& completion)
{
    for (;;) {
        if (!IsOpen()) {
            completion = xPortCompletion{};
            return false;
        }
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlapped = nullptr;
        const BOOL ok = ::GetQueuedCompletionStatus(hPort, &bytes, &key, &overlapped, kIdleWaitMs);
        const int error = ok ? 0 : static_cast<int>(::GetLastError());
        if (overlapped == nullptr) {
            if (ok) {
                completion = xPortCompletion{};
                completion.bSuccess = true;
                return true;
            }
            if (error == WAIT_TIMEOUT) {
                CheckIdleListeners();
                continue;
            }
            completion = xPortCompletion{};
            return false;
        }
        auto* record = reinterpret_cast<xPortOverlapped*>(overlapped);
        auto* state = reinterpret_cast<SocketState*>(key);
        bool connectionWaiting = false;
        const bool deliver = record->bLocal
                                 ? Finish(*state, record, record->bLocalSuccess, record->nLocalBytes,
                                          record->nLocalError, completion, connectionWaiting)
                                 : Finish(*state, record, ok != FALSE, bytes, error, completion, connectionWaiting);
        if (connectionWaiting) {
            NotifyConnectionWaiting();
        }
        if (deliver) {
            return completion.bSuccess;
        }
    }
}

// One completion of `state`, taken off the system port: turns it into what
// the caller gets, or issues the rest of a send and gives nothing (false).
bool xCompletionPort::Finish(SocketState& state, xPortOverlapped* record, bool ok, uint32_t bytes, int error,
                             xPortCompletion& completion, bool& connectionWaiting)
{
    bool deliver = true;
    bool release = false;
    {
        std::lock_guard<std::mutex> hold(state.lock);
        --state.nPending;
        const bool fromSystem = !record->bLocal;
        const bool stopped = (state.nFlags & (kShut | kClosed)) != 0;
        switch (record->nOperation) {
        case kOpReceive:
            if (state.pReceive == record) {
                state.pReceive = nullptr;
                state.bReceiveInFlight = false;
            }
            if (!ok && record->bEndWhenCancelled) {
                ok = true;
                bytes = 0;
            }
            break;
        case kOpSend:
            if (!fromSystem) {
                break;
            }
            state.bSendInFlight = false;
            if (ok) {
                record->nDone += bytes;
                if (record->nDone < record->nLength) {
                    // A send the system took only in part: the rest goes now,
                    // and this record stays the head.
                    if (bytes > 0 && !stopped && IssueSend(state, record)) {
                        deliver = false;
                        break;
                    }
                    ok = false;
                    error = bytes > 0 && !stopped ? ::WSAGetLastError() : WSAECONNABORTED;
                }
            }
            PopFront(state.pSendHead, state.pSendTail);
            bytes = record->nLength;
            if (!ok) {
                FailQueued(state, error, false);
            } else if (state.pSendHead != nullptr && (stopped || !IssueSend(state, state.pSendHead))) {
                FailQueued(state, stopped ? WSAESHUTDOWN : ::WSAGetLastError(), false);
            }
            break;
        case kOpAccept: {
            if (fromSystem) {
                --state.nAcceptsInFlight;
            }
            const SOCKET accepted = ToSocket(record->nAcceptedSocket);
            if (ok && accepted != INVALID_SOCKET) {
                ::setsockopt(accepted, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT,
                             reinterpret_cast<const char*>(&state.socket), sizeof(state.socket));
                // Replies are whole messages; without this a reply that
                // follows one not yet acknowledged waits for the delayed ACK.
                const BOOL noDelay = TRUE;
                ::setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay),
                             sizeof(noDelay));
                sockaddr* local = nullptr;
                sockaddr* remote = nullptr;
                int localLength = 0;
                int remoteLength = 0;
                Extensions().acceptAddresses(record->pData, 0, kAcceptAddressRoom, kAcceptAddressRoom, &local,
                                             &localLength, &remote, &remoteLength);
                const xIPEndpoint localEndpoint = ToEndpoint(local, localLength);
                const xIPEndpoint remoteEndpoint = ToEndpoint(remote, remoteLength);
                std::memcpy(record->pData, &localEndpoint, sizeof(localEndpoint));
                std::memcpy(record->pData + sizeof(localEndpoint), &remoteEndpoint, sizeof(remoteEndpoint));
            } else {
                if (accepted != INVALID_SOCKET) {
                    ::closesocket(accepted);
                }
                record->nAcceptedSocket = kInvalidSocketHandle;
                ok = false;
            }
            bytes = 0;
            // Every posted accept was used up; more connections may wait.
            connectionWaiting = ok && state.nAcceptsInFlight == 0 && state.pAcceptHead == nullptr && !stopped;
            break;
        }
        default:
            break;
        }
        if (deliver) {
            completion = xPortCompletion{};
            completion.bSuccess = ok;
            completion.nBytes = ok ? bytes : 0;
            completion.pKey = state.pKey;
            completion.pOverlapped = record;
            completion.nError = ok ? 0 : (error != 0 ? error : WSAECONNABORTED);
        }
        release = (state.nFlags & kClosed) != 0 && state.nPending == 0;
    }
    if (release) {
        ReleaseOne(&state);
    }
    return deliver;
}

// With the state's lock held.
bool xCompletionPort::ListenerHasWaitingConnection(SocketState& state)
{
    if ((state.nFlags & (kShut | kClosed)) != 0 || state.nAcceptsInFlight > 0 || state.pAcceptHead != nullptr) {
        return false;
    }
    WSAPOLLFD entry{};
    entry.fd = state.socket;
    entry.events = POLLRDNORM;
    return ::WSAPoll(&entry, 1, 0) > 0 && (entry.revents & POLLRDNORM) != 0;
}

// A listening socket with no accept posted is looked at once per idle
// second: connections that came meanwhile are reported.
void xCompletionPort::CheckIdleListeners()
{
    bool waiting = false;
    {
        std::lock_guard<std::mutex> hold(tableLock);
        for (SocketState* state : listeners) {
            std::lock_guard<std::mutex> holdState(state->lock);
            waiting = waiting || ListenerHasWaitingConnection(*state);
        }
    }
    if (waiting) {
        NotifyConnectionWaiting();
    }
}

void xCompletionPort::SetConnectionWaitingHandler(std::function<void()> handler)
{
    std::lock_guard<std::mutex> hold(handlerLock);
    connectionWaiting = std::move(handler);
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
