#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ScopedFileSystem.h"

// The entries of one folder on disk, read one at a time, for every listing
// format (the long LIST lines, NLST's bare names, and any format added
// later). Names are kept as the raw bytes the file system holds, so a name
// that is not valid UTF-8 goes back to the client exactly as it was stored.
// The folder is read a few entries at a time: a folder of 100,000 names
// costs no more memory than one of ten.
//
// Threads: a reader belongs to the thread that made it (a data channel
// thread running a listing job); it keeps no shared state.

// One folder entry.
struct tagDirEntry
{
    std::string strName;        // raw name bytes, no folder part
    bool bFolder = false;       // a folder (or a link to one)
    int64_t nSize = 0;          // bytes of a regular file; 0 otherwise
    int64_t nModifiedTime = 0;  // last write, seconds since 1970-01-01 UTC
};

// Fills `entry` from the file or folder at `path` (its last component is the
// name), within `scope`; false when there is none.
bool ReadDirEntry(const xFolderScope& scope, const std::wstring& path, tagDirEntry& entry);

class CDirectoryReader
{
public:
    // Opens `folder` within `scope`; IsOpen() says whether it could.
    CDirectoryReader(const xFolderScope& scope, const std::wstring& folder);

    bool IsOpen() const { return bOpen; }
    // The next entry other than "." and ".." in the order the system gave
    // them (no sorting); false at the end. An entry that vanished since the
    // folder was opened, or cannot be queried (a dangling link, or a link
    // that leads out of the scope), is given as an empty file written now.
    bool Next(tagDirEntry& entry);

private:
    xScopedFolderReader reader;
    bool bOpen = false;
};
