#include "datachannel/ReceiveBuffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
constexpr int32_t kKiB = 1024;

// Feeds the buffer receives given as fractions of its size at that moment
// (1.0: the receive filled it) and gives the sizes seen after each.
std::vector<int32_t> SizesAfter(const std::vector<double>& fills)
{
    CReceiveBuffer buffer;
    EXPECT_TRUE(buffer.Allocate());
    std::vector<int32_t> sizes;
    for (const double fill : fills) {
        buffer.Received(static_cast<int32_t>(buffer.Size() * fill));
        sizes.push_back(buffer.Size());
        EXPECT_NE(buffer.Data(), nullptr);
    }
    return sizes;
}

std::vector<double> Repeat(double fill, int times)
{
    return std::vector<double>(static_cast<size_t>(times), fill);
}

TEST(ReceiveBufferTest, GrowsOnlyForAStreamThatKeepsFillingIt)
{
    struct tagCase
    {
        const char* what;
        std::vector<double> fills;
        int32_t finalSize;
    };
    std::vector<double> interrupted = Repeat(1.0, 4);
    interrupted.push_back(0.5);
    interrupted.insert(interrupted.end(), 4, 1.0);
    std::vector<double> slowedDown = Repeat(1.0, 10);  // 256 KiB
    slowedDown.insert(slowedDown.end(), 16, 0.1);       // halved once
    const tagCase cases[] = {
        {"a 200 KB picture: three full blocks and a rest", {1.0, 1.0, 1.0, 0.125}, 64 * kKiB},
        {"a 256 KiB picture: four full blocks, then the end", {1.0, 1.0, 1.0, 1.0, 0.0}, 64 * kKiB},
        {"a slow stream that never fills it", Repeat(0.5, 100), 64 * kKiB},
        {"five full receives in a row", Repeat(1.0, 5), 128 * kKiB},
        {"a full streak broken by a short receive", interrupted, 64 * kKiB},
        {"a long fast stream stops at the cap", Repeat(1.0, 60), CReceiveBuffer::kMaxBytes},
        {"a stream that slows down gives half back", slowedDown, 128 * kKiB},
        {"never below one block", Repeat(0.0, 40), 64 * kKiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto sizes = SizesAfter(c.fills);
        EXPECT_EQ(sizes.back(), c.finalSize);
        for (const int32_t size : sizes) {
            EXPECT_GE(size, CReceiveBuffer::kInitialBytes);
            EXPECT_LE(size, CReceiveBuffer::kMaxBytes);
        }
    }
}

TEST(ReceiveBufferTest, ReleaseFreesTheMemoryAndAllocateStartsOver)
{
    CReceiveBuffer buffer;
    ASSERT_TRUE(buffer.Allocate());
    for (int i = 0; i < 5; ++i) {
        buffer.Received(buffer.Size());
    }
    ASSERT_EQ(buffer.Size(), 128 * kKiB);
    buffer.Release();
    EXPECT_EQ(buffer.Size(), 0);
    EXPECT_EQ(buffer.Data(), nullptr);
    ASSERT_TRUE(buffer.Allocate());
    EXPECT_EQ(buffer.Size(), CReceiveBuffer::kInitialBytes);
}
}  // namespace
