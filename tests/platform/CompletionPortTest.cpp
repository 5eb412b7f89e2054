#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/CompletionPort.h"

namespace
{
using namespace std::chrono_literals;
constexpr auto kWaitLimit = 10s;

// Worker threads that take completions off the port until a stop packet.
class Collector
{
public:
    Collector(xCompletionPort& port, int threads) : port(port)
    {
        for (int i = 0; i < threads; ++i) {
            workers.emplace_back([this] { Run(); });
        }
    }
    ~Collector() { StopAll(); }

    void StopAll()
    {
        for (size_t i = 0; i < workers.size(); ++i) {
            port.PostStop();
        }
        for (auto& worker : workers) {
            if (worker.joinable()) {
                worker.join();
            }
        }
    }

    bool WaitFor(size_t count)
    {
        std::unique_lock<std::mutex> hold(lock);
        return signal.wait_for(hold, kWaitLimit, [&] { return done.size() >= count; });
    }

    std::vector<xPortCompletion> Taken()
    {
        std::lock_guard<std::mutex> hold(lock);
        return done;
    }

private:
    void Run()
    {
        for (;;) {
            xPortCompletion completion;
            const bool ok = port.GetCompletion(completion);
            if (ok && completion.pKey == nullptr && completion.pOverlapped == nullptr) {
                return;
            }
            std::lock_guard<std::mutex> hold(lock);
            done.push_back(completion);
            signal.notify_all();
        }
    }

    xCompletionPort& port;
    std::vector<std::thread> workers;
    std::mutex lock;
    std::condition_variable signal;
    std::vector<xPortCompletion> done;  // lock
};

int ListenLoopback(uint16_t& port)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener, 64);
    socklen_t length = sizeof(address);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return listener;
}

int ConnectLoopback(uint16_t port)
{
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(client);
        return -1;
    }
    return client;
}

// A connected pair: `server` non-blocking (for the port), `client` blocking.
struct TcpPair
{
    int server = -1;
    int client = -1;

    TcpPair()
    {
        uint16_t port = 0;
        const int listener = ListenLoopback(port);
        client = ConnectLoopback(port);
        pollfd ready{listener, POLLIN, 0};
        ::poll(&ready, 1, 5000);
        server = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        ::close(listener);
    }
    ~TcpPair()
    {
        if (client >= 0) {
            ::close(client);
        }
    }
    TcpPair(const TcpPair&) = delete;
    TcpPair& operator=(const TcpPair&) = delete;
};

std::string ReadExactly(int socket, size_t count)
{
    std::string data;
    char buffer[65536];
    while (data.size() < count) {
        pollfd ready{socket, POLLIN, 0};
        if (::poll(&ready, 1, 10000) <= 0) {
            break;
        }
        const ssize_t got = ::recv(socket, buffer, std::min(sizeof(buffer), count - data.size()), 0);
        if (got <= 0) {
            break;
        }
        data.append(buffer, static_cast<size_t>(got));
    }
    return data;
}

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
    EXPECT_EQ(EALREADY, port.PostReceive(pair.server, &record, buffer, sizeof(buffer)));
    ASSERT_EQ(5, ::send(pair.client, "hello", 5, 0));
    ASSERT_TRUE(collector.WaitFor(1));

    // Posted while data waits: completes at once.
    ASSERT_EQ(3, ::send(pair.client, "abc", 3, 0));
    pollfd wait{pair.server, POLLIN, 0};
    ASSERT_EQ(1, ::poll(&wait, 1, 5000));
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
            ::close(pair.client);
            pair.client = -1;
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
            EXPECT_EQ(EPIPE, port.PostSend(pair.server, &later, "x", 1));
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
    // The peer never reads: enough bytes to fill both socket buffers.
    const std::string big(4 << 20, 'x');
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
    const std::string wire = ReadExactly(pair.client, payloads.size() * kMessageBytes);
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

TEST_F(CompletionPortTest, SendThatGoesOutAtOnceIsFinishedByTheCallerUnlessAnotherWaits)
{
    TcpPair pair;
    ASSERT_EQ(0, port.Associate(pair.server, &key));
    Collector collector(port, 1);
    xPortOverlapped first;
    bool completedNow = false;
    ASSERT_EQ(0, port.PostSend(pair.server, &first, "227 a\r\n", 7, &completedNow));
    EXPECT_TRUE(completedNow);
    EXPECT_EQ("227 a\r\n", ReadExactly(pair.client, 7));

    // The peer does not read yet: the big send stays pending, and a reply
    // behind it must not overtake it, on the wire or as a completion.
    const std::string big(8 << 20, 'x');
    xPortOverlapped pending;
    xPortOverlapped behind;
    ASSERT_EQ(0, port.PostSend(pair.server, &pending, big.data(), static_cast<uint32_t>(big.size())));
    ASSERT_EQ(0, port.PostSend(pair.server, &behind, "226 b\r\n", 7, &completedNow));
    EXPECT_FALSE(completedNow);
    const std::string wire = ReadExactly(pair.client, big.size() + 7);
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
    ASSERT_EQ(4, ::send(pair.client, "USER", 4, 0));
    ASSERT_EQ(0, port.Associate(pair.server, &key));
    ASSERT_TRUE(collector.WaitFor(2));
    EXPECT_EQ("220 hi\r\n", ReadExactly(pair.client, 8));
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
    for (int i = 0; i < kThreads; ++i) {
        port.PostStop();
    }
    for (auto& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(kThreads, stopped.load());
}

TEST_F(CompletionPortTest, AcceptsTakeConnectionsAndReportTheAddresses)
{
    uint16_t listenPort = 0;
    const int listener = ListenLoopback(listenPort);
    std::atomic<int> waitingReports{0};
    port.SetConnectionWaitingHandler([&] { ++waitingReports; });
    ASSERT_EQ(0, port.Associate(listener, nullptr));
    Collector collector(port, 2);

    // A connection with no accept posted is reported as waiting.
    const int early = ConnectLoopback(listenPort);
    for (int i = 0; i < 500 && waitingReports.load() == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GT(waitingReports.load(), 0);

    constexpr int kAccepts = 3;
    std::vector<xPortOverlapped> records(kAccepts + 1);
    std::vector<std::vector<char>> blocks(kAccepts + 1, std::vector<char>(64));
    for (int i = 0; i < kAccepts + 1; ++i) {
        ASSERT_EQ(0, port.PostAccept(listener, &records[i], blocks[i].data(), 64));
    }
    const int late1 = ConnectLoopback(listenPort);
    const int late2 = ConnectLoopback(listenPort);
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
        xIPv4Endpoint local;
        xIPv4Endpoint remote;
        ASSERT_TRUE(xCompletionPort::ParseAcceptAddresses(completion.pOverlapped->pData, 64, local, remote));
        EXPECT_EQ("127.0.0.1", IPv4ToText(local.nAddress));
        EXPECT_EQ(listenPort, local.nPort);
        EXPECT_EQ("127.0.0.1", IPv4ToText(remote.nAddress));
        EXPECT_NE(0, remote.nPort);
        EXPECT_GE(completion.pOverlapped->nAcceptedSocket, 0);
        port.CloseSocket(completion.pOverlapped->nAcceptedSocket);
    }
    EXPECT_EQ(kAccepts, accepted);
    for (const int client : {early, late1, late2}) {
        ::close(client);
    }
}
}
