// The blocking-socket calls a passive data channel relies on, on real
// loopback connections.
#include <gtest/gtest.h>

#include <string>

#include "platform/ServerSocket.h"
#include "platform/StreamSocket.h"
#include "support/TestSupport.h"

namespace
{
using testsupport::WaitUntil;

// A listening data-channel socket on 127.0.0.1, closed at the end.
struct Listener
{
    Listener()
    {
        socket = CreateBlockingSocket();
        if (socket >= 0 && BindAddress(socket, "127.0.0.1", 0) && ListenOn(socket, 8)) {
            port = BoundPort(socket);
        }
    }
    ~Listener() { CloseSocket(socket); }

    xSocketHandle socket = kInvalidSocketHandle;
    uint16_t port = 0;
};
}  // namespace

// A zero timeout looks once: a connection waiting to be accepted is seen at
// once, and with none the answer is TimedOut without waiting.
TEST(StreamSocketTest, AZeroTimeoutPollSeesWhatIsWaitingNow)
{
    Listener listener;
    ASSERT_NE(listener.port, 0);
    EXPECT_EQ(PollSocket(listener.socket, 0), ePollResult::TimedOut);

    const testsupport::Socket client = testsupport::ConnectTo(listener.port);
    ASSERT_NE(client, testsupport::kNoSocket);
    EXPECT_TRUE(WaitUntil([&] { return PollSocket(listener.socket, 0) == ePollResult::Ready; }));
    std::string peer;
    const xSocketHandle accepted = AcceptPeer(listener.socket, peer);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(peer, "127.0.0.1");
    EXPECT_EQ(PollSocket(listener.socket, 0), ePollResult::TimedOut);
    EXPECT_EQ(PollSocket(accepted, 0), ePollResult::TimedOut) << "nothing was sent";
    EXPECT_EQ(PollSocket(accepted, 0, true), ePollResult::Ready) << "room to send";

    ASSERT_TRUE(testsupport::SendAll(client, "x"));
    EXPECT_TRUE(WaitUntil([&] { return PollSocket(accepted, 0) == ePollResult::Ready; }));
    CloseSocket(accepted);
    testsupport::CloseSocket(client);
}

// "Closed with nothing unread" is what lets a job drop a connection the
// client gave up: one still open, or closed after sending data, is kept.
TEST(StreamSocketTest, PeerClosedWithNothingUnreadOnlyForAnEmptyClosedConnection)
{
    Listener listener;
    ASSERT_NE(listener.port, 0);
    struct Case
    {
        const char* what;
        std::string sent;
        bool close;
        bool expected;
    };
    for (const Case& c : {Case{"open", "", false, false}, Case{"closed after sending", "data", true, false},
                          Case{"closed empty", "", true, true}}) {
        const testsupport::Socket client = testsupport::ConnectTo(listener.port);
        ASSERT_NE(client, testsupport::kNoSocket) << c.what;
        std::string peer;
        const xSocketHandle accepted = AcceptPeer(listener.socket, peer);
        ASSERT_GE(accepted, 0) << c.what;
        if (!c.sent.empty()) {
            ASSERT_TRUE(testsupport::SendAll(client, c.sent)) << c.what;
        }
        if (c.close) {
            testsupport::CloseSocket(client);
            // Whatever was sent is there before the close is.
            EXPECT_TRUE(WaitUntil([&] { return PollSocket(accepted, 0) == ePollResult::Ready; })) << c.what;
        }
        if (c.expected) {
            EXPECT_TRUE(WaitUntil([&] { return PeerClosedWithNothingUnread(accepted); })) << c.what;
        } else {
            EXPECT_FALSE(PeerClosedWithNothingUnread(accepted)) << c.what;
        }
        if (!c.close) {
            testsupport::CloseSocket(client);
        }
        CloseSocket(accepted);
    }
}
