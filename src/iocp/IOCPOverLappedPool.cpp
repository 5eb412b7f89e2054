#include "iocp/IOCPOverLappedPool.h"

tagxIOCPOVERLAPPED* xIOCPOverLappedPool::Alloc(int32_t size)
{
    tagxIOCPOVERLAPPED* record = recordPool.Alloc();
    if (record == nullptr) {
        return nullptr;
    }
    // Cleared, but with the socket marked invalid: 0 is a real descriptor.
    *record = tagxIOCPOVERLAPPED{};
    record->nKind = kIOCPAccept;
    if (size <= 0) {
        return record;
    }
    xIOCPSendBuffer* buffer = bufferPool.Alloc();
    if (buffer == nullptr || !buffer->Reserve(static_cast<uint32_t>(size))) {
        bufferPool.Free(buffer);
        recordPool.Free(record);
        return nullptr;
    }
    record->pSendBuffer = buffer;
    record->DataBuf.buf = buffer->GetData();
    record->DataBuf.len = static_cast<uint32_t>(buffer->GetCapacity());
    return record;
}

void xIOCPOverLappedPool::Free(tagxIOCPOVERLAPPED* record)
{
    if (record == nullptr) {
        return;
    }
    if (record->pSendBuffer != nullptr) {
        bufferPool.Free(record->pSendBuffer);
        record->pSendBuffer = nullptr;
    }
    recordPool.Free(record);
}
