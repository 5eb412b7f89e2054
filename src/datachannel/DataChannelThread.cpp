#include "datachannel/DataChannelThread.h"

#include <algorithm>
#include <new>

#include "datachannel/DirectoryListing.h"
#include "datachannel/UploadClaims.h"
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
const char* const kBinaryOpeningReply = "150 Opening BINARY mode data connection for file transfer.";
const char* const kListDoneReply = "226 Transfer complete";
const char* const kConnectionClosedReply = "426 Connection closed; transfer aborted.";
const char* const kNoBufferReply = "426 Failed to alloc buffer for file transfer,transfer aborted.";
const char* const kReceiveTimeoutReply = "426 Receive data timeout,transfer aborted.";
const char* const kNameFormatReply = "450 Failed to file name format, transfer aborted.";
const char* const kModeReply = "450 Failed to file name format 1, transfer aborted.";
const char* const kTargetDirReply = "450 Failed to create target directory, transfer aborted.";
const char* const kCreateFileReply = "450 Failed to create file, transfer aborted.";
const char* const kWriteReply =
    "450 Failed to wirte received data, disk is full or permission denied,transfer aborted.";
const char* const kOpenFileReply = "450 Failed to open file or file dose not exists, transfer aborted.";
const char* const kSendFailedReply = "450 Failed to wirte send data, transfer aborted.";
const char* const kFileBusyReply = "450 Another upload is writing this file, transfer aborted.";
const char* const kBadRestartReply = "554 Requested action not taken: invalid REST parameter.";

using FilePtr = std::unique_ptr<xFile>;

// Unbuffered, so that each block is one write call and a full disk shows at
// the block that did not fit. Opened within the job's scope: a link that
// leads out of the home folder is never followed. Null when the file cannot
// be opened.
FilePtr OpenFile(const xFolderScope& scope, const std::wstring& path, eFileMode mode)
{
    auto file = std::make_unique<xFile>();
    if (!ScopedOpenFile(scope, WideToUtf8(path), mode, *file)) {
        return nullptr;
    }
    return file;
}

// Whether an upload's restart offset can be honoured: never beyond the
// file's current size (a missing file has size 0), so that no gap of zeros
// is made and a wrong offset never writes at 0 instead.
bool RestartOffsetFits(const std::wstring& path, const DataChannelJob& job)
{
    if (job.nRestartOffset <= 0) {
        return true;
    }
    const int64_t size = FileExists(job.scope, path) ? GetFileSize64(job.scope, path) : 0;
    return size >= 0 && job.nRestartOffset <= size;
}

// Opens the upload's target and sets where its first byte lands. With a
// restart offset (checked by RestartOffsetFits) a STOR keeps the bytes
// before it and writes from it on. Without the right to overwrite, only a
// new file is made (atomically: a file that appears meanwhile is kept).
FilePtr OpenUploadTarget(const std::wstring& path, const DataChannelJob& job, uint64_t& fileOffset)
{
    fileOffset = 0;
    if (!FileExists(job.scope, path)) {
        return OpenFile(job.scope, path, job.bMayOverwrite ? eFileMode::CreateReadWrite : eFileMode::CreateNew);
    }
    if (!job.bMayOverwrite) {
        return nullptr;
    }
    if (job.bAppend != 0) {
        FilePtr file = OpenFile(job.scope, path, eFileMode::AppendReadWrite);
        if (file) {
            fileOffset = static_cast<uint64_t>(std::max<int64_t>(file->Size(), 0));
        }
        return file;
    }
    if (job.nRestartOffset <= 0) {
        return OpenFile(job.scope, path, eFileMode::CreateReadWrite);
    }
    FilePtr file = OpenFile(job.scope, path, eFileMode::ReadWrite);
    if (file && !file->Seek(job.nRestartOffset)) {
        file.reset();
    }
    if (file) {
        fileOffset = static_cast<uint64_t>(job.nRestartOffset);
    }
    return file;
}

// What one read of a block at `offset` gets: the rest of the file, at most a
// block, and never less than what was already sent of it.
int32_t BlockLengthAt(const xFile& file, int64_t offset, int32_t sent)
{
    const int64_t size = file.Size();
    int64_t length = size >= 0 ? size - offset : sent;
    length = std::min<int64_t>(length, CDataChannelThread::kBlockSize);
    return static_cast<int32_t>(std::max<int64_t>(length, sent));
}

// How long an upload may receive nothing before it fails with 426; 0 for
// no limit (the upload.idle-timeout-s setting).
int32_t UploadIdleTimeoutMs()
{
    return static_cast<int32_t>(CServiceOptions::Instance().Active()->nUploadIdleTimeoutS * 1000);
}

bool AllocateBlock(std::vector<char>& buffer)
{
    try {
        buffer.resize(CDataChannelThread::kBlockSize);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Kibibytes per second since `startTick`, over the low 32 bits of the clock
// as a signed difference; less than 1 ms counts as 1 ms.
double DownloadSpeed(int64_t transferred, int64_t startTick)
{
    int32_t elapsed = static_cast<int32_t>(static_cast<uint32_t>(xGetTickCount()) -
                                           static_cast<uint32_t>(startTick));
    if (elapsed == 0) {
        elapsed = 1;
    }
    return (static_cast<double>(transferred) / 1024.0) / (static_cast<double>(elapsed) / 1000.0);
}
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

void CDataChannelThread::DiscardIdleConnection()
{
    {
        std::lock_guard<std::mutex> hold(queueLock);
        if (!IsPassive() || !bConnectionIdle || !jobQueue.empty()) {
            return;
        }
        bDiscardConnection = true;
    }
    queueSignal.notify_all();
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
        if (!AcceptConnection()) {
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
        DoListJob(job);
        break;
    case DataChannelJob::kUpload:
        SendChannelReply(kBinaryOpeningReply);
        DoFileUploadJob(job);
        break;
    case DataChannelJob::kDownload:
        SendChannelReply(kBinaryOpeningReply);
        DoFileDownloadJob(job);
        break;
    default:
        break;
    }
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
bool CDataChannelThread::AcceptConnection()
{
    const int64_t deadline = xGetTickCount() + kAcceptWaitMs;
    for (;;) {
        const int64_t remaining = deadline - xGetTickCount();
        if (ShouldStop() || hListenSocket < 0 || remaining <= 0) {
            return false;
        }
        if (PollSocket(hListenSocket, static_cast<int>(remaining)) != ePollResult::Ready || ShouldStop()) {
            return false;
        }
        std::string peerIp;
        const xSocketHandle accepted = AcceptPeer(hListenSocket, peerIp);
        if (accepted < 0) {
            ConsoleTrace("CDataChannelThreadBase::CreatePassiveChannel,Failed to accepted new connection.\n");
            return false;
        }
        if (!SameIPAddress(peerIp, strControlIp)) {
            xFileLog::Instance().Write(
                "CDataChannelThreadBase::AcceptConnection, Refused data connection from %s on port %d, "
                "the control connection is from %s.\n",
                peerIp.c_str(), static_cast<int>(nPort), strControlIp.c_str());
            CloseSocket(accepted);
            continue;
        }
        ConsoleTrace("CDataChannelThreadBase::CreatePassiveChannel,New connection accepted.\n");
        SetReceiveBufferSize(accepted, kDataReceiveBufferBytes);
        InstallDataSocket(std::make_unique<xClientSocket>(accepted));
        return true;
    }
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

void CDataChannelThread::MarkActivity()
{
    nLastActivityTick = xGetTickCount();
    std::lock_guard<std::mutex> hold(sessionLock);
    if (pSession != nullptr) {
        pSession->Touch();
    }
}

void CDataChannelThread::CountBlock(int& blocks)
{
    ++blocks;
    if (blocks % kBlocksPerActivityRefresh == 0) {
        MarkActivity();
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
    std::vector<char> buffer;
    if (!AllocateBlock(buffer)) {
        SendReply(kNoBufferReply);
        CountEvent(eServiceCounter::UploadsFailed);
        return false;
    }
    pDataSocket->SetReceiveTimeout(UploadIdleTimeoutMs());
    int64_t received = 0;
    std::string guidText;
    uint64_t uploadHandle = 0;
    const int32_t mode = job.nStorageMode;
    if (mode == 0 || mode == 2) {
        if (WStrSplit(job.strVirtualPath, L"/").size() < 3) {
            SendReply(kNameFormatReply);
            CountEvent(eServiceCounter::UploadsFailed);
            return false;
        }
        guidText = UploadGuidText(WideToUtf8(job.strVirtualPath));
    }
    const int64_t startTick = xGetTickCount();
    if (callbacks.onUploadStart != nullptr) {
        callbacks.onUploadStart(&uploadHandle, guidText.c_str(), nPort, callbacks.onUploadStartUserData);
    }
    xFileLog::Instance().Write("CDataChannelThread::DoFileUploadJob nMode:%d ### strGUID:%s \n", mode,
                               guidText.c_str());

    eReceiveOutcome outcome = eReceiveOutcome::Failed;
    std::wstring storedPath;
    if (mode == 0) {
        outcome = ReceiveToHost(uploadHandle, buffer, received);
    } else if (mode == 1 || mode == 2) {
        outcome = ReceiveToFile(uploadHandle, job, buffer, received, mode == 2, storedPath);
    } else {
        SendReply(kModeReply);
    }
    const int result = outcome == eReceiveOutcome::Complete ? 1 : 0;
    if (result == 1) {
        SendReply(StrFormat("226 Transfer complete %lld bytes recived.", static_cast<long long>(received)));
    }
    CountEvent(result == 1 ? eServiceCounter::UploadsSucceeded : eServiceCounter::UploadsFailed);
    std::vector<char>().swap(buffer);
    if (callbacks.onUploadFinished != nullptr) {
        callbacks.onUploadFinished(uploadHandle, result, callbacks.onUploadFinishedUserData);
    }
    ReportUpload(job, uploadHandle, guidText, storedPath, result, received, startTick);
    return result == 1;
}

void CDataChannelThread::ReportUpload(const DataChannelJob& job, uint64_t uploadHandle, const std::string& guidText,
                                      const std::wstring& storedPath, int result, int64_t received,
                                      int64_t startTick)
{
    if (callbacks.onUploadReport == nullptr) {
        return;
    }
    const std::string stored = WideToUtf8(storedPath);
    const std::string clientPath = WideToUtf8(job.strVirtualPath);
    ZENDRO_UploadReport report{};
    report.structSize = sizeof(report);
    report.version = ZENDRO_UPLOAD_REPORT_VERSION;
    report.result = result;
    report.storageMode = job.nStorageMode;
    report.uploadHandle = uploadHandle;
    report.bytesReceived = static_cast<uint64_t>(std::max<int64_t>(received, 0));
    report.durationMs = static_cast<uint64_t>(std::max<int64_t>(xGetTickCount() - startTick, 0));
    report.storedPath = stored.c_str();
    report.clientPath = clientPath.c_str();
    report.userName = strUserName.c_str();
    report.clientAddress = strControlIp.c_str();
    report.guidText = guidText.c_str();
    report.dataPort = nPort;
    callbacks.onUploadReport(&report, callbacks.onUploadReportUserData);
}

// A receive that got no data: a time-out or, while the channel is not being
// stopped, a connection error fails the upload; an orderly close or a stop
// completes it.
CDataChannelThread::eReceiveOutcome CDataChannelThread::EndOfStream(int32_t count, bool timedOut)
{
    if (timedOut) {
        SendReply(kReceiveTimeoutReply);
        return eReceiveOutcome::Failed;
    }
    if (count < 0 && !ShouldStop()) {
        SendReply(kConnectionClosedReply);
        return eReceiveOutcome::Failed;
    }
    return ShouldStop() ? StoppedOutcome() : eReceiveOutcome::Complete;
}

// A service that stops shuts the data connection down under the client:
// what it had not yet received is lost, so the client must not read 226.
CDataChannelThread::eReceiveOutcome CDataChannelThread::StoppedOutcome()
{
    if (!bServiceStopping.load()) {
        return eReceiveOutcome::Complete;
    }
    SendReply(kConnectionClosedReply);
    return eReceiveOutcome::Failed;
}

// Receives blocks until the end of the stream or a stop and hands each to
// `store` with its file offset; `store` answers false, after sending its
// reply, to fail the upload.
CDataChannelThread::eReceiveOutcome CDataChannelThread::ReceiveBlocks(std::vector<char>& buffer, int64_t& received,
                                                                      uint64_t fileOffset, const BlockSink& store)
{
    int blocks = 0;
    for (;;) {
        if (ShouldStop()) {
            return StoppedOutcome();
        }
        bool timedOut = false;
        const int32_t count = pDataSocket->Receive(buffer.data(), kBlockSize, timedOut);
        if (count <= 0) {
            return EndOfStream(count, timedOut);
        }
        received += count;
        CountEvent(eServiceCounter::BytesReceived, static_cast<uint64_t>(count));
        if (!store(buffer.data(), count, fileOffset)) {
            return eReceiveOutcome::Failed;
        }
        fileOffset += static_cast<uint64_t>(count);
        CountBlock(blocks);
    }
}

// The 64-bit data callback when the host registered it, otherwise the
// classic one with the offset's low 32 bits.
bool CDataChannelThread::HandToHost(uint64_t uploadHandle, const char* data, int32_t length, uint64_t fileOffset)
{
    int accepted = 1;
    if (callbacks.onUploadData64 != nullptr) {
        accepted = callbacks.onUploadData64(uploadHandle, data, length, fileOffset, callbacks.onUploadData64UserData);
    } else if (callbacks.onUploadData != nullptr) {
        accepted = callbacks.onUploadData(uploadHandle, data, length, static_cast<uint32_t>(fileOffset),
                                          callbacks.onUploadDataUserData);
    }
    if (accepted == 0) {
        SendReply(kWriteReply);
        return false;
    }
    return true;
}

CDataChannelThread::eReceiveOutcome CDataChannelThread::ReceiveToHost(uint64_t uploadHandle,
                                                                      std::vector<char>& buffer,
                                                                      int64_t& received)
{
    return ReceiveBlocks(buffer, received, 0, [&](const char* data, int32_t length, uint64_t fileOffset) {
        return HandToHost(uploadHandle, data, length, fileOffset);
    });
}

CDataChannelThread::eReceiveOutcome CDataChannelThread::ReceiveToFile(uint64_t uploadHandle,
                                                                      const DataChannelJob& job,
                                                                      std::vector<char>& buffer,
                                                                      int64_t& received, bool withData,
                                                                      std::wstring& storedPath)
{
    const std::wstring path = UploadTargetPath(job);
    storedPath = path;
    if (!RestartOffsetFits(path, job)) {
        CloseDataSocket();
        SendReply(kBadRestartReply);
        return eReceiveOutcome::Failed;
    }
    if (!MakeDirectoryTree(job.scope, GetFileDir(path), job.nMaxNewFolders)) {
        CloseDataSocket();
        SendReply(kTargetDirReply);
        return eReceiveOutcome::Failed;
    }
    const CUploadClaims::Claim claim(WideToUtf8(path));
    if (!claim.Held()) {
        CloseDataSocket();
        SendReply(kFileBusyReply);
        return eReceiveOutcome::Failed;
    }
    uint64_t firstOffset = 0;
    FilePtr file = OpenUploadTarget(path, job, firstOffset);
    if (!file) {
        CloseDataSocket();
        SendReply(kCreateFileReply);
        return eReceiveOutcome::Failed;
    }
    return ReceiveBlocks(buffer, received, firstOffset, [&](const char* data, int32_t length, uint64_t fileOffset) {
        if (withData && !HandToHost(uploadHandle, data, length, fileOffset)) {
            return false;
        }
        if (!file->Write(data, static_cast<size_t>(length))) {
            SendReply(kWriteReply);
            return false;
        }
        return true;
    });
}

bool CDataChannelThread::DoFileDownloadJob(const DataChannelJob& job)
{
    const bool ok = SendFileToClient(job);
    CountEvent(ok ? eServiceCounter::DownloadsSucceeded : eServiceCounter::DownloadsFailed);
    return ok;
}

bool CDataChannelThread::SendFileToClient(const DataChannelJob& job)
{
    std::vector<char> buffer;
    if (!AllocateBlock(buffer)) {
        SendReply(kNoBufferReply);
        return false;
    }
    const std::wstring& path = job.strLocalFile;
    xFileLog::Instance().WriteW(L"CDataChannelThread::DoFileDownloadJob, Downloading file, File=%ls", path.c_str());
    if (!FileExists(job.scope, path)) {
        xFileLog::Instance().WriteW(L"CDataChannelThread::DoFileDownloadJob, File not found, File=%ls", path.c_str());
        CloseDataSocket();
        SendReply(kOpenFileReply);
        return false;
    }
    FilePtr file = OpenFile(job.scope, path, eFileMode::Read);
    if (!file) {
        CloseDataSocket();
        SendReply(kOpenFileReply);
        return false;
    }
    // An offset at or past the end, or one the file position cannot take,
    // leaves nothing to send.
    bool nothingLeft = false;
    if (job.nRestartOffset > 0) {
        nothingLeft = job.nRestartOffset >= file->Size() || !file->Seek(job.nRestartOffset);
    }
    bool ok = true;
    int64_t transferred = 0;
    const int64_t startTick = xGetTickCount();
    int blocks = 0;
    // Each block goes from the file to the socket in the kernel (sendfile),
    // read and sent as one 64 KiB piece from the file's own position.
    const xFileHandle fileHandle = file->Handle();
    int64_t blockStart = job.nRestartOffset > 0 ? file->Position() : 0;
    while (!nothingLeft && !ShouldStop()) {
        bool endOfFile = false;
        const int32_t sent = pDataSocket->SendFileBlock(fileHandle, kBlockSize, endOfFile);
        if (sent == 0 && endOfFile) {
            break;
        }
        if (sent < kBlockSize && !endOfFile) {
            // A stop shuts the connection down: that ends the transfer as a
            // stop, not as a failure.
            if (ShouldStop()) {
                transferred += sent;
                CountEvent(eServiceCounter::BytesSent, static_cast<uint64_t>(std::max<int32_t>(sent, 0)));
                break;
            }
            const int32_t length = BlockLengthAt(*file, blockStart, sent);
            transferred += length;
            CountEvent(eServiceCounter::BytesSent, static_cast<uint64_t>(std::max<int32_t>(sent, 0)));
            SendReply(kSendFailedReply);
            xFileLog::Instance().WriteW(
                L"CDataChannelThread::DoFileDownloadJob, Failed to wirte send data,File=%ls, \r\nPackage len=%d, "
                L"written=%d, transfered=%lld, speed=%.2f kbps, errorCode=%u, error=%ls",
                path.c_str(), length, sent, static_cast<long long>(transferred), DownloadSpeed(transferred, startTick),
                pDataSocket->GetLastErrorCode(), pDataSocket->GetLastErrorText().c_str());
            ok = false;
            break;
        }
        transferred += sent;
        CountEvent(eServiceCounter::BytesSent, static_cast<uint64_t>(sent));
        blockStart += sent;
        CountBlock(blocks);
        if (endOfFile) {
            break;
        }
    }
    file.reset();
    if (ok) {
        SendReply(StrFormat("226 Transfer complete %lld bytes transfered, speed=%.2f kbps",
                            static_cast<long long>(transferred), DownloadSpeed(transferred, startTick)));
    }
    return ok;
}
