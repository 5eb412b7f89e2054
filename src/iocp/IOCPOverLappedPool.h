#pragma once

#include <cstdint>

#include "iocp/IOCPOverlapped.h"
#include "iocp/IOCPSendBuffer.h"
#include "iocp/ObjectPool.h"

// Operation records paired with data blocks, for accepts and sends. One per
// socket server; sessions reach it through a pointer.
//
// Threads: completion workers, the accept thread and any sending thread.
// Locks: each inner pool has its own; Alloc takes them one after the other,
// never both at once.
class xIOCPOverLappedPool
{
public:
    xIOCPOverLappedPool() = default;
    xIOCPOverLappedPool(const xIOCPOverLappedPool&) = delete;
    xIOCPOverLappedPool& operator=(const xIOCPOverLappedPool&) = delete;
    // The send-buffer pool goes first, then the record pool.
    virtual ~xIOCPOverLappedPool() = default;

    // A cleared record (kind 0, no socket), with a block of at least size + 1
    // bytes when size is positive; none on failure.
    tagxIOCPOVERLAPPED* Alloc(int32_t size);
    // Its block goes back first, then the record. Records the pool did not
    // hand out (a session's own receive record) are ignored.
    void Free(tagxIOCPOVERLAPPED* record);

    xObjectPool<tagxIOCPOVERLAPPED>& GetRecordPool() { return recordPool; }
    xObjectPool<xIOCPSendBuffer>& GetBufferPool() { return bufferPool; }

private:
    xObjectPool<tagxIOCPOVERLAPPED> recordPool;
    xObjectPool<xIOCPSendBuffer> bufferPool;
};
