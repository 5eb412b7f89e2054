#pragma once

#include <cstdint>

#include "datachannel/DataChannelJob.h"
#include "datachannel/TransferChannel.h"

// One download (RETR) on its data channel: opens the file within the job's
// scope, honours the restart offset, sends the file and gives the final
// reply with the byte count and the speed.
//
// Buffer and costs: each call reads the next part of the file into the
// transfer's buffer and sends it. The first call asks for 64 KiB and each
// call that sent all it asked for doubles the next, up to 1 MiB, the buffer
// growing with it: a small file goes out in one or two calls from a small
// buffer, a big one in calls of 1 MiB from a 1 MiB buffer. (Copying through
// the buffer costs less than handing the socket the file's cached pages
// with sendfile, which measured 25-40% slower and used more processor time
// per byte; see bench/.) Between calls the stop flag is looked at and the
// activity times are refreshed; a stop within a call shuts the connection
// down under it, which ends the call. The speed is computed only for the
// final reply and the failure log line.
//
// Threads: built and run on the channel's own thread; nothing in it is
// shared.
class CDownloadTransfer
{
public:
    static constexpr int32_t kFirstCallBytes = CTransferChannel::kBlockSize;
    static constexpr int32_t kMaxCallBytes = 1024 * 1024;

    CDownloadTransfer(CTransferChannel& channel, const DataChannelJob& job);

    // True when the 226 reply was sent.
    bool Run();

private:
    bool SendFile();

    CTransferChannel& channel;
    const DataChannelJob& job;
};
