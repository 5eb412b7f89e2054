#include "datachannel/ReceiveBuffer.h"

#include <algorithm>
#include <new>

bool CReceiveBuffer::Allocate()
{
    return Resize(kInitialBytes);
}

void CReceiveBuffer::Release()
{
    pData.reset();
    nSize = 0;
    nFullInARow = 0;
    nSparseInARow = 0;
}

void CReceiveBuffer::Received(int32_t count)
{
    nFullInARow = count >= nSize ? nFullInARow + 1 : 0;
    nSparseInARow = count <= nSize / 4 ? nSparseInARow + 1 : 0;
    if (nFullInARow >= kFullReceivesToGrow && nSize < kMaxBytes) {
        nFullInARow = 0;
        Resize(std::min(nSize * 2, kMaxBytes));
    } else if (nSparseInARow >= kSparseReceivesToShrink && nSize > kInitialBytes) {
        nSparseInARow = 0;
        Resize(std::max(nSize / 2, kInitialBytes));
    }
}

// A failed resize keeps the buffer there was: the upload goes on with it.
bool CReceiveBuffer::Resize(int32_t bytes)
{
    try {
        // Not zero-filled: a page is touched only when a receive writes it.
        pData = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(bytes));
        nSize = bytes;
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}
