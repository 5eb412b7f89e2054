#pragma once

#include <cstdint>

#include "datachannel/TransferBlockPool.h"
#include "foundation/PageBuffer.h"

// The buffer an upload receives into. It starts at one 64 KiB block of the
// shared CTransferBlockPool and grows, doubling up to kMaxBytes, only for a
// long stream that keeps filling it: once kBytesBeforeGrowing have come,
// kFullReceivesToGrow receives in a row that each filled the whole buffer. A
// grown buffer is mapped for its upload and unmapped after it; with dozens of
// uploads at once the server's threads then wait on each other's mapping
// changes, and each unmapping flushes the address translations of every
// processor running one of them: with 50 sessions storing 1 MiB files at
// once, growing after 320 KiB cost some 22 more sleeps per file and about two
// thirds of the files per second. So files of a few MiB, pictures above all,
// stay in pooled blocks; a long fast stream reaches 1 MiB some 4 MiB after
// kBytesBeforeGrowing and then needs one receive call per MiB instead of
// sixteen. A stream that slows down (kSparseReceivesToShrink receives in a
// row that filled at most a quarter of the buffer) gives half of it back,
// never below one block. While the upload waits for the client, a buffer of
// one block goes back to the pool (SetAsideWhileWaiting); a grown one, which
// only a stream that kept it full has, stays. Buffers beyond one block are
// whole pages of their own, freed when they shrink.
//
// Threads: one owner (the upload's channel thread); not thread-safe.
class CReceiveBuffer
{
public:
    static constexpr int32_t kInitialBytes = static_cast<int32_t>(CTransferBlockPool::kBlockBytes);
    static constexpr int32_t kMaxBytes = 1024 * 1024;
    static constexpr int kFullReceivesToGrow = 5;
    static constexpr int64_t kBytesBeforeGrowing = int64_t{4} << 20;
    static constexpr int kSparseReceivesToShrink = 16;

    CReceiveBuffer() = default;
    CReceiveBuffer(const CReceiveBuffer&) = delete;
    CReceiveBuffer& operator=(const CReceiveBuffer&) = delete;
    ~CReceiveBuffer();

    // Takes a block from the pool when it holds nothing (the first time, or
    // after SetAsideWhileWaiting); true when it holds a buffer, false when
    // memory is short.
    bool Allocate();
    // Gives the memory back and forgets the stream's history; Size() is 0
    // afterwards.
    void Release();
    // The client has nothing to send at the moment: a buffer of one block
    // goes back to the pool until the next Allocate (Size() is 0 until then),
    // keeping the stream's history; a grown buffer is kept.
    void SetAsideWhileWaiting();

    char* Data() { return memory.Data(); }
    int32_t Size() const { return static_cast<int32_t>(memory.Size()); }

    // Tells the buffer how much the last receive into it got, so that it can
    // adapt before the next one. Its content is not kept across a resize.
    void Received(int32_t count);

private:
    // False (and the buffer left as it was) when memory is short.
    bool Resize(int32_t bytes);
    void GiveBack();

    xPageBuffer memory;
    int nFullInARow = 0;
    int nSparseInARow = 0;
    int64_t nStreamBytes = 0;  // received since the last Release
};
