#pragma once

#include <cstdint>

#include "datachannel/DataChannelJob.h"
#include "datachannel/TransferChannel.h"

// One download (RETR) on its data channel: opens the file within the job's
// scope, honours the restart offset, sends the file and gives the final
// reply with the byte count and the speed.
//
// Buffer and costs: each block of 64 KiB goes from the file to the socket in
// the kernel (one sendfile call per block where the platform has it, a read
// and a send elsewhere); the activity times every fifth block; the speed is
// computed only for the final reply and the failure log line.
//
// Threads: built and run on the channel's own thread; nothing in it is
// shared.
class CDownloadTransfer
{
public:
    CDownloadTransfer(CTransferChannel& channel, const DataChannelJob& job);

    // True when the 226 reply was sent.
    bool Run();

private:
    bool SendFile();

    CTransferChannel& channel;
    const DataChannelJob& job;
};
