#include "platform/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/linux/PathInfo.h"

namespace
{
// Closes the descriptor it holds.
class ScopedFd
{
public:
    explicit ScopedFd(int descriptor) : fd(descriptor) {}
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    ~ScopedFd()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    int Get() const { return fd; }

private:
    int fd;
};

// Closes the directory stream it holds.
class ScopedDir
{
public:
    explicit ScopedDir(DIR* stream) : dir(stream) {}
    ScopedDir(const ScopedDir&) = delete;
    ScopedDir& operator=(const ScopedDir&) = delete;
    ~ScopedDir()
    {
        if (dir != nullptr) {
            ::closedir(dir);
        }
    }
    DIR* Get() const { return dir; }

private:
    DIR* dir;
};

}  // namespace

void FillPathInfo(const struct stat& status, xPathInfo& info)
{
    info.bFolder = S_ISDIR(status.st_mode);
    info.bRegularFile = S_ISREG(status.st_mode);
    info.bLink = S_ISLNK(status.st_mode);
    info.nSize = static_cast<int64_t>(status.st_size);
    info.nWriteSeconds = static_cast<int64_t>(status.st_mtim.tv_sec);
    info.nWriteNanoseconds = static_cast<uint32_t>(status.st_mtim.tv_nsec);
}

bool QueryPath(const std::string& path, xPathInfo& info)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return false;
    }
    FillPathInfo(status, info);
    return true;
}

bool QueryLink(const std::string& path, xPathInfo& info)
{
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        return false;
    }
    FillPathInfo(status, info);
    return true;
}

// O_NONBLOCK keeps a FIFO from blocking the open.
bool QueryReadableFile(const std::string& path, xPathInfo& info)
{
    const ScopedFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (file.Get() < 0 || ::fstat(file.Get(), &status) != 0 || S_ISDIR(status.st_mode)) {
        return false;
    }
    FillPathInfo(status, info);
    return true;
}

bool CreateFolder(const std::string& path)
{
    return ::mkdir(path.c_str(), 0777) == 0;
}

bool DeleteFileEntry(const std::string& path)
{
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        return false;
    }
    return ::unlink(path.c_str()) == 0;
}

bool RemoveEmptyFolder(const std::string& path)
{
    return ::rmdir(path.c_str()) == 0;
}

bool ListFolderNames(const std::string& folder, std::vector<std::string>& names)
{
    const ScopedDir dir(::opendir(folder.c_str()));
    if (dir.Get() == nullptr) {
        return false;
    }
    names.clear();
    while (const dirent* entry = ::readdir(dir.Get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    return true;
}

bool ReadWholeFile(const std::string& path, std::string& bytes)
{
    const ScopedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.Get() < 0) {
        return false;
    }
    bytes.clear();
    char block[4096];
    for (;;) {
        const ssize_t count = ::read(file.Get(), block, sizeof(block));
        if (count > 0) {
            bytes.append(block, static_cast<size_t>(count));
        } else if (count == 0) {
            return true;
        } else if (errno != EINTR) {
            return false;
        }
    }
}

std::string ResolvedPath(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return path;
    }
    const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
    char* resolved = ::realpath(folder.c_str(), nullptr);
    if (resolved == nullptr) {
        return path;
    }
    std::string result = resolved;
    ::free(resolved);
    if (result.back() != '/') {
        result += '/';
    }
    return result + path.substr(slash + 1);
}

std::string CurrentFolder()
{
    char buffer[4096] = {};
    if (::getcwd(buffer, sizeof(buffer)) == nullptr) {
        return {};
    }
    return buffer;
}

std::string AbsolutePath(const std::string& path)
{
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) {
        return {};
    }
    return absolute.lexically_normal().string();
}

size_t PathRootLength(const std::wstring& path)
{
    return !path.empty() && path.front() == L'/' ? 1 : 0;
}
