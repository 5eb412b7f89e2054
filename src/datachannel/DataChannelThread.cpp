#include "datachannel/DataChannelThread.h"

#include <algorithm>
#include <new>

#include "datachannel/DirectoryListing.h"
#include "datachannel/DownloadTransfer.h"
#include "datachannel/UploadTransfer.h"
#include "foundation/Application.h"
#include "foundation/FileUtils.h"
#include "foundation/StrUtils.h"
#include "foundation/TickCount.h"
#include "ftp/FTPPath.h"
#include "ftp/FTPSession.h"
#include "log/FileLog.h"
#include "platform/File.h"
#include "platform/FileSystem.h"
#include "platform/ServerSocket.h"
#include "platform/StreamSocket.h"
#include "service/FTPServiceThread.h"
#include "service/ServiceCounters.h"
#include "service/ServiceOptions.h"

namespace
{
const char* const kCantOpenReply = "425 Can't open data connection.";
const char* const kListOpeningReply = "150 Opening ASCII mode data connection for directory list.";
const char* const kTlsFailedReply = "522 Data connection refused: the TLS handshake failed (PROT P is on).";
const char* const kTlsNotResumedReply =
    "522 Data connection refused: it must resume the TLS session of the control connection.";
const char* const kBinaryOpeningReply = "150 Opening BINARY mode data connection for file transfer.";
const char* const kListDoneReply = "226 Transfer complete";
const char* const kConnectionClosedReply = "426 Connection closed; transfer aborted.";
}  // namespace

CDataChannelThread::CDataChannelThread(CFTPSession* session, int32_t passive, const std::string& ip,
                                       uint16_t port)
    : pSession(session),
      bPassive(passive),
      strIp(ip),
      nPort(port),
      strControlIp(session != nullptr ? session->GetClientIp() : std::string()),
      strUserName(session != nullptr ? session->GetUserName() : std::string()),
      callbacks(CFTPServiceThread::Instance().GetCallbacks()),
      nLastActivityTick(xGetTickCount())
{
}

std::string CDataChannelThread::PassiveReply(const std::string& ip, uint16_t port)
{
    return StrFormat("227 Entering Passive Mode(%s,%u,%u).", StrReplaceAll(ip, ".", ",").c_str(),
                     static_cast<unsigned>(port / 256), static_cast<unsigned>(port % 256));
}

// RFC 2428: the port only, so that a client behind NAT (or on IPv6) connects
// to the address it already reaches the server on.
std::string CDataChannelThread::ExtendedPassiveReply(uint16_t port)
{
    return StrFormat("229 Entering Extended Passive Mode (|||%u|)", static_cast<unsigned>(port));
}

CDataChannelThread::~CDataChannelThread()
{
    // The manager deletes a channel only after its thread ended; this keeps
    // any other owner from freeing one that still runs.
    RequestStop();
    Stop();
    CloseDataSocket();
    CloseListenSocket();
    ClearSessionReference();
}

bool CDataChannelThread::QueueListJob(const tagListingRequest& request)
{
    auto job = std::make_unique<DataChannelJob>();
    job->nKind = DataChannelJob::kListing;
    job->listing = request;
    return QueueJob(std::move(job));
}

bool CDataChannelThread::QueueListJob(const std::wstring& listDir)
{
    tagListingRequest request;
    request.strFolder = listDir;
    return QueueListJob(request);
}

bool CDataChannelThread::QueueUploadJob(int32_t storageMode, const std::wstring& localDir,
                                        const std::wstring& virtualPath, const std::wstring& storedName,
                                        int64_t restartOffset, int32_t append)
{
    auto job = std::make_unique<DataChannelJob>();
    job->nKind = DataChannelJob::kUpload;
    job->nStorageMode = storageMode;
    job->strLocalDir = localDir;
    job->strVirtualPath = virtualPath;
    job->strStoredName = storedName;
    job->nRestartOffset = restartOffset;
    job->bAppend = append;
    return QueueJob(std::move(job));
}

bool CDataChannelThread::QueueDownloadJob(const std::wstring& localFile, int64_t restartOffset)
{
    auto job = std::make_unique<DataChannelJob>();
    job->nKind = DataChannelJob::kDownload;
    job->strLocalFile = localFile;
    job->nRestartOffset = restartOffset;
    return QueueJob(std::move(job));
}

bool CDataChannelThread::QueueJob(std::unique_ptr<DataChannelJob> job)
{
    {
        std::lock_guard<std::mutex> hold(queueLock);
        if (jobQueue.size() >= kMaxQueuedJobs) {
            return false;
        }
        jobQueue.push_back(std::move(job));
    }
    queueSignal.notify_all();
    return true;
}

std::unique_ptr<DataChannelJob> CDataChannelThread::PopJob()
{
    std::lock_guard<std::mutex> hold(queueLock);
    if (jobQueue.empty()) {
        return nullptr;
    }
    std::unique_ptr<DataChannelJob> job = std::move(jobQueue.front());
    jobQueue.pop_front();
    return job;
}

void CDataChannelThread::RequestStop(bool serviceStopping)
{
    if (serviceStopping) {
        bServiceStopping = true;
    }
    {
        std::lock_guard<std::mutex> hold(queueLock);
        bStopRequested = true;
    }
    queueSignal.notify_all();
    std::lock_guard<std::mutex> hold(socketLock);
    if (hListenSocket >= 0) {
        ShutdownBoth(hListenSocket);
    }
    if (pDataSocket) {
        pDataSocket->Shutdown();
    }
}

void CDataChannelThread::DetachSession(const CFTPSession* session)
{
    std::lock_guard<std::mutex> hold(sessionLock);
    if (pSession == session) {
        pSession = nullptr;
    }
}

void CDataChannelThread::DetachSession()
{
    std::lock_guard<std::mutex> hold(sessionLock);
    pSession = nullptr;
}

bool CDataChannelThread::ServesSession(const CFTPSession* session)
{
    std::lock_guard<std::mutex> hold(sessionLock);
    return pSession != nullptr && pSession == session;
}

bool CDataChannelThread::ShouldStop()
{
    return bStopRequested.load() || IsTerminated();
}

void CDataChannelThread::Execute()
{
    if (IsPassive()) {
        if (!OpenPassivePort()) {
            // Port and reference go first, so a PASV right after the 425
            // gets a fresh channel.
            CFTPServiceThread::Instance().ReturnPassivePort(nPort);
            ClearSessionReference();
            SendChannelReply(kCantOpenReply);
            return;
        }
        const uint16_t port = nPort.load();
        SendChannelReply(bPassive == kExtendedPassive ? ExtendedPassiveReply(port) : PassiveReply(strIp, port));
    }
    bool failReported = false;
    while (!ShouldStop()) {
        if (!OpenDataConnection()) {
            if (!failReported) {
                SendChannelReply(kCantOpenReply);
                failReported = true;
            }
            WaitForStop(kReconnectPauseMs);
            continue;
        }
        failReported = true;
        ServeOneJob();
        CloseDataSocket();
        if (!IsPassive()) {
            break;
        }
    }
    EndChannel();
}

void CDataChannelThread::EndChannel()
{
    CloseDataSocket();
    if (IsPassive()) {
        // Closed before the port goes back, so its next channel can bind it.
        CloseListenSocket();
        CFTPServiceThread::Instance().ReturnPassivePort(nPort);
    }
    ClearSessionReference();
}

bool CDataChannelThread::OpenDataConnection()
{
    return IsPassive() ? AcceptConnection() : ConnectActive();
}

void CDataChannelThread::WaitForStop(unsigned ms)
{
    std::unique_lock<std::mutex> hold(queueLock);
    queueSignal.wait_for(hold, std::chrono::milliseconds(ms), [this] { return bStopRequested.load(); });
}

void CDataChannelThread::ServeOneJob()
{
    std::unique_ptr<DataChannelJob> job = WaitForConnectionJob();
    if (!job || !TakeFreshConnectionIfAbandoned()) {
        return;
    }
    RunJob(*job);
    MarkActivity();
}

std::unique_ptr<DataChannelJob> CDataChannelThread::WaitForConnectionJob()
{
    std::unique_ptr<DataChannelJob> job;
    {
        std::lock_guard<std::mutex> hold(queueLock);
        bConnectionIdle = true;
    }
    while (!job && !ShouldStop()) {
        std::unique_lock<std::mutex> hold(queueLock);
        if (bDiscardConnection) {
            break;
        }
        if (!jobQueue.empty()) {
            job = std::move(jobQueue.front());
            jobQueue.pop_front();
            break;
        }
        queueSignal.wait_for(hold, std::chrono::milliseconds(kJobWaitMs),
                             [this] { return bStopRequested.load() || bDiscardConnection || !jobQueue.empty(); });
    }
    std::lock_guard<std::mutex> hold(queueLock);
    bConnectionIdle = false;
    bDiscardConnection = false;
    return job;
}

// A connection still in the backlog (the channel takes it with its job) is
// closed here, before the PASV reply goes out, so that the client's next
// connection is the only one left; one already accepted is closed by the
// channel's thread.
void CDataChannelThread::DiscardIdleConnection()
{
    {
        std::lock_guard<std::mutex> hold(queueLock);
        if (!IsPassive() || !jobQueue.empty()) {
            return;
        }
        if (bAwaitingJob) {
            DiscardWaitingConnections();
        }
        if (!bConnectionIdle) {
            return;
        }
        bDiscardConnection = true;
    }
    queueSignal.notify_all();
}

void CDataChannelThread::DiscardWaitingConnections()
{
    std::lock_guard<std::mutex> hold(socketLock);
    for (int closed = 0; closed < kMaxAbandonedConnections && hListenSocket >= 0; ++closed) {
        if (PollSocket(hListenSocket, 0) != ePollResult::Ready) {
            return;
        }
        std::string peerIp;
        const xSocketHandle accepted = AcceptPeer(hListenSocket, peerIp);
        if (accepted < 0) {
            return;
        }
        CloseSocket(accepted);
    }
}

// A client that gave up a data connection (after a refused command) and
// connected again without a new PASV left the old one closed in our hands
// and the new one waiting: the job takes the new one. After several refused
// commands in a row several closed ones wait, oldest first, before the one
// the client still holds: each is passed over in turn (the listen backlog
// holds a handful at most). A connection the client closed after sending data keeps
// its data (an upload that finished before its 150), and so does one with
// nobody waiting behind it.
bool CDataChannelThread::TakeFreshConnectionIfAbandoned()
{
    for (int skipped = 0; skipped < kMaxAbandonedConnections; ++skipped) {
        if (!IsPassive() || !pDataSocket->HasPeerClosedSilently() ||
            PollSocket(hListenSocket, 0) != ePollResult::Ready) {
            return true;
        }
        CloseDataSocket();
        if (!AcceptConnection(true)) {
            SendChannelReply(kCantOpenReply);
            return false;
        }
    }
    return true;
}

void CDataChannelThread::RunJob(const DataChannelJob& job)
{
    if (ShouldStop()) {
        return;
    }
    switch (job.nKind) {
    case DataChannelJob::kListing:
        SendChannelReply(kListOpeningReply);
        if (ProtectConnection(job)) {
            DoListJob(job);
        }
        break;
    case DataChannelJob::kUpload:
        SendChannelReply(kBinaryOpeningReply);
        if (ProtectConnection(job)) {
            DoFileUploadJob(job);
        }
        break;
    case DataChannelJob::kDownload:
        SendChannelReply(kBinaryOpeningReply);
        if (ProtectConnection(job)) {
            DoFileDownloadJob(job);
        }
        break;
    default:
        break;
    }
}

// After the 150 (the client starts its handshake once it has read it): the
// TLS handshake of a protected job, and the resumption check. On failure
// the job's final reply is sent and the connection closed.
bool CDataChannelThread::ProtectConnection(const DataChannelJob& job)
{
    if (!job.protection.IsOn()) {
        return true;
    }
    xClientSocket& socket = *pDataSocket;
    const int waitMs = static_cast<int>(CServiceOptions::Instance().Active()->nTlsHandshakeTimeoutS) * 1000;
    if (!socket.StartServerTls(job.protection.context, job.protection.strSessionTag, waitMs)) {
        xFileLog::Instance().Write("CDataChannelThread::ProtectConnection, no TLS on the data connection of %s: %s",
                                   strControlIp.c_str(), WideToUtf8(socket.GetLastErrorText()).c_str());
        CloseDataSocket();
        SendReply(kTlsFailedReply);
        return false;
    }
    if (job.protection.bRequireResume && socket.ResumedTlsTag() != job.protection.strSessionTag) {
        xFileLog::Instance().Write(
            "CDataChannelThread::ProtectConnection, the data connection of %s did not resume the control "
            "connection's TLS session (%s), refused",
            strControlIp.c_str(), socket.IsTlsResumed() ? "it resumed another one" : "full handshake");
        CloseDataSocket();
        SendReply(kTlsNotResumedReply);
        return false;
    }
    return true;
}

// A port of the pool may be held by another socket of the machine (the
// system hands ports of its ephemeral range to outgoing connections): such a
// port is skipped for another one of the pool, up to kPassiveBindAttempts in
// all. The ports that could not be bound go back to the pool afterwards, so
// this channel does not draw them again.
bool CDataChannelThread::OpenPassivePort()
{
    CFTPServiceThread& service = CFTPServiceThread::Instance();
    std::vector<uint16_t> taken;
    bool open = CreatePassiveChannel();
    for (int attempt = 1; !open && attempt < kPassiveBindAttempts && !ShouldStop(); ++attempt) {
        const uint16_t next = service.TakePassivePort();
        if (next == 0) {
            break;
        }
        taken.push_back(nPort);
        nPort = next;
        open = CreatePassiveChannel();
    }
    for (const uint16_t port : taken) {
        service.ReturnPassivePort(port);
    }
    return open;
}

bool CDataChannelThread::CreatePassiveChannel()
{
    xFileLog::Instance().Write("Init ... ...\n");
    // The client connects over the network its control connection uses.
    const bool ipv6 = IPAddressFamily(strControlIp) == 6;
    const xSocketHandle socket = CreateBlockingSocket(ipv6 ? 6 : 4);
    if (socket < 0) {
        return false;
    }
    SetReuseAddress(socket);
    // With listen.address the data ports listen where the control port does
    // (there are no IPv6 sessions then).
    const std::string& listenAddress = CServiceOptions::Instance().Active()->listenAddress;
    if (!(ipv6 ? BindAnyIPv6Address(socket, nPort) : BindAddress(socket, listenAddress, nPort))) {
        const std::string error = WideToAnsi(GetLastErrorText());
        xFileLog::Instance().Write(
            "CDataChannelThreadBase::CreatePassiveChannel,Failed to bind socket on ip=%s, port=%d,error=%s, "
            "please make sure no other software is using this port.\n",
            strIp.c_str(), static_cast<int>(nPort), error.c_str());
        CloseSocket(socket);
        return false;
    }
    if (!ListenOn(socket, kListenBacklog)) {
        const std::string error = WideToAnsi(GetLastErrorText());
        xFileLog::Instance().Write(
            "CDataChannelThreadBase::CreatePassiveChannel,Failed to listen on  ip=%s, port=%d,error = %s ,"
            "please make sure no other software is using this port.",
            strIp.c_str(), static_cast<int>(nPort), error.c_str());
        CloseSocket(socket);
        return false;
    }
    {
        std::lock_guard<std::mutex> hold(socketLock);
        hListenSocket = socket;
        if (bStopRequested.load()) {
            ShutdownBoth(hListenSocket);
        }
    }
    xFileLog::Instance().Write("CDataChannelThreadBase::CreatePassiveChannel,Service on port : %s:%d is ready.\n",
                               strIp.c_str(), static_cast<int>(nPort));
    return true;
}

// Waits up to kAcceptWaitMs for the session's client. A connection from any
// other address is closed and logged, and the wait goes on: whoever guesses
// the port must not read or plant a device's file.
//
// The connection is taken from the backlog when its job is queued (or, with
// `jobInHand`, at once), not when it arrives: the thread then wakes once per
// transfer (for the job) instead of twice. Without a job it looks at the
// backlog every kJobWaitMs, so a stranger's connection is still refused
// within a second and a client that connects and sends nothing holds an
// accepted connection as before.
bool CDataChannelThread::AcceptConnection(bool jobInHand)
{
    const int64_t deadline = xGetTickCount() + kAcceptWaitMs;
    for (;;) {
        const int64_t remaining = deadline - xGetTickCount();
        if (ShouldStop() || hListenSocket < 0 || remaining <= 0) {
            return false;
        }
        const bool jobQueued = jobInHand || WaitForQueuedJob(std::min<int64_t>(remaining, kJobWaitMs));
        if (ShouldStop()) {
            return false;
        }
        const int64_t left = std::max<int64_t>(deadline - xGetTickCount(), 0);
        const ePollResult polled = PollSocket(hListenSocket, jobQueued ? static_cast<int>(left) : 0);
        if (polled == ePollResult::TimedOut && !jobQueued) {
            continue;
        }
        if (polled != ePollResult::Ready || ShouldStop()) {
            return false;
        }
        const eAccepted accepted = AcceptFromSessionClient();
        if (accepted != eAccepted::Stranger) {
            return accepted == eAccepted::Client;
        }
    }
}

// A stranger's connection is closed and logged.
CDataChannelThread::eAccepted CDataChannelThread::AcceptFromSessionClient()
{
    std::string peerIp;
    const xSocketHandle accepted = AcceptPeer(hListenSocket, peerIp);
    if (accepted < 0) {
        ConsoleTrace("CDataChannelThreadBase::CreatePassiveChannel,Failed to accepted new connection.\n");
        return eAccepted::Failed;
    }
    if (!SameIPAddress(peerIp, strControlIp)) {
        xFileLog::Instance().Write(
            "CDataChannelThreadBase::AcceptConnection, Refused data connection from %s on port %d, "
            "the control connection is from %s.\n",
            peerIp.c_str(), static_cast<int>(nPort), strControlIp.c_str());
        CloseSocket(accepted);
        return eAccepted::Stranger;
    }
    ConsoleTrace("CDataChannelThreadBase::CreatePassiveChannel,New connection accepted.\n");
    // The kernel's buffer of a data connection is left to the kernel's
    // tuning: it grows for a fast stream (a fixed size held a fast
    // upload back) and stays small for the many slow ones.
    InstallDataSocket(std::make_unique<xClientSocket>(accepted));
    return eAccepted::Client;
}

// True as soon as a job is queued (it stays queued), false once `ms` passed
// or a stop came without one. Meanwhile bAwaitingJob lets
// DiscardIdleConnection clear the backlog: nothing else accepts then.
bool CDataChannelThread::WaitForQueuedJob(int64_t ms)
{
    std::unique_lock<std::mutex> hold(queueLock);
    bAwaitingJob = true;
    queueSignal.wait_for(hold, std::chrono::milliseconds(ms),
                         [this] { return bStopRequested.load() || !jobQueue.empty(); });
    bAwaitingJob = false;
    return !jobQueue.empty();
}

bool CDataChannelThread::ConnectActive()
{
    InstallDataSocket(std::make_unique<xClientSocket>());
    if (!pDataSocket->ConnectWithRetry(AnsiToWide(strIp), nPort)) {
        CloseDataSocket();
        return false;
    }
    return true;
}

void CDataChannelThread::InstallDataSocket(std::unique_ptr<xClientSocket> socket)
{
    std::lock_guard<std::mutex> hold(socketLock);
    pDataSocket = std::move(socket);
    if (bStopRequested.load()) {
        pDataSocket->Shutdown();
    }
}

void CDataChannelThread::CloseDataSocket()
{
    std::unique_ptr<xClientSocket> closing;
    {
        std::lock_guard<std::mutex> hold(socketLock);
        closing = std::move(pDataSocket);
    }
}

void CDataChannelThread::CloseListenSocket()
{
    xSocketHandle closing = kInvalidSocketHandle;
    {
        std::lock_guard<std::mutex> hold(socketLock);
        closing = hListenSocket;
        hListenSocket = kInvalidSocketHandle;
    }
    if (closing >= 0) {
        CloseSocket(closing);
    }
}

void CDataChannelThread::SendChannelReply(const std::string& text)
{
    if (!ShouldStop()) {
        SendReply(text);
    }
}

void CDataChannelThread::SendReply(const std::string& text)
{
    std::lock_guard<std::mutex> hold(sessionLock);
    if (pSession != nullptr) {
        pSession->SendFtpResponse(text, false);
    }
}

// Transfers call this for every 64 KiB they handle; within one tick of the
// clock a second refresh would write the same times again, so it costs one
// clock read and nothing more.
void CDataChannelThread::MarkActivity()
{
    const int64_t now = xGetTickCount();
    if (nLastActivityTick.exchange(now) == now) {
        return;
    }
    std::lock_guard<std::mutex> hold(sessionLock);
    if (pSession != nullptr) {
        pSession->Touch();
    }
}

// One indivisible compare-and-clear: a channel that was replaced never
// clears its successor.
void CDataChannelThread::ClearSessionReference()
{
    std::lock_guard<std::mutex> hold(sessionLock);
    if (pSession != nullptr) {
        CDataChannelThread* expected = this;
        pSession->pDataChannel.compare_exchange_strong(expected, nullptr);
    }
}

// The listing goes out piece by piece as it is read from the folder.
void CDataChannelThread::DoListJob(const DataChannelJob& job)
{
    int blocks = 0;
    const eListingResult result = WriteListing(job.listing, [&](const std::string& piece) {
        const int32_t length = static_cast<int32_t>(piece.size());
        if (ShouldStop()) {
            return false;
        }
        const int32_t sent = pDataSocket->SendAll(piece.data(), length);
        CountEvent(eServiceCounter::BytesSent, static_cast<uint64_t>(std::max<int32_t>(sent, 0)));
        if (sent != length) {
            return false;
        }
        CountBlock(blocks);
        return true;
    });
    SendReply(result == eListingResult::Done ? kListDoneReply : kConnectionClosedReply);
}

bool CDataChannelThread::DoFileUploadJob(const DataChannelJob& job)
{
    return CUploadTransfer(*this, job).Run();
}

bool CDataChannelThread::DoFileDownloadJob(const DataChannelJob& job)
{
    return CDownloadTransfer(*this, job).Run();
}
