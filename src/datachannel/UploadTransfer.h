#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "datachannel/DataChannelJob.h"
#include "datachannel/ReceiveBuffer.h"
#include "datachannel/TransferChannel.h"
#include "platform/SocketToFilePipe.h"

class xFile;

// One upload (STOR, APPE) on its data channel: the host's start callback,
// the receive loop that hands each block to the host (modes 0 and 2) and/or
// writes it to the file (modes 1 and 2), the final reply, the finished
// callback and the upload report.
//
// Buffer and costs: one CReceiveBuffer for the whole upload (64 KiB, growing
// to 1 MiB only for a stream past 4 MiB that keeps filling it), taken when it
// starts and given back before the finished callback. A one-block buffer also
// goes back to the shared pool whenever the client has nothing to send yet,
// and is taken again when something arrives: an upload waiting on a slow
// client holds no buffer, which costs one receive that finds nothing and one
// wait per pause of the stream. Per receive call: in mode 1 one write call of
// all it got; in modes 0 and 2 per block of at most 64 KiB one data callback,
// in mode 2 one write call, a look at the stop flag and an activity refresh.
// The host therefore always sees blocks of at most 65,536 bytes, in order,
// with their offsets, whatever a receive got. A mode 1 upload that has grown
// the buffer to its largest (a big, fast stream; never a small picture) frees
// it and moves the rest of the stream through a kernel pipe into the file
// where the platform can (Linux splice, not over TLS, not for APPE): each byte
// is then copied once instead of twice, up to 1 MiB a call, with the stop look
// and activity refresh between calls.
//
// The file of a plain STOR to a new name was made (and claimed) by the
// command (CPreparedUpload); the upload takes it over instead of opening
// one.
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
        Complete,   // end of stream or stopped: the caller sends the 226 reply
        Failed,     // the final reply has been sent
        HandedOver, // the rest of the stream goes through the pipe
    };
    // How handling what one receive got went.
    enum class eStep
    {
        Go,       // all of it handled
        Stopped,  // a stop was seen between two of its blocks
        Failed,   // the final reply has been sent
    };
    using ChunkSink = std::function<eStep(const char* data, int32_t count)>;
    using BlockSink = std::function<bool(const char* data, int32_t length, uint64_t fileOffset)>;

    using FilePtr = std::unique_ptr<xFile>;
    using ClaimPtr = std::unique_ptr<CUploadClaims::Claim>;

    bool NameHasGuid();
    FilePtr OpenTarget(const std::wstring& path, ClaimPtr& claim);
    eOutcome ReceiveToHost();
    // Modes 1 and 2; sets strStoredPath to the file the upload is written to.
    eOutcome ReceiveToFile(bool withData);
    // With `handOver`, looked at before each receive, the loop ends with
    // HandedOver as soon as it says so.
    eOutcome ReceiveLoop(const ChunkSink& handle, const std::function<bool()>& handOver = nullptr);
    // Bytes received (> 0), 0 at the end of the stream or a time-out
    // (`timedOut`), negative on error or with `noBuffer` when memory was short.
    int32_t ReceiveSome(bool& timedOut, bool& noBuffer);
    bool ReadyForPipe();
    eOutcome MoveThroughPipe(xFile& file);
    eStep InBlocks(const char* data, int32_t count, const BlockSink& store);
    bool HandToHost(const char* data, int32_t length, uint64_t fileOffset);
    bool WriteOrReply(xFile& file, const char* data, int32_t length);
    eOutcome EndOfStream(int32_t count, bool timedOut);
    // How a stopped upload ends: complete, or failed when the service stops.
    eOutcome StoppedOutcome();
    void Report(int result);

    CTransferChannel& channel;
    const DataChannelJob& job;
    const tagHostCallbacks& callbacks;
    CReceiveBuffer buffer;
    xSocketToFilePipe pipe;
    bool bPipeTried = false;
    int64_t nReceived = 0;      // bytes handed to the host or the file
    uint64_t nFileOffset = 0;   // where the next block lands
    uint64_t nUploadHandle = 0;
    std::string strGuidText;
    std::wstring strStoredPath;
    int64_t nStartTick = 0;
};
