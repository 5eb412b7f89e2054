/*
 * Accepts TCP connections and hands each to a pooled session. The constructor opens the completion
 * port and starts the workers; Execute, on the accept thread, opens the listening sockets, posts
 * the first accepts and then sleeps until a signal asks for more. A completed accept comes to a
 * worker in OnAccept, which lowers the outstanding count, raises the completed one, signals when a
 * refill is due and starts the session's first receive. bStop, set under listenLock, ends posting
 * and publishing; the destructor ends the accept thread before the workers.
 */
#include "iocp/IOCPSocketServer.h"

#include <chrono>

#include "foundation/Application.h"
#include "foundation/StrUtils.h"
#include "iocp/IOCPHanldThread.h"
#include "iocp/IOCPNotifierBase.h"
#include "iocp/IOCPOverlapped.h"
#include "iocp/IOCPSessionBase.h"
#include "iocp/IOCPSessionPoolBase.h"
#include "log/FileLog.h"
#include "platform/ServerSocket.h"

namespace
{
// Console texts in the GBK code page: "service thread started! " and
// "posting failed".
constexpr const char* kServiceStartedTrace = "\xB7\xFE\xCE\xF1\xCF\xDF\xB3\xCC\xBF\xAA\xC6\xF4\x21\x20\x0A";
constexpr const char* kPostFailedTrace = "\xCD\xB6\xB5\xDD\xCA\xA7\xB0\xDC\x0A";

std::string LastErrorText()
{
    // Call this right after the failing call, since later calls may replace the system's last
    // error.
    return WideToAnsi(GetLastErrorText());
}

int32_t ListenerOf(const tagxIOCPOVERLAPPED* record)
{
    // Any value other than the IPv6 one counts as IPv4, so the result is always a valid index into
    // listeners.
    return record->nListener == xIOCPSocketServer::kIPv6Listener ? xIOCPSocketServer::kIPv6Listener
                                                                  : xIOCPSocketServer::kIPv4Listener;
}
}

xIOCPSocketServer::xIOCPSocketServer(xIOCPSessionPoolBase* sessionPool, xIOCPNotifierBase* notifier, int32_t port,
                                     std::string listenAddress, bool listenIPv6)
    : xIOCPServiceBase(sessionPool, notifier),
      nPort(port),
      strListenAddress(std::move(listenAddress)),
      bListenIPv6(listenIPv6),
      eIPv6(listenIPv6 ? eIPv6State::Pending : eIPv6State::Off)
{
    if (!completionPort.Open()) {
        ConsoleTrace("xIOCPSocketServer::Execute, Failed to create io completion port, error=%s\n",
                     LastErrorText().c_str());
    }
    const int processors = ProcessorCount();
    nWorkerCount = processors * 2 + 2;
    ConsoleTrace("xIOCPSocketServer::Execute, CPU Number : %d\n", processors);
    for (int32_t i = 0; i < nWorkerCount; ++i) {
        workers.push_back(
            std::make_unique<xIOCPHanldThread>(&completionPort, this, this, pNotifier, &overLappedPool));
        // Workers run before the owner starts the accept thread, so the first completion already
        // finds someone to handle it.
        workers.back()->Start();
    }
}

xIOCPSocketServer::~xIOCPSocketServer()
{
    ConsoleTrace("Closing ... ... \n");
    CloseListeningSocket();
    // Wakes an accept thread sleeping in Wait, which can last kAcceptWaitMs (60 seconds); it then
    // sees bStop and leaves its loop.
    acceptSignals.SignalAcceptWake();
    xThread::Stop();
    // Only after the accept thread has ended, so it posts nothing to a port without workers.
    StopWorkers(completionPort);
    // Sessions outlive the server in their pool; they must not reach the
    // port or the records that go away with it.
    if (pSessionPool != nullptr) {
        pSessionPool->DetachIOContext();
    }
}

void xIOCPSocketServer::StopAccepting()
{
    CloseListeningSocket();
    acceptSignals.SignalAcceptWake();
}

void xIOCPSocketServer::CloseListeningSocket()
{
    std::lock_guard<std::mutex> hold(listenLock);
    // Set under the same lock that PublishListener and DoAsyncAccept hold while testing it, so
    // neither can slip a socket or an accept in after this.
    bStop = true;
    for (tagListener& listener : listeners) {
        if (listener.hSocket >= 0) {
            completionPort.CloseSocket(listener.hSocket);
            // Lets StopAccepting and the destructor both come through here without closing a
            // socket twice.
            listener.hSocket = kInvalidSocketHandle;
        }
    }
}

void xIOCPSocketServer::Execute()
{
    ConsoleTrace("xIOCPSocketServer::Execute, Init ... ...\n");
    if (!OpenListeningSocket()) {
        // Takes effect only where PublishListener refused, since the other failures have already
        // recorded their reason; an empty text becomes "cannot listen".
        SetListenResult(eListenState::Failed, bStop ? "stopped before listening" : "");
        return;
    }
    PostInitialAccepts(kIPv4Listener);
    if (bListenIPv6) {
        OpenIPv6ListeningSocket();
    }
    // Reported after the IPv6 attempt, so whoever waits for this result also finds the IPv6 state
    // settled.
    SetListenResult(eListenState::Listening);
    ConsoleTraceGbk(kServiceStartedTrace);
    while (!IsTerminated()) {
        const xIOCPAcceptSignals::Signal fired = acceptSignals.Wait(kAcceptWaitMs);
        if (bStop) {
            break;
        }
        if (fired == xIOCPAcceptSignals::kTimeout) {
            continue;
        }
        for (int32_t listener = 0; listener < kListenerCount; ++listener) {
            // A wake asks for up to 50 new accepts per listener. Otherwise each listener gets as
            // many as completed; exchange reads and clears in one step, so a completion arriving
            // meanwhile is kept for the next round.
            const int32_t count = fired == xIOCPAcceptSignals::kAcceptWake
                                      ? kAcceptBurst
                                      : listeners[listener].nCompletedAccepts.exchange(0);
            RefillAccepts(listener, count);
        }
    }
    ConsoleTrace("Closed.\n");
}

// The socket is set up privately and published under listenLock only once it
// listens, so a StopAccepting meanwhile never leaves this thread working on a
// closed (and perhaps reused) socket number.
bool xIOCPSocketServer::OpenListeningSocket()
{
    const xSocketHandle socket = CreateStreamSocket();
    if (socket < 0) {
        SetListenResult(eListenState::Failed, "socket: " + LastErrorText());
        return false;
    }
    if (!SetReuseAddress(socket)) {
        SetListenResult(eListenState::Failed, "SO_REUSEADDR: " + LastErrorText());
        ConsoleTrace("Set listen socket to SO_REUSEADDR mode error. \n");
        CloseSocketHandle(socket);
        return false;
    }
    // The send buffer is left alone: a size of 0 would shrink it for every
    // accepted socket here, unlike on the platform this server came from.
    SetReceiveBufferSize(socket, kListenReceiveBufferBytes);
    if (!BindAddress(socket, strListenAddress, static_cast<uint16_t>(nPort))) {
        const std::string error = LastErrorText();
        SetListenResult(eListenState::Failed,
                        "bind " + (strListenAddress.empty() ? std::string("0.0.0.0") : strListenAddress) + ":" +
                            std::to_string(nPort) + ": " + error);
        ConsoleTrace("xIOCPSocketServer::Execute, Failed to bind socket on port %d,error=%s, please make sure no "
                     "other software is using this port.\n",
                     nPort, error.c_str());
        CloseSocketHandle(socket);
        return false;
    }
    if (!ListenOn(socket, kListenBacklog)) {
        const std::string error = LastErrorText();
        SetListenResult(eListenState::Failed, "listen: " + error);
        ConsoleTrace("xIOCPSocketServer::Execute, Failed to listen on port %d,error = %s ,please make sure no "
                     "other software is using this port.\n",
                     nPort, error.c_str());
        CloseSocketHandle(socket);
        return false;
    }
    ConsoleTrace("xIOCPSocketServer::Execute, Service on port : %d is ready.\n", nPort);
    // Installed before the socket is published, so it is in place when the first accept is posted.
    completionPort.SetConnectionWaitingHandler([this] { acceptSignals.SignalAcceptWake(); });
    // On refusal PublishListener has already closed the socket, so it is not closed again here.
    if (!PublishListener(kIPv4Listener, socket)) {
        return false;
    }
    // With nPort 0 the system picks the number; OpenIPv6ListeningSocket reads it from here.
    nBoundPort = BoundPort(socket);
    return true;
}

// On the port the IPv4 socket got, so that one number reaches both. A
// failure is logged and leaves IPv4 served as before. A listen address
// confines the service to that one IPv4 address: IPv6 is then not served.
void xIOCPSocketServer::OpenIPv6ListeningSocket()
{
    const uint16_t port = nBoundPort.load();
    if (!strListenAddress.empty()) {
        xFileLog::Instance().Write("xIOCPSocketServer::Execute, listen.ipv6 is on but listen.address is %s: only "
                                   "that IPv4 address is served.\n",
                                   strListenAddress.c_str());
        eIPv6 = eIPv6State::Failed;
        return;
    }
    const xSocketHandle socket = CreateStreamSocket(6);
    const bool ready = socket >= 0 && SetReuseAddress(socket) && BindAnyIPv6Address(socket, port) &&
                       ListenOn(socket, kListenBacklog);
    if (!ready) {
        const std::string error = LastErrorText();
        xFileLog::Instance().Write("xIOCPSocketServer::Execute, Failed to listen for IPv6 on port %d,error=%s, only "
                                   "IPv4 clients are served.\n",
                                   static_cast<int>(port), error.c_str());
        if (socket >= 0) {
            CloseSocketHandle(socket);
        }
        eIPv6 = eIPv6State::Failed;
        return;
    }
    SetReceiveBufferSize(socket, kListenReceiveBufferBytes);
    if (!PublishListener(kIPv6Listener, socket)) {
        eIPv6 = eIPv6State::Failed;
        return;
    }
    eIPv6 = eIPv6State::Listening;
    xFileLog::Instance().Write("xIOCPSocketServer::Execute, IPv6 service on port : %d is ready.\n",
                               static_cast<int>(port));
    PostInitialAccepts(kIPv6Listener);
}

bool xIOCPSocketServer::PublishListener(int32_t listener, xSocketHandle socket)
{
    std::lock_guard<std::mutex> hold(listenLock);
    // If the stop came first, the flag is seen here; if it comes later, CloseListeningSocket finds
    // the socket in listeners. Either way it gets closed. A listening socket is associated with no
    // session, while OnAccept associates an accepted one with its own.
    if (bStop || completionPort.Associate(socket, nullptr) != 0) {
        completionPort.CloseSocket(socket);
        return false;
    }
    listeners[listener].hSocket = socket;
    return true;
}

// The first result counts: a later call (the generic one after a failure
// already described) changes nothing.
void xIOCPSocketServer::SetListenResult(eListenState state, const std::string& failure)
{
    {
        std::lock_guard<std::mutex> hold(stateLock);
        if (eListen != eListenState::Pending) {
            return;
        }
        eListen = state;
        strListenFailure = failure.empty() && state == eListenState::Failed ? "cannot listen" : failure;
    }
    stateChanged.notify_all();
}

xIOCPSocketServer::eListenState xIOCPSocketServer::WaitForListenResult(unsigned ms)
{
    std::unique_lock<std::mutex> hold(stateLock);
    // The condition is tested before waiting, so a result set earlier returns at once; if time
    // runs out without one, Pending is returned.
    stateChanged.wait_for(hold, std::chrono::milliseconds(ms), [this] { return eListen != eListenState::Pending; });
    return eListen;
}

std::string xIOCPSocketServer::GetListenFailure()
{
    std::lock_guard<std::mutex> hold(stateLock);
    return strListenFailure;
}

void xIOCPSocketServer::PostInitialAccepts(int32_t listener)
{
    for (int32_t i = 0; i < kInitialAccepts; ++i) {
        const eAcceptPost posted = DoAsyncAccept(listener);
        if (posted == eAcceptPost::Stopped) {
            break;
        }
        if (posted == eAcceptPost::Posted) {
            // Counted after posting, so a worker may finish the accept and lower the count first;
            // it can briefly read one too low.
            ++listeners[listener].nOutstandingAccepts;
        }
    }
}

void xIOCPSocketServer::RefillAccepts(int32_t listener, int32_t count)
{
    std::atomic<int32_t>& outstanding = listeners[listener].nOutstandingAccepts;
    for (int32_t i = 0; i < count; ++i) {
        // At 480 outstanding, a burst of 50 posts 20 and stops at 500, if none completes
        // meanwhile.
        if (outstanding.load() >= kAcceptLimit) {
            break;
        }
        const eAcceptPost posted = DoAsyncAccept(listener);
        if (posted == eAcceptPost::Stopped) {
            break;
        }
        if (posted == eAcceptPost::Posted) {
            ++outstanding;
        } else {
            ConsoleTraceGbk(kPostFailedTrace);
        }
    }
}

// A stop can close the listening socket while the accept thread is still
// posting (the first 200 take a while where each accept makes its socket):
// the posts left are then dropped quietly, not traced as failures.
xIOCPSocketServer::eAcceptPost xIOCPSocketServer::DoAsyncAccept(int32_t listener)
{
    tagxIOCPOVERLAPPED* record = overLappedPool.Alloc(kAcceptBlockBytes);
    if (record == nullptr) {
        return eAcceptPost::Failed;
    }
    // Filled in before posting, because a worker may take the completion as soon as PostAccept
    // succeeds.
    record->nKind = kIOCPAccept;
    record->nListener = listener;
    bool stopped = false;
    int error = 0;
    {
        std::lock_guard<std::mutex> hold(listenLock);
        const xSocketHandle socket = listeners[listener].hSocket;
        // A listener never opened, such as IPv6 when off, also counts as stopped, so RefillAccepts
        // gives up on it after one try.
        stopped = bStop || socket < 0;
        if (!stopped) {
            error = completionPort.PostAccept(socket, &record->Overlapped, record->DataBuf.buf, record->DataBuf.len);
        }
    }
    if (!stopped && error == 0) {
        // The record now belongs to the pending accept and comes back through OnAccept or
        // OnAcceptFailed; on the paths below it is freed here.
        return eAcceptPost::Posted;
    }
    if (!stopped) {
        ConsoleTrace("CIOCPService::DoAsyncAccept, Failed to accept socket, err_code:%d\n", error);
    }
    record->hSocket = kIOCPInvalidSocket;
    overLappedPool.Free(record);
    return stopped ? eAcceptPost::Stopped : eAcceptPost::Failed;
}

bool xIOCPSocketServer::OnAccept(tagxIOCPOVERLAPPED* record)
{
    tagListener& listener = listeners[ListenerOf(record)];
    const int32_t outstanding = --listener.nOutstandingAccepts;
    const int32_t completed = ++listener.nCompletedAccepts;
    // Completed accepts are replaced in batches, a wake of the accept thread
    // per kAcceptRefillBatch connections rather than one each; sooner when
    // the posted ones run low.
    if (completed >= kAcceptRefillBatch || outstanding < kInitialAccepts / 2) {
        acceptSignals.SignalAcceptDone();
    }
    // Stored before the early returns, as the caller closes this socket when the result is false.
    record->hSocket = record->Overlapped.nAcceptedSocket;

    xIOCPSessionBase* session = pSessionPool != nullptr ? pSessionPool->GetSession() : nullptr;
    if (session == nullptr) {
        ConsoleTrace("xIOCPSocketServer::Execute, Too many connection\n");
        return false;
    }
    if (session->GetRecvBuffer() == nullptr || session->GetSpareBuffer() == nullptr) {
        ConsoleTrace("xIOCPSocketServer::Execute, Failed to alloc buffer for socket reading and writing.");
        pSessionPool->ReleaseSession(session);
        return false;
    }
    session->SetIOContext(&overLappedPool, &completionPort, pNotifier);
    session->Reset();
    xIPEndpoint local;
    xIPEndpoint remote;
    xCompletionPort::ParseAcceptAddresses(record->DataBuf.buf, record->DataBuf.len, local, remote);
    session->Init(record->hSocket, remote, local, ++nConnectionCount);
    // Comes before Associate, so the notifier knows the session before a receive can complete on
    // it.
    pNotifier->OnSessionStart(session);
    const bool attached = completionPort.Associate(record->hSocket, session) == 0;
    // The receive is tried only on an attached socket. If either step fails, only a true result
    // from Close lets this thread report the end and release the session.
    if ((!attached || !session->ReceiveAsync()) && session->Close()) {
        pNotifier->OnSessionClose(session);
        pSessionPool->ReleaseSession(session);
    }
    // True even if the receive failed: the session was given the socket in Init, so the caller
    // must not close it.
    return true;
}

void xIOCPSocketServer::OnAcceptFailed(tagxIOCPOVERLAPPED* record)
{
    // Makes room under kAcceptLimit, but nCompletedAccepts stays as it is, so a failed accept does
    // not ask for a replacement.
    --listeners[ListenerOf(record)].nOutstandingAccepts;
    completionPort.CloseSocket(record->Overlapped.nAcceptedSocket);
    record->hSocket = kIOCPInvalidSocket;
}
