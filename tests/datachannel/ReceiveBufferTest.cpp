#include "datachannel/ReceiveBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "datachannel/TransferBlockPool.h"

namespace
{
constexpr int32_t kKiB = 1024;

// Receives that each fill all but a little of the buffer (neither full nor
// sparse) until the stream is long enough for the buffer to grow.
void FeedALongStream(CReceiveBuffer& buffer)
{
    for (int64_t fed = 0; fed < CReceiveBuffer::kBytesBeforeGrowing;) {
        const int32_t count = buffer.Size() - 1;
        buffer.Received(count);
        fed += count;
    }
    ASSERT_EQ(buffer.Size(), CReceiveBuffer::kInitialBytes);
}

// Feeds the buffer receives given as fractions of its size at that moment
// (1.0: the receive filled it), after a long stream when `longStream`, and
// gives the sizes seen after each.
std::vector<int32_t> SizesAfter(const std::vector<double>& fills, bool longStream)
{
    CReceiveBuffer buffer;
    EXPECT_TRUE(buffer.Allocate());
    if (longStream) {
        FeedALongStream(buffer);
    }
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
        bool longStream;  // the fills come after kBytesBeforeGrowing
        std::vector<double> fills;
        int32_t finalSize;
    };
    std::vector<double> interrupted = Repeat(1.0, 4);
    interrupted.push_back(0.5);
    interrupted.insert(interrupted.end(), 4, 1.0);
    std::vector<double> slowedDown = Repeat(1.0, 10);  // 256 KiB
    slowedDown.insert(slowedDown.end(), 16, 0.1);       // halved once
    const int blocksBeforeGrowing =
        static_cast<int>(CReceiveBuffer::kBytesBeforeGrowing / CReceiveBuffer::kInitialBytes);
    const tagCase cases[] = {
        {"a 200 KB picture: three full blocks and a rest", false, {1.0, 1.0, 1.0, 0.125}, 64 * kKiB},
        {"a 256 KiB picture: four full blocks, then the end", false, {1.0, 1.0, 1.0, 1.0, 0.0}, 64 * kKiB},
        {"a 1 MiB picture: sixteen full blocks", false, Repeat(1.0, 16), 64 * kKiB},
        {"a file just short of the growing point, all full blocks", false, Repeat(1.0, blocksBeforeGrowing - 1),
         64 * kKiB},
        {"full blocks up to the growing point", false, Repeat(1.0, blocksBeforeGrowing), 128 * kKiB},
        {"a slow stream that never fills it", false, Repeat(0.5, 100), 64 * kKiB},
        {"a long stream, then five full receives in a row", true, Repeat(1.0, 5), 128 * kKiB},
        {"a long stream, then a full streak broken by a short receive", true, interrupted, 64 * kKiB},
        {"a long fast stream stops at the cap", true, Repeat(1.0, 60), CReceiveBuffer::kMaxBytes},
        {"a long stream that slows down gives half back", true, slowedDown, 128 * kKiB},
        {"never below one block", true, Repeat(0.0, 40), 64 * kKiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto sizes = SizesAfter(c.fills, c.longStream);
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
    FeedALongStream(buffer);
    for (int i = 0; i < 5; ++i) {
        buffer.Received(buffer.Size());
    }
    ASSERT_EQ(buffer.Size(), 128 * kKiB);
    buffer.Release();
    EXPECT_EQ(buffer.Size(), 0);
    EXPECT_EQ(buffer.Data(), nullptr);
    ASSERT_TRUE(buffer.Allocate());
    EXPECT_EQ(buffer.Size(), CReceiveBuffer::kInitialBytes);
    for (int i = 0; i < 5; ++i) {
        buffer.Received(buffer.Size());
    }
    EXPECT_EQ(buffer.Size(), CReceiveBuffer::kInitialBytes) << "the stream's length starts over too";
}

// While the client has nothing to send, a buffer of one block goes back to
// the shared pool and comes back with the stream's history; a grown buffer
// (a fast stream) stays.
TEST(ReceiveBufferTest, AOneBlockBufferGoesBackToThePoolWhileTheStreamWaits)
{
    CTransferBlockPool& pool = CTransferBlockPool::Instance();
    const size_t inUseBefore = pool.InUseCount();
    CReceiveBuffer buffer;
    ASSERT_TRUE(buffer.Allocate());
    EXPECT_EQ(pool.InUseCount(), inUseBefore + 1);
    FeedALongStream(buffer);
    for (int i = 1; i < CReceiveBuffer::kFullReceivesToGrow; ++i) {
        buffer.Received(buffer.Size());
    }
    buffer.SetAsideWhileWaiting();
    EXPECT_EQ(buffer.Size(), 0);
    EXPECT_EQ(buffer.Data(), nullptr);
    EXPECT_EQ(pool.InUseCount(), inUseBefore);

    ASSERT_TRUE(buffer.Allocate());
    EXPECT_EQ(buffer.Size(), CReceiveBuffer::kInitialBytes);
    std::memset(buffer.Data(), 0x5A, static_cast<size_t>(buffer.Size()));  // all of it is writable
    buffer.Received(buffer.Size());
    ASSERT_EQ(buffer.Size(), 128 * kKiB) << "the stream's length and full receives before the wait still count";
    EXPECT_EQ(pool.InUseCount(), inUseBefore) << "a grown buffer is not a block of the pool";
    buffer.SetAsideWhileWaiting();
    EXPECT_EQ(buffer.Size(), 128 * kKiB) << "a fast stream keeps its buffer";
    std::memset(buffer.Data(), 0x5A, static_cast<size_t>(buffer.Size()));

    buffer.Release();
    EXPECT_EQ(pool.InUseCount(), inUseBefore);
}

TEST(TransferBlockPoolTest, KeepsGivenBackBlocksUpToItsLimitAndFreesTheRest)
{
    CTransferBlockPool pool;
    xPageBuffer first = pool.Take();
    ASSERT_EQ(first.Size(), CTransferBlockPool::kBlockBytes);
    std::memset(first.Data(), 1, first.Size());
    char* const address = first.Data();
    pool.Give(std::move(first));
    EXPECT_EQ(pool.IdleCount(), 1u);
    EXPECT_EQ(pool.InUseCount(), 0u);
    xPageBuffer again = pool.Take();
    EXPECT_EQ(again.Data(), address) << "an idle block is handed out again";
    pool.Give(std::move(again));

    std::vector<xPageBuffer> many;
    for (size_t i = 0; i < CTransferBlockPool::kKeptIdleBlocks + 5; ++i) {
        many.push_back(pool.Take());
        ASSERT_FALSE(many.back().Empty());
    }
    EXPECT_EQ(pool.InUseCount(), CTransferBlockPool::kKeptIdleBlocks + 5);
    for (xPageBuffer& block : many) {
        pool.Give(std::move(block));
    }
    EXPECT_EQ(pool.IdleCount(), CTransferBlockPool::kKeptIdleBlocks);
    EXPECT_EQ(pool.InUseCount(), 0u);

    xPageBuffer other;
    ASSERT_TRUE(other.Allocate(2 * CTransferBlockPool::kBlockBytes));
    pool.Give(std::move(other));
    EXPECT_EQ(pool.IdleCount(), CTransferBlockPool::kKeptIdleBlocks) << "a buffer of another size is freed";
    EXPECT_EQ(pool.InUseCount(), 0u);
}
}  // namespace
