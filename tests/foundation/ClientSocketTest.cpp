#include "foundation/ClientSocket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "support/Sockets.h"

namespace
{
using testsupport::ReceiveExactly;
using testsupport::Socket;

// A listening socket on 127.0.0.1 with a port of the system's choice.
class LoopbackListener
{
public:
    LoopbackListener() : fd(testsupport::ListenLoopback(port)) {}
    ~LoopbackListener() { Close(); }
    Socket Accept() const { return testsupport::AcceptConnection(fd); }
    void Close()
    {
        testsupport::CloseSocket(fd);
        fd = testsupport::kNoSocket;
    }

    uint16_t port = 0;
    Socket fd = testsupport::kNoSocket;
};

// A loopback port on which nothing listens (bound once, then released).
uint16_t ClosedPort()
{
    LoopbackListener listener;
    return listener.port;
}

TEST(ClientSocketTest, ConnectsByAddressAndByNameAndMovesBytesBothWays)
{
    for (const std::wstring host : {L"127.0.0.1", L"localhost"}) {
        LoopbackListener listener;
        xClientSocket socket;
        ASSERT_TRUE(socket.Connect(host, listener.port));
        EXPECT_TRUE(socket.IsConnected());
        const Socket peer = listener.Accept();
        ASSERT_GE(peer, 0);

        EXPECT_EQ(socket.SendAll("hello", 5), 5);
        EXPECT_EQ(ReceiveExactly(peer, 5), "hello");
        EXPECT_EQ(socket.SendAll("x", 0), 0);

        ASSERT_TRUE(testsupport::SendAll(peer, "world"));
        char buffer[16] = {};
        bool timedOut = false;
        EXPECT_EQ(socket.Receive(buffer, sizeof(buffer), timedOut), 5);
        EXPECT_EQ(std::string(buffer, 5), "world");

        testsupport::CloseSocket(peer);
        EXPECT_EQ(socket.Receive(buffer, sizeof(buffer), timedOut), 0);
        EXPECT_FALSE(timedOut);
    }
}

TEST(ClientSocketTest, FailedConnectsLeaveTheSocketUnconnectedWithAnErrorText)
{
    xClientSocket socket;
    EXPECT_FALSE(socket.Connect(L"127.0.0.1", ClosedPort()));
    EXPECT_FALSE(socket.IsConnected());
    EXPECT_FALSE(socket.GetLastErrorText().empty());
    EXPECT_NE(socket.GetLastErrorCode(), 0u);

    EXPECT_TRUE(ResolveHost(L"no-such-host.invalid").empty());
    EXPECT_FALSE(socket.Connect(L"no-such-host.invalid", 21));
    EXPECT_EQ(ResolveHost(L"localhost"), L"127.0.0.1");
}

TEST(ClientSocketTest, SendAllReportsTheShortCountWhenThePeerIsGone)
{
    LoopbackListener listener;
    xClientSocket socket;
    ASSERT_TRUE(socket.Connect(L"127.0.0.1", listener.port));
    const Socket peer = listener.Accept();
    ASSERT_GE(peer, 0);
    // Unread data at close makes the peer reset the connection.
    char byte = 'x';
    ASSERT_EQ(socket.SendAll(&byte, 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    testsupport::CloseSocket(peer);

    const std::string big(16 << 20, 'a');
    const int32_t sent = socket.SendAll(big.data(), static_cast<int32_t>(big.size()));
    EXPECT_LT(sent, static_cast<int32_t>(big.size()));
    EXPECT_FALSE(socket.GetLastErrorText().empty());
}

TEST(ClientSocketTest, AdoptedSocketsWorkAndABrokenOneFailsEveryCall)
{
    LoopbackListener listener;
    xClientSocket connector;
    ASSERT_TRUE(connector.Connect(L"127.0.0.1", listener.port));
    xClientSocket adopted(listener.Accept());
    EXPECT_TRUE(adopted.IsConnected());
    EXPECT_EQ(adopted.SendAll("abc", 3), 3);
    char buffer[8] = {};
    bool timedOut = false;
    EXPECT_EQ(connector.Receive(buffer, sizeof(buffer), timedOut), 3);

    xClientSocket broken(-1);
    EXPECT_TRUE(broken.IsConnected());
    EXPECT_EQ(broken.SendAll("abc", 3), 0);
    EXPECT_LT(broken.Receive(buffer, sizeof(buffer), timedOut), 0);
}

TEST(ClientSocketTest, ReceiveWithATimeLimitReportsTheTimeOut)
{
    LoopbackListener listener;
    xClientSocket socket;
    ASSERT_TRUE(socket.Connect(L"127.0.0.1", listener.port));
    socket.SetReceiveTimeout(30);
    char buffer[8];
    bool timedOut = false;
    EXPECT_EQ(socket.Receive(buffer, sizeof(buffer), timedOut), 0);
    EXPECT_TRUE(timedOut);
}

TEST(ClientSocketTest, ShutdownFromAnotherThreadEndsABlockedReceive)
{
    LoopbackListener listener;
    xClientSocket socket;
    ASSERT_TRUE(socket.Connect(L"127.0.0.1", listener.port));
    const Socket peer = listener.Accept();
    auto received = std::async(std::launch::async, [&socket] {
        char buffer[8];
        bool timedOut = false;
        return socket.Receive(buffer, sizeof(buffer), timedOut);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    socket.Shutdown();
    ASSERT_EQ(received.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_LE(received.get(), 0);
    EXPECT_FALSE(socket.Connect(L"127.0.0.1", listener.port));
    testsupport::CloseSocket(peer);
}

TEST(ClientSocketTest, ShutdownCutsTheRetryPausesShort)
{
    const uint16_t port = ClosedPort();
    xClientSocket socket;
    auto connected = std::async(std::launch::async, [&socket, port] {
        return socket.ConnectWithRetry(L"127.0.0.1", port);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    socket.Shutdown();
    // The three pauses alone would take 15 s.
    ASSERT_EQ(connected.wait_for(std::chrono::seconds(4)), std::future_status::ready);
    EXPECT_FALSE(connected.get());
}

TEST(ClientSocketTest, ConnectWithRetrySucceedsAtOnceWhenSomeoneListens)
{
    LoopbackListener listener;
    xClientSocket socket;
    EXPECT_TRUE(socket.ConnectWithRetry(L"127.0.0.1", listener.port));
}
}  // namespace
