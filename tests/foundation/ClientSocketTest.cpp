#include "foundation/ClientSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace
{
// A listening socket on 127.0.0.1 with a port of the system's choice.
class LoopbackListener
{
public:
    LoopbackListener()
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(fd, 8);
        socklen_t length = sizeof(address);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~LoopbackListener()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    int Accept() const { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
    void Close()
    {
        ::close(fd);
        fd = -1;
    }

    int fd = -1;
    uint16_t port = 0;
};

// A loopback port on which nothing listens (bound once, then released).
uint16_t ClosedPort()
{
    LoopbackListener listener;
    return listener.port;
}

std::string ReceiveExactly(int fd, size_t count)
{
    std::string data;
    char buffer[4096];
    while (data.size() < count) {
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
        if (got <= 0) {
            break;
        }
        data.append(buffer, static_cast<size_t>(got));
    }
    return data;
}

TEST(ClientSocketTest, ConnectsByAddressAndByNameAndMovesBytesBothWays)
{
    for (const std::wstring host : {L"127.0.0.1", L"localhost"}) {
        LoopbackListener listener;
        xClientSocket socket;
        ASSERT_TRUE(socket.Connect(host, listener.port));
        EXPECT_TRUE(socket.IsConnected());
        const int peer = listener.Accept();
        ASSERT_GE(peer, 0);

        EXPECT_EQ(socket.SendAll("hello", 5), 5);
        EXPECT_EQ(ReceiveExactly(peer, 5), "hello");
        EXPECT_EQ(socket.SendAll("x", 0), 0);

        ASSERT_EQ(::send(peer, "world", 5, 0), 5);
        char buffer[16] = {};
        bool timedOut = false;
        EXPECT_EQ(socket.Receive(buffer, sizeof(buffer), timedOut), 5);
        EXPECT_EQ(std::string(buffer, 5), "world");

        ::close(peer);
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
    const int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    // Unread data at close makes the peer reset the connection.
    char byte = 'x';
    ASSERT_EQ(socket.SendAll(&byte, 1), 1);
    ::usleep(20000);
    ::close(peer);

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
    const int peer = listener.Accept();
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
    ::close(peer);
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
