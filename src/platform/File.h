#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Handles.h"

// How xFile::Open opens a file.
enum class eFileMode
{
    Read,             // an existing file, read only
    ReadWrite,        // an existing file, read and write, kept as it is
    CreateReadWrite,  // created or emptied, read and write
    AppendReadWrite,  // created when missing; every write lands at the end
    CreateNew,        // created, read and write; fails when the name is taken
};

// An open file with no user-space buffer: every Write is one or more
// system calls, so a full disk shows at the write that did not fit.
//
// Threads: one owner; not thread-safe.
class xFile
{
public:
    xFile() = default;
    ~xFile();
    xFile(const xFile&) = delete;
    xFile& operator=(const xFile&) = delete;

    // Opens `path` (UTF-8); closes any file open before. False on failure.
    bool Open(const std::string& path, eFileMode mode);
    void Close();
    bool IsOpen() const { return hFile != kInvalidFileHandle; }
    // Takes ownership of a file the system opened (closing any file open
    // before).
    void Adopt(xFileHandle handle)
    {
        Close();
        hFile = handle;
    }
    // Gives up the open file without closing it.
    xFileHandle Release()
    {
        const xFileHandle held = hFile;
        hFile = kInvalidFileHandle;
        return held;
    }

    // Moves the position to `offset` bytes from the start.
    bool Seek(int64_t offset);
    // The position, or -1.
    int64_t Position() const;
    // The size of the open file, or -1.
    int64_t Size() const;
    // Writes all `length` bytes at the position; false when some were not.
    bool Write(const char* data, size_t length);
    // Reads up to `length` bytes: the count, 0 at the end, -1 on error.
    int64_t Read(char* buffer, size_t length);

    // For the system's file-to-socket calls.
    xFileHandle Handle() const { return hFile; }

private:
    xFileHandle hFile = kInvalidFileHandle;
};
