#include "service/FTPServiceThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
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

TEST(PassivePortPoolTest, RangesFillThePool)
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
        {{{5000, 5001}, {5000, 5001}}, {5000, 5000, 5001, 5001}},
        // Port 0 is no port to listen on: a range from 0 starts at 1.
        {{{0, 1}}, {1}},
    };
    for (const auto& c : cases) {
        CFTPServiceThread service;
        for (const auto& [first, last] : c.ranges) {
            service.SetPassivePorts(first, last);
        }
        std::vector<uint16_t> taken = TakeAll(service);
        std::sort(taken.begin(), taken.end());
        EXPECT_EQ(taken, c.expected);
    }
}

TEST(PassivePortPoolTest, PortsAreDrawnAtRandomAndGivenBackPortsComeAgain)
{
    // In order, the next port of a session would be known to anyone who
    // watched the one before.
    std::set<uint16_t> firstPorts;
    for (int pool = 0; pool < 20; ++pool) {
        CFTPServiceThread service;
        service.SetPassivePorts(5000, 5099);
        const std::vector<uint16_t> taken = TakeAll(service);
        ASSERT_EQ(taken.size(), 100u);
        EXPECT_EQ(std::set<uint16_t>(taken.begin(), taken.end()).size(), 100u);
        EXPECT_FALSE(std::is_sorted(taken.begin(), taken.end()));
        firstPorts.insert(taken.front());
    }
    EXPECT_GT(firstPorts.size(), 1u);

    CFTPServiceThread service;
    EXPECT_EQ(service.TakePassivePort(), 0);
    service.SetPassivePorts(5000, 5002);
    const uint16_t port = service.TakePassivePort();
    service.ReturnPassivePort(port);
    std::vector<uint16_t> taken = TakeAll(service);
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(taken, (std::vector<uint16_t>{5000, 5001, 5002}));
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
