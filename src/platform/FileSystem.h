#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Files and folders by path. Paths are UTF-8 with "/" as separator. Any
// thread; no state.

// What the system knows of one path.
struct xPathInfo
{
    bool bFolder = false;
    bool bRegularFile = false;
    bool bLink = false;              // only QueryLink sets it
    int64_t nSize = 0;
    int64_t nWriteSeconds = 0;       // last write, seconds since 1970 UTC
    uint32_t nWriteNanoseconds = 0;
};

// The path itself, links followed; false when it does not exist.
bool QueryPath(const std::string& path, xPathInfo& info);
// The path itself, a link not followed (bLink set for one).
bool QueryLink(const std::string& path, xPathInfo& info);
// A file that can be opened for reading (without blocking on a FIFO), as
// seen through the open file; false for a folder or a file that cannot be
// opened.
bool QueryReadableFile(const std::string& path, xPathInfo& info);

// Creates one folder (its parent must exist).
bool CreateFolder(const std::string& path);
// Deletes a file or link; never a folder (false).
bool DeleteFileEntry(const std::string& path);
// Removes an empty folder.
bool RemoveEmptyFolder(const std::string& path);

// The names in `folder`, "." and ".." left out, in the system's order; false
// when the folder cannot be read.
bool ListFolderNames(const std::string& folder, std::vector<std::string>& names);

// The whole content of a file; false when it cannot be opened or read (a
// folder, for one).
bool ReadWholeFile(const std::string& path, std::string& bytes);

// `path` with the links, "." and ".." of its folder part resolved (the last
// component kept as it is), so that two texts naming one file give one
// text; `path` itself when its folder cannot be resolved.
std::string ResolvedPath(const std::string& path);

// The process's current folder without a trailing "/", or empty.
std::string CurrentFolder();

// `path` made absolute against the current folder, with "." and ".."
// taken out by the text alone (links not followed); empty when that fails.
std::string AbsolutePath(const std::string& path);

// Length of the root that starts `path`, separators "/" or "\": "/" on Linux;
// "C:/", "C:", "//server/share/" or "/" on Windows. 0 for a relative path.
size_t PathRootLength(const std::wstring& path);
