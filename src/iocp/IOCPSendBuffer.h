#pragma once

#include <cstdint>
#include <memory>

// A data block lent with an operation record: the bytes of a send, or the
// address block of an accept. Grows, never shrinks.
//
// Threads: whoever holds the record it is attached to; no lock.
class xIOCPSendBuffer
{
public:
    static constexpr int32_t kInitialCapacity = 512;

    // A fresh 512-byte block; when that allocation fails the buffer starts
    // empty and the next Reserve allocates what it needs.
    xIOCPSendBuffer();
    xIOCPSendBuffer(const xIOCPSendBuffer&) = delete;
    xIOCPSendBuffer& operator=(const xIOCPSendBuffer&) = delete;
    virtual ~xIOCPSendBuffer() = default;

    // True when the block holds at least n + 1 bytes (room for a trailing
    // zero). Growing keeps the old content; the length is unchanged.
    bool Reserve(uint32_t n);

    char* GetData() { return pData.get(); }
    int32_t GetCapacity() const { return nCapacity; }
    int32_t GetLength() const { return nLength; }
    void SetLength(int32_t length) { nLength = length; }

private:
    std::unique_ptr<char[]> pData;
    int32_t nCapacity = 0;
    int32_t nLength = 0;
};
