#pragma once

#include <cstdint>

#include "datachannel/DataChannelJob.h"
#include "datachannel/TransferChannel.h"

// One download (RETR) on its data channel: opens the file within the job's
// scope, honours the restart offset, sends the file and gives the final
// reply with the byte count and the speed.
//
// Buffer and costs: the first call sends 64 KiB and each call that sent
// all it asked for within kKeepingUpMs doubles the next, up to 1 MiB; a
// call that took longer (the client is not keeping up) sends the next ones
// at 64 KiB again. These calls hand the socket the file's cached pages
// (sendfile where the platform has it) with no buffer of the transfer's
// own. Which way is faster for a fast stream depends on the kernel: on
// 6.18 reading into a 1 MiB buffer and sending it was 25-40% faster than
// sendfile, on 7.3 sendfile was 1.8 times as fast as the copy with half the
// processor time. So once kQuickCallsBeforeCopying calls of 1 MiB in a row
// kept up, a plain (not TLS) stream times kTrialCalls copying calls against
// as many kernel calls, taking turns, and copies from then on only when the
// copying ones took at least a tenth less time in all; otherwise it stays
// on the kernel path for good. A copying call that takes longer than
// kFallingBehindMs gives the buffer back and starts again at 64 KiB,
// keeping the verdict. So small files and slow clients cost no buffer, and
// only fast big downloads that copy hold 1 MiB each (pages of its own,
// given back to the system when the download ends or falls behind). Between calls the stop flag is
// looked at and the activity times are refreshed; a stop within a call
// shuts the connection down under it, which ends the call. The speed is
// computed only for the final reply and the failure log line.
//
// Threads: built and run on the channel's own thread; nothing in it is
// shared.
class CDownloadTransfer
{
public:
    static constexpr int32_t kFirstCallBytes = CTransferChannel::kBlockSize;
    static constexpr int32_t kMaxCallBytes = 1024 * 1024;
    // A call on the kernel path keeps up when it took at most this long
    // (1 MiB in 20 ms is about 50 MB/s)...
    static constexpr int64_t kKeepingUpMs = 20;
    // ...and after this many such calls of 1 MiB in a row the client is
    // reading fast (no socket buffer holds 8 MiB for a slow reader).
    static constexpr int kQuickCallsBeforeCopying = 8;
    // A copying call that took longer than this fell behind.
    static constexpr int64_t kFallingBehindMs = 200;
    // How many copying calls are timed against as many kernel calls.
    static constexpr int kTrialCalls = 8;

    enum class eFasterPath
    {
        Untried,
        Copy,
        Kernel,
    };
    struct CallPlan
    {
        int32_t nBytes = kFirstCallBytes;  // the next call's size
        int nQuickFullCalls = 0;           // quick calls of 1 MiB in a row
        bool bCopying = false;             // through a buffer of 1 MiB
        bool bInTrial = false;             // timing copying against kernel calls
        int64_t nKernelMicros = 0;         // the trial's kernel calls, in all
        int64_t nCopyMicros = 0;           // the trial's copying calls, in all
        int nTrialCalls = 0;               // calls of the trial so far
        eFasterPath faster = eFasterPath::Untried;  // kept for the whole download
    };
    // The plan after a call that took `callMicros`.
    static void AfterCall(CallPlan& plan, int64_t callMicros);

    CDownloadTransfer(CTransferChannel& channel, const DataChannelJob& job);

    // True when the 226 reply was sent.
    bool Run();

private:
    bool SendFile();

    CTransferChannel& channel;
    const DataChannelJob& job;
};
