#pragma once

// Shared pieces of the data channel tests: a session that records its
// replies instead of sending them, a recorder of the host's upload
// callbacks, and a loopback data client. Every wait is bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "datachannel/DataChannelThread.h"
#include "ftp/FTPSession.h"
#include "service/FTPServiceThread.h"
#include "support/Library.h"

namespace dctest
{
using namespace std::chrono_literals;

constexpr uint32_t kLoopback = 0x7F000001;  // 127.0.0.1, host order
constexpr auto kWait = std::chrono::seconds(10);

// A control session whose client is at 127.0.0.1 and whose replies are kept.
class RecordingSession : public CFTPSession
{
public:
    RecordingSession()
    {
        xIPv4Endpoint remote{kLoopback, 40000};
        xIPv4Endpoint local{kLoopback, 21};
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
    }
    // The data callback answers 0 on this call (1-based); 0 never.
    int failDataCall = 0;
    bool keepBytes = false;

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
        std::lock_guard<std::mutex> hold(self->lock);
        tagCallbackEvent event;
        event.kind = "data";
        event.handle = handle;
        event.length = length;
        event.offset = offset;
        if (self->keepBytes) {
            event.bytes.assign(data, static_cast<size_t>(length));
        }
        self->events.push_back(event);
        ++self->dataCalls;
        return self->dataCalls == self->failDataCall ? 0 : 1;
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
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, fromIp, &from.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) {
            return false;
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
    }

    bool SendAll(const std::string& data)
    {
        size_t sent = 0;
        while (sent < data.size()) {
            const ssize_t count = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (count <= 0) {
                return false;
            }
            sent += static_cast<size_t>(count);
        }
        return true;
    }

    // Reads until the server closes (bounded by a 10 s receive limit).
    std::string ReceiveAll()
    {
        timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        std::string data;
        char buffer[65536];
        for (;;) {
            const ssize_t count = ::recv(fd, buffer, sizeof(buffer), 0);
            if (count <= 0) {
                return data;
            }
            data.append(buffer, static_cast<size_t>(count));
        }
    }

    // Orderly close of the sending side; the socket stays open.
    void FinishSending() { ::shutdown(fd, SHUT_WR); }

    // Closes with a reset instead of an orderly close.
    void Reset()
    {
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        Close();
    }

    void Close()
    {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }

    int fd = -1;
};

// A channel serving `session`, made its current channel and started.
inline std::unique_ptr<CDataChannelThread> StartChannel(RecordingSession& session, bool passive, uint16_t port)
{
    auto channel = std::make_unique<CDataChannelThread>(&session, passive ? 1 : 0, "127.0.0.1", port);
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

inline std::string Pattern(size_t length)
{
    std::string data(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        data[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    }
    return data;
}
}  // namespace dctest
