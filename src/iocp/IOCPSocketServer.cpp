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
    return WideToAnsi(GetLastErrorText());
}
}

xIOCPSocketServer::xIOCPSocketServer(xIOCPSessionPoolBase* sessionPool, xIOCPNotifierBase* notifier, int32_t port,
                                     std::string listenAddress)
    : xIOCPServiceBase(sessionPool, notifier), nPort(port), strListenAddress(std::move(listenAddress))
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
        workers.back()->Start();
    }
}

xIOCPSocketServer::~xIOCPSocketServer()
{
    ConsoleTrace("Closing ... ... \n");
    CloseListeningSocket();
    acceptSignals.SignalAcceptWake();
    xThread::Stop();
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
    bStop = true;
    if (hListenSocket >= 0) {
        completionPort.CloseSocket(hListenSocket);
        hListenSocket = kInvalidSocketHandle;
    }
}

void xIOCPSocketServer::Execute()
{
    ConsoleTrace("xIOCPSocketServer::Execute, Init ... ...\n");
    if (!OpenListeningSocket()) {
        SetListenResult(eListenState::Failed, bStop ? "stopped before listening" : "");
        return;
    }
    for (int32_t i = 0; i < kInitialAccepts; ++i) {
        const eAcceptPost posted = DoAsyncAccept();
        if (posted == eAcceptPost::Stopped) {
            break;
        }
        if (posted == eAcceptPost::Posted) {
            ++nOutstandingAccepts;
        }
    }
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
        const int32_t count =
            fired == xIOCPAcceptSignals::kAcceptWake ? kAcceptBurst : nCompletedAccepts.exchange(0);
        RefillAccepts(count);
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
    completionPort.SetConnectionWaitingHandler([this] { acceptSignals.SignalAcceptWake(); });
    std::lock_guard<std::mutex> hold(listenLock);
    if (bStop || completionPort.Associate(socket, nullptr) != 0) {
        completionPort.CloseSocket(socket);
        return false;
    }
    hListenSocket = socket;
    nBoundPort = BoundPort(socket);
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
    stateChanged.wait_for(hold, std::chrono::milliseconds(ms), [this] { return eListen != eListenState::Pending; });
    return eListen;
}

std::string xIOCPSocketServer::GetListenFailure()
{
    std::lock_guard<std::mutex> hold(stateLock);
    return strListenFailure;
}

void xIOCPSocketServer::RefillAccepts(int32_t count)
{
    for (int32_t i = 0; i < count; ++i) {
        if (nOutstandingAccepts.load() >= kAcceptLimit) {
            break;
        }
        const eAcceptPost posted = DoAsyncAccept();
        if (posted == eAcceptPost::Stopped) {
            break;
        }
        if (posted == eAcceptPost::Posted) {
            ++nOutstandingAccepts;
        } else {
            ConsoleTraceGbk(kPostFailedTrace);
        }
    }
}

// A stop can close the listening socket while the accept thread is still
// posting (the first 200 take a while where each accept makes its socket):
// the posts left are then dropped quietly, not traced as failures.
xIOCPSocketServer::eAcceptPost xIOCPSocketServer::DoAsyncAccept()
{
    tagxIOCPOVERLAPPED* record = overLappedPool.Alloc(kAcceptBlockBytes);
    if (record == nullptr) {
        return eAcceptPost::Failed;
    }
    record->nKind = kIOCPAccept;
    bool stopped = false;
    int error = 0;
    {
        std::lock_guard<std::mutex> hold(listenLock);
        stopped = bStop || hListenSocket < 0;
        if (!stopped) {
            error = completionPort.PostAccept(hListenSocket, &record->Overlapped, record->DataBuf.buf,
                                              record->DataBuf.len);
        }
    }
    if (!stopped && error == 0) {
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
    --nOutstandingAccepts;
    ++nCompletedAccepts;
    acceptSignals.SignalAcceptDone();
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
    xIPv4Endpoint local;
    xIPv4Endpoint remote;
    xCompletionPort::ParseAcceptAddresses(record->DataBuf.buf, record->DataBuf.len, local, remote);
    session->Init(record->hSocket, remote, local, ++nConnectionCount);
    pNotifier->OnSessionStart(session);
    const bool attached = completionPort.Associate(record->hSocket, session) == 0;
    if ((!attached || !session->ReceiveAsync()) && session->Close()) {
        pNotifier->OnSessionClose(session);
        pSessionPool->ReleaseSession(session);
    }
    return true;
}

void xIOCPSocketServer::OnAcceptFailed(tagxIOCPOVERLAPPED* record)
{
    --nOutstandingAccepts;
    completionPort.CloseSocket(record->Overlapped.nAcceptedSocket);
    record->hSocket = kIOCPInvalidSocket;
}
