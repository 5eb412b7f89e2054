#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "IOCPTestSupport.h"
#include "foundation/StrUtils.h"
#include "iocp/IOCPSocketServer.h"
#include "platform/Console.h"
#include "log/FileLog.h"
#include "support/TestSupport.h"

namespace
{
using iocptest::ConnectLoopback;
using iocptest::ReadUpTo;
using iocptest::SeesEnd;
using iocptest::TestNotifier;
using iocptest::TestPool;
using testsupport::Socket;
using testsupport::WaitUntil;
using namespace std::chrono_literals;

class SocketServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        xIOCPSessionPoolBase::SetTimingForTests(kPendingDelayMs, 20);
        pool.Start();
    }

    void TearDown() override
    {
        StopServer();
        pool.Stop();
        xIOCPSessionPoolBase::RestoreTiming();
    }

    uint16_t StartServer(int32_t port = 0, bool ipv6 = false)
    {
        server = std::make_unique<xIOCPSocketServer>(&pool, &notifier, port, std::string(), ipv6);
        server->Start();
        EXPECT_TRUE(WaitUntil([&] { return server->GetBoundPort() != 0; }));
        return server->GetBoundPort();
    }

    void StopServer()
    {
        if (server) {
            server->StopAccepting();
            server->Stop();
            server.reset();
        }
    }

    // Records and blocks in use are exactly the accepts still posted.
    void ExpectNoRecordLeaks()
    {
        auto& records = server->GetOverLappedPool();
        EXPECT_TRUE(WaitUntil([&] {
            const size_t outstanding =
                static_cast<size_t>(server->GetOutstandingAccepts(xIOCPSocketServer::kIPv4Listener) +
                                    server->GetOutstandingAccepts(xIOCPSocketServer::kIPv6Listener));
            return records.GetRecordPool().GetInUseCount() == outstanding &&
                   records.GetBufferPool().GetInUseCount() == outstanding;
        })) << "records " << records.GetRecordPool().GetInUseCount() << ", blocks "
            << records.GetBufferPool().GetInUseCount() << ", accepts " << server->GetOutstandingAccepts();
    }

    xIOCPSessionBase* WaitForSession(size_t index)
    {
        xIOCPSessionBase* session = nullptr;
        WaitUntil([&] {
            const auto started = notifier.Started();
            session = started.size() > index ? started[index] : nullptr;
            return session != nullptr;
        });
        return session;
    }

    static constexpr int64_t kPendingDelayMs = 100;
    TestPool pool;
    TestNotifier notifier;
    std::unique_ptr<xIOCPSocketServer> server;
};

TEST_F(SocketServerTest, TracesStartAndStopByteForByte)
{
    testing::internal::CaptureStdout();
    StartServer();
    ASSERT_TRUE(WaitUntil([&] { return server->GetOutstandingAccepts() == 200; }));
    StopServer();
    const std::string output = testing::internal::GetCapturedStdout();
    const std::string expected[] = {
        "xIOCPSocketServer::Execute, CPU Number : " + std::to_string(std::thread::hardware_concurrency()) + "\n",
        "xIOCPSocketServer::Execute, Init ... ...\n",
        "xIOCPSocketServer::Execute, Service on port : 0 is ready.\n",
        // GBK text, shown in the console's encoding (UTF-8 on Linux).
        ConsoleBytes("\xB7\xFE\xCE\xF1\xCF\xDF\xB3\xCC\xBF\xAA\xC6\xF4\x21\x20\x0A", kGbkCodePage),
        "Closed.\n",
        "Closing ... ... \n",
    };
    size_t from = 0;
    for (const auto& line : expected) {
        const size_t at = output.find(line, from);
        ASSERT_NE(std::string::npos, at) << "missing or out of order: " << line << "\n" << output;
        from = at + line.size();
    }
    // The 200 accepts the stop cancelled were never connections.
    EXPECT_EQ(std::string::npos, output.find("A connection is closed by client")) << output;
}

// A stop that comes while the first accepts are still being posted ends the
// posting quietly: no accept is traced as failed, and every record returns.
TEST_F(SocketServerTest, StopWhileTheFirstAcceptsArePostedTracesNoFailure)
{
    const std::string postFailed = ConsoleBytes("\xCD\xB6\xB5\xDD\xCA\xA7\xB0\xDC\x0A", kGbkCodePage);
    for (int round = 0; round < 5; ++round) {
        testing::internal::CaptureStdout();
        StartServer();
        server->StopAccepting();
        EXPECT_TRUE(WaitUntil([&] { return server->GetOutstandingAccepts() == 0; }))
            << server->GetOutstandingAccepts() << " accepts left";
        auto& records = server->GetOverLappedPool();
        EXPECT_TRUE(WaitUntil([&] { return records.GetRecordPool().GetInUseCount() == 0; }))
            << records.GetRecordPool().GetInUseCount() << " records in use";
        StopServer();
        const std::string output = testing::internal::GetCapturedStdout();
        EXPECT_EQ(std::string::npos, output.find("Failed to accept socket")) << output;
        EXPECT_EQ(std::string::npos, output.find(postFailed)) << output;
        EXPECT_NE(std::string::npos, output.find("Closed.\n")) << output;
    }
}

TEST_F(SocketServerTest, AListenAddressIsTheOnlyAddressThatAccepts)
{
    notifier.strGreeting = "220 Welcome!\r\n";
    server = std::make_unique<xIOCPSocketServer>(&pool, &notifier, 0, "127.0.0.2");
    server->Start();
    ASSERT_EQ(server->WaitForListenResult(5000), xIOCPSocketServer::eListenState::Listening);
    const uint16_t port = server->GetBoundPort();
    const Socket elsewhere = ConnectLoopback(port, "127.0.0.1");
    EXPECT_EQ(elsewhere, testsupport::kNoSocket) << "127.0.0.1 was accepted";
    testsupport::CloseSocket(elsewhere);
    const Socket client = ConnectLoopback(port, "127.0.0.2");
    ASSERT_NE(client, testsupport::kNoSocket);
    EXPECT_EQ("220 Welcome!\r\n", ReadUpTo(client, 14));
    testsupport::CloseSocket(client);
}

TEST_F(SocketServerTest, BindFailureIsTracedWithThePortAndTheSystemText)
{
    const uint16_t taken = StartServer();
    testing::internal::CaptureStdout();
    {
        xIOCPSocketServer second(&pool, &notifier, taken);
        second.Start();
        EXPECT_EQ(second.WaitForListenResult(5000), xIOCPSocketServer::eListenState::Failed);
#if defined(_WIN32)
        EXPECT_TRUE(std::regex_match(second.GetListenFailure(),
                                     std::regex("bind 0\\.0\\.0\\.0:" + std::to_string(taken) +
                                                ": [^\n]+\\.\\(100(48|13)\\)")))
            << second.GetListenFailure();
#else
        EXPECT_EQ(second.GetListenFailure(),
                  "bind 0.0.0.0:" + std::to_string(taken) + ": Address already in use.(98)");
#endif
        WaitUntil([&] { return !second.IsRunning(); });
        second.StopAccepting();
        second.Stop();
    }
    const std::string output = testing::internal::GetCapturedStdout();
#if defined(_WIN32)
    // The port is held for exclusive use: the system refuses the bind with
    // WSAEADDRINUSE or WSAEACCES, whose texts depend on its language.
    const std::regex expected("xIOCPSocketServer::Execute, Failed to bind socket on port " + std::to_string(taken) +
                              ",error=[^\n]+\\.\\(100(48|13)\\), please make sure no other software is using "
                              "this port\\.\n");
    EXPECT_TRUE(std::regex_search(output, expected)) << output;
#else
    EXPECT_NE(std::string::npos,
              output.find("xIOCPSocketServer::Execute, Failed to bind socket on port " + std::to_string(taken) +
                          ",error=Address already in use.(98), please make sure no other software is using this "
                          "port.\n"))
        << output;
#endif
}

TEST_F(SocketServerTest, GreetingArrivesAndReceivedBytesComeInOrderedChunksOfAtMost100)
{
    notifier.strGreeting = "220 Welcome!\r\n";
    const uint16_t port = StartServer();
    const Socket client = ConnectLoopback(port);
    ASSERT_GE(client, 0);
    EXPECT_EQ("220 Welcome!\r\n", ReadUpTo(client, 14));

    std::string sent(250, '\0');
    for (size_t i = 0; i < sent.size(); ++i) {
        sent[i] = static_cast<char>('A' + i % 26);
    }
    ASSERT_TRUE(testsupport::SendAll(client, sent));
    xIOCPSessionBase* session = WaitForSession(0);
    ASSERT_NE(nullptr, session);
    ASSERT_TRUE(WaitUntil([&] { return notifier.Received(session).size() == 250; }));
    EXPECT_EQ(sent, notifier.Received(session));
    for (const uint32_t size : notifier.ChunkSizes(session)) {
        EXPECT_LE(size, 100u);
    }
    EXPECT_EQ("127.0.0.1", session->GetRemoteAddress());
    EXPECT_EQ(port, session->GetLocalPort());
    testsupport::CloseSocket(client);
    ASSERT_TRUE(WaitUntil([&] { return notifier.Closes() == 1; }));
    ExpectNoRecordLeaks();
}

TEST_F(SocketServerTest, IPv6ClientsComeOnTheSamePortAndIPv4AddressesStayPlain)
{
    if (!testsupport::HasIPv6Loopback()) {
        GTEST_SKIP() << "this machine has no IPv6 loopback address";
    }
    notifier.strGreeting = "220 Welcome!\r\n";
    const uint16_t port = StartServer(0, true);
    using eIPv6State = xIOCPSocketServer::eIPv6State;
    ASSERT_TRUE(WaitUntil([&] { return server->GetIPv6State() == eIPv6State::Listening; }));
    const Socket ipv4 = ConnectLoopback(port);
    const Socket ipv6 = iocptest::ConnectIPv6Loopback(port);
    ASSERT_GE(ipv4, 0);
    ASSERT_GE(ipv6, 0);
    EXPECT_EQ("220 Welcome!\r\n", ReadUpTo(ipv4, 14));
    EXPECT_EQ("220 Welcome!\r\n", ReadUpTo(ipv6, 14));
    ASSERT_TRUE(WaitUntil([&] { return notifier.Started().size() == 2; }));
    std::vector<std::string> addresses;
    for (xIOCPSessionBase* session : notifier.Started()) {
        addresses.push_back(session->GetRemoteAddress() + " on " + session->GetLocalAddress());
        EXPECT_EQ(port, session->GetLocalPort());
    }
    std::sort(addresses.begin(), addresses.end());
    EXPECT_EQ(addresses, (std::vector<std::string>{"127.0.0.1 on 127.0.0.1", "::1 on ::1"}));
    // Completed accepts are replaced in batches: one connection leaves the
    // IPv6 listener one short of its initial accepts, as on IPv4 (a wake of
    // the accept thread may have added a burst besides).
    EXPECT_TRUE(WaitUntil([&] {
        return server->GetOutstandingAccepts(xIOCPSocketServer::kIPv6Listener) >=
               xIOCPSocketServer::kInitialAccepts - 1;
    }));
    EXPECT_LE(server->GetOutstandingAccepts(xIOCPSocketServer::kIPv6Listener), xIOCPSocketServer::kAcceptLimit);
    testsupport::CloseSocket(ipv4);
    testsupport::CloseSocket(ipv6);
    ASSERT_TRUE(WaitUntil([&] { return notifier.Closes() == 2; }));
    ExpectNoRecordLeaks();
}

TEST_F(SocketServerTest, AnIPv6PortHeldElsewhereLeavesIPv4Served)
{
    if (!testsupport::HasIPv6Loopback()) {
        GTEST_SKIP() << "this machine has no IPv6 loopback address";
    }
    // Something else listens on [::1] at the port the server is given. The
    // port is leased: one of the ephemeral range could be the local end of
    // another program's connection on 127.0.0.1, which the IPv4 bind would
    // then meet.
    uint16_t taken = testsupport::ReservePortBlock();
    ASSERT_NE(taken, 0);
    const Socket holder = testsupport::ListenOn(taken, "::1");
    ASSERT_GE(holder, 0);

    notifier.strGreeting = "220 Welcome!\r\n";
    testsupport::TempDir logDir;
    xFileLog::Instance().Open(Utf8ToWide(logDir.Path()), L"zendro.txt");
    ASSERT_EQ(taken, StartServer(taken, true));
    EXPECT_TRUE(WaitUntil([&] { return server->GetIPv6State() == xIOCPSocketServer::eIPv6State::Failed; }));
    const Socket ipv4 = ConnectLoopback(taken);
    EXPECT_EQ("220 Welcome!\r\n", ReadUpTo(ipv4, 14));
    const std::string log = testsupport::ReadFile(WideToUtf8(xFileLog::Instance().CurrentFilePath()));
    EXPECT_NE(log.find("xIOCPSocketServer::Execute, Failed to listen for IPv6 on port " + std::to_string(taken) +
                       ",error="),
              std::string::npos)
        << log;
    testsupport::CloseSocket(ipv4);
    testsupport::CloseSocket(holder);
}

TEST_F(SocketServerTest, CloseAfterSendDeliversTheBytesThenClosesOnce)
{
    notifier.strGreeting = "530 Too many.\r\n";
    notifier.bCloseAfterGreeting = true;
    const uint16_t port = StartServer();
    const Socket client = ConnectLoopback(port);
    EXPECT_EQ("530 Too many.\r\n", ReadUpTo(client, 15));
    EXPECT_TRUE(SeesEnd(client));
    xIOCPSessionBase* session = WaitForSession(0);
    ASSERT_TRUE(WaitUntil([&] { return notifier.Closes() == 1; }));
    const std::vector<std::string> expected = {"start", "sent:15", "close"};
    EXPECT_EQ(expected, notifier.Events(session));
    testsupport::CloseSocket(client);
    ExpectNoRecordLeaks();
}

TEST_F(SocketServerTest, PeerCloseEndsTheSessionOnceAndItIsReusedAfterTheDelay)
{
    const uint16_t port = StartServer();
    testsupport::CloseSocket(ConnectLoopback(port));
    xIOCPSessionBase* first = WaitForSession(0);
    ASSERT_TRUE(WaitUntil([&] { return notifier.Closes() == 1; }));
    EXPECT_EQ((std::vector<std::string>{"start", "close"}), notifier.Events(first));
    ASSERT_TRUE(WaitUntil([&] { return pool.GetFreeCount() == 1; }));

    const Socket client = ConnectLoopback(port);
    EXPECT_EQ(first, WaitForSession(1));
    EXPECT_EQ(1, pool.nCreated.load());
    testsupport::CloseSocket(client);
    ASSERT_TRUE(WaitUntil([&] { return notifier.Closes() == 2; }));
    ExpectNoRecordLeaks();
}

// A worker can be held up in the middle of a session's completion (a
// preempted or stopped process) while the connection ends on another worker
// and the pending delay runs out. The session is handed out again only once
// that completion has been handled: the late close of the old connection
// must not end the next one, and the session is free afterwards.
TEST_F(SocketServerTest, SessionWaitsForTheCompletionsOfItsLastConnectionBeforeReuse)
{
    xIOCPSessionPoolBase::SetTimingForTests(0, 20);
    notifier.strGreeting = "421 Bye.\r\n";
    notifier.bCloseAfterGreeting = true;
    notifier.nReplyBytes = 2;
    notifier.HoldNextSends(1);
    const uint16_t port = StartServer();
    const Socket first = ConnectLoopback(port);
    EXPECT_EQ("421 Bye.\r\n", ReadUpTo(first, 10));
    ASSERT_TRUE(WaitUntil([&] { return notifier.HeldSends() == 1; }));
    testsupport::CloseSocket(first);
    ASSERT_TRUE(WaitUntil([&] { return notifier.Closes() == 1; }));
    std::this_thread::sleep_for(5ms);  // past the (zero) delay
    pool.CheckPendingSession();

    notifier.bCloseAfterGreeting = false;
    const Socket second = ConnectLoopback(port);
    EXPECT_EQ("421 Bye.\r\n", ReadUpTo(second, 10));
    notifier.ReleaseHeldSends();
    ASSERT_TRUE(WaitUntil([&] { return notifier.HeldSends() == 0; }));
    ASSERT_TRUE(testsupport::SendAll(second, "x"));
    EXPECT_EQ("rr", ReadUpTo(second, 2)) << "the old connection's close ended the new one";
    EXPECT_EQ(1, notifier.Closes());

    testsupport::CloseSocket(second);
    ASSERT_TRUE(WaitUntil([&] { return notifier.Closes() == 2; }));
    EXPECT_TRUE(WaitUntil([&] {
        pool.CheckPendingSession();
        return pool.GetPendingCount() == 0 && pool.GetFreeCount() == 2;
    })) << "pending " << pool.GetPendingCount() << ", free " << pool.GetFreeCount();
    ExpectNoRecordLeaks();
}

TEST_F(SocketServerTest, ThousandClientsAtOnceAreAllServedWithoutLeaks)
{
    constexpr int kClients = 1000;
    notifier.strGreeting = "220 Welcome!\r\n";
    const uint16_t port = StartServer();
    std::vector<Socket> clients;
    std::vector<std::thread> connectors;
    std::mutex clientsLock;
    for (int t = 0; t < 4; ++t) {
        connectors.emplace_back([&] {
            for (int i = 0; i < kClients / 4; ++i) {
                const Socket client = ConnectLoopback(port);
                std::lock_guard<std::mutex> hold(clientsLock);
                clients.push_back(client);
            }
        });
    }
    for (auto& connector : connectors) {
        connector.join();
    }
    int greeted = 0;
    for (const Socket client : clients) {
        greeted += ReadUpTo(client, 14) == "220 Welcome!\r\n" ? 1 : 0;
    }
    EXPECT_EQ(kClients, greeted);
    EXPECT_LE(server->GetOutstandingAccepts(), xIOCPSocketServer::kAcceptLimit);
    EXPECT_EQ(static_cast<size_t>(kClients), pool.GetUsingCount());
    for (const Socket client : clients) {
        testsupport::CloseSocket(client);
    }
    ASSERT_TRUE(WaitUntil([&] { return notifier.Closes() == kClients; }, 20000ms));
    EXPECT_EQ(0u, pool.GetUsingCount());
    ExpectNoRecordLeaks();
}

TEST_F(SocketServerTest, DisconnectFromAnotherThreadRunsTheClosePathOnce)
{
    const uint16_t port = StartServer();
    const Socket client = ConnectLoopback(port);
    xIOCPSessionBase* session = WaitForSession(0);
    ASSERT_NE(nullptr, session);
    std::thread sweeper([&] { EXPECT_TRUE(session->Disconnect()); });
    sweeper.join();
    EXPECT_TRUE(SeesEnd(client));
    ASSERT_TRUE(WaitUntil([&] { return notifier.Closes() == 1; }));
    EXPECT_FALSE(session->Disconnect());
    EXPECT_EQ((std::vector<std::string>{"start", "close"}), notifier.Events(session));
    ASSERT_TRUE(WaitUntil([&] { return pool.GetUsingCount() == 0 && pool.GetFreeCount() == 1; }));
    testsupport::CloseSocket(client);
}

TEST_F(SocketServerTest, ClientThatNeverReadsIsCutOffAtTheReplyQueueBound)
{
    notifier.nReplyBytes = 64 * 1024;
    const uint16_t port = StartServer();
    const Socket client = ConnectLoopback(port);
    testsupport::SetIntOption(client, SOL_SOCKET, SO_RCVBUF, 4096);
    testsupport::SetNonBlocking(client, true);
    xIOCPSessionBase* session = WaitForSession(0);
    ASSERT_NE(nullptr, session);
    const std::string command(100, 'c');
    for (int i = 0; i < 5000 && notifier.Closes() == 0; ++i) {
        if (testsupport::SendSome(client, command.data(), command.size()) < 0 && !testsupport::LastCallWouldBlock()) {
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(WaitUntil([&] { return notifier.Closes() == 1; }));
    // The refused Send is counted after it returns, maybe after the close.
    EXPECT_TRUE(WaitUntil([&] { return notifier.nFailedSends.load() > 0; }));
    ExpectNoRecordLeaks();
    EXPECT_EQ(0, session->GetQueuedSendBytes());
    testsupport::CloseSocket(client);
}
}

TEST_F(SocketServerTest, SessionTimersRunOutOnAWorkerWithoutHoldingOneAndEndWithTheConnection)
{
    notifier.nTimerMs = 700;
    const uint16_t port = StartServer();
    // More waiting timers than there are workers: a timer that held a worker
    // meanwhile would leave none for the echo below.
    const int waiting = server->GetWorkerCount() + 2;
    std::vector<Socket> clients;
    for (int i = 0; i < waiting; ++i) {
        clients.push_back(ConnectLoopback(port));
        ASSERT_TRUE(testsupport::SendAll(clients.back(), "T"));
    }
    ASSERT_TRUE(WaitUntil([&] {
        size_t started = 0;
        for (xIOCPSessionBase* session : notifier.Started()) {
            const auto events = notifier.Events(session);
            started += std::count(events.begin(), events.end(), "timer started");
        }
        return started == static_cast<size_t>(waiting);
    }));
    // While every timer waits, another connection is served at once: its
    // bytes arrive before any timer has run out.
    notifier.nReplyBytes = 2;
    const Socket other = ConnectLoopback(port);
    ASSERT_TRUE(testsupport::SendAll(other, "x"));
    EXPECT_EQ("rr", ReadUpTo(other, 2));
    for (xIOCPSessionBase* session : notifier.Started()) {
        const auto events = notifier.Events(session);
        EXPECT_EQ(0, std::count(events.begin(), events.end(), "timer"));
    }
    notifier.nReplyBytes = 0;
    for (const Socket client : clients) {
        EXPECT_EQ("timer", ReadUpTo(client, 5));
    }

    // A second timer while the first waits is refused; closing the
    // connection cancels the waiting one: no "timer" event, the record back.
    const Socket closing = ConnectLoopback(port);
    ASSERT_TRUE(testsupport::SendAll(closing, "TT"));
    xIOCPSessionBase* session = WaitForSession(static_cast<size_t>(waiting) + 1);
    ASSERT_NE(nullptr, session);
    ASSERT_TRUE(WaitUntil([&] { return notifier.Received(session).size() == 2; }));
    EXPECT_EQ((std::vector<std::string>{"start", "timer started", "timer refused"}), notifier.Events(session));
    testsupport::CloseSocket(closing);
    ASSERT_TRUE(WaitUntil([&] {
        const auto events = notifier.Events(session);
        return std::count(events.begin(), events.end(), "close") == 1;
    }));
    std::this_thread::sleep_for(900ms);
    const auto events = notifier.Events(session);
    EXPECT_EQ(0, std::count(events.begin(), events.end(), "timer"));
    EXPECT_FALSE(session->IsTimerPending());
    for (const Socket client : clients) {
        testsupport::CloseSocket(client);
    }
    testsupport::CloseSocket(other);
}
