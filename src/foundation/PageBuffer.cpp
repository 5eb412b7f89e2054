#include "foundation/PageBuffer.h"

#include <utility>

#include "platform/PageMemory.h"

xPageBuffer::xPageBuffer(xPageBuffer&& other) noexcept
    : pData(std::exchange(other.pData, nullptr)), nSize(std::exchange(other.nSize, 0))
{
}

xPageBuffer& xPageBuffer::operator=(xPageBuffer&& other) noexcept
{
    if (this != &other) {
        Release();
        pData = std::exchange(other.pData, nullptr);
        nSize = std::exchange(other.nSize, 0);
    }
    return *this;
}

xPageBuffer::~xPageBuffer()
{
    Release();
}

bool xPageBuffer::Allocate(size_t bytes)
{
    Release();
    pData = static_cast<char*>(AllocatePages(bytes));
    nSize = pData != nullptr ? bytes : 0;
    return pData != nullptr;
}

void xPageBuffer::Release()
{
    FreePages(pData, nSize);
    pData = nullptr;
    nSize = 0;
}
