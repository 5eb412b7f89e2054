#pragma once

#include <cstdint>

#include "platform/Handles.h"

// Moves what a connected socket receives straight into a file through a
// pipe of the kernel's (splice), so the bytes are copied once, into the
// file, instead of into user memory and out again. Where the platform has no
// such path Open() fails and the caller receives and writes as before.
//
// A file opened for appending cannot be the target (the kernel refuses it).
//
// Threads: one owner; the socket may be shut down from any thread, which
// ends a Move() that waits.
class xSocketToFilePipe
{
public:
    enum class eMoveResult
    {
        Moved,       // `moved` bytes (> 0) are in the file
        Ended,       // the peer closed, or the socket was shut down
        TimedOut,    // nothing arrived within the receive time limit
        SocketFailed,
        FileFailed,  // the file took less than the socket gave (disk full...)
    };

    xSocketToFilePipe() = default;
    xSocketToFilePipe(const xSocketToFilePipe&) = delete;
    xSocketToFilePipe& operator=(const xSocketToFilePipe&) = delete;
    ~xSocketToFilePipe();

    // Makes the pipe, asking for `capacity` bytes (a smaller pipe when the
    // system allows no more), and gives `socket` a receive time limit of
    // `timeoutMs` (0: none). False where the platform has no splice or the
    // pipe cannot be made.
    bool Open(xSocketHandle socket, int32_t capacity, int32_t timeoutMs);
    // Waits for the socket to bring something, then moves up to the pipe's
    // capacity of it to the file at the file's position, which advances.
    eMoveResult Move(xSocketHandle socket, xFileHandle file, int64_t& moved);

private:
    bool DrainInto(xFileHandle file, int64_t length);

    int nReadEnd = -1;
    int nWriteEnd = -1;
    int32_t nCapacity = 0;
};
