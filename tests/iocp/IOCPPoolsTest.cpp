#include <gtest/gtest.h>

#include <cstring>

#include "iocp/IOCPOverLappedPool.h"
#include "iocp/IOCPSendBuffer.h"
#include "iocp/ObjectPool.h"

namespace
{
struct Counted
{
    static inline int alive = 0;
    Counted() { ++alive; }
    ~Counted() { --alive; }
};

TEST(ObjectPoolTest, ReusesGivenBackObjectsAndIgnoresStrayFrees)
{
    {
        xObjectPool<Counted> pool;
        Counted* first = pool.Alloc();
        ASSERT_NE(nullptr, first);
        pool.Free(first);
        pool.Free(first);  // twice: once in the free list
        EXPECT_EQ(1u, pool.GetFreeCount());
        EXPECT_EQ(first, pool.Alloc());

        Counted stranger;
        pool.Free(&stranger);
        pool.Free(nullptr);
        EXPECT_EQ(0u, pool.GetFreeCount());
        EXPECT_EQ(1u, pool.GetInUseCount());

        Counted* second = pool.Alloc();
        EXPECT_NE(first, second);
        pool.Free(second);
        EXPECT_EQ(3, Counted::alive);  // two pooled and the stranger
    }
    // The pool destroyed its objects, the one still in use included.
    EXPECT_EQ(0, Counted::alive);
}

TEST(IOCPSendBufferTest, ReserveGrowsToNPlusOneAndKeepsTheContent)
{
    xIOCPSendBuffer buffer;
    ASSERT_EQ(512, buffer.GetCapacity());
    EXPECT_TRUE(buffer.Reserve(511));
    EXPECT_EQ(512, buffer.GetCapacity());
    for (int i = 0; i < 512; ++i) {
        buffer.GetData()[i] = static_cast<char>(i);
    }
    buffer.SetLength(7);
    ASSERT_TRUE(buffer.Reserve(600));
    EXPECT_EQ(601, buffer.GetCapacity());
    EXPECT_EQ(7, buffer.GetLength());
    for (int i = 0; i < 512; ++i) {
        ASSERT_EQ(static_cast<char>(i), buffer.GetData()[i]);
    }
    EXPECT_TRUE(buffer.Reserve(100));
    EXPECT_EQ(601, buffer.GetCapacity());  // never shrinks
}

TEST(IOCPOverLappedPoolTest, AllocPairsRecordsWithBlocksOfTheAskedSize)
{
    struct Case
    {
        int32_t size;
        bool hasBuffer;
        int32_t capacity;
    };
    const Case cases[] = {{0, false, 0}, {-5, false, 0}, {100, true, 512}, {1024, true, 1025}};
    xIOCPOverLappedPool pool;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        tagxIOCPOVERLAPPED* record = pool.Alloc(c.size);
        ASSERT_NE(nullptr, record);
        EXPECT_EQ(kIOCPAccept, record->nKind);
        EXPECT_EQ(kIOCPInvalidSocket, record->hSocket);
        EXPECT_EQ(c.hasBuffer, record->pSendBuffer != nullptr);
        if (c.hasBuffer) {
            EXPECT_EQ(c.capacity, record->pSendBuffer->GetCapacity());
            EXPECT_EQ(record->pSendBuffer->GetData(), record->DataBuf.buf);
            EXPECT_EQ(static_cast<uint32_t>(c.capacity), record->DataBuf.len);
        }
        pool.Free(record);
    }
    EXPECT_EQ(0u, pool.GetRecordPool().GetInUseCount());
    EXPECT_EQ(0u, pool.GetBufferPool().GetInUseCount());

    // A record the pool never handed out (a session's own) is ignored.
    tagxIOCPOVERLAPPED own;
    pool.Free(&own);
    EXPECT_EQ(1u, pool.GetRecordPool().GetFreeCount());

    // A reused record comes back cleared.
    tagxIOCPOVERLAPPED* used = pool.Alloc(10);
    used->nKind = kIOCPSendClose;
    used->hSocket = 42;
    pool.Free(used);
    tagxIOCPOVERLAPPED* again = pool.Alloc(0);
    EXPECT_EQ(used, again);
    EXPECT_EQ(kIOCPAccept, again->nKind);
    EXPECT_EQ(kIOCPInvalidSocket, again->hSocket);
    EXPECT_EQ(nullptr, again->pSendBuffer);
}
}
