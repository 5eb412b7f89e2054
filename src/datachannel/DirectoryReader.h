#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The entries of one folder on disk, read one at a time, for every listing
// format (the long LIST lines, NLST's bare names, and any format added
// later). Names are kept as the raw bytes the file system holds, so a name
// that is not valid UTF-8 goes back to the client exactly as it was stored.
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
// name); false when there is none.
bool ReadDirEntry(const std::wstring& path, tagDirEntry& entry);

class CDirectoryReader
{
public:
    // Reads the names of `folder` at once; IsOpen() says whether it could.
    explicit CDirectoryReader(const std::wstring& folder);

    bool IsOpen() const { return bOpen; }
    // The next entry other than "." and ".." in the order the system gave
    // them (no sorting); false at the end. One query of the system per
    // entry. An entry that vanished since the names were read, or cannot be
    // queried (a dangling link), is given as an empty file written now.
    bool Next(tagDirEntry& entry);

private:
    std::string strFolder;  // UTF-8, ending with "/"
    std::vector<std::string> names;
    size_t nNext = 0;
    bool bOpen = false;
};
