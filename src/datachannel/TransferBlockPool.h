#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "foundation/CriticalSection.h"
#include "foundation/PageBuffer.h"
#include "foundation/SingleInstance.h"

// The 64 KiB blocks that uploads receive into, shared by every channel. An
// upload holds a block only while bytes are there to be copied, and gives it
// back while it waits for the client, so a thousand devices each sending a
// picture over a slow link hold a handful of blocks between them, not one
// each. A given-back block is kept for the next taker, up to
// kKeptIdleBlocks; beyond that it goes back to the system at once (blocks
// are whole pages of their own, never heap memory that stays resident).
//
// Threads: any channel thread. Locks: `lock` guards the idle list and is held
// only to take or put one block; no other lock is taken inside it. nInUse
// is atomic.
class CTransferBlockPool : public xSingleInstance<CTransferBlockPool>
{
public:
    static constexpr size_t kBlockBytes = 64 * 1024;
    static constexpr size_t kKeptIdleBlocks = 32;

    CTransferBlockPool();
    CTransferBlockPool(const CTransferBlockPool&) = delete;
    CTransferBlockPool& operator=(const CTransferBlockPool&) = delete;

    // An idle block, else a new one; empty when the system refuses.
    xPageBuffer Take();
    // Keeps `block` for a later Take, or frees it when enough are idle
    // already (or it is not a block of this pool's size).
    void Give(xPageBuffer block);

    size_t IdleCount();
    // Blocks taken and not given back.
    size_t InUseCount() const { return nInUse.load(); }

private:
    xCriticalSection lock;
    std::vector<xPageBuffer> idle;  // lock
    std::atomic<size_t> nInUse{0};
};
