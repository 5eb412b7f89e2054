#include "platform/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/FileFlags.h"

int OpenFlagsOf(eFileMode mode)
{
    switch (mode) {
    case eFileMode::Read:
        return O_RDONLY;
    case eFileMode::ReadWrite:
        return O_RDWR;
    case eFileMode::CreateReadWrite:
        return O_RDWR | O_CREAT | O_TRUNC;
    case eFileMode::AppendReadWrite:
        return O_RDWR | O_CREAT | O_APPEND;
    case eFileMode::CreateNew:
        return O_RDWR | O_CREAT | O_EXCL;
    }
    return O_RDONLY;
}

xFile::~xFile()
{
    Close();
}

bool xFile::Open(const std::string& path, eFileMode mode)
{
    Close();
    int fd = -1;
    do {
        fd = ::open(path.c_str(), OpenFlagsOf(mode) | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    hFile = fd < 0 ? kInvalidFileHandle : static_cast<xFileHandle>(fd);
    return IsOpen();
}

void xFile::Close()
{
    if (IsOpen()) {
        ::close(static_cast<int>(hFile));
        hFile = kInvalidFileHandle;
    }
}

bool xFile::Seek(int64_t offset)
{
    return IsOpen() && ::lseek(static_cast<int>(hFile), static_cast<off_t>(offset), SEEK_SET) >= 0;
}

int64_t xFile::Position() const
{
    if (!IsOpen()) {
        return -1;
    }
    return static_cast<int64_t>(::lseek(static_cast<int>(hFile), 0, SEEK_CUR));
}

int64_t xFile::Size() const
{
    struct stat status {};
    if (!IsOpen() || ::fstat(static_cast<int>(hFile), &status) != 0) {
        return -1;
    }
    return static_cast<int64_t>(status.st_size);
}

bool xFile::Write(const char* data, size_t length)
{
    size_t done = 0;
    while (IsOpen() && done < length) {
        const ssize_t written = ::write(static_cast<int>(hFile), data + done, length - done);
        if (written > 0) {
            done += static_cast<size_t>(written);
        } else if (written == 0 || errno != EINTR) {
            return false;
        }
    }
    return done == length;
}

int64_t xFile::Read(char* buffer, size_t length)
{
    if (!IsOpen()) {
        return -1;
    }
    for (;;) {
        const ssize_t count = ::read(static_cast<int>(hFile), buffer, length);
        if (count >= 0 || errno != EINTR) {
            return count;
        }
    }
}
