#include "datachannel/ReceiveBuffer.h"

#include <algorithm>
#include <utility>

CReceiveBuffer::~CReceiveBuffer()
{
    GiveBack();
}

bool CReceiveBuffer::Allocate()
{
    return !memory.Empty() || Resize(kInitialBytes);
}

void CReceiveBuffer::Release()
{
    GiveBack();
    nFullInARow = 0;
    nSparseInARow = 0;
    nStreamBytes = 0;
}

void CReceiveBuffer::SetAsideWhileWaiting()
{
    if (Size() == kInitialBytes) {
        GiveBack();
    }
}

void CReceiveBuffer::Received(int32_t count)
{
    const int32_t size = Size();
    nStreamBytes += count;
    nFullInARow = count >= size ? nFullInARow + 1 : 0;
    nSparseInARow = count <= size / 4 ? nSparseInARow + 1 : 0;
    if (nFullInARow >= kFullReceivesToGrow && nStreamBytes >= kBytesBeforeGrowing && size < kMaxBytes) {
        nFullInARow = 0;
        Resize(std::min(size * 2, kMaxBytes));
    } else if (nSparseInARow >= kSparseReceivesToShrink && size > kInitialBytes) {
        nSparseInARow = 0;
        Resize(std::max(size / 2, kInitialBytes));
    }
}

// A failed resize keeps the buffer there was: the upload goes on with it.
bool CReceiveBuffer::Resize(int32_t bytes)
{
    xPageBuffer resized;
    if (bytes == kInitialBytes) {
        resized = CTransferBlockPool::Instance().Take();
    } else {
        resized.Allocate(static_cast<size_t>(bytes));
    }
    if (resized.Empty()) {
        return false;
    }
    GiveBack();
    memory = std::move(resized);
    return true;
}

// A block goes back to the pool; a bigger buffer is freed by the pool's Give.
void CReceiveBuffer::GiveBack()
{
    if (!memory.Empty()) {
        CTransferBlockPool::Instance().Give(std::move(memory));
    }
}
