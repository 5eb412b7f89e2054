#include "platform/AppendFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

xAppendFile::~xAppendFile()
{
    Close();
}

bool xAppendFile::Open(const std::string& path, bool truncate)
{
    Close();
    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) {
        return false;
    }
    hFile = fd;
    struct stat info{};
    nSize = ::fstat(fd, &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;
    return true;
}

void xAppendFile::Close()
{
    if (IsOpen()) {
        ::close(static_cast<int>(hFile));
        hFile = kInvalidFileHandle;
    }
    nSize = 0;
}

// pwrite(2), not write(2): a file opened with O_APPEND takes every write at
// its end whatever the offset, and pwrite skips the lock of the file
// position that write takes whenever threads share the descriptor (the log's
// writers queued on it).
bool xAppendFile::Write(const char* data, size_t length)
{
    size_t done = 0;
    for (int attempt = 0; IsOpen() && done < length && attempt < 1000; ++attempt) {
        const ssize_t written = ::pwrite(static_cast<int>(hFile), data + done, length - done, 0);
        if (written > 0) {
            done += static_cast<size_t>(written);
            nSize.fetch_add(written, std::memory_order_relaxed);
        } else if (written < 0 && errno != EINTR) {
            break;
        }
    }
    return done == length;
}
