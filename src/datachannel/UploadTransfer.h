#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "datachannel/DataChannelJob.h"
#include "datachannel/TransferChannel.h"

// One upload (STOR, APPE) on its data channel: the host's start callback,
// the receive loop that hands each block to the host (modes 0 and 2) and/or
// writes it to the file (modes 1 and 2), the final reply, the finished
// callback and the upload report.
//
// Buffer and costs: one 64 KiB buffer for the whole upload, allocated when
// it starts and freed before the finished callback; per block one receive
// call of up to 64 KiB, one data callback (modes 0, 2) and one write call
// (modes 1, 2); the activity times every fifth block.
//
// Threads: built and run on the channel's own thread, which also runs the
// host's callbacks; nothing in it is shared.
class CUploadTransfer
{
public:
    CUploadTransfer(CTransferChannel& channel, const DataChannelJob& job);

    // True when the upload completed and its 226 reply was sent.
    bool Run();

private:
    enum class eOutcome
    {
        Complete,  // end of stream or stopped: the caller sends the 226 reply
        Failed,    // the final reply has been sent
    };
    using BlockSink = std::function<bool(const char* data, int32_t length, uint64_t fileOffset)>;

    bool NameHasGuid();
    eOutcome ReceiveToHost();
    // Modes 1 and 2; sets strStoredPath to the file the upload is written to.
    eOutcome ReceiveToFile(bool withData);
    eOutcome ReceiveBlocks(uint64_t fileOffset, const BlockSink& store);
    bool HandToHost(const char* data, int32_t length, uint64_t fileOffset);
    eOutcome EndOfStream(int32_t count, bool timedOut);
    // How a stopped upload ends: complete, or failed when the service stops.
    eOutcome StoppedOutcome();
    void Report(int result);

    CTransferChannel& channel;
    const DataChannelJob& job;
    const tagHostCallbacks& callbacks;
    std::vector<char> buffer;
    int64_t nReceived = 0;
    uint64_t nUploadHandle = 0;
    std::string strGuidText;
    std::wstring strStoredPath;
    int64_t nStartTick = 0;
};
