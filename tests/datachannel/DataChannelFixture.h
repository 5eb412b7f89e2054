#pragma once

// Shared pieces of the data channel tests: a session that records its
// replies instead of sending them, a recorder of the host's upload
// callbacks, and a loopback data client. Every wait is bounded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "datachannel/DataChannelThread.h"
#include "foundation/StrUtils.h"
#include "foundation/TempFolder.h"
#include "ftp/FTPSession.h"
#include "service/FTPServiceThread.h"
#include "support/Library.h"
#include "support/Sockets.h"
#include "support/TestSupport.h"

namespace dctest
{
using namespace std::chrono_literals;

constexpr uint32_t kLoopback = 0x7F000001;  // 127.0.0.1, host order
constexpr auto kWait = std::chrono::seconds(10);

// The IPv6 endpoint [::<last>]:port ([::1] is the loopback address).
inline xIPEndpoint IPv6Endpoint(uint8_t last, uint16_t port)
{
    xIPEndpoint endpoint;
    endpoint.nFamily = 6;
    endpoint.address[15] = last;
    endpoint.nPort = port;
    return endpoint;
}

// A control session whose client is at 127.0.0.1 (or at `remote`) and whose
// replies are kept.
class RecordingSession : public CFTPSession
{
public:
    explicit RecordingSession(const xIPEndpoint& remote = xIPEndpoint::IPv4(kLoopback, 40000))
    {
        const xIPEndpoint local = remote.nFamily == 6 ? IPv6Endpoint(1, 21) : xIPEndpoint::IPv4(kLoopback, 21);
        Init(-1, remote, local, 0);
    }

    int SendFtpResponse(const std::string& text, bool closeAfterSend = false) override
    {
        (void)closeAfterSend;
        {
            std::lock_guard<std::mutex> hold(lock);
            replies.push_back(text);
        }
        changed.notify_all();
        return 1;
    }

    std::vector<std::string> Replies()
    {
        std::lock_guard<std::mutex> hold(lock);
        return replies;
    }

    // Waits until `count` replies have arrived; returns them all.
    std::vector<std::string> WaitForReplies(size_t count)
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait_for(hold, kWait, [&] { return replies.size() >= count; });
        return replies;
    }

    void ClearReplies()
    {
        std::lock_guard<std::mutex> hold(lock);
        replies.clear();
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> replies;  // lock
};

// One call of a host upload callback.
struct tagCallbackEvent
{
    std::string kind;  // "start", "data", "finished"
    uint64_t handle = 0;
    std::string guid;
    unsigned port = 0;
    int length = 0;
    unsigned offset = 0;
    int result = -1;
    std::string bytes;
};

// Records every upload callback; registered with the service object while
// it lives, so channels made meanwhile copy it.
class CallbackRecorder
{
public:
    CallbackRecorder()
    {
        auto& service = CFTPServiceThread::Instance();
        service.SetUploadStartCallback(this, &OnStart);
        service.SetUploadDataCallback(this, &OnData);
        service.SetUploadFinishedCallback(this, &OnFinished);
    }
    ~CallbackRecorder()
    {
        auto& service = CFTPServiceThread::Instance();
        service.SetUploadStartCallback(nullptr, nullptr);
        service.SetUploadDataCallback(nullptr, nullptr);
        service.SetUploadFinishedCallback(nullptr, nullptr);
    }

    std::vector<tagCallbackEvent> Events()
    {
        std::lock_guard<std::mutex> hold(lock);
        return events;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> hold(lock);
        events.clear();
        dataCalls = 0;
    }
    // The finished callback was the last one (without copying the events).
    bool HasFinished()
    {
        std::lock_guard<std::mutex> hold(lock);
        return !events.empty() && events.back().kind == "finished";
    }
    // The data callback answers 0 on this call (1-based); 0 never.
    int failDataCall = 0;
    bool keepBytes = false;
    // Run by the data callback with its call number (1-based) after the
    // call is recorded, outside the recorder's lock: a slow host, or one that
    // holds the upload at a block.
    std::function<void(int call)> duringDataCall;

private:
    static int OnStart(uint64_t* handle, const char* guid, unsigned port, void* user)
    {
        auto* self = static_cast<CallbackRecorder*>(user);
        std::lock_guard<std::mutex> hold(self->lock);
        *handle = 0xABC000 + self->events.size();
        tagCallbackEvent event;
        event.kind = "start";
        event.handle = *handle;
        event.guid = guid;
        event.port = port;
        self->events.push_back(event);
        return 0;
    }
    static int OnData(uint64_t handle, const char* data, int length, unsigned offset, void* user)
    {
        auto* self = static_cast<CallbackRecorder*>(user);
        tagCallbackEvent event;
        event.kind = "data";
        event.handle = handle;
        event.length = length;
        event.offset = offset;
        if (self->keepBytes) {
            event.bytes.assign(data, static_cast<size_t>(length));
        }
        int call = 0;
        {
            std::lock_guard<std::mutex> hold(self->lock);
            self->events.push_back(std::move(event));
            call = ++self->dataCalls;
        }
        if (self->duringDataCall) {
            self->duringDataCall(call);
        }
        return call == self->failDataCall ? 0 : 1;
    }
    static int OnFinished(uint64_t handle, int result, void* user)
    {
        auto* self = static_cast<CallbackRecorder*>(user);
        std::lock_guard<std::mutex> hold(self->lock);
        tagCallbackEvent event;
        event.kind = "finished";
        event.handle = handle;
        event.result = result;
        self->events.push_back(event);
        return 0;
    }

    std::mutex lock;
    std::vector<tagCallbackEvent> events;  // lock
    int dataCalls = 0;                     // lock
};

inline uint16_t FreePort()
{
    return testsupport::FreeLoopbackPort();
}

// The client end of a data connection.
class DataClient
{
public:
    DataClient() = default;
    DataClient(const DataClient&) = delete;
    DataClient& operator=(const DataClient&) = delete;
    ~DataClient() { Close(); }

    // Connects from `fromIp` (any loopback address) to 127.0.0.1:`port`.
    bool Connect(uint16_t port, const char* fromIp = "127.0.0.1")
    {
        Close();
        fd = testsupport::ConnectFrom(port, fromIp);
        return fd >= 0;
    }

    // Connects from [::1] to [::1]:`port`.
    bool ConnectIPv6(uint16_t port)
    {
        Close();
        fd = testsupport::ConnectTo(port, "::1");
        return fd >= 0;
    }

    bool SendAll(const std::string& data) { return testsupport::SendAll(fd, data); }

    // Reads until the server closes (each wait bounded by 10 s).
    std::string ReceiveAll() { return testsupport::ReceiveUntilClosed(fd, 10000); }

    // Orderly close of the sending side; the socket stays open.
    void FinishSending() { testsupport::ShutdownSending(fd); }

    // Closes with a reset instead of an orderly close.
    void Reset()
    {
        testsupport::ResetConnection(fd);
        fd = testsupport::kNoSocket;
    }

    void Close()
    {
        testsupport::CloseSocket(fd);
        fd = testsupport::kNoSocket;
    }

    testsupport::Socket fd = testsupport::kNoSocket;
};

// A listening socket on 127.0.0.1 and a port the system chose, for active
// data connections to come to; closed with the object.
class LoopbackListener
{
public:
    // On 127.0.0.1, or on [::1] with `ipv6`.
    explicit LoopbackListener(bool ipv6 = false) : fd(testsupport::ListenLoopback(port, ipv6 ? "::1" : "127.0.0.1")) {}
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    ~LoopbackListener() { testsupport::CloseSocket(fd); }

    // The next connection, as the data client's end.
    void Accept(DataClient& data) { data.fd = testsupport::AcceptConnection(fd); }

    uint16_t port = 0;
    testsupport::Socket fd = testsupport::kNoSocket;
};

// A channel serving `session`, made its current channel and started.
inline std::unique_ptr<CDataChannelThread> StartChannel(RecordingSession& session, bool passive, uint16_t port,
                                                        const std::string& ip = "127.0.0.1")
{
    auto channel = std::make_unique<CDataChannelThread>(&session, passive ? 1 : 0, ip, port);
    session.pDataChannel = channel.get();
    channel->Start();
    return channel;
}

// Stops a channel the way the manager does and waits for its thread.
inline void StopChannel(CDataChannelThread& channel)
{
    channel.RequestStop();
    channel.Stop();
}

inline std::string Announcement(uint16_t port)
{
    return "227 Entering Passive Mode(127,0,0,1," + std::to_string(port / 256) + "," +
           std::to_string(port % 256) + ").";
}

// A passive channel on a free port serving a recording session, announced.
class PassiveChannelTest : public testing::Test
{
protected:
    void SetUp() override
    {
        port = FreePort();
        channel = StartChannel(session, true, port);
        ASSERT_THAT(session.WaitForReplies(1), testing::ElementsAre(Announcement(port)));
        session.ClearReplies();
    }
    void TearDown() override
    {
        if (channel) {
            StopChannel(*channel);
        }
    }

    // Connects a data client, queues an upload, sends `data`, closes, and
    // waits for the finished callback.
    std::vector<std::string> Upload(int32_t mode, const std::string& localDir, const std::string& virtualPath,
                                    const std::string& storedName, const std::string& data, int64_t restart = 0,
                                    int32_t append = 0)
    {
        session.ClearReplies();
        recorder.Clear();
        DataClient client;
        EXPECT_TRUE(client.Connect(port));
        channel->QueueUploadJob(mode, Utf8ToWide(localDir), Utf8ToWide(virtualPath), Utf8ToWide(storedName), restart,
                                append);
        EXPECT_TRUE(client.SendAll(data));
        client.Close();
        EXPECT_TRUE(testsupport::WaitUntil([&] {
            const auto events = recorder.Events();
            return !events.empty() && events.back().kind == "finished";
        }));
        return session.WaitForReplies(2);
    }

    std::string Download(const std::string& file, int64_t restart, std::vector<std::string>& replies)
    {
        session.ClearReplies();
        DataClient client;
        EXPECT_TRUE(client.Connect(port));
        channel->QueueDownloadJob(Utf8ToWide(file), restart);
        const std::string data = client.ReceiveAll();
        replies = session.WaitForReplies(2);
        return data;
    }

    CallbackRecorder recorder;
    RecordingSession session;
    TempFolder home;
    uint16_t port = 0;
    std::unique_ptr<CDataChannelThread> channel;
};

inline std::string Pattern(size_t length)
{
    std::string data(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        data[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    }
    return data;
}
}  // namespace dctest
