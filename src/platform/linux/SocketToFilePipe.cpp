#include "platform/SocketToFilePipe.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace
{
bool SetReceiveTimeLimit(int socket, int32_t timeoutMs)
{
    timeval limit{};
    limit.tv_sec = timeoutMs / 1000;
    limit.tv_usec = static_cast<suseconds_t>((timeoutMs % 1000) * 1000);
    return ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) == 0;
}
}  // namespace

xSocketToFilePipe::~xSocketToFilePipe()
{
    if (nReadEnd >= 0) {
        ::close(nReadEnd);
    }
    if (nWriteEnd >= 0) {
        ::close(nWriteEnd);
    }
}

bool xSocketToFilePipe::Open(xSocketHandle socket, int32_t capacity, int32_t timeoutMs)
{
    int ends[2] = {-1, -1};
    if (nReadEnd >= 0 || ::pipe2(ends, O_CLOEXEC) != 0) {
        return false;
    }
    nReadEnd = ends[0];
    nWriteEnd = ends[1];
    // Over the per-user limit of pipe memory the kernel refuses a bigger
    // pipe: the default one then moves less per call, and still works.
    const int granted = ::fcntl(nWriteEnd, F_SETPIPE_SZ, capacity);
    nCapacity = granted > 0 ? granted : static_cast<int32_t>(::fcntl(nWriteEnd, F_GETPIPE_SZ));
    // The socket's own time limit is what a waiting splice honours.
    return nCapacity > 0 && SetReceiveTimeLimit(static_cast<int>(socket), timeoutMs > 0 ? timeoutMs : 0);
}

xSocketToFilePipe::eMoveResult xSocketToFilePipe::Move(xSocketHandle socket, xFileHandle file, int64_t& moved)
{
    moved = 0;
    ssize_t got = -1;
    do {
        got = ::splice(static_cast<int>(socket), nullptr, nWriteEnd, nullptr, static_cast<size_t>(nCapacity),
                       SPLICE_F_MOVE | SPLICE_F_MORE);
    } while (got < 0 && errno == EINTR);
    if (got == 0) {
        return eMoveResult::Ended;
    }
    if (got < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK ? eMoveResult::TimedOut : eMoveResult::SocketFailed;
    }
    if (!DrainInto(file, got)) {
        return eMoveResult::FileFailed;
    }
    moved = got;
    return eMoveResult::Moved;
}

bool xSocketToFilePipe::DrainInto(xFileHandle file, int64_t length)
{
    while (length > 0) {
        const ssize_t put = ::splice(nReadEnd, nullptr, static_cast<int>(file), nullptr,
                                     static_cast<size_t>(length), SPLICE_F_MOVE);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        length -= put;
    }
    return true;
}
