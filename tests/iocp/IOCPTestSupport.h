#pragma once

// A test session, pool and notifier for the completion-port server, plus
// loopback client helpers.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "iocp/IOCPNotifierBase.h"
#include "iocp/IOCPSessionBase.h"
#include "iocp/IOCPSessionPoolBase.h"
#include "support/Sockets.h"

namespace iocptest
{

class TestSession : public xIOCPSessionBase
{
public:
    static std::atomic<int>& Alive()
    {
        static std::atomic<int> count{0};
        return count;
    }
    TestSession() { ++Alive(); }
    ~TestSession() override { --Alive(); }
};

class TestPool : public xIOCPSessionPoolBase
{
public:
    explicit TestPool(bool refuse = false) : bRefuse(refuse) {}
    ~TestPool() override { Stop(); }

    std::atomic<int> nCreated{0};

protected:
    int32_t CreateSession(xIOCPSessionBase** session) override
    {
        if (bRefuse) {
            return 0;
        }
        *session = new TestSession();
        ++nCreated;
        return 1;
    }

private:
    bool bRefuse;
};

// Records what happens per session; optionally greets, echoes and closes.
class TestNotifier : public xIOCPNotifierBase
{
public:
    std::string strGreeting;          // sent from OnSessionStart when not empty
    std::atomic<bool> bCloseAfterGreeting{false};
    size_t nReplyBytes = 0;           // reply sent per received block when not 0
    uint32_t nTimerMs = 0;            // each received "T" starts the session's timer when not 0
    std::atomic<int> nFailedSends{0};

    void OnSessionStart(xIOCPSessionBase* session) override
    {
        Record(session, "start");
        if (!strGreeting.empty()) {
            session->Send(strGreeting, bCloseAfterGreeting);
        }
    }
    int32_t OnSessionData(xIOCPSessionBase* session, const char* data, uint32_t length) override
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            received[session].append(data, length);
            chunkSizes[session].push_back(length);
        }
        if (nReplyBytes > 0 && !session->Send(std::string(nReplyBytes, 'r'), false)) {
            ++nFailedSends;
        }
        for (uint32_t i = 0; nTimerMs > 0 && i < length; ++i) {
            if (data[i] == 'T') {
                Record(session, session->StartTimer(nTimerMs) ? "timer started" : "timer refused");
            }
        }
        return 1;
    }
    // Answers "timer" on the connection.
    void OnSessionTimer(xIOCPSessionBase* session) override
    {
        Record(session, "timer");
        session->Send("timer", false);
    }
    // The next `count` calls wait (10 s at most) until ReleaseHeldSends: a
    // worker held up in the middle of a completion.
    void OnSessionSent(xIOCPSessionBase* session, uint32_t bytes) override
    {
        Record(session, "sent:" + std::to_string(bytes));
        std::unique_lock<std::mutex> hold(gateLock);
        if (nSendsToHold == 0) {
            return;
        }
        --nSendsToHold;
        ++nHeldSends;
        gate.wait_for(hold, std::chrono::seconds(10), [this] { return bGateOpen; });
        --nHeldSends;
    }
    void HoldNextSends(int count)
    {
        std::lock_guard<std::mutex> hold(gateLock);
        nSendsToHold = count;
        bGateOpen = false;
    }
    void ReleaseHeldSends()
    {
        {
            std::lock_guard<std::mutex> hold(gateLock);
            bGateOpen = true;
        }
        gate.notify_all();
    }
    int HeldSends()
    {
        std::lock_guard<std::mutex> hold(gateLock);
        return nHeldSends;
    }
    void OnSessionClose(xIOCPSessionBase* session) override
    {
        Record(session, "close");
        ++nCloses;
    }

    std::vector<std::string> Events(xIOCPSessionBase* session)
    {
        std::lock_guard<std::mutex> hold(lock);
        return events[session];
    }
    std::string Received(xIOCPSessionBase* session)
    {
        std::lock_guard<std::mutex> hold(lock);
        return received[session];
    }
    std::vector<uint32_t> ChunkSizes(xIOCPSessionBase* session)
    {
        std::lock_guard<std::mutex> hold(lock);
        return chunkSizes[session];
    }
    std::vector<xIOCPSessionBase*> Started()
    {
        std::lock_guard<std::mutex> hold(lock);
        return started;
    }
    int Closes() const { return nCloses.load(); }
    void Forget()
    {
        std::lock_guard<std::mutex> hold(lock);
        events.clear();
        received.clear();
        chunkSizes.clear();
        started.clear();
    }

private:
    void Record(xIOCPSessionBase* session, const std::string& event)
    {
        std::lock_guard<std::mutex> hold(lock);
        events[session].push_back(event);
        if (event == "start") {
            started.push_back(session);
        }
    }

    std::mutex lock;
    std::map<xIOCPSessionBase*, std::vector<std::string>> events;  // lock
    std::map<xIOCPSessionBase*, std::string> received;             // lock
    std::map<xIOCPSessionBase*, std::vector<uint32_t>> chunkSizes; // lock
    std::vector<xIOCPSessionBase*> started;                        // lock
    std::atomic<int> nCloses{0};
    std::mutex gateLock;
    std::condition_variable gate;  // gateLock
    int nSendsToHold = 0;          // gateLock
    int nHeldSends = 0;            // gateLock
    bool bGateOpen = true;         // gateLock
};

using testsupport::Socket;

// A connection to `port` on a loopback address (127.0.0.1 unless named).
inline Socket ConnectLoopback(uint16_t port, const char* loopbackAddress = "127.0.0.1")
{
    return testsupport::ConnectTo(port, loopbackAddress);
}

// A connected socket to [::1]:port, or kNoSocket (also where the machine
// has no IPv6 loopback).
inline Socket ConnectIPv6Loopback(uint16_t port)
{
    return testsupport::ConnectTo(port, "::1");
}

// Reads until `count` bytes, end of stream, an error or 10 s of silence.
inline std::string ReadUpTo(Socket socket, size_t count)
{
    return testsupport::ReceiveExactly(socket, count);
}

// True when the peer has ended the stream (EOF or reset) within 10 s.
inline bool SeesEnd(Socket socket)
{
    char buffer[4096];
    for (int i = 0; i < 1000; ++i) {
        if (testsupport::WaitSocket(socket, 10000) != 1) {
            return false;
        }
        if (testsupport::ReceiveSome(socket, buffer, sizeof(buffer)) <= 0) {
            return true;
        }
    }
    return false;
}

}
