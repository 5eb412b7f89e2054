#pragma once

#include <cstddef>

// Memory straight from the system's page allocator, for transfer buffers of
// 64 KiB and more. It never passes through the heap: freeing it gives the
// pages back to the system at once. A heap keeps a freed block resident, and
// with one heap per group of threads, a thousand channel threads each
// freeing a 64 KiB buffer now and then leave such holes in every one of them.
// The pages are zero-filled and none is resident until it is written.
// Any thread; no state.

// `bytes` rounded up to whole pages, or nullptr when the system refuses.
void* AllocatePages(size_t bytes);
// Gives back what AllocatePages(bytes) returned; nullptr is ignored.
void FreePages(void* pages, size_t bytes);
