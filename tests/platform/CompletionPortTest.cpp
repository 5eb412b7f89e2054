// The guarantees the socket server builds on, held by the completion port of
// each system (epoll on Linux, the I/O completion port on Windows).
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/CompletionPort.h"
#include "platform/CompletionPortFixture.h"

using namespace porttest;

namespace
{
class CompletionPortTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(port.Open()); }

    xCompletionPort port;
    int key = 0;
};

TEST_F(CompletionPortTest, ReceiveCompletesWithTheBytesTheKeyAndTheRecord)
{
    TcpPair pair;
    ASSERT_EQ(0, port.Associate(pair.server, &key));
    Collector collector(port, 2);
    char buffer[100] = {};
    xPortOverlapped record;

    // Posted before the data arrives: completes through readiness.
    ASSERT_EQ(0, port.PostReceive(pair.server, &record, buffer, sizeof(buffer)));
    EXPECT_NE(0, port.PostReceive(pair.server, &record, buffer, sizeof(buffer)));  // one in flight
    ASSERT_TRUE(testsupport::SendAll(pair.client, "hello"));
    ASSERT_TRUE(collector.WaitFor(1));

    // Posted while data waits: completes at once.
    ASSERT_TRUE(testsupport::SendAll(pair.client, "abc"));
    ASSERT_EQ(1, testsupport::WaitSocket(pair.server, 5000));
    ASSERT_EQ(0, port.PostReceive(pair.server, &record, buffer + 5, sizeof(buffer) - 5));
    ASSERT_TRUE(collector.WaitFor(2));

    const auto taken = collector.Taken();
    for (const auto& completion : taken) {
        EXPECT_TRUE(completion.bSuccess);
        EXPECT_EQ(&key, completion.pKey);
        EXPECT_EQ(&record, completion.pOverlapped);
    }
    EXPECT_EQ(5u, taken[0].nBytes);
    EXPECT_EQ(3u, taken[1].nBytes);
    EXPECT_EQ("helloabc", std::string(buffer, 8));
    port.CloseSocket(pair.server);
}

TEST_F(CompletionPortTest, PendingReceiveEndsOnPeerCloseShutdownOrClose)
{
    struct Case
    {
        const char* name;
        int how;  // 0 peer closes, 1 Shutdown, 2 CloseSocket
        bool success;
    };
    const Case cases[] = {{"peer close", 0, true}, {"shutdown", 1, true}, {"close", 2, false}};
    Collector collector(port, 3);
    size_t expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TcpPair pair;
        ASSERT_EQ(0, port.Associate(pair.server, &key));
        char buffer[16];
        xPortOverlapped record;
        ASSERT_EQ(0, port.PostReceive(pair.server, &record, buffer, sizeof(buffer)));
        if (c.how == 0) {
            testsupport::CloseSocket(pair.client);
            pair.client = testsupport::kNoSocket;
        } else if (c.how == 1) {
            port.Shutdown(pair.server);
        } else {
            port.CloseSocket(pair.server);
        }
        ASSERT_TRUE(collector.WaitFor(++expected));
        const xPortCompletion completion = collector.Taken().back();
        EXPECT_EQ(c.success, completion.bSuccess);
        EXPECT_EQ(0u, completion.nBytes);
        EXPECT_EQ(&record, completion.pOverlapped);
        EXPECT_EQ(&key, completion.pKey);
        if (c.how == 1) {
            // After a shutdown, receives end at once and sends are refused.
            xPortOverlapped later;
            ASSERT_EQ(0, port.PostReceive(pair.server, &later, buffer, sizeof(buffer)));
            ASSERT_TRUE(collector.WaitFor(++expected));
            EXPECT_EQ(0u, collector.Taken().back().nBytes);
            EXPECT_NE(0, port.PostSend(pair.server, &later, "x", 1));
        }
        if (c.how != 2) {
            port.CloseSocket(pair.server);
        }
    }
}

TEST_F(CompletionPortTest, CloseFailsEveryPendingOperationOnce)
{
    TcpPair pair;
    ASSERT_EQ(0, port.Associate(pair.server, &key));
    Collector collector(port, 2);
    char buffer[16];
    xPortOverlapped receive;
    ASSERT_EQ(0, port.PostReceive(pair.server, &receive, buffer, sizeof(buffer)));
    // The peer never reads: more bytes than both socket buffers take, even
    // grown to their limits (4 MiB each went out whole now and then).
    const std::string big(32 << 20, 'x');
    std::vector<xPortOverlapped> sends(4);
    for (auto& send : sends) {
        ASSERT_EQ(0, port.PostSend(pair.server, &send, big.data(), static_cast<uint32_t>(big.size())));
    }
    port.CloseSocket(pair.server);
    ASSERT_TRUE(collector.WaitFor(5));
    std::map<xPortOverlapped*, int> seen;
    for (const auto& completion : collector.Taken()) {
        ++seen[completion.pOverlapped];
        EXPECT_FALSE(completion.bSuccess);
        EXPECT_NE(0, completion.nError);
    }
    EXPECT_EQ(5u, seen.size());
    for (const auto& [record, count] : seen) {
        EXPECT_EQ(1, count);
    }
}

TEST_F(CompletionPortTest, SendsFromManyThreadsGoOutWholeAndInOrder)
{
    constexpr int kThreads = 4;
    constexpr int kMessages = 40;
    constexpr size_t kMessageBytes = 16384;
    TcpPair pair;
    ASSERT_EQ(0, port.Associate(pair.server, &key));
    Collector collector(port, 1);  // one taker, so the completion order is visible

    std::vector<std::string> payloads(kThreads * kMessages);
    std::vector<xPortOverlapped> records(payloads.size());
    std::map<xPortOverlapped*, int> indexOf;
    for (size_t i = 0; i < payloads.size(); ++i) {
        const int thread = static_cast<int>(i) / kMessages;
        const int sequence = static_cast<int>(i) % kMessages;
        char header[16];
        std::snprintf(header, sizeof(header), "%02d:%04d|", thread, sequence);
        payloads[i] = std::string(header) + std::string(kMessageBytes - 8, static_cast<char>('a' + thread));
        indexOf[&records[i]] = static_cast<int>(i);
    }
    std::vector<std::thread> senders;
    for (int thread = 0; thread < kThreads; ++thread) {
        senders.emplace_back([&, thread] {
            for (int sequence = 0; sequence < kMessages; ++sequence) {
                const size_t i = static_cast<size_t>(thread * kMessages + sequence);
                EXPECT_EQ(0, port.PostSend(pair.server, &records[i], payloads[i].data(),
                                           static_cast<uint32_t>(payloads[i].size())));
            }
        });
    }
    const std::string wire = testsupport::ReceiveExactly(pair.client, payloads.size() * kMessageBytes);
    for (auto& sender : senders) {
        sender.join();
    }
    ASSERT_EQ(payloads.size() * kMessageBytes, wire.size());
    int nextSequence[kThreads] = {};
    for (size_t offset = 0; offset < wire.size(); offset += kMessageBytes) {
        const int thread = std::atoi(wire.substr(offset, 2).c_str());
        ASSERT_TRUE(thread >= 0 && thread < kThreads);
        const size_t i = static_cast<size_t>(thread * kMessages + nextSequence[thread]++);
        ASSERT_EQ(payloads[i], wire.substr(offset, kMessageBytes)) << "message cut or out of order";
    }
    ASSERT_TRUE(collector.WaitFor(payloads.size()));
    int lastCompleted[kThreads] = {-1, -1, -1, -1};
    for (const auto& completion : collector.Taken()) {
        EXPECT_TRUE(completion.bSuccess);
        EXPECT_EQ(kMessageBytes, completion.nBytes);
        const int i = indexOf.at(completion.pOverlapped);
        EXPECT_LT(lastCompleted[i / kMessages], i % kMessages);
        lastCompleted[i / kMessages] = i % kMessages;
    }
    port.CloseSocket(pair.server);
}

TEST_F(CompletionPortTest, AReplyBehindAPendingSendNeverOvertakesIt)
{
    TcpPair pair;
    ASSERT_EQ(0, port.Associate(pair.server, &key));
    Collector collector(port, 1);
    bool completedNow = false;

    // The peer does not read yet: the big send stays pending, and a reply
    // behind it must not overtake it, on the wire or as a completion.
    const std::string big(8 << 20, 'x');
    xPortOverlapped pending;
    xPortOverlapped behind;
    ASSERT_EQ(0, port.PostSend(pair.server, &pending, big.data(), static_cast<uint32_t>(big.size())));
    ASSERT_EQ(0, port.PostSend(pair.server, &behind, "226 b\r\n", 7, &completedNow));
    EXPECT_FALSE(completedNow);
    const std::string wire = testsupport::ReceiveExactly(pair.client, big.size() + 7);
    EXPECT_TRUE(wire == big + "226 b\r\n") << "reply overtook or cut, " << wire.size() << " bytes";
    ASSERT_TRUE(collector.WaitFor(2));
    const auto taken = collector.Taken();
    ASSERT_EQ(2u, taken.size());
    EXPECT_EQ(&pending, taken[0].pOverlapped);
    EXPECT_EQ(&behind, taken[1].pOverlapped);
    EXPECT_EQ(7u, taken[1].nBytes);
    port.CloseSocket(pair.server);
}

TEST_F(CompletionPortTest, OperationsPostedBeforeAssociateCompleteWithTheKey)
{
    TcpPair pair;
    Collector collector(port, 2);
    xPortOverlapped send;
    xPortOverlapped receive;
    char buffer[16] = {};
    ASSERT_EQ(0, port.PostSend(pair.server, &send, "220 hi\r\n", 8));
    ASSERT_EQ(0, port.PostReceive(pair.server, &receive, buffer, sizeof(buffer)));
    ASSERT_TRUE(testsupport::SendAll(pair.client, "USER"));
    ASSERT_EQ(0, port.Associate(pair.server, &key));
    ASSERT_TRUE(collector.WaitFor(2));
    EXPECT_EQ("220 hi\r\n", testsupport::ReceiveExactly(pair.client, 8));
    for (const auto& completion : collector.Taken()) {
        EXPECT_TRUE(completion.bSuccess);
        EXPECT_EQ(&key, completion.pKey);
        EXPECT_EQ(completion.pOverlapped == &send ? 8u : 4u, completion.nBytes);
    }
    port.CloseSocket(pair.server);
}

TEST_F(CompletionPortTest, StopPacketsWakeEveryWaitingThread)
{
    constexpr int kThreads = 6;
    std::atomic<int> stopped{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kThreads; ++i) {
        waiters.emplace_back([&] {
            xPortCompletion completion;
            if (port.GetCompletion(completion) && completion.pKey == nullptr && completion.pOverlapped == nullptr) {
                ++stopped;
            }
        });
    }
    std::this_thread::sleep_for(20ms);  // let some of them block, one in the kernel wait
    const auto posted = std::chrono::steady_clock::now();
    for (int i = 0; i < kThreads; ++i) {
        port.PostStop();
    }
    for (auto& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(kThreads, stopped.load());
    // Woken by the packets, not by the idle time-out (a second) of a thread
    // waiting for its turn in the kernel wait: a service stop waits for them.
    EXPECT_LT(std::chrono::steady_clock::now() - posted, 500ms);
}

// Workers held up in long handlers leave the port to the idle ones: every
// other socket's receive still completes with a single worker free.
TEST_F(CompletionPortTest, WorkersHeldInTheirHandlersLeaveTheRestToTheIdleOnes)
{
    constexpr int kWorkers = 8;
    constexpr int kHeld = kWorkers - 1;
    constexpr size_t kSockets = 24;
    std::vector<std::unique_ptr<TcpPair>> pairs;
    std::vector<xPortOverlapped> records(kSockets);
    std::vector<std::array<char, 8>> buffers(kSockets);
    std::vector<int> keys(kSockets);
    for (size_t i = 0; i < kSockets; ++i) {
        pairs.push_back(std::make_unique<TcpPair>());
        ASSERT_EQ(0, port.Associate(pairs[i]->server, &keys[i]));
        ASSERT_EQ(0, port.PostReceive(pairs[i]->server, &records[i], buffers[i].data(), 8));
    }
    std::mutex lock;
    std::condition_variable releaseSignal;
    bool released = false;  // lock
    std::atomic<int> held{0};
    std::atomic<size_t> handled{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < kWorkers; ++i) {
        workers.emplace_back([&] {
            for (;;) {
                xPortCompletion completion;
                if (port.GetCompletion(completion) && completion.pKey == nullptr && completion.pOverlapped == nullptr) {
                    return;
                }
                ++handled;
                if (held.fetch_add(1) < kHeld) {
                    std::unique_lock<std::mutex> hold(lock);
                    releaseSignal.wait_for(hold, kWaitLimit, [&] { return released; });
                }
            }
        });
    }
    for (const auto& pair : pairs) {
        ASSERT_TRUE(testsupport::SendAll(pair->client, "x"));
    }
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (handled.load() < kSockets && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(kSockets, handled.load()) << "with " << kHeld << " of " << kWorkers << " workers held";
    {
        std::lock_guard<std::mutex> hold(lock);
        released = true;
    }
    releaseSignal.notify_all();
    for (int i = 0; i < kWorkers; ++i) {
        port.PostStop();
    }
    for (auto& worker : workers) {
        worker.join();
    }
    for (const auto& pair : pairs) {
        port.CloseSocket(pair->server);
    }
}

TEST_F(CompletionPortTest, AcceptsTakeConnectionsAndReportTheAddresses)
{
    uint16_t listenPort = 0;
    const testsupport::Socket listener = ListenForPort(listenPort);
    std::atomic<int> waitingReports{0};
    port.SetConnectionWaitingHandler([&] { ++waitingReports; });
    ASSERT_EQ(0, port.Associate(listener, nullptr));
    Collector collector(port, 2);

    // A connection with no accept posted is reported as waiting.
    const testsupport::Socket early = testsupport::ConnectTo(listenPort);
    for (int i = 0; i < 500 && waitingReports.load() == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GT(waitingReports.load(), 0);

    constexpr int kAccepts = 3;
    std::vector<xPortOverlapped> records(kAccepts + 1);
    constexpr uint32_t kBlock = xCompletionPort::kAcceptAddressBytes;
    std::vector<std::vector<char>> blocks(kAccepts + 1, std::vector<char>(kBlock));
    for (int i = 0; i < kAccepts + 1; ++i) {
        ASSERT_EQ(0, port.PostAccept(listener, &records[i], blocks[i].data(), kBlock));
    }
    const testsupport::Socket late1 = testsupport::ConnectTo(listenPort);
    const testsupport::Socket late2 = testsupport::ConnectTo(listenPort);
    ASSERT_TRUE(collector.WaitFor(kAccepts));
    // Closing the listener fails the accept still posted.
    port.CloseSocket(listener);
    ASSERT_TRUE(collector.WaitFor(kAccepts + 1));

    int accepted = 0;
    for (const auto& completion : collector.Taken()) {
        EXPECT_EQ(nullptr, completion.pKey);
        if (!completion.bSuccess) {
            EXPECT_EQ(&records[kAccepts], completion.pOverlapped);
            continue;
        }
        ++accepted;
        EXPECT_EQ(0u, completion.nBytes);
        xIPEndpoint local;
        xIPEndpoint remote;
        ASSERT_TRUE(xCompletionPort::ParseAcceptAddresses(completion.pOverlapped->pData, kBlock, local, remote));
        EXPECT_EQ("127.0.0.1", IPEndpointAddressText(local));
        EXPECT_EQ(listenPort, local.nPort);
        EXPECT_EQ("127.0.0.1", IPEndpointAddressText(remote));
        EXPECT_NE(0, remote.nPort);
        EXPECT_GE(completion.pOverlapped->nAcceptedSocket, 0);
        port.CloseSocket(completion.pOverlapped->nAcceptedSocket);
    }
    EXPECT_EQ(kAccepts, accepted);
    for (const testsupport::Socket client : {early, late1, late2}) {
        testsupport::CloseSocket(client);
    }
}
}

TEST_F(CompletionPortTest, TimersCompleteInDueOrderAfterTheirDelayWithoutAWaitingThread)
{
    TcpPair pair;
    ASSERT_EQ(0, port.Associate(pair.server, &key));
    // One worker only: a timer that held its thread would delay the others.
    Collector collector(port, 1);
    xPortOverlapped slow;
    xPortOverlapped fast;
    xPortOverlapped now;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(0, port.PostTimer(pair.server, &slow, 600));
    ASSERT_EQ(0, port.PostTimer(pair.server, &fast, 300));
    ASSERT_EQ(0, port.PostTimer(pair.server, &now, 0));
    ASSERT_TRUE(collector.WaitFor(3));
    const auto elapsed = std::chrono::steady_clock::now() - start;

    const auto taken = collector.Taken();
    ASSERT_EQ(3u, taken.size());
    EXPECT_EQ(&now, taken[0].pOverlapped);
    EXPECT_EQ(&fast, taken[1].pOverlapped);
    EXPECT_EQ(&slow, taken[2].pOverlapped);
    for (const auto& completion : taken) {
        EXPECT_TRUE(completion.bSuccess);
        EXPECT_EQ(0u, completion.nBytes);
        EXPECT_EQ(&key, completion.pKey);
    }
    // Never early: the last one waited out its whole delay.
    EXPECT_GE(elapsed, std::chrono::milliseconds(600));
    port.CloseSocket(pair.server);
}

TEST_F(CompletionPortTest, ShutdownOrCloseCancelsWaitingTimersOnceAndLaterOnesAreRefused)
{
#if defined(_WIN32)
    const int shutRefusal = WSAESHUTDOWN;
    const int cancelled = ERROR_OPERATION_ABORTED;
#else
    const int shutRefusal = EPIPE;
    const int cancelled = ECANCELED;
#endif
    Collector collector(port, 2);
    size_t expected = 0;
    for (const bool close : {false, true}) {
        SCOPED_TRACE(close ? "close" : "shutdown");
        TcpPair pair;
        ASSERT_EQ(0, port.Associate(pair.server, &key));
        xPortOverlapped timer;
        xPortOverlapped other;
        ASSERT_EQ(0, port.PostTimer(pair.server, &timer, 60000));
        ASSERT_EQ(0, port.PostTimer(pair.server, &other, 60000));
        if (close) {
            port.CloseSocket(pair.server);
        } else {
            port.Shutdown(pair.server);
            xPortOverlapped refused;
            EXPECT_EQ(shutRefusal, port.PostTimer(pair.server, &refused, 10));
        }
        expected += 2;
        ASSERT_TRUE(collector.WaitFor(expected));
        std::this_thread::sleep_for(50ms);  // nothing more may come
        const auto taken = collector.Taken();
        ASSERT_EQ(expected, taken.size());
        for (size_t i = expected - 2; i < expected; ++i) {
            EXPECT_FALSE(taken[i].bSuccess);
            EXPECT_EQ(cancelled, taken[i].nError);
        }
        EXPECT_NE(taken[expected - 1].pOverlapped, taken[expected - 2].pOverlapped);
        if (!close) {
            port.CloseSocket(pair.server);
        }
    }
}

TEST_F(CompletionPortTest, ARecordPostedAgainAfterItsCompletionFiresOnlyForTheNewTimer)
{
    Collector collector(port, 2);
    TcpPair first;
    ASSERT_EQ(0, port.Associate(first.server, &key));
    xPortOverlapped record;
    ASSERT_EQ(0, port.PostTimer(first.server, &record, 200));
    port.CloseSocket(first.server);
    ASSERT_TRUE(collector.WaitFor(1));

    // The same record on a new socket (which may get the same number): the
    // cancelled timer's due time passes without a completion for it.
    TcpPair second;
    int otherKey = 0;
    ASSERT_EQ(0, port.Associate(second.server, &otherKey));
    ASSERT_EQ(0, port.PostTimer(second.server, &record, 500));
    ASSERT_TRUE(collector.WaitFor(2));
    std::this_thread::sleep_for(100ms);
    const auto taken = collector.Taken();
    ASSERT_EQ(2u, taken.size());
    EXPECT_TRUE(taken[1].bSuccess);
    EXPECT_EQ(&otherKey, taken[1].pKey);
    port.CloseSocket(second.server);
}

TEST_F(CompletionPortTest, ManyTimersOnManySocketsEachCompleteExactlyOnce)
{
    constexpr int kSockets = 50;
    constexpr int kPerSocket = 4;
    Collector collector(port, 4);
    std::vector<std::unique_ptr<TcpPair>> pairs;
    std::vector<xPortOverlapped> records(kSockets * kPerSocket);
    for (int s = 0; s < kSockets; ++s) {
        pairs.push_back(std::make_unique<TcpPair>());
        ASSERT_EQ(0, port.Associate(pairs.back()->server, &key));
        for (int t = 0; t < kPerSocket; ++t) {
            ASSERT_EQ(0, port.PostTimer(pairs.back()->server, &records[s * kPerSocket + t],
                                        static_cast<uint32_t>((s * 7 + t * 13) % 120)));
        }
    }
    // Half the sockets close while their timers wait or fall due.
    for (int s = 0; s < kSockets; s += 2) {
        port.CloseSocket(pairs[s]->server);
    }
    ASSERT_TRUE(collector.WaitFor(records.size()));
    std::this_thread::sleep_for(200ms);
    std::map<xPortOverlapped*, int> seen;
    for (const auto& completion : collector.Taken()) {
        ++seen[completion.pOverlapped];
    }
    EXPECT_EQ(records.size(), seen.size());
    for (const auto& [record, count] : seen) {
        EXPECT_EQ(1, count);
    }
    for (int s = 1; s < kSockets; s += 2) {
        port.CloseSocket(pairs[s]->server);
    }
}
