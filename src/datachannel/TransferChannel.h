#pragma once

#include <cstdint>
#include <string>

#include "service/HostCallbacks.h"

class xClientSocket;

// What an upload or a download needs of the data channel it runs on: the
// open data connection, the stop flag, the control connection for replies,
// the activity time and the host's callbacks.
//
// Threads: the channel's own thread, while it runs the transfer; the
// channel says in its header which locks stand behind each member.
class CTransferChannel
{
public:
    // The block the host's data callback, the stop check and the activity
    // refresh are counted in.
    static constexpr int32_t kBlockSize = 65536;
    static constexpr int kBlocksPerActivityRefresh = 5;

    virtual ~CTransferChannel() = default;

    // Valid from the transfer's start until CloseDataSocket.
    virtual xClientSocket& DataSocket() = 0;
    virtual void CloseDataSocket() = 0;
    // A stop was asked for (ABOR, replacement, idle time-out, service stop).
    virtual bool ShouldStop() = 0;
    // The whole service is stopping: an upload it cuts short has failed.
    virtual bool IsServiceStopping() const = 0;
    // One reply on the control connection; dropped once the session is gone.
    virtual void SendReply(const std::string& text) = 0;
    // Refreshes the channel's and the session's activity times; cheap
    // enough to call for every block.
    virtual void MarkActivity() = 0;

    virtual const tagHostCallbacks& HostCallbacks() const = 0;
    virtual uint16_t DataPort() const = 0;
    virtual const std::string& UserName() const = 0;
    virtual const std::string& ClientIp() const = 0;

    // Counts one block handled (a piece of a listing); every
    // kBlocksPerActivityRefresh-th refreshes the activity times.
    void CountBlock(int& blocks)
    {
        ++blocks;
        if (blocks % kBlocksPerActivityRefresh == 0) {
            MarkActivity();
        }
    }
};
