// PORT parameters as hostile clients send them: numbers past any range must
// wrap to the low 16 bits of the port, never overflow.
#include <gtest/gtest.h>

#include <string>

#include "ftp/FTPCmds.h"

namespace
{
struct tagPortCase
{
    const char* param;
    bool parsed;
    const char* ip;
    uint16_t port;
};

TEST(PortParamTest, ParsesAndWrapsEveryParameter)
{
    const tagPortCase cases[] = {
        {"127,0,0,1,200,10", true, "127.0.0.1", 200 * 256 + 10},
        {"127,0,0,1,4,1,99", true, "127.0.0.1", 1025},
        {"127,0,0,1,256,0", true, "127.0.0.1", 0},
        {"127,0,0,1,16777216,5", true, "127.0.0.1", 5},
        {"1,2,3,4,2147483647,2147483647", true, "1.2.3.4", 0xFFFF & (0xFFFFFF00u + 0x7FFFFFFFu)},
        {"1,2,3,4,-2147483648,-1", true, "1.2.3.4", 0xFFFF},
        {" a,b ,,, x,y", true, " a.b ..", 0},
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
}  // namespace
