#include "platform/PageMemory.h"

#include "platform/windows/WindowsApi.h"

void* AllocatePages(size_t bytes)
{
    return ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void FreePages(void* pages, size_t bytes)
{
    (void)bytes;  // a release frees the whole reservation
    if (pages != nullptr) {
        ::VirtualFree(pages, 0, MEM_RELEASE);
    }
}
