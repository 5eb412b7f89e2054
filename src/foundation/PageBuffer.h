#pragma once

#include <cstddef>

// A buffer of whole pages from the system (platform/PageMemory.h), owned:
// freed when it goes, moved but never copied. For transfer buffers, which
// are big, short-lived and made by many threads: the heap would keep each
// freed one resident.
//
// Threads: one owner at a time; not thread-safe.
class xPageBuffer
{
public:
    xPageBuffer() = default;
    xPageBuffer(xPageBuffer&& other) noexcept;
    xPageBuffer& operator=(xPageBuffer&& other) noexcept;
    xPageBuffer(const xPageBuffer&) = delete;
    xPageBuffer& operator=(const xPageBuffer&) = delete;
    ~xPageBuffer();

    // Frees what it held and takes `bytes` of new pages; false (and empty)
    // when the system refuses.
    bool Allocate(size_t bytes);
    void Release();

    char* Data() const { return pData; }
    size_t Size() const { return nSize; }
    bool Empty() const { return pData == nullptr; }

private:
    char* pData = nullptr;
    size_t nSize = 0;
};
