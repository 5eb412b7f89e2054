#include "platform/ScopedFileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include "platform/linux/FileFlags.h"
#include "platform/linux/PathInfo.h"

namespace
{
// Links followed in one resolution before it fails, as the kernel counts.
constexpr int kMaxLinksFollowed = 40;
// openat2 answers EAGAIN when a rename raced a ".." it checked; it is asked
// again this many times.
constexpr int kResolveAttempts = 8;

std::atomic<bool> gForceWalk{false};
// Cleared for good once the kernel says it has no openat2 for us.
std::atomic<bool> gKernelResolves{true};

// Closes the descriptor it holds.
class Descriptor
{
public:
    explicit Descriptor(int descriptor = -1) : fd(descriptor) {}
    Descriptor(Descriptor&& other) noexcept : fd(other.Release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        Reset(other.Release());
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { Reset(-1); }

    int Get() const { return fd; }
    bool Valid() const { return fd >= 0; }
    int Release()
    {
        const int held = fd;
        fd = -1;
        return held;
    }
    void Reset(int descriptor)
    {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = descriptor;
    }

private:
    int fd;
};

bool IsSeparator(char c)
{
    return c == '/';
}

std::vector<std::string> SplitComponents(const std::string& text)
{
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && IsSeparator(text[pos])) {
            ++pos;
        }
        const size_t end = text.find('/', pos);
        const size_t stop = end == std::string::npos ? text.size() : end;
        if (stop > pos) {
            parts.push_back(text.substr(pos, stop - pos));
        }
        pos = stop;
    }
    return parts;
}

// `text` with every run of separators cut to one.
std::string CollapseSeparators(const std::string& text)
{
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        if (!(IsSeparator(c) && !result.empty() && IsSeparator(result.back()))) {
            result += c;
        }
    }
    return result;
}

// The part of `path` below the scope's root, without leading or trailing
// separators ("" for the root itself); false when `path` does not begin
// with the root. Doubled separators count as one on both sides.
bool RelativePart(const xFolderScope& scope, const std::string& path, std::string& relative)
{
    std::string root = CollapseSeparators(scope.strRoot);
    if (root.size() > 1 && IsSeparator(root.back())) {
        root.pop_back();
    }
    const std::string whole = CollapseSeparators(path);
    if (whole.compare(0, root.size(), root) != 0) {
        return false;
    }
    const bool rootIsSlash = root.size() == 1 && IsSeparator(root[0]);
    if (root.size() < whole.size() && !IsSeparator(whole[root.size()]) && !rootIsSlash) {
        return false;
    }
    relative = whole.substr(root.size());
    if (!relative.empty() && IsSeparator(relative.front())) {
        relative.erase(0, 1);
    }
    if (!relative.empty() && IsSeparator(relative.back())) {
        relative.pop_back();
    }
    return true;
}

Descriptor OpenRoot(const xFolderScope& scope)
{
    return Descriptor(::open(scope.strRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

int CallOpenat2(int dirFd, const std::string& relative, int flags, mode_t mode, uint64_t resolve)
{
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = resolve;
    const char* text = relative.empty() ? "." : relative.c_str();
    long result = -1;
    for (int attempt = 0; attempt < kResolveAttempts; ++attempt) {
        result = ::syscall(SYS_openat2, dirFd, text, &how, sizeof(how));
        if (result >= 0 || (errno != EINTR && errno != EAGAIN)) {
            break;
        }
    }
    return static_cast<int>(result);
}

// Reads the target of the link that `linkFd` (O_PATH | O_NOFOLLOW) holds.
bool ReadLinkTarget(int linkFd, std::string& target)
{
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t length = ::readlinkat(linkFd, "", buffer.data(), buffer.size());
        if (length < 0) {
            return false;
        }
        if (static_cast<size_t>(length) < buffer.size()) {
            target.assign(buffer.data(), static_cast<size_t>(length));
            return true;
        }
        if (buffer.size() >= PATH_MAX) {
            errno = ENAMETOOLONG;
            return false;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// The resolution of RESOLVE_BENEATH done by hand, below descriptors held
// from the root down, so nothing renamed meanwhile can lead it out: a ".."
// never climbs above the root, a link to an absolute path fails, and the
// last component is opened with O_NOFOLLOW (a link put there meanwhile makes
// the open fail instead of being followed).
int WalkBeneath(int rootFd, const std::string& relative, int flags, mode_t mode)
{
    std::vector<Descriptor> folders;
    folders.emplace_back(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
    if (!folders.back().Valid()) {
        return -1;
    }
    const std::vector<std::string> parts = SplitComponents(relative);
    std::deque<std::string> pending(parts.begin(), parts.end());
    int linksFollowed = 0;
    while (!pending.empty()) {
        const std::string name = pending.front();
        pending.pop_front();
        if (name == ".") {
            continue;
        }
        if (name == "..") {
            if (folders.size() == 1) {
                errno = EXDEV;
                return -1;
            }
            folders.pop_back();
            continue;
        }
        const int here = folders.back().Get();
        Descriptor step(::openat(here, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        const bool last = pending.empty();
        if (!step.Valid()) {
            if (last && errno == ENOENT && (flags & O_CREAT) != 0) {
                return ::openat(here, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
            }
            return -1;
        }
        struct stat status {};
        if (::fstat(step.Get(), &status) != 0) {
            return -1;
        }
        if (S_ISLNK(status.st_mode)) {
            std::string target;
            if (++linksFollowed > kMaxLinksFollowed) {
                errno = ELOOP;
                return -1;
            }
            if (!ReadLinkTarget(step.Get(), target)) {
                return -1;
            }
            if (!target.empty() && IsSeparator(target[0])) {
                errno = EXDEV;
                return -1;
            }
            std::vector<std::string> targetParts = SplitComponents(target);
            if (!target.empty() && IsSeparator(target.back())) {
                // "name/" must be a folder: a step after it checks that.
                targetParts.emplace_back(".");
            }
            pending.insert(pending.begin(), targetParts.begin(), targetParts.end());
            continue;
        }
        if (last) {
            if ((flags & O_PATH) != 0 && (flags & O_DIRECTORY) == 0) {
                return step.Release();
            }
            return ::openat(here, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
        }
        if (!S_ISDIR(status.st_mode)) {
            errno = ENOTDIR;
            return -1;
        }
        folders.push_back(std::move(step));
    }
    // Nothing left: the root itself, or a folder the ".." led back to.
    return ::openat(folders.back().Get(), ".", (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_CLOEXEC, mode);
}

// Opens `relative` below `rootFd` under the scope's rule.
int OpenBelow(const xFolderScope& scope, int rootFd, const std::string& relative, int flags, mode_t mode = 0)
{
    if (scope.bLinksMayLeave) {
        return ::openat(rootFd, relative.empty() ? "." : relative.c_str(), flags | O_CLOEXEC, mode);
    }
    if (!gForceWalk.load() && gKernelResolves.load()) {
        const int fd = CallOpenat2(rootFd, relative, flags, mode, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) {
            return fd;
        }
        // EPERM here is a sandbox refusing the call, not the file: a plain
        // open of the same path would say so again.
        gKernelResolves = false;
    }
    return WalkBeneath(rootFd, relative, flags, mode);
}

// Opens `path` within the scope; -1 when it is not below the root or the
// resolution fails or leaves it.
int OpenScoped(const xFolderScope& scope, const std::string& path, int flags, mode_t mode = 0)
{
    if (scope.strRoot.empty()) {
        return ::open(path.c_str(), flags | O_CLOEXEC, mode);
    }
    std::string relative;
    if (!RelativePart(scope, path, relative)) {
        errno = EXDEV;
        return -1;
    }
    Descriptor root = OpenRoot(scope);
    if (!root.Valid()) {
        return -1;
    }
    // The root itself as a folder handle (an upload into the home folder):
    // the descriptor just opened is that already.
    if (relative.empty() && flags == (O_PATH | O_DIRECTORY)) {
        return root.Release();
    }
    return OpenBelow(scope, root.Get(), relative, flags, mode);
}

// The folder that holds `path` (opened within the scope) and the last
// component's name; false when there is no last component.
bool OpenParent(const xFolderScope& scope, const std::string& path, Descriptor& parent, std::string& name)
{
    std::string trimmed = path;
    while (trimmed.size() > 1 && IsSeparator(trimmed.back())) {
        trimmed.pop_back();
    }
    const size_t slash = trimmed.rfind('/');
    if (slash == std::string::npos) {
        return false;
    }
    name = trimmed.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    const std::string folder = slash == 0 ? std::string("/") : trimmed.substr(0, slash);
    if (!scope.strRoot.empty()) {
        std::string relative;
        if (!RelativePart(scope, trimmed, relative) || relative.empty()) {
            return false;  // the root itself has no parent within the scope
        }
    }
    parent = Descriptor(OpenScoped(scope, folder, O_PATH | O_DIRECTORY));
    return parent.Valid();
}

bool QueryDescriptor(int fd, xPathInfo& info)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return false;
    }
    FillPathInfo(status, info);
    return true;
}
}  // namespace

bool ScopedQueryPath(const xFolderScope& scope, const std::string& path, xPathInfo& info)
{
    const Descriptor opened(OpenScoped(scope, path, O_PATH));
    return opened.Valid() && QueryDescriptor(opened.Get(), info);
}

// Both resolutions report a step out of the root, and only that, as EXDEV.
bool ScopedPathLeaves(const xFolderScope& scope, const std::string& path, bool* present)
{
    const Descriptor opened(OpenScoped(scope, path, O_PATH));
    const int error = errno;
    if (present != nullptr) {
        *present = opened.Valid();
    }
    return !opened.Valid() && error == EXDEV;
}

namespace
{
// O_NONBLOCK keeps a FIFO from holding the open; only regular files are
// taken, and they then block as usual. `flags` are those of the open: the
// status flags are set from them in one call.
bool AdoptRegularFile(Descriptor opened, int flags, xFile& file)
{
    xPathInfo info;
    if (!opened.Valid() || !QueryDescriptor(opened.Get(), info) || !info.bRegularFile) {
        return false;
    }
    if (::fcntl(opened.Get(), F_SETFL, flags & O_APPEND) != 0) {
        return false;
    }
    file.Adopt(static_cast<xFileHandle>(opened.Release()));
    return true;
}
}  // namespace

bool ScopedOpenFile(const xFolderScope& scope, const std::string& path, eFileMode mode, xFile& file)
{
    const int flags = OpenFlagsOf(mode) | O_NONBLOCK;
    Descriptor opened;
    do {
        opened = Descriptor(OpenScoped(scope, path, flags, 0666));
    } while (!opened.Valid() && errno == EINTR);
    return AdoptRegularFile(std::move(opened), flags, file);
}

bool ScopedCreateFolder(const xFolderScope& scope, const std::string& path)
{
    Descriptor parent;
    std::string name;
    return OpenParent(scope, path, parent, name) && ::mkdirat(parent.Get(), name.c_str(), 0777) == 0;
}

// The target is checked as a whole first (a link leading out fails there),
// then the entry itself is removed from its folder: a link goes, not what
// it points to.
bool ScopedDeleteFile(const xFolderScope& scope, const std::string& path)
{
    xPathInfo target;
    if (!ScopedQueryPath(scope, path, target) || target.bFolder) {
        return false;
    }
    Descriptor parent;
    std::string name;
    if (!OpenParent(scope, path, parent, name)) {
        return false;
    }
    struct stat status {};
    if (::fstatat(parent.Get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(status.st_mode)) {
        return false;
    }
    return ::unlinkat(parent.Get(), name.c_str(), 0) == 0;
}

bool ScopedQueryEntry(const xFolderScope& scope, const std::string& path, xPathInfo& info)
{
    Descriptor parent;
    std::string name;
    struct stat status {};
    if (!OpenParent(scope, path, parent, name) ||
        ::fstatat(parent.Get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    FillPathInfo(status, info);
    return true;
}

// renameat itself replaces an empty folder with a folder; the check keeps
// every folder, empty or not, from being replaced.
bool ScopedRename(const xFolderScope& scope, const std::string& from, const std::string& to)
{
    Descriptor fromParent;
    Descriptor toParent;
    std::string fromName;
    std::string toName;
    if (!OpenParent(scope, from, fromParent, fromName) || !OpenParent(scope, to, toParent, toName)) {
        return false;
    }
    struct stat target {};
    if (::fstatat(toParent.Get(), toName.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(target.st_mode)) {
        errno = EEXIST;
        return false;
    }
    return ::renameat(fromParent.Get(), fromName.c_str(), toParent.Get(), toName.c_str()) == 0;
}

bool ScopedRemoveFolder(const xFolderScope& scope, const std::string& path)
{
    Descriptor parent;
    std::string name;
    return OpenParent(scope, path, parent, name) && ::unlinkat(parent.Get(), name.c_str(), AT_REMOVEDIR) == 0;
}

// The time is set through the descriptor resolved within the scope, so a
// link swapped in after the resolution changes nothing outside. A
// descriptor of O_PATH takes no time itself; its /proc name does.
bool ScopedSetWriteTime(const xFolderScope& scope, const std::string& path, int64_t seconds,
                        uint32_t nanoseconds)
{
    const Descriptor opened(OpenScoped(scope, path, O_PATH));
    if (!opened.Valid()) {
        return false;
    }
    struct timespec times[2] {};
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_nsec = static_cast<long>(nanoseconds);
    const std::string procName = "/proc/self/fd/" + std::to_string(opened.Get());
    return ::utimensat(AT_FDCWD, procName.c_str(), times, 0) == 0;
}

struct xScopedFolder::State
{
    xFolderScope scope;
    std::string path;
    Descriptor folder;
    dev_t device = 0;
    ino_t inode = 0;
};

xScopedFolder::xScopedFolder() = default;
xScopedFolder::~xScopedFolder() = default;

bool xScopedFolder::Open(const xFolderScope& scope, const std::string& folder)
{
    state.reset();
    Descriptor opened(OpenScoped(scope, folder, O_PATH | O_DIRECTORY));
    struct stat status {};
    if (!opened.Valid() || ::fstat(opened.Get(), &status) != 0) {
        return false;
    }
    state = std::make_unique<State>(State{scope, folder, std::move(opened), status.st_dev, status.st_ino});
    return true;
}

std::string xScopedFolder::ClaimKey(const std::string& name) const
{
    if (!state) {
        return {};
    }
    return std::to_string(state->device) + ":" + std::to_string(state->inode) + "/" + name;
}

// The name is opened below the folder's descriptor. Under the scope's rule
// a link at the name may lead anywhere inside the root: one the kernel
// finds leading out of the folder is resolved again from the root.
bool xScopedFolder::OpenFile(const std::string& name, eFileMode mode, xFile& file) const
{
    if (!state || name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return false;
    }
    const int flags = OpenFlagsOf(mode) | O_NONBLOCK;
    const int folder = state->folder.Get();
    const bool confined = !state->scope.strRoot.empty() && !state->scope.bLinksMayLeave;
    if (confined && (gForceWalk.load() || !gKernelResolves.load())) {
        return ScopedOpenFile(state->scope, state->path + "/" + name, mode, file);
    }
    Descriptor opened;
    do {
        opened = Descriptor(confined ? CallOpenat2(folder, name, flags, 0666, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS)
                                     : ::openat(folder, name.c_str(), flags | O_CLOEXEC, 0666));
    } while (!opened.Valid() && errno == EINTR);
    if (!opened.Valid() && confined && (errno == EXDEV || errno == ENOSYS || errno == EPERM)) {
        return ScopedOpenFile(state->scope, state->path + "/" + name, mode, file);
    }
    return AdoptRegularFile(std::move(opened), flags, file);
}

bool xScopedFolder::RemoveFileIfSame(const std::string& name, xFile& file) const
{
    struct stat opened {};
    struct stat named {};
    const bool same = state && !name.empty() && name.find('/') == std::string::npos && file.IsOpen() &&
                      ::fstat(static_cast<int>(file.Handle()), &opened) == 0 &&
                      ::fstatat(state->folder.Get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                      opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
    file.Close();
    return same && ::unlinkat(state->folder.Get(), name.c_str(), 0) == 0;
}

void ForceScopedWalkForTests(bool walk)
{
    gForceWalk = walk;
}

struct xScopedFolderReader::State
{
    xFolderScope scope;
    std::string folder;  // the path given to Open, without trailing "/"
    DIR* stream = nullptr;

    ~State()
    {
        if (stream != nullptr) {
            ::closedir(stream);
        }
    }
};

xScopedFolderReader::xScopedFolderReader() = default;
xScopedFolderReader::~xScopedFolderReader() = default;

bool xScopedFolderReader::Open(const xFolderScope& scope, const std::string& folder)
{
    state.reset();
    Descriptor opened(OpenScoped(scope, folder, O_RDONLY | O_DIRECTORY));
    if (!opened.Valid()) {
        return false;
    }
    auto fresh = std::make_unique<State>();
    fresh->stream = ::fdopendir(opened.Get());
    if (fresh->stream == nullptr) {
        return false;
    }
    opened.Release();
    fresh->scope = scope;
    fresh->folder = folder;
    while (fresh->folder.size() > 1 && IsSeparator(fresh->folder.back())) {
        fresh->folder.pop_back();
    }
    state = std::move(fresh);
    return true;
}

// An entry that is no link is described from its folder at once; a link is
// resolved again from the root, under the scope's rule.
bool xScopedFolderReader::Next(std::string& name, bool& known, xPathInfo& info)
{
    if (!state) {
        return false;
    }
    for (;;) {
        const dirent* entry = ::readdir(state->stream);
        if (entry == nullptr) {
            return false;
        }
        name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        struct stat status {};
        known = ::fstatat(::dirfd(state->stream), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0;
        if (known && S_ISLNK(status.st_mode)) {
            const std::string separator = IsSeparator(state->folder.back()) ? "" : "/";
            known = ScopedQueryPath(state->scope, state->folder + separator + name, info);
        } else if (known) {
            FillPathInfo(status, info);
        }
        return true;
    }
}
