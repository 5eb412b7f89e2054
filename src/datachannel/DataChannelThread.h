#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "datachannel/DataChannelJob.h"
#include "datachannel/TransferChannel.h"
#include "foundation/ClientSocket.h"
#include "foundation/Thread.h"
#include "service/HostCallbacks.h"

class CFTPSession;

// One FTP data connection and its thread. A passive channel listens on a
// port of the passive pool, announces it with the 227 reply and serves one
// job per accepted connection until it is stopped; an active channel
// connects to the address PORT named and serves one job. Transfer commands
// queue jobs; the thread opens the data connection, sends the 150 reply, runs
// the job (the listing here, an upload in CUploadTransfer, a download in
// CDownloadTransfer) and the job sends its final reply.
//
// Threads: the channel's own thread runs Execute and the jobs; the session's
// command path (a completion worker) queues jobs; the data channel manager
// starts it, calls RequestStop, DetachSession and reads the activity tick,
// and deletes it once its thread has ended.
// Locks, each held only briefly and never two of them at once by the channel
// thread: `queueLock` guards jobQueue and the connection flags and is what
// the thread waits on for a job or a stop; `socketLock` guards hListenSocket and pDataSocket against
// RequestStop (only the channel thread changes them, under the lock, and it
// reads them without it); `sessionLock` guards pSession and is held while a
// reply or a touch goes to the session, so that after DetachSession returns
// the channel never reaches the session again. The manager takes these
// after its own managerLock, never the other way round; DiscardIdleConnection
// (on a worker) takes socketLock inside queueLock.
class CDataChannelThread : public xThread, private CTransferChannel
{
public:
    static constexpr int kAcceptWaitMs = 60000;
    static constexpr int kListenBacklog = 5;
    static constexpr int kPassiveBindAttempts = 16;
    static constexpr unsigned kReconnectPauseMs = 100;
    static constexpr unsigned kJobWaitMs = 1000;
    // Closed connections a job passes over for a newer one at most.
    static constexpr int kMaxAbandonedConnections = 16;
    // Jobs that may wait on one channel; one more is refused, so a client
    // that queues transfers without ever connecting cannot make the server
    // hold more.
    static constexpr size_t kMaxQueuedJobs = 16;

    // What a channel is, given as the `passive` argument: active channels
    // connect out (PORT, EPRT); passive ones listen and announce themselves
    // with the reply of the command that made them.
    static constexpr int32_t kActive = 0;
    static constexpr int32_t kPassive = 1;          // "227 Entering Passive Mode(h1,h2,h3,h4,p1,p2)."
    static constexpr int32_t kExtendedPassive = 2;  // "229 Entering Extended Passive Mode (|||port|)"

    // The announcements of PASV and EPSV.
    static std::string PassiveReply(const std::string& ip, uint16_t port);
    static std::string ExtendedPassiveReply(uint16_t port);

    // Stores the values, copies the host's callbacks and the session's
    // control-connection address; does not start the thread.
    CDataChannelThread(CFTPSession* session, int32_t passive, const std::string& ip, uint16_t port);
    ~CDataChannelThread() override;

    // Any thread; they never wait for the channel thread and wake it at once.
    // False (the job dropped) when kMaxQueuedJobs jobs already wait.
    bool QueueJob(std::unique_ptr<DataChannelJob> job);
    bool QueueListJob(const tagListingRequest& request);
    // The long listing of every entry of `listDir`.
    bool QueueListJob(const std::wstring& listDir);
    bool QueueUploadJob(int32_t storageMode, const std::wstring& localDir, const std::wstring& virtualPath,
                        const std::wstring& storedName, int64_t restartOffset, int32_t append);
    bool QueueDownloadJob(const std::wstring& localFile, int64_t restartOffset);
    std::unique_ptr<DataChannelJob> PopJob();

    // Sets the stop flag and shuts the listening socket and the data
    // connection down, so a blocked accept, connect, receive or send ends.
    // Does not wait for the thread. `serviceStopping`: the whole service is
    // going down, so an upload it cuts short is a failure (no 226: the
    // client must send it again), where an ABOR, a replacement or an idle
    // time-out ends it as complete.
    void RequestStop(bool serviceStopping = false);
    bool IsStopRequested() const { return bStopRequested.load(); }
    // Command path (PASV on a passive channel): a data connection that is
    // open with no job queued or running belongs to a transfer the client
    // gave up (a refused command); it is closed and the channel accepts the
    // client's next connection. Does not wait for the channel thread.
    void DiscardIdleConnection();
    // The channel reaches `session` no more (no reply, no touch, no clearing
    // of its channel reference) once this returns. Waits for a reply in
    // progress.
    void DetachSession(const CFTPSession* session);
    void DetachSession();
    bool ServesSession(const CFTPSession* session);

    bool IsPassive() const { return bPassive != 0; }
    const std::string& GetIp() const { return strIp; }
    // A passive channel's port changes while it looks for one it can bind.
    uint16_t GetPort() const { return nPort.load(); }
    int64_t GetLastActivityTick() const { return nLastActivityTick.load(); }

protected:
    void Execute() override;

private:
    // CTransferChannel, for the transfer that runs on this thread.
    xClientSocket& DataSocket() override { return *pDataSocket; }
    void CloseDataSocket() override;
    bool ShouldStop() override;
    bool IsServiceStopping() const override { return bServiceStopping.load(); }
    void SendReply(const std::string& text) override;
    void MarkActivity() override;
    const tagHostCallbacks& HostCallbacks() const override { return callbacks; }
    uint16_t DataPort() const override { return nPort.load(); }
    const std::string& UserName() const override { return strUserName; }
    const std::string& ClientIp() const override { return strControlIp; }

    bool OpenPassivePort();
    bool CreatePassiveChannel();
    bool AcceptConnection(bool jobInHand = false);
    enum class eAccepted
    {
        Client,
        Stranger,
        Failed,
    };
    eAccepted AcceptFromSessionClient();
    bool WaitForQueuedJob(int64_t ms);
    // With queueLock held, while the thread waits for a job.
    void DiscardWaitingConnections();
    bool ConnectActive();
    bool OpenDataConnection();
    void ServeOneJob();
    std::unique_ptr<DataChannelJob> WaitForConnectionJob();
    bool TakeFreshConnectionIfAbandoned();
    void WaitForStop(unsigned ms);
    void RunJob(const DataChannelJob& job);
    bool ProtectConnection(const DataChannelJob& job);
    void EndChannel();

    void DoListJob(const DataChannelJob& job);
    bool DoFileUploadJob(const DataChannelJob& job);
    bool DoFileDownloadJob(const DataChannelJob& job);

    void InstallDataSocket(std::unique_ptr<xClientSocket> socket);
    void CloseListenSocket();

    // Replies that belong to the channel (227, 425, 150) are dropped once it
    // is stopping; a job's final reply always goes out.
    void SendChannelReply(const std::string& text);
    void ClearSessionReference();

    std::mutex sessionLock;
    CFTPSession* pSession;  // sessionLock
    const int32_t bPassive;
    const std::string strIp;
    std::atomic<uint16_t> nPort;  // written by the channel thread before its 227 only
    std::string strControlIp;  // set at construction, read-only after
    std::string strUserName;   // set at construction, read-only after

    std::mutex socketLock;
    std::unique_ptr<xClientSocket> pDataSocket;  // socketLock (see above)
    xSocketHandle hListenSocket = kInvalidSocketHandle;  // socketLock (see above)

    const tagHostCallbacks callbacks;

    std::mutex queueLock;
    std::condition_variable queueSignal;                 // waited on with queueLock
    std::deque<std::unique_ptr<DataChannelJob>> jobQueue;  // queueLock
    bool bConnectionIdle = false;     // queueLock: a connection is open and waits for its job
    bool bDiscardConnection = false;  // queueLock: DiscardIdleConnection asked to close it
    bool bAwaitingJob = false;        // queueLock: no connection yet, the thread waits for a job
    std::atomic<bool> bStopRequested{false};
    std::atomic<bool> bServiceStopping{false};  // set before bStopRequested
    std::atomic<int64_t> nLastActivityTick;
};
