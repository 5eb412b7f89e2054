#include "foundation/FileUtils.h"

#include <algorithm>
#include <vector>

#include "foundation/Application.h"
#include "foundation/DateTime.h"
#include "foundation/StrUtils.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"

namespace
{

constexpr wchar_t kSeparator = L'/';

bool ReadLastWriteTime(const std::string& path, xDateTime& out)
{
    xPathInfo info;
    xLocalTime local;
    if (!QueryReadableFile(path, info) || !LocalTimeOf(info.nWriteSeconds, info.nWriteNanoseconds, local)) {
        return false;
    }
    out = xDateTime(local);
    return true;
}

bool IsFolder(const std::string& path)
{
    xPathInfo info;
    return QueryPath(path, info) && info.bFolder;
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
        std::vector<std::string> names;
        if (!ListFolderNames(folder, names)) {
            return;
        }
        // One query or two per entry; the folders purged here hold a few
        // hundred log files at most.
        for (const std::string& name : names) {
            const std::string full = folder + name;
            // A link to a folder is never recursed into, so a link back up
            // the tree cannot make the walk loop.
            xPathInfo info;
            const bool isLink = QueryLink(full, info) && info.bLink;
            if (!isLink && info.bFolder) {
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
                DeleteFileEntry(full);
            }
        }
    }
    if (removeEmptied && canRemove) {
        RemoveEmptyFolder(folder);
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
    xPathInfo info;
    return QueryPath(fullPath, info) && !info.bFolder;
}

bool DirectoryExists(const std::wstring& path)
{
    if (path.empty()) {
        return false;
    }
    std::wstring fullPath = path;
    // A root ("/", "C:/") keeps its separator.
    const size_t root = PathRootLength(fullPath);
    if (fullPath.size() > std::max<size_t>(root, 1) && fullPath.back() == kSeparator) {
        fullPath.pop_back();
    }
    if (root == 0) {
        fullPath = xApplication::Instance().GetModuleDir() + fullPath;
    }
    return IsFolder(WideToUtf8(fullPath));
}

bool CreateOneDirectory(const std::wstring& path)
{
    return CreateFolder(WideToUtf8(path));
}

bool MakeDirectoryTree(const std::wstring& path)
{
    if (DirectoryExists(path)) {
        return true;
    }
    // The root ("/", "C:/") always exists.
    for (size_t slash = path.find(kSeparator, std::max<size_t>(PathRootLength(path), 1)); slash != std::wstring::npos;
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

namespace
{
// The path without trailing separators, but a root keeps its own.
std::wstring TrimTrailingSeparators(const std::wstring& path)
{
    std::wstring trimmed = path;
    const size_t keep = std::max<size_t>(PathRootLength(trimmed), 1);
    while (trimmed.size() > keep && trimmed.back() == kSeparator) {
        trimmed.pop_back();
    }
    return trimmed;
}

bool ScopedFolderState(const xFolderScope& scope, const std::wstring& path, bool& isFolder)
{
    xPathInfo info;
    if (!ScopedQueryPath(scope, WideToUtf8(path), info)) {
        return false;
    }
    isFolder = info.bFolder;
    return true;
}
}  // namespace

bool FileExists(const xFolderScope& scope, const std::wstring& path)
{
    xPathInfo info;
    return ScopedQueryPath(scope, WideToUtf8(path), info) && !info.bFolder;
}

bool DirectoryExists(const xFolderScope& scope, const std::wstring& path)
{
    bool isFolder = false;
    return !path.empty() && ScopedFolderState(scope, path, isFolder) && isFolder;
}

int64_t GetFileSize64(const xFolderScope& scope, const std::wstring& path)
{
    xPathInfo info;
    if (!ScopedQueryPath(scope, WideToUtf8(path), info) || !info.bRegularFile) {
        return -1;
    }
    return info.nSize;
}

bool LeavesScope(const xFolderScope& scope, const std::wstring& path, bool* present)
{
    return ScopedPathLeaves(scope, WideToUtf8(path), present);
}

bool OpenScopedFolder(const xFolderScope& scope, const std::wstring& folder, xScopedFolder& opened)
{
    return opened.Open(scope, WideToUtf8(TrimTrailingSeparators(folder)));
}

bool DeleteScopedFile(const xFolderScope& scope, const std::wstring& path)
{
    return ScopedDeleteFile(scope, WideToUtf8(path));
}

// Climbs from the folder towards the root until an existing folder is found,
// at most maxNewFolders + 1 steps (one query each), then makes the missing
// ones downwards. A name taken by a file, or out of reach, fails.
bool MakeDirectoryTree(const xFolderScope& scope, const std::wstring& path, int maxNewFolders)
{
    const std::wstring target = TrimTrailingSeparators(path);
    const std::wstring root = TrimTrailingSeparators(Utf8ToWide(scope.strRoot));
    std::vector<std::wstring> missing;
    std::wstring probe = target;
    for (;;) {
        bool isFolder = false;
        if (ScopedFolderState(scope, probe, isFolder)) {
            if (!isFolder) {
                return false;
            }
            break;
        }
        if (static_cast<int>(missing.size()) >= maxNewFolders || probe.size() <= root.size()) {
            return false;
        }
        missing.push_back(probe);
        const size_t slash = probe.rfind(kSeparator);
        if (slash == std::wstring::npos) {
            return false;
        }
        probe = TrimTrailingSeparators(probe.substr(0, std::max<size_t>(slash, 1)));
    }
    if (missing.empty()) {
        return true;
    }
    for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
        // Another session may make the same folder at the same moment.
        if (!ScopedCreateFolder(scope, WideToUtf8(*folder)) && !DirectoryExists(scope, *folder)) {
            return false;
        }
    }
    return DirectoryExists(scope, target);
}

uint32_t GetFileSize32(const std::wstring& path)
{
    xPathInfo info;
    if (!QueryReadableFile(WideToUtf8(path), info)) {
        return 0;
    }
    return static_cast<uint32_t>(static_cast<uint64_t>(info.nSize) & 0xFFFFFFFFu);
}

int64_t GetFileSize64(const std::wstring& path)
{
    xPathInfo info;
    if (!QueryReadableFile(WideToUtf8(path), info)) {
        return -1;
    }
    return info.nSize;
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
