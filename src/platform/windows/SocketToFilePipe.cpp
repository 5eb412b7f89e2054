#include "platform/SocketToFilePipe.h"

// Windows has no socket-to-file splice: uploads receive and write.

xSocketToFilePipe::~xSocketToFilePipe() = default;

bool xSocketToFilePipe::Open(xSocketHandle, int32_t, int32_t)
{
    return false;
}

xSocketToFilePipe::eMoveResult xSocketToFilePipe::Move(xSocketHandle, xFileHandle, int64_t& moved)
{
    moved = 0;
    return eMoveResult::SocketFailed;
}

bool xSocketToFilePipe::DrainInto(xFileHandle, int64_t)
{
    return false;
}
