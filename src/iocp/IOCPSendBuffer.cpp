#include "iocp/IOCPSendBuffer.h"

#include <cstring>
#include <new>

xIOCPSendBuffer::xIOCPSendBuffer() : pData(new (std::nothrow) char[kInitialCapacity])
{
    if (pData) {
        nCapacity = kInitialCapacity;
    }
}

bool xIOCPSendBuffer::Reserve(uint32_t n)
{
    const uint64_t wanted = static_cast<uint64_t>(n) + 1;
    if (wanted > INT32_MAX) {
        return false;
    }
    if (static_cast<uint64_t>(nCapacity) >= wanted) {
        return true;
    }
    std::unique_ptr<char[]> block(new (std::nothrow) char[wanted]);
    if (!block) {
        return false;
    }
    if (pData) {
        std::memcpy(block.get(), pData.get(), static_cast<size_t>(nCapacity));
    }
    pData = std::move(block);
    nCapacity = static_cast<int32_t>(wanted);
    return true;
}
