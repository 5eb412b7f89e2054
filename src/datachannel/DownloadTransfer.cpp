#include "datachannel/DownloadTransfer.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "foundation/ClientSocket.h"
#include "foundation/FileUtils.h"
#include "foundation/PageBuffer.h"
#include "foundation/StrUtils.h"
#include "foundation/TickCount.h"
#include "log/FileLog.h"
#include "platform/File.h"
#include "platform/ScopedFileSystem.h"
#include "service/ServiceCounters.h"

namespace
{
const char* const kOpenFileReply = "450 Failed to open file or file dose not exists, transfer aborted.";
const char* const kSendFailedReply = "450 Failed to wirte send data, transfer aborted.";

// What a call that asked for `asked` bytes at `offset` had to send: the rest
// of the file, at most `asked`, and never less than what it did send.
int32_t CallLengthAt(const xFile& file, int64_t offset, int32_t asked, int32_t sent)
{
    const int64_t size = file.Size();
    int64_t length = size >= 0 ? size - offset : sent;
    length = std::min<int64_t>(length, asked);
    return static_cast<int32_t>(std::max<int64_t>(length, sent));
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

// Back to 64 KiB on the kernel path, knowing which path is faster.
CDownloadTransfer::CallPlan StartingOver(const CDownloadTransfer::CallPlan& plan)
{
    CDownloadTransfer::CallPlan fresh;
    fresh.faster = plan.faster;
    return fresh;
}
}  // namespace

void CDownloadTransfer::AfterCall(CallPlan& plan, int64_t callMicros)
{
    const int64_t limitMs = plan.bCopying && !plan.bInTrial ? kFallingBehindMs : kKeepingUpMs;
    if (callMicros > limitMs * 1000) {
        plan = StartingOver(plan);
        return;
    }
    if (plan.bInTrial) {
        // Copying and kernel calls take turns, so that a stream still
        // speeding up favours neither.
        (plan.bCopying ? plan.nCopyMicros : plan.nKernelMicros) += callMicros;
        if (++plan.nTrialCalls < 2 * kTrialCalls) {
            plan.bCopying = !plan.bCopying;
            return;
        }
        const bool copyFaster = plan.nCopyMicros * 10 <= plan.nKernelMicros * 9;
        plan.faster = copyFaster ? eFasterPath::Copy : eFasterPath::Kernel;
        plan.bInTrial = false;
        plan.bCopying = copyFaster;
        return;
    }
    if (plan.bCopying) {
        return;
    }
    if (plan.nBytes < kMaxCallBytes) {
        plan.nBytes = std::min(plan.nBytes * 2, kMaxCallBytes);
    } else if (plan.faster != eFasterPath::Kernel && ++plan.nQuickFullCalls >= kQuickCallsBeforeCopying) {
        plan.bCopying = true;
        plan.bInTrial = plan.faster == eFasterPath::Untried;
    }
}

CDownloadTransfer::CDownloadTransfer(CTransferChannel& channel, const DataChannelJob& job)
    : channel(channel), job(job)
{
}

bool CDownloadTransfer::Run()
{
    const bool ok = SendFile();
    CountEvent(ok ? eServiceCounter::DownloadsSucceeded : eServiceCounter::DownloadsFailed);
    return ok;
}

bool CDownloadTransfer::SendFile()
{
    const std::wstring& path = job.strLocalFile;
    xFileLog::Instance().WriteW(L"CDataChannelThread::DoFileDownloadJob, Downloading file, File=%ls", path.c_str());
    if (!FileExists(job.scope, path)) {
        xFileLog::Instance().WriteW(L"CDataChannelThread::DoFileDownloadJob, File not found, File=%ls", path.c_str());
        channel.CloseDataSocket();
        channel.SendReply(kOpenFileReply);
        return false;
    }
    xFile file;
    if (!ScopedOpenFile(job.scope, WideToUtf8(path), eFileMode::Read, file)) {
        channel.CloseDataSocket();
        channel.SendReply(kOpenFileReply);
        return false;
    }
    // An offset at or past the end, or one the file position cannot take,
    // leaves nothing to send.
    bool nothingLeft = false;
    if (job.nRestartOffset > 0) {
        nothingLeft = job.nRestartOffset >= file.Size() || !file.Seek(job.nRestartOffset);
    }
    xClientSocket& socket = channel.DataSocket();
    bool ok = true;
    int64_t transferred = 0;
    const int64_t startTick = xGetTickCount();
    int64_t callStart = job.nRestartOffset > 0 ? file.Position() : 0;
    CallPlan plan;
    xPageBuffer buffer;  // only while the plan copies (never over TLS)
    while (!nothingLeft && !channel.ShouldStop()) {
        bool endOfFile = false;
        const int32_t callBytes = plan.nBytes;
        if (plan.bCopying && buffer.Empty() && !socket.IsTls()) {
            buffer.Allocate(static_cast<size_t>(kMaxCallBytes));  // without it the calls stay on sendfile
        } else if (!plan.bCopying && !buffer.Empty()) {
            buffer.Release();
        }
        const auto callBegan = std::chrono::steady_clock::now();
        const int32_t sent = buffer.Empty() ? socket.SendFileBlock(file.Handle(), callBytes, endOfFile)
                                            : socket.SendFileThrough(file, buffer.Data(), callBytes, endOfFile);
        if (sent == 0 && endOfFile) {
            break;
        }
        if (sent < callBytes && !endOfFile) {
            // A stop shuts the connection down: that ends the transfer as a
            // stop, not as a failure.
            if (channel.ShouldStop()) {
                transferred += sent;
                CountEvent(eServiceCounter::BytesSent, static_cast<uint64_t>(std::max<int32_t>(sent, 0)));
                break;
            }
            const int32_t length = CallLengthAt(file, callStart, callBytes, sent);
            transferred += length;
            CountEvent(eServiceCounter::BytesSent, static_cast<uint64_t>(std::max<int32_t>(sent, 0)));
            channel.SendReply(kSendFailedReply);
            xFileLog::Instance().WriteW(
                L"CDataChannelThread::DoFileDownloadJob, Failed to wirte send data,File=%ls, \r\nPackage len=%d, "
                L"written=%d, transfered=%lld, speed=%.2f kbps, errorCode=%u, error=%ls",
                path.c_str(), length, sent, static_cast<long long>(transferred), DownloadSpeed(transferred, startTick),
                socket.GetLastErrorCode(), socket.GetLastErrorText().c_str());
            ok = false;
            break;
        }
        transferred += sent;
        CountEvent(eServiceCounter::BytesSent, static_cast<uint64_t>(sent));
        callStart += sent;
        channel.MarkActivity();
        if (endOfFile) {
            break;
        }
        AfterCall(plan, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - callBegan)
                            .count());
    }
    file.Close();
    if (ok) {
        channel.SendReply(StrFormat("226 Transfer complete %lld bytes transfered, speed=%.2f kbps",
                                    static_cast<long long>(transferred), DownloadSpeed(transferred, startTick)));
    }
    return ok;
}
