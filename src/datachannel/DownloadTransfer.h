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
// own. Once kQuickCallsBeforeCopying calls of 1 MiB in a row kept up, a
// plain (not TLS) stream goes on through a 1 MiB buffer instead: the file
// is read into it and sent, which measured 25-40% faster, with less
// processor time per byte, than sendfile for a fast stream. A copying call
// that takes longer than kFallingBehindMs gives the buffer back and starts
// again at 64 KiB. So small files and slow clients cost no buffer, and
// only fast big downloads hold 1 MiB each (pages of its own, given back to
// the system when the download ends or falls behind). Between calls the stop flag is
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

    struct CallPlan
    {
        int32_t nBytes = kFirstCallBytes;  // the next call's size
        int nQuickFullCalls = 0;           // quick calls of 1 MiB in a row
        bool bCopying = false;             // through a buffer of 1 MiB
    };
    // The plan after a call that took `callMs`.
    static void AfterCall(CallPlan& plan, int64_t callMs);

    CDownloadTransfer(CTransferChannel& channel, const DataChannelJob& job);

    // True when the 226 reply was sent.
    bool Run();

private:
    bool SendFile();

    CTransferChannel& channel;
    const DataChannelJob& job;
};
