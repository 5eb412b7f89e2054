#include "service/FTPServiceThread.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
std::vector<uint16_t> TakeAll(CFTPServiceThread& service)
{
    std::vector<uint16_t> taken;
    for (uint16_t port = service.TakePassivePort(); port != 0; port = service.TakePassivePort()) {
        taken.push_back(port);
    }
    return taken;
}
}  // namespace

TEST(PassivePortPoolTest, RangesAreQueuedInOrder)
{
    struct Case
    {
        std::vector<std::pair<uint16_t, uint16_t>> ranges;
        std::vector<uint16_t> expected;
    };
    const std::vector<Case> cases = {
        {{{5000, 4999}}, {}},
        {{{5000, 5000}}, {5000}},
        {{{65534, 65535}}, {65534, 65535}},
        {{{5000, 5001}, {5000, 5001}}, {5000, 5001, 5000, 5001}},
    };
    for (const auto& c : cases) {
        CFTPServiceThread service;
        for (const auto& [first, last] : c.ranges) {
            service.SetPassivePorts(first, last);
        }
        EXPECT_EQ(TakeAll(service), c.expected);
    }
}

TEST(PassivePortPoolTest, ReturnedPortWaitsBehindUnusedOnes)
{
    CFTPServiceThread service;
    EXPECT_EQ(service.TakePassivePort(), 0);
    service.SetPassivePorts(5000, 5002);
    EXPECT_EQ(service.TakePassivePort(), 5000);
    service.ReturnPassivePort(5000);
    EXPECT_EQ(TakeAll(service), (std::vector<uint16_t>{5001, 5002, 5000}));
}

TEST(PassivePortPoolTest, ARangeFromZeroHandsOutZeroWhichReadsAsEmpty)
{
    CFTPServiceThread service;
    service.SetPassivePorts(0, 1);
    EXPECT_EQ(service.PassivePortCount(), 2u);
    EXPECT_EQ(service.TakePassivePort(), 0);
    EXPECT_EQ(service.TakePassivePort(), 1);
}

TEST(LocalAddressTest, BindAddressIsAnnouncedAsGiven)
{
    CFTPServiceThread service;
    service.StartService("192.168.1.10", 0);
    EXPECT_EQ(service.GetLocalAddress(), "192.168.1.10");
    service.CloseService();
}

TEST(LocalAddressTest, WithoutBindAddressTheHostNameIsResolvedToDottedText)
{
    CFTPServiceThread service;
    const std::string address = service.GetLocalAddress();
    unsigned a = 0, b = 0, c = 0, d = 0;
    EXPECT_EQ(sscanf(address.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d), 4) << address;
}
