#include "service/FTPServiceThread.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "foundation/AutoLock.h"
#include "datachannel/DataChannelManager.h"
#include "ftp/FTPSessionManager.h"
#include "ftp/FTPSessionNotifier.h"
#include "ftp/FTPSessionPool.h"
#include "iocp/IOCPSocketServer.h"
#include "log/FileLog.h"
#include "platform/Network.h"
#include "service/ServiceOptions.h"
#include "foundation/StrUtils.h"
#include "zendro.h"

namespace
{
constexpr auto kTearDownPause = std::chrono::milliseconds(100);
}

CFTPServiceThread::CFTPServiceThread() = default;

CFTPServiceThread::~CFTPServiceThread()
{
    CloseService();
}

void CFTPServiceThread::StartService(const char* bindAddress, uint16_t port)
{
    std::lock_guard<std::mutex> hold(serviceLock);
    if (IsRunning()) {
        if (nServiceState.load() != ZENDRO_SERVICE_FAILED) {
            return;
        }
        // A failed run is ending on its own: let it end, then start anew.
        Stop();
    }
    nPort = port;
    {
        std::lock_guard<std::mutex> holdAddress(addressLock);
        strBindAddress = bindAddress != nullptr ? bindAddress : "";
    }
    // Settings given since the last start take effect now, before any
    // thread of this run exists.
    CServiceOptions::Instance().Activate();
    nServiceState = ZENDRO_SERVICE_STARTING;
    Start();
}

void CFTPServiceThread::CloseService()
{
    std::lock_guard<std::mutex> hold(serviceLock);
    Stop();
    nServiceState = ZENDRO_SERVICE_STOPPED;
}

// A control port that cannot listen ends the run at once: the host reads
// ZENDRO_SERVICE_FAILED and may start again, instead of a service that
// runs its heartbeat without ever accepting a connection.
void CFTPServiceThread::Execute()
{
    // Every other thread of the library runs while this one does.
    HoldLibraryWhileRunning();
    xFileLog::Instance().SetTotalSizeLimit(static_cast<int64_t>(CServiceOptions::Instance().Active()->nLogMaxTotalMB)
                                           << 20);
    xFileLog::Instance().Open(Utf8ToWide(CServiceOptions::Instance().Active()->logFolder), L"zendro.txt");
    BuildServer();
    const bool listening = WaitUntilListening();
    if (listening) {
        xFileLog::Instance().Write("Ftp Server started on port %d", static_cast<int>(nPort.load()));
        nServiceState = ZENDRO_SERVICE_RUNNING;
        while (!IsTerminated()) {
            IdleSleep(kHeartbeatMs);
        }
    }
    xFileLog::Instance().Write("Quiting Ftp Server ......");
    TearDownServer();
    xFileLog::Instance().Write("Done.");
    if (!listening && !IsTerminated()) {
        nServiceState = ZENDRO_SERVICE_FAILED;
    }
}

bool CFTPServiceThread::WaitUntilListening()
{
    xIOCPSocketServer* listener = nullptr;
    {
        std::lock_guard<std::mutex> hold(runLock);
        listener = server.get();
    }
    // Only this thread destroys the server, so it outlives the wait.
    while (listener != nullptr && !IsTerminated()) {
        switch (listener->WaitForListenResult(kListenPollMs)) {
        case xIOCPSocketServer::eListenState::Listening:
            return true;
        case xIOCPSocketServer::eListenState::Failed:
            xFileLog::Instance().Write("Ftp Server failed to start on port %d: %s", static_cast<int>(nPort.load()),
                                       listener->GetListenFailure().c_str());
            return false;
        case xIOCPSocketServer::eListenState::Pending:
            break;
        }
    }
    return false;
}

void CFTPServiceThread::BuildServer()
{
    CFTPSessionManager::Instance().Start();
    CDataChannelManager::Instance().Start();
    CDataChannelManager::Instance().StartWaitingThreads();
    std::lock_guard<std::mutex> hold(runLock);
    notifier = std::make_unique<CFTPSessionNotifier>();
    sessionPool = std::make_unique<CFTPSessionPool>();
    sessionPool->Start();
    server = std::make_unique<xIOCPSocketServer>(sessionPool.get(), notifier.get(), nPort.load(),
                                                 CServiceOptions::Instance().Active()->listenAddress,
                                                 CServiceOptions::Instance().Active()->bListenIPv6);
    server->Start();
}

void CFTPServiceThread::TearDownServer()
{
    std::unique_ptr<xIOCPSocketServer> oldServer;
    std::unique_ptr<CFTPSessionNotifier> oldNotifier;
    std::unique_ptr<CFTPSessionPool> oldPool;
    {
        std::lock_guard<std::mutex> hold(runLock);
        oldServer = std::move(server);
        oldNotifier = std::move(notifier);
        oldPool = std::move(sessionPool);
    }
    if (oldServer) {
        oldServer->StopAccepting();
        oldServer->Stop();
        std::this_thread::sleep_for(kTearDownPause);
        oldServer.reset();
    }
    // No command runs any more: every data channel lets go of its session
    // before the pool destroys the sessions.
    CDataChannelManager::Instance().ReleaseAllChannels();
    oldNotifier.reset();
    // With the workers gone nothing registers sessions any more. Forget the
    // ones this run registered before the pool destroys them, so that the
    // sweep (still running until the manager stops) never touches a freed
    // session and none counts against the limit after a restart.
    CFTPSessionManager::Instance().ClearSessions();
    if (oldPool) {
        oldPool->Stop();
        std::this_thread::sleep_for(kTearDownPause);
        oldPool.reset();
    }
    CFTPSessionManager::Instance().Stop();
    CDataChannelManager::Instance().Stop();
    CDataChannelManager::Instance().DeleteThreadInList(true);
    CDataChannelManager::Instance().EndParkedThreads();
}

bool CFTPServiceThread::GetSessionPoolCounts(size_t& inUse, size_t& pending, size_t& free)
{
    std::lock_guard<std::mutex> hold(runLock);
    if (!sessionPool) {
        return false;
    }
    inUse = sessionPool->GetUsingCount();
    pending = sessionPool->GetPendingCount();
    free = sessionPool->GetFreeCount();
    return true;
}

// Port 0 is left out: it cannot be listened on, and drawn from the pool it
// would read as "no port left".
void CFTPServiceThread::SetPassivePorts(uint16_t first, uint16_t last)
{
    xAutoLock hold(portLock);
    for (uint32_t port = std::max<uint32_t>(first, 1); port <= last; ++port) {
        passivePorts.push_back(static_cast<uint16_t>(port));
    }
}

// A port at random, not the front of the queue: the next port of a session
// must not be guessable by another client on the same address, who could
// connect to it first.
uint16_t CFTPServiceThread::TakePassivePort()
{
    xAutoLock hold(portLock);
    if (passivePorts.empty()) {
        return 0;
    }
    const size_t index = std::uniform_int_distribution<size_t>(0, passivePorts.size() - 1)(portRandom);
    const uint16_t port = passivePorts[index];
    passivePorts[index] = passivePorts.back();
    passivePorts.pop_back();
    return port;
}

void CFTPServiceThread::ReturnPassivePort(uint16_t port)
{
    xAutoLock hold(portLock);
    passivePorts.push_back(port);
}

size_t CFTPServiceThread::PassivePortCount()
{
    xAutoLock hold(portLock);
    return passivePorts.size();
}

std::string CFTPServiceThread::GetLocalAddress()
{
    {
        std::lock_guard<std::mutex> hold(addressLock);
        if (!strBindAddress.empty()) {
            return strBindAddress;
        }
    }
    // A server that listens on one address is reached there.
    const std::string listenAddress = CServiceOptions::Instance().Active()->listenAddress;
    if (!listenAddress.empty()) {
        return listenAddress;
    }
    const std::string resolved = ResolveFirstIPv4(LocalHostName());
    return resolved.empty() ? std::string("0.0.0.0") : resolved;
}

void CFTPServiceThread::SetMessageCallback(void* userData, ZENDRO_OnMsg callback)
{
    std::lock_guard<std::mutex> hold(callbackLock);
    callbacks.onMsg = callback;
    callbacks.onMsgUserData = userData;
}

void CFTPServiceThread::SetUploadStartCallback(void* userData, ZENDRO_OnFileUploadStart callback)
{
    std::lock_guard<std::mutex> hold(callbackLock);
    callbacks.onUploadStart = callback;
    callbacks.onUploadStartUserData = userData;
}

void CFTPServiceThread::SetUploadDataCallback(void* userData, ZENDRO_OnFileUploadData callback)
{
    std::lock_guard<std::mutex> hold(callbackLock);
    callbacks.onUploadData = callback;
    callbacks.onUploadDataUserData = userData;
}

void CFTPServiceThread::SetUploadData64Callback(void* userData, ZENDRO_OnFileUploadData64 callback)
{
    std::lock_guard<std::mutex> hold(callbackLock);
    callbacks.onUploadData64 = callback;
    callbacks.onUploadData64UserData = userData;
}

void CFTPServiceThread::SetStorageNameCallback(void* userData,
                                               ZENDRO_OnGetFtpStoragedFileName callback)
{
    std::lock_guard<std::mutex> hold(callbackLock);
    callbacks.onStorageName = callback;
    callbacks.onStorageNameUserData = userData;
}

void CFTPServiceThread::SetUploadFinishedCallback(void* userData,
                                                  ZENDRO_OnFileUploadFinished callback)
{
    std::lock_guard<std::mutex> hold(callbackLock);
    callbacks.onUploadFinished = callback;
    callbacks.onUploadFinishedUserData = userData;
}

void CFTPServiceThread::SetUploadReportCallback(void* userData, ZENDRO_OnUploadReport callback)
{
    std::lock_guard<std::mutex> hold(callbackLock);
    callbacks.onUploadReport = callback;
    callbacks.onUploadReportUserData = userData;
}

tagHostCallbacks CFTPServiceThread::GetCallbacks()
{
    std::lock_guard<std::mutex> hold(callbackLock);
    return callbacks;
}
