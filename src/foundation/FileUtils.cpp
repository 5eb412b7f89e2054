#include "foundation/FileUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "foundation/Application.h"
#include "foundation/DateTime.h"
#include "foundation/StrUtils.h"

namespace
{

constexpr wchar_t kSeparator = L'/';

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

// Opens an existing file for reading and stats it. Folders do not count as
// openable files. O_NONBLOCK keeps a FIFO from blocking the open.
bool StatOpenedFile(const std::string& path, struct stat& info)
{
    const ScopedFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.Get() < 0 || ::fstat(file.Get(), &info) != 0) {
        return false;
    }
    return !S_ISDIR(info.st_mode);
}

bool ReadLastWriteTime(const std::string& path, xDateTime& out)
{
    struct stat info {};
    if (!StatOpenedFile(path, info)) {
        return false;
    }
    struct tm local {};
    if (::localtime_r(&info.st_mtim.tv_sec, &local) == nullptr) {
        return false;
    }
    out.year = static_cast<uint16_t>(local.tm_year + 1900);
    out.month = static_cast<uint16_t>(local.tm_mon + 1);
    out.dayOfWeek = static_cast<uint16_t>(local.tm_wday);
    out.day = static_cast<uint16_t>(local.tm_mday);
    out.hour = static_cast<uint16_t>(local.tm_hour);
    out.minute = static_cast<uint16_t>(local.tm_min);
    out.second = static_cast<uint16_t>(local.tm_sec);
    out.milliseconds = static_cast<uint16_t>(info.st_mtim.tv_nsec / 1000000);
    return true;
}

bool IsFolder(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string NarrowFileExt(const std::string& path)
{
    const size_t dot = path.rfind('.');
    return dot == std::string::npos ? std::string() : path.substr(dot);
}

std::wstring NormaliseExtensionPattern(const std::wstring& pattern)
{
    std::wstring result = WStrTrim(pattern);
    result = WStrReplaceAll(result, L"*.*", L"");
    return WStrReplaceAll(result, L"*.", L".");
}

// Works on UTF-8 paths throughout, so that names that are not valid UTF-8 are
// still found and deleted. `pattern` is already normalised.
void DeleteOldFilesIn(std::string folder, const xDateTime& now, int days, const std::string& pattern,
                      const std::string& nameFilter, bool recurse, bool removeEmptied)
{
    AppendBackslashIfMissing(folder);
    bool canRemove = true;
    {
        const ScopedDir dir(::opendir(folder.c_str()));
        if (dir.Get() == nullptr) {
            return;
        }
        // One stat or two per entry; the folders purged here hold a few
        // hundred log files at most.
        while (const dirent* entry = ::readdir(dir.Get())) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            const std::string full = folder + name;
            // lstat: a symbolic link to a folder is never recursed into, so a
            // link back up the tree cannot make the walk loop.
            struct stat info {};
            const bool isLink = ::lstat(full.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
            if (!isLink && S_ISDIR(info.st_mode)) {
                if (recurse) {
                    DeleteOldFilesIn(full, now, days, pattern, nameFilter, recurse, removeEmptied);
                }
                continue;
            }
            if (!nameFilter.empty() && name.find(nameFilter) == std::string::npos) {
                canRemove = false;
                continue;
            }
            if (!pattern.empty() && NarrowFileExt(full) != pattern) {
                canRemove = false;
                continue;
            }
            xDateTime fileTime(1899, 12, 30);
            ReadLastWriteTime(full, fileTime);
            // A link to a folder is treated like any other entry but is never
            // deleted: only files go.
            if (xDateTime::DaysBetween(now, fileTime) > days && !(isLink && IsFolder(full))) {
                ::unlink(full.c_str());
            }
        }
    }
    if (removeEmptied && canRemove) {
        ::rmdir(folder.c_str());
    }
}

}  // namespace

bool FileExists(const std::wstring& path)
{
    return FileExists(WideToUtf8(path));
}

bool FileExists(const std::string& path)
{
    std::string fullPath = path;
    if (fullPath.find('/') == std::string::npos) {
        fullPath = WideToUtf8(xApplication::Instance().GetModuleDir()) + fullPath;
    }
    struct stat info {};
    return ::stat(fullPath.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

bool DirectoryExists(const std::wstring& path)
{
    if (path.empty()) {
        return false;
    }
    std::wstring fullPath = path;
    // The root keeps its only "/".
    if (fullPath.size() > 1 && fullPath.back() == kSeparator) {
        fullPath.pop_back();
    }
    if (fullPath.front() != kSeparator) {
        fullPath = xApplication::Instance().GetModuleDir() + fullPath;
    }
    return IsFolder(WideToUtf8(fullPath));
}

bool CreateOneDirectory(const std::wstring& path)
{
    return ::mkdir(WideToUtf8(path).c_str(), 0777) == 0;
}

bool MakeDirectoryTree(const std::wstring& path)
{
    if (DirectoryExists(path)) {
        return true;
    }
    // Position 0 is the root, which always exists.
    for (size_t slash = path.find(kSeparator, 1); slash != std::wstring::npos;
         slash = path.find(kSeparator, slash + 1)) {
        const std::wstring prefix = path.substr(0, slash);
        if (!DirectoryExists(prefix) && !CreateOneDirectory(prefix)) {
            return false;
        }
    }
    // Tested again: another thread may have made it meanwhile.
    if (DirectoryExists(path)) {
        return true;
    }
    return CreateOneDirectory(path);
}

uint32_t GetFileSize32(const std::wstring& path)
{
    struct stat info {};
    if (!StatOpenedFile(WideToUtf8(path), info)) {
        return 0;
    }
    return static_cast<uint32_t>(static_cast<uint64_t>(info.st_size) & 0xFFFFFFFFu);
}

int64_t GetFileSize64(const std::wstring& path)
{
    struct stat info {};
    if (!StatOpenedFile(WideToUtf8(path), info)) {
        return -1;
    }
    return static_cast<int64_t>(info.st_size);
}

bool GetFileLastWriteTime(const std::wstring& path, xDateTime& out)
{
    return ReadLastWriteTime(WideToUtf8(path), out);
}

std::wstring GetFileDir(const std::wstring& path)
{
    const size_t slash = path.rfind(kSeparator);
    return slash == std::wstring::npos ? path : path.substr(0, slash + 1);
}

std::wstring GetFileName(const std::wstring& path)
{
    const size_t slash = path.rfind(kSeparator);
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::string GetFileName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::wstring GetFileExt(const std::wstring& path)
{
    const size_t dot = path.rfind(L'.');
    return dot == std::wstring::npos ? std::wstring() : path.substr(dot);
}

std::wstring ChangeFileExt(const std::wstring& path, const std::wstring& extension)
{
    const size_t dot = path.rfind(L'.');
    return (dot == std::wstring::npos ? path : path.substr(0, dot)) + extension;
}

std::wstring AppendBackslashIfMissing(std::wstring& path)
{
    return AppendSlashIfMissing(path);
}

std::string AppendBackslashIfMissing(std::string& path)
{
    if (!path.empty() && path.back() != '/') {
        path += '/';
    }
    return path;
}

std::wstring AppendSlashIfMissing(std::wstring& path)
{
    if (!path.empty() && path.back() != L'/') {
        path += L'/';
    }
    return path;
}

void DeleteOldFiles(std::wstring folder, int days, const std::wstring& pattern,
                    const std::wstring& nameFilter, bool recurse, bool removeEmptied)
{
    const xDateTime now;
    DeleteOldFilesIn(WideToUtf8(folder), now, days, WideToUtf8(NormaliseExtensionPattern(pattern)),
                     WideToUtf8(nameFilter), recurse, removeEmptied);
}
