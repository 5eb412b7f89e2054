#pragma once

#include <memory>
#include <string>

#include "platform/File.h"
#include "platform/FileSystem.h"

// File access confined to one folder tree: an account's home folder.
//
// A path is given whole, UTF-8 with "/" separators, beginning with the root
// (as JoinHomePath builds it) and free of "." and ".." components. The part
// below the root is resolved by the system one component at a time, every
// symbolic link (a reparse point on Windows) followed; when any step of that
// resolution would leave the root, the call fails as if the path did not
// exist. So a link inside a home folder may lead to another place inside it,
// but never out: not to read, write, list or delete, and a dangling link
// cannot create a file outside either. A link whose target is an absolute
// path, or climbs above the root with ".." and back down, is refused even
// where it ends inside: links meant to work are written relative
// ("ln -s archive/2024 photos").
//
// With bLinksMayLeave set, links are followed wherever they lead (the path
// text itself still stays below the root). An empty root confines nothing.
//
// Linux: openat2 with RESOLVE_BENEATH below a descriptor of the root, one
// call per access, so nothing can swap a folder for a link between a check
// and the use. Where the kernel lacks openat2 (before 5.6, or a sandbox that
// forbids it) the same rule is applied by walking the components with
// openat(O_NOFOLLOW) and reading each link, again below held descriptors.
// Windows: each opened handle's final path (GetFinalPathNameByHandleW) must
// lie below the root's, and a file is created only in a folder checked that
// way and never through a reparse point that leads out or nowhere.
//
// Threads: any; no shared state but the Linux fallback switch.

struct xFolderScope
{
    std::string strRoot;          // UTF-8; empty: no confinement
    bool bLinksMayLeave = false;  // follow links wherever they lead
};

// The path itself, links followed (within the scope).
bool ScopedQueryPath(const xFolderScope& scope, const std::string& path, xPathInfo& info);
// True when resolving `path` would leave the scope: a link on the way (or
// at its end, dangling or not) leads out of the root. False when it stays
// inside or simply is not there. For replies that refuse such a path
// before anything else is tried. `present`, when given, says whether
// something is there.
bool ScopedPathLeaves(const xFolderScope& scope, const std::string& path, bool* present = nullptr);
// Opens (or creates, by `mode`) the file at `path`; a folder is refused.
bool ScopedOpenFile(const xFolderScope& scope, const std::string& path, eFileMode mode, xFile& file);
// Creates one folder; its parent must exist. A name that is taken (a file,
// a folder or a link) is not replaced: false.
bool ScopedCreateFolder(const xFolderScope& scope, const std::string& path);
// Deletes the file (or link) at `path`: never a folder, never a link that
// leads out of the scope.
bool ScopedDeleteFile(const xFolderScope& scope, const std::string& path);
// The entry at `path` itself: its folder is resolved within the scope, the
// last component is not followed (a link is described as a link, bLink
// set). False for the root and for what is not there.
bool ScopedQueryEntry(const xFolderScope& scope, const std::string& path, xPathInfo& info);
// Renames the entry at `from` (a link as itself) to `to`; both folders are
// resolved within the scope. A file at `to` is replaced when `from` is no
// folder; a folder at `to` is never replaced, nor is the root renamed.
bool ScopedRename(const xFolderScope& scope, const std::string& from, const std::string& to);
// Removes the empty folder at `path` (never a link, never the root).
bool ScopedRemoveFolder(const xFolderScope& scope, const std::string& path);
// Sets the last write time of the file or folder at `path`, links followed
// within the scope; the last access time stays.
bool ScopedSetWriteTime(const xFolderScope& scope, const std::string& path, int64_t seconds,
                        uint32_t nanoseconds);

// A folder opened within the scope, held while a file is made in it (an
// upload's target folder): the file is opened by its name alone, without
// resolving the folder's path again, and ClaimKey names it the same way
// whichever path reached the folder (a link, another home). One owner
// thread.
class xScopedFolder
{
public:
    xScopedFolder();
    ~xScopedFolder();
    xScopedFolder(const xScopedFolder&) = delete;
    xScopedFolder& operator=(const xScopedFolder&) = delete;

    // False when `folder` is not a folder reachable within the scope.
    bool Open(const xFolderScope& scope, const std::string& folder);
    // The same text for the same file of the same folder, however reached;
    // different texts for different files. Empty while not open.
    std::string ClaimKey(const std::string& name) const;
    // As ScopedOpenFile on the folder's path and `name` (one component): a
    // link at the name is followed within the scope, a folder is refused.
    bool OpenFile(const std::string& name, eFileMode mode, xFile& file) const;
    // Closes `file` and removes the entry `name` of the folder when it is
    // still that same file (not one that replaced it meanwhile). False when
    // nothing was removed.
    bool RemoveFileIfSame(const std::string& name, xFile& file) const;

private:
    struct State;
    std::unique_ptr<State> state;
};

// The entries of one folder, read a few at a time: the memory it holds does
// not grow with the size of the folder. One owner thread.
class xScopedFolderReader
{
public:
    xScopedFolderReader();
    ~xScopedFolderReader();
    xScopedFolderReader(const xScopedFolderReader&) = delete;
    xScopedFolderReader& operator=(const xScopedFolderReader&) = delete;

    // False when `folder` is not a folder that can be read within the scope.
    bool Open(const xFolderScope& scope, const std::string& folder);
    // The next entry other than "." and ".." in the system's order; false at
    // the end. `known` is false for an entry that cannot be queried: one
    // that vanished, a dangling link, or a link that leads out of the scope
    // (its target is never described).
    bool Next(std::string& name, bool& known, xPathInfo& info);

private:
    struct State;
    std::unique_ptr<State> state;
};

// For tests of the Linux fallback: true makes every access walk the
// components instead of asking openat2. No effect on Windows.
void ForceScopedWalkForTests(bool walk);
