// PORT parameters as hostile clients send them, and where active data
// connections may go: six decimal bytes and nothing else, only the client's
// own address, only a port of 1024 or above.
#include <gtest/gtest.h>

#include <string>

#include "ftp/FTPCmds.h"
#include "ftp/FTPSession.h"

namespace
{
struct tagPortCase
{
    const char* param;
    bool parsed;
    const char* ip;
    uint16_t port;
};

TEST(PortParamTest, ParsesSixDecimalBytesAndNothingElse)
{
    const tagPortCase cases[] = {
        {"127,0,0,1,200,10", true, "127.0.0.1", 200 * 256 + 10},
        {"127,0,0,1,4,1,99", true, "127.0.0.1", 1025},  // pieces after the sixth are ignored
        {"127,000,0,01,255,255", true, "127.0.0.1", 65535},
        {"0,0,0,0,0,0", true, "0.0.0.0", 0},
        // Numbers out of a byte's range no longer wrap into some port.
        {"127,0,0,1,256,0", false, "", 0},
        {"127,0,0,1,300,1", false, "", 0},
        {"127,0,0,1,16777216,5", false, "", 0},
        {"1,2,3,4,2147483647,2147483647", false, "", 0},
        {"1,2,3,4,-2147483648,-1", false, "", 0},
        {"1,2,3,4,+4,1", false, "", 0},
        {"127,0,0,1, 4,1", false, "", 0},
        {"127,0,0,1,4,1x", false, "", 0},
        {"127,0,0,1,0004,1", false, "", 0},
        {" a,b ,,, x,y", false, "", 0},
        {"127,0,0,256,4,1", false, "", 0},
        {"127,0,0,1,2", false, "", 0},
        {"", false, "", 0},
    };
    for (const tagPortCase& item : cases) {
        std::string ip;
        uint16_t port = 0;
        EXPECT_EQ(CFTPCmds::ParsePortParam(item.param, ip, port), item.parsed) << item.param;
        if (item.parsed) {
            EXPECT_EQ(ip, item.ip) << item.param;
            EXPECT_EQ(port, item.port) << item.param;
        }
    }
}

TEST(PortParamTest, ActiveTargetsAreTheClientsOwnUnprivilegedPorts)
{
    CFTPSession session;
    session.Init(kInvalidSocketHandle, xIPEndpoint::IPv4(0x7F000001, 40000), xIPEndpoint{}, 1);  // 127.0.0.1
    using Target = CFTPCmds::eActiveTarget;
    const struct
    {
        const char* ip;
        uint32_t port;
        Target expected;
    } cases[] = {
        {"127.0.0.1", 1024, Target::Allowed},
        {"127.0.0.1", 65535, Target::Allowed},
        {"127.0.0.1", 1023, Target::RefusedPort},
        {"127.0.0.1", 21, Target::RefusedPort},
        {"127.0.0.1", 0, Target::RefusedPort},
        {"127.0.0.1", 65536, Target::RefusedPort},
        {"127.0.0.2", 5000, Target::NotTheClient},
        {"10.0.0.1", 21, Target::NotTheClient},
        {"not an address", 5000, Target::NotTheClient},
        {"::ffff:127.0.0.1", 5000, Target::Allowed},  // the same address, IPv4-mapped
        {"::1", 5000, Target::NotTheClient},
        {"0::ffff:7f00:2", 5000, Target::NotTheClient},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CFTPCmds::CheckActiveTarget(session, c.ip, c.port), c.expected) << c.ip << ":" << c.port;
    }
}
}  // namespace
