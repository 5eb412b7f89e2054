#pragma once

#include <cstdint>
#include <memory>

// The buffer an upload receives into. It starts at one 64 KiB block and
// grows, doubling up to kMaxBytes, only for a stream that keeps filling it:
// kFullReceivesToGrow receives in a row that each filled the whole buffer.
// A picture of up to 256 KiB fills a 64 KiB buffer at most four times and
// never makes it grow, so thousands of devices sending small files each hold
// one block; a long fast stream reaches 1 MiB after about 4 MiB and then
// needs one receive call per MiB instead of sixteen. A stream that slows
// down (kSparseReceivesToShrink receives in a row that filled at most a
// quarter of the buffer) gives half of it back, never below one block.
//
// Threads: one owner (the upload's channel thread); not thread-safe.
class CReceiveBuffer
{
public:
    static constexpr int32_t kInitialBytes = 64 * 1024;
    static constexpr int32_t kMaxBytes = 1024 * 1024;
    static constexpr int kFullReceivesToGrow = 5;
    static constexpr int kSparseReceivesToShrink = 16;

    // Allocates the first block; false when memory is short.
    bool Allocate();
    // Frees the memory; Size() is 0 afterwards.
    void Release();

    char* Data() { return pData.get(); }
    int32_t Size() const { return nSize; }

    // Tells the buffer how much the last receive into it got, so that it can
    // adapt before the next one. Its content is not kept across a resize.
    void Received(int32_t count);

private:
    // False (and the buffer left as it was) when memory is short.
    bool Resize(int32_t bytes);

    std::unique_ptr<char[]> pData;
    int32_t nSize = 0;
    int nFullInARow = 0;
    int nSparseInARow = 0;
};
