#include "datachannel/TransferBlockPool.h"

#include <utility>

#include "foundation/AutoLock.h"

CTransferBlockPool::CTransferBlockPool()
{
    idle.reserve(kKeptIdleBlocks);
}

xPageBuffer CTransferBlockPool::Take()
{
    xPageBuffer block;
    {
        xAutoLock hold(lock);
        if (!idle.empty()) {
            block = std::move(idle.back());
            idle.pop_back();
        }
    }
    if (block.Empty() && !block.Allocate(kBlockBytes)) {
        return block;
    }
    ++nInUse;
    return block;
}

// A block beyond those kept is freed after the lock is let go: giving pages
// back to the system is the slow part.
void CTransferBlockPool::Give(xPageBuffer block)
{
    if (block.Size() != kBlockBytes) {
        return;
    }
    --nInUse;
    {
        xAutoLock hold(lock);
        if (idle.size() < kKeptIdleBlocks) {
            idle.push_back(std::move(block));
            return;
        }
    }
    block.Release();
}

size_t CTransferBlockPool::IdleCount()
{
    xAutoLock hold(lock);
    return idle.size();
}
