#include "datachannel/UploadTransfer.h"

#include <algorithm>
#include <memory>

#include "datachannel/UploadClaims.h"
#include "foundation/ClientSocket.h"
#include "foundation/FileUtils.h"
#include "foundation/StrUtils.h"
#include "foundation/TickCount.h"
#include "log/FileLog.h"
#include "platform/File.h"
#include "platform/ScopedFileSystem.h"
#include "service/ServiceCounters.h"
#include "service/ServiceOptions.h"

namespace
{
const char* const kNoBufferReply = "426 Failed to alloc buffer for file transfer,transfer aborted.";
const char* const kReceiveTimeoutReply = "426 Receive data timeout,transfer aborted.";
const char* const kConnectionClosedReply = "426 Connection closed; transfer aborted.";
const char* const kNameFormatReply = "450 Failed to file name format, transfer aborted.";
const char* const kModeReply = "450 Failed to file name format 1, transfer aborted.";
const char* const kTargetDirReply = "450 Failed to create target directory, transfer aborted.";
const char* const kCreateFileReply = "450 Failed to create file, transfer aborted.";
const char* const kWriteReply =
    "450 Failed to wirte received data, disk is full or permission denied,transfer aborted.";
const char* const kFileBusyReply = "450 Another upload is writing this file, transfer aborted.";
const char* const kBadRestartReply = "554 Requested action not taken: invalid REST parameter.";

using FilePtr = std::unique_ptr<xFile>;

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

// Opens the upload's target in its folder and sets where its first byte
// lands. With a restart offset (checked by RestartOffsetFits, so the file
// exists when it is above 0) a STOR keeps the bytes before it and writes
// from it on. Without the right to overwrite, only a new file is made
// (atomically: a file that is there or appears meanwhile is kept). No look
// before the open: each open makes a missing file itself. Unbuffered, so
// that each block is one write call and a full disk shows at the block that
// did not fit; a link at the name never leads out of the home folder.
FilePtr OpenUploadTarget(const xScopedFolder& folder, const std::string& name, const DataChannelJob& job,
                         uint64_t& fileOffset)
{
    fileOffset = 0;
    auto open = [&](eFileMode mode) {
        auto file = std::make_unique<xFile>();
        return folder.OpenFile(name, mode, *file) ? std::move(file) : nullptr;
    };
    if (!job.bMayOverwrite) {
        return open(eFileMode::CreateNew);
    }
    if (job.bAppend != 0) {
        FilePtr file = open(eFileMode::AppendReadWrite);
        if (file) {
            fileOffset = static_cast<uint64_t>(std::max<int64_t>(file->Size(), 0));
        }
        return file;
    }
    if (job.nRestartOffset <= 0) {
        return open(eFileMode::CreateReadWrite);
    }
    FilePtr file = open(eFileMode::ReadWrite);
    if (file && !file->Seek(job.nRestartOffset)) {
        file.reset();
    }
    if (file) {
        fileOffset = static_cast<uint64_t>(job.nRestartOffset);
    }
    return file;
}

// The upload's folder, opened within the job's scope; the missing folders of
// its path are made first (as many as the job may make). An existing folder
// costs one resolution.
bool OpenTargetFolder(const std::wstring& folderPath, const DataChannelJob& job, xScopedFolder& folder)
{
    return OpenScopedFolder(job.scope, folderPath, folder) ||
           (MakeDirectoryTree(job.scope, folderPath, job.nMaxNewFolders) &&
            OpenScopedFolder(job.scope, folderPath, folder));
}

// How long an upload may receive nothing before it fails with 426; 0 for
// no limit (the upload.idle-timeout-s setting).
int32_t UploadIdleTimeoutMs()
{
    return static_cast<int32_t>(CServiceOptions::Instance().Active()->nUploadIdleTimeoutS * 1000);
}
}  // namespace

CUploadTransfer::CUploadTransfer(CTransferChannel& channel, const DataChannelJob& job)
    : channel(channel), job(job), callbacks(channel.HostCallbacks())
{
}

bool CUploadTransfer::Run()
{
    if (!buffer.Allocate()) {
        channel.SendReply(kNoBufferReply);
        CountEvent(eServiceCounter::UploadsFailed);
        return false;
    }
    channel.DataSocket().SetReceiveTimeout(UploadIdleTimeoutMs());
    const int32_t mode = job.nStorageMode;
    if ((mode == 0 || mode == 2) && !NameHasGuid()) {
        channel.SendReply(kNameFormatReply);
        CountEvent(eServiceCounter::UploadsFailed);
        return false;
    }
    nStartTick = xGetTickCount();
    if (callbacks.onUploadStart != nullptr) {
        callbacks.onUploadStart(&nUploadHandle, strGuidText.c_str(), channel.DataPort(),
                                callbacks.onUploadStartUserData);
    }
    xFileLog::Instance().Write("CDataChannelThread::DoFileUploadJob nMode:%d ### strGUID:%s \n", mode,
                               strGuidText.c_str());

    eOutcome outcome = eOutcome::Failed;
    if (mode == 0) {
        outcome = ReceiveToHost();
    } else if (mode == 1 || mode == 2) {
        outcome = ReceiveToFile(mode == 2);
    } else {
        channel.SendReply(kModeReply);
    }
    const int result = outcome == eOutcome::Complete ? 1 : 0;
    if (result == 1) {
        channel.SendReply(StrFormat("226 Transfer complete %lld bytes recived.", static_cast<long long>(nReceived)));
    }
    CountEvent(result == 1 ? eServiceCounter::UploadsSucceeded : eServiceCounter::UploadsFailed);
    buffer.Release();
    if (callbacks.onUploadFinished != nullptr) {
        callbacks.onUploadFinished(nUploadHandle, result, callbacks.onUploadFinishedUserData);
    }
    Report(result);
    return result == 1;
}

// Modes 0 and 2 name the device: the path needs at least three "/"-pieces,
// and the braced GUID among them becomes the GUID text.
bool CUploadTransfer::NameHasGuid()
{
    if (WStrSplit(job.strVirtualPath, L"/").size() < 3) {
        return false;
    }
    strGuidText = UploadGuidText(WideToUtf8(job.strVirtualPath));
    return true;
}

void CUploadTransfer::Report(int result)
{
    if (callbacks.onUploadReport == nullptr) {
        return;
    }
    const std::string stored = WideToUtf8(strStoredPath);
    const std::string clientPath = WideToUtf8(job.strVirtualPath);
    ZENDRO_UploadReport report{};
    report.structSize = sizeof(report);
    report.version = ZENDRO_UPLOAD_REPORT_VERSION;
    report.result = result;
    report.storageMode = job.nStorageMode;
    report.uploadHandle = nUploadHandle;
    report.bytesReceived = static_cast<uint64_t>(std::max<int64_t>(nReceived, 0));
    report.durationMs = static_cast<uint64_t>(std::max<int64_t>(xGetTickCount() - nStartTick, 0));
    report.storedPath = stored.c_str();
    report.clientPath = clientPath.c_str();
    report.userName = channel.UserName().c_str();
    report.clientAddress = channel.ClientIp().c_str();
    report.guidText = strGuidText.c_str();
    report.dataPort = channel.DataPort();
    callbacks.onUploadReport(&report, callbacks.onUploadReportUserData);
}

// A receive that got no data: a time-out or, while the channel is not being
// stopped, a connection error fails the upload; an orderly close or a stop
// completes it.
CUploadTransfer::eOutcome CUploadTransfer::EndOfStream(int32_t count, bool timedOut)
{
    if (timedOut) {
        channel.SendReply(kReceiveTimeoutReply);
        return eOutcome::Failed;
    }
    if (count < 0 && !channel.ShouldStop()) {
        channel.SendReply(kConnectionClosedReply);
        return eOutcome::Failed;
    }
    return channel.ShouldStop() ? StoppedOutcome() : eOutcome::Complete;
}

// A service that stops shuts the data connection down under the client:
// what it had not yet received is lost, so the client must not read 226.
CUploadTransfer::eOutcome CUploadTransfer::StoppedOutcome()
{
    if (!channel.IsServiceStopping()) {
        return eOutcome::Complete;
    }
    channel.SendReply(kConnectionClosedReply);
    return eOutcome::Failed;
}

// Receives until the end of the stream or a stop and hands what each
// receive got to `handle`, which advances nReceived and nFileOffset. The stop
// flag is looked at before every receive.
CUploadTransfer::eOutcome CUploadTransfer::ReceiveLoop(const ChunkSink& handle, const std::function<bool()>& handOver)
{
    for (;;) {
        if (channel.ShouldStop()) {
            return StoppedOutcome();
        }
        if (handOver && handOver()) {
            return eOutcome::HandedOver;
        }
        bool timedOut = false;
        bool noBuffer = false;
        const int32_t count = ReceiveSome(timedOut, noBuffer);
        if (noBuffer) {
            channel.SendReply(kNoBufferReply);
            return eOutcome::Failed;
        }
        if (count <= 0) {
            return EndOfStream(count, timedOut);
        }
        CountEvent(eServiceCounter::BytesReceived, static_cast<uint64_t>(count));
        const eStep step = handle(buffer.Data(), count);
        if (step != eStep::Go) {
            return step == eStep::Stopped ? StoppedOutcome() : eOutcome::Failed;
        }
        buffer.Received(count);
    }
}

// One receive into the buffer, as Receive counts. On a plain connection the
// buffer is held only while bytes are there: when nothing has arrived yet, a
// one-block buffer goes back to the pool for the wait and is taken again
// once something can be read (`noBuffer` when none was to be had). Over TLS
// the stream may hold decrypted bytes the socket no longer shows, so the
// buffer is kept and the receive waits in it.
int32_t CUploadTransfer::ReceiveSome(bool& timedOut, bool& noBuffer)
{
    xClientSocket& socket = channel.DataSocket();
    timedOut = false;
    noBuffer = false;
    if (socket.IsTls()) {
        return socket.Receive(buffer.Data(), buffer.Size(), timedOut);
    }
    for (;;) {
        if (!buffer.Allocate()) {
            noBuffer = true;
            return -1;
        }
        bool wouldBlock = false;
        const int32_t count = socket.ReceiveNow(buffer.Data(), buffer.Size(), wouldBlock);
        if (!wouldBlock) {
            return count;
        }
        buffer.SetAsideWhileWaiting();
        if (!socket.WaitForData(timedOut)) {
            return timedOut ? 0 : -1;
        }
    }
}

// What one receive got, cut into blocks of at most kBlockSize for `store`,
// in order and with their file offsets. Between blocks the stop flag is
// looked at (a stop drops the rest of this receive: it was never handed on
// and is not counted) and after each the activity times are refreshed, so a
// receive of 1 MiB is handled as promptly as sixteen of 64 KiB.
CUploadTransfer::eStep CUploadTransfer::InBlocks(const char* data, int32_t count, const BlockSink& store)
{
    for (int32_t done = 0; done < count;) {
        if (done > 0 && channel.ShouldStop()) {
            return eStep::Stopped;
        }
        const int32_t length = std::min(count - done, CTransferChannel::kBlockSize);
        nReceived += length;
        if (!store(data + done, length, nFileOffset)) {
            return eStep::Failed;
        }
        nFileOffset += static_cast<uint64_t>(length);
        done += length;
        channel.MarkActivity();
    }
    return eStep::Go;
}

// The 64-bit data callback when the host registered it, otherwise the
// classic one with the offset's low 32 bits.
bool CUploadTransfer::HandToHost(const char* data, int32_t length, uint64_t fileOffset)
{
    int accepted = 1;
    if (callbacks.onUploadData64 != nullptr) {
        accepted = callbacks.onUploadData64(nUploadHandle, data, length, fileOffset, callbacks.onUploadData64UserData);
    } else if (callbacks.onUploadData != nullptr) {
        accepted = callbacks.onUploadData(nUploadHandle, data, length, static_cast<uint32_t>(fileOffset),
                                          callbacks.onUploadDataUserData);
    }
    if (accepted == 0) {
        channel.SendReply(kWriteReply);
        return false;
    }
    return true;
}

CUploadTransfer::eOutcome CUploadTransfer::ReceiveToHost()
{
    return ReceiveLoop([&](const char* data, int32_t count) {
        return InBlocks(data, count, [&](const char* block, int32_t length, uint64_t fileOffset) {
            return HandToHost(block, length, fileOffset);
        });
    });
}

// The upload's file, claimed, with nFileOffset where its first byte lands:
// the one STOR made, or opened here. Null once the failure's reply is sent.
FilePtr CUploadTransfer::OpenTarget(const std::wstring& path, ClaimPtr& claim)
{
    FilePtr file;
    if (job.prepared && job.prepared->TakeOver(file, claim)) {
        nFileOffset = 0;
        return file;
    }
    auto fail = [&](const char* reply) -> FilePtr {
        channel.CloseDataSocket();
        channel.SendReply(reply);
        return nullptr;
    };
    if (!RestartOffsetFits(path, job)) {
        return fail(kBadRestartReply);
    }
    xScopedFolder folder;
    if (!OpenTargetFolder(GetFileDir(path), job, folder)) {
        return fail(kTargetDirReply);
    }
    const std::string name = WideToUtf8(GetFileName(path));
    claim = std::make_unique<CUploadClaims::Claim>(folder.ClaimKey(name));
    if (!claim->Held()) {
        return fail(kFileBusyReply);
    }
    file = OpenUploadTarget(folder, name, job, nFileOffset);
    return file ? std::move(file) : fail(kCreateFileReply);
}

CUploadTransfer::eOutcome CUploadTransfer::ReceiveToFile(bool withData)
{
    const std::wstring path = UploadTargetPath(job);
    strStoredPath = path;
    ClaimPtr claim;
    FilePtr file = OpenTarget(path, claim);
    if (!file) {
        return eOutcome::Failed;
    }
    if (withData) {
        // The host sees each block before it is written.
        return ReceiveLoop([&](const char* data, int32_t count) {
            return InBlocks(data, count, [&](const char* block, int32_t length, uint64_t fileOffset) {
                return HandToHost(block, length, fileOffset) && WriteOrReply(*file, block, length);
            });
        });
    }
    // Only the file wants the bytes: what a receive got is written at once.
    const eOutcome outcome = ReceiveLoop(
        [&](const char* data, int32_t count) {
            nReceived += count;
            if (!WriteOrReply(*file, data, count)) {
                return eStep::Failed;
            }
            nFileOffset += static_cast<uint64_t>(count);
            channel.MarkActivity();
            return eStep::Go;
        },
        [&] { return ReadyForPipe(); });
    return outcome == eOutcome::HandedOver ? MoveThroughPipe(*file) : outcome;
}

// Once, when the stream has grown the buffer to its largest: whether the
// pipe could be opened for it.
bool CUploadTransfer::ReadyForPipe()
{
    if (bPipeTried || buffer.Size() < CReceiveBuffer::kMaxBytes || job.bAppend != 0) {
        return false;
    }
    bPipeTried = true;
    return channel.DataSocket().OpenReceivePipe(pipe, CReceiveBuffer::kMaxBytes);
}

CUploadTransfer::eOutcome CUploadTransfer::MoveThroughPipe(xFile& file)
{
    using eMove = xSocketToFilePipe::eMoveResult;
    buffer.Release();
    xClientSocket& socket = channel.DataSocket();
    for (;;) {
        if (channel.ShouldStop()) {
            return StoppedOutcome();
        }
        int64_t moved = 0;
        switch (socket.ReceiveIntoFile(pipe, file.Handle(), moved)) {
        case eMove::Moved:
            break;
        case eMove::Ended:
            return EndOfStream(0, false);
        case eMove::TimedOut:
            return EndOfStream(0, true);
        case eMove::SocketFailed:
            return EndOfStream(-1, false);
        case eMove::FileFailed:
            channel.SendReply(kWriteReply);
            return eOutcome::Failed;
        }
        CountEvent(eServiceCounter::BytesReceived, static_cast<uint64_t>(moved));
        nReceived += moved;
        nFileOffset += static_cast<uint64_t>(moved);
        channel.MarkActivity();
    }
}

bool CUploadTransfer::WriteOrReply(xFile& file, const char* data, int32_t length)
{
    if (!file.Write(data, static_cast<size_t>(length))) {
        channel.SendReply(kWriteReply);
        return false;
    }
    return true;
}
