#include "platform/ScopedFileSystem.h"

#include <cwctype>
#include <vector>

#include "platform/windows/WindowsApi.h"

using namespace winplatform;

// Windows resolves reparse points (symbolic links, junctions, mount points)
// inside CreateFileW, with no flag that keeps the resolution below a folder.
// So every handle opened here is checked afterwards: its final path must lie
// below the root's final path. A file is created only in a folder checked
// that way, and only when the name is free or not a reparse point that leads
// out of the root or nowhere. What remains is a window between that check
// and the creation in which a local user who can write the folder could put
// a link there; FTP clients have no way to make links.

namespace
{
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE OpenForQuery(const std::string& path)
{
    return ::CreateFileW(ToSystemPath(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// The handle's final path, upper-cased for comparison, without a trailing
// "\"; empty when the system cannot say.
std::wstring FinalPathOf(HANDLE handle)
{
    std::vector<wchar_t> buffer(512);
    for (;;) {
        const DWORD length = ::GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                         FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) {
            return {};
        }
        if (length < buffer.size()) {
            std::wstring path(buffer.data(), length);
            for (wchar_t& unit : path) {
                unit = static_cast<wchar_t>(std::towupper(unit));
            }
            while (!path.empty() && path.back() == L'\\') {
                path.pop_back();
            }
            return path;
        }
        buffer.resize(length + 1);
    }
}

// True when the opened handle lies at or below the scope's root.
bool HandleInside(const xFolderScope& scope, HANDLE handle)
{
    if (scope.strRoot.empty() || scope.bLinksMayLeave) {
        return true;
    }
    const ScopedHandle root(OpenForQuery(scope.strRoot));
    if (!root.Valid()) {
        return false;
    }
    const std::wstring rootPath = FinalPathOf(root.Get());
    const std::wstring path = FinalPathOf(handle);
    if (rootPath.empty() || path.size() < rootPath.size() || path.compare(0, rootPath.size(), rootPath) != 0) {
        return false;
    }
    return path.size() == rootPath.size() || path[rootPath.size()] == L'\\';
}

bool PathInside(const xFolderScope& scope, const std::string& path)
{
    const ScopedHandle opened(OpenForQuery(path));
    return opened.Valid() && HandleInside(scope, opened.Get());
}

std::string ParentOf(const std::string& path)
{
    std::string trimmed = path;
    while (trimmed.size() > 1 && (trimmed.back() == '/' || trimmed.back() == '\\')) {
        trimmed.pop_back();
    }
    const size_t slash = trimmed.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : trimmed.substr(0, slash + 1);
}

// A name about to be created: its folder lies inside, and the name is free
// or a reparse point that resolves to a place inside.
bool MayCreateAt(const xFolderScope& scope, const std::string& path)
{
    if (scope.strRoot.empty() || scope.bLinksMayLeave) {
        return true;
    }
    const std::string parent = ParentOf(path);
    if (parent.empty() || !PathInside(scope, parent)) {
        return false;
    }
    const DWORD attributes = ::GetFileAttributesW(ToSystemPath(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        return true;
    }
    return PathInside(scope, path);
}

}  // namespace

bool ScopedQueryPath(const xFolderScope& scope, const std::string& path, xPathInfo& info)
{
    const ScopedHandle opened(OpenForQuery(path));
    if (!opened.Valid() || !HandleInside(scope, opened.Get())) {
        return false;
    }
    return QueryOpenedHandle(opened.Get(), info);
}

// A reparse point that cannot be opened (its target is missing) counts as
// leading out: where it points cannot be checked.
bool ScopedPathLeaves(const xFolderScope& scope, const std::string& path, bool* present)
{
    const bool confined = !scope.strRoot.empty() && !scope.bLinksMayLeave;
    if (!confined && present == nullptr) {
        return false;
    }
    const ScopedHandle opened(OpenForQuery(path));
    if (present != nullptr) {
        *present = opened.Valid();
    }
    if (!confined) {
        return false;
    }
    if (opened.Valid()) {
        return !HandleInside(scope, opened.Get());
    }
    const DWORD attributes = ::GetFileAttributesW(ToSystemPath(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool ScopedOpenFile(const xFolderScope& scope, const std::string& path, eFileMode mode, xFile& file)
{
    const bool creates = mode != eFileMode::Read && mode != eFileMode::ReadWrite;
    if (creates && !MayCreateAt(scope, path)) {
        return false;
    }
    xFile opened;
    if (!opened.Open(path, mode)) {
        return false;
    }
    xPathInfo info;
    if (!QueryOpenedHandle(ToHandle(opened.Handle()), info) || !info.bRegularFile ||
        !HandleInside(scope, ToHandle(opened.Handle()))) {
        return false;
    }
    file.Adopt(opened.Release());
    return true;
}

bool ScopedCreateFolder(const xFolderScope& scope, const std::string& path)
{
    return MayCreateAt(scope, path) && ::CreateDirectoryW(ToSystemPath(path).c_str(), nullptr) != 0;
}

bool ScopedDeleteFile(const xFolderScope& scope, const std::string& path)
{
    xPathInfo target;
    if (!ScopedQueryPath(scope, path, target) || target.bFolder) {
        return false;
    }
    return ::DeleteFileW(ToSystemPath(path).c_str()) != 0;
}

// The entry's folder must lie inside; the entry itself is described as it
// is, a reparse point included, without opening what it points to.
bool ScopedQueryEntry(const xFolderScope& scope, const std::string& path, xPathInfo& info)
{
    const std::string parent = ParentOf(path);
    if (parent.empty() || !PathInside(scope, parent)) {
        return false;
    }
    return QueryLink(path, info);
}

bool ScopedRename(const xFolderScope& scope, const std::string& from, const std::string& to)
{
    xPathInfo source;
    if (!ScopedQueryEntry(scope, from, source) || !MayCreateAt(scope, to)) {
        return false;
    }
    const DWORD target = ::GetFileAttributesW(ToSystemPath(to).c_str());
    if (target != INVALID_FILE_ATTRIBUTES && (target & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        ::SetLastError(ERROR_ALREADY_EXISTS);
        return false;
    }
    // MOVEFILE_REPLACE_EXISTING replaces files only; a folder onto a file
    // fails by itself.
    return ::MoveFileExW(ToSystemPath(from).c_str(), ToSystemPath(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool ScopedRemoveFolder(const xFolderScope& scope, const std::string& path)
{
    xPathInfo entry;
    if (!ScopedQueryEntry(scope, path, entry) || !entry.bFolder || entry.bLink) {
        return false;
    }
    return ::RemoveDirectoryW(ToSystemPath(path).c_str()) != 0;
}

bool ScopedSetWriteTime(const xFolderScope& scope, const std::string& path, int64_t seconds,
                        uint32_t nanoseconds)
{
    const ScopedHandle handle(::CreateFileW(ToSystemPath(path).c_str(), FILE_WRITE_ATTRIBUTES, kShareAll, nullptr,
                                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    FILETIME written{};
    if (!handle.Valid() || !HandleInside(scope, handle.Get()) || !FileTimeOf(seconds, nanoseconds, written)) {
        return false;
    }
    return ::SetFileTime(handle.Get(), nullptr, nullptr, &written) != 0;
}

void ForceScopedWalkForTests(bool) {}

// The folder is checked at Open; a file in it is opened through its whole
// path, checked as ScopedOpenFile checks it.
struct xScopedFolder::State
{
    xFolderScope scope;
    std::string path;
};

xScopedFolder::xScopedFolder() = default;
xScopedFolder::~xScopedFolder() = default;

bool xScopedFolder::Open(const xFolderScope& scope, const std::string& folder)
{
    state.reset();
    xPathInfo info;
    if (!ScopedQueryPath(scope, folder, info) || !info.bFolder) {
        return false;
    }
    state = std::make_unique<State>(State{scope, folder});
    return true;
}

std::string xScopedFolder::ClaimKey(const std::string& name) const
{
    return state ? ResolvedPath(state->path + "/" + name) : std::string();
}

bool xScopedFolder::OpenFile(const std::string& name, eFileMode mode, xFile& file) const
{
    if (!state || name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) {
        return false;
    }
    return ScopedOpenFile(state->scope, state->path + "/" + name, mode, file);
}

// The identity is read from the open handle, which is closed before the
// entry's identity is compared and the entry deleted: a file still open
// would only be marked for deletion.
bool xScopedFolder::RemoveFileIfSame(const std::string& name, xFile& file) const
{
    BY_HANDLE_FILE_INFORMATION opened{};
    const bool known = state && !name.empty() && name.find_first_of("/\\") == std::string::npos && file.IsOpen() &&
                       ::GetFileInformationByHandle(ToHandle(file.Handle()), &opened) != 0;
    file.Close();
    if (!known) {
        return false;
    }
    const std::string path = state->path + "/" + name;
    const HANDLE entry = ::CreateFileW(ToSystemPath(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (entry == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION named{};
    const bool same = ::GetFileInformationByHandle(entry, &named) != 0 &&
                      named.dwVolumeSerialNumber == opened.dwVolumeSerialNumber &&
                      named.nFileIndexHigh == opened.nFileIndexHigh && named.nFileIndexLow == opened.nFileIndexLow;
    ::CloseHandle(entry);
    return same && ::DeleteFileW(ToSystemPath(path).c_str()) != 0;
}

struct xScopedFolderReader::State
{
    xFolderScope scope;
    std::string folder;  // ends with "/"
    HANDLE search = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAW first{};
    bool firstPending = false;

    ~State()
    {
        if (search != INVALID_HANDLE_VALUE) {
            ::FindClose(search);
        }
    }
};

xScopedFolderReader::xScopedFolderReader() = default;
xScopedFolderReader::~xScopedFolderReader() = default;

bool xScopedFolderReader::Open(const xFolderScope& scope, const std::string& folder)
{
    state.reset();
    xPathInfo info;
    if (!ScopedQueryPath(scope, folder, info) || !info.bFolder) {
        return false;
    }
    auto fresh = std::make_unique<State>();
    fresh->scope = scope;
    fresh->folder = folder;
    if (fresh->folder.empty() || (fresh->folder.back() != '/' && fresh->folder.back() != '\\')) {
        fresh->folder += '/';
    }
    const std::wstring pattern = ToSystemPath(fresh->folder) + L"*";
    fresh->search =
        ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fresh->first, FindExSearchNameMatch, nullptr, 0);
    if (fresh->search == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
        return false;
    }
    fresh->firstPending = fresh->search != INVALID_HANDLE_VALUE;
    state = std::move(fresh);
    return true;
}

// A reparse point is described through the scoped query (its target, when
// that lies inside); any other entry from the search's own data.
bool xScopedFolderReader::Next(std::string& name, bool& known, xPathInfo& info)
{
    if (!state || state->search == INVALID_HANDLE_VALUE) {
        return false;
    }
    for (;;) {
        WIN32_FIND_DATAW entry{};
        if (state->firstPending) {
            entry = state->first;
            state->firstPending = false;
        } else if (!::FindNextFileW(state->search, &entry)) {
            return false;
        }
        const std::wstring wideName = entry.cFileName;
        if (wideName == L"." || wideName == L"..") {
            continue;
        }
        name = FromSystemPath(wideName);
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            known = ScopedQueryPath(state->scope, state->folder + name, info);
            return true;
        }
        known = true;
        FillPathInfo(entry.dwFileAttributes, entry.nFileSizeHigh, entry.nFileSizeLow, entry.ftLastWriteTime, info);
        return true;
    }
}
