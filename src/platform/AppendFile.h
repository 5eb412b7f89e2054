#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Handles.h"

// A file written only at its end, straight to the kernel: every Write is
// complete in the file when it returns (no user-space buffer to flush), and
// the size is counted here, so asking for it costs no system call. Other
// processes may read and write the file meanwhile.
//
// Threads: Write may run on several threads at once (on Linux each write(2)
// of an append lands whole at the end on its own; on Windows the writes take
// turns; `nSize` is atomic). Open and Close must not overlap any other call,
// which the owner ensures (the log takes its write lock exclusively around
// them).
class xAppendFile
{
public:
    xAppendFile() = default;
    ~xAppendFile();
    xAppendFile(const xAppendFile&) = delete;
    xAppendFile& operator=(const xAppendFile&) = delete;

    // Opens `path` (UTF-8), creating it when missing; `truncate` empties it.
    // Closes any file open before. False when it cannot be opened.
    bool Open(const std::string& path, bool truncate);
    void Close();
    bool IsOpen() const { return hFile != kInvalidFileHandle; }

    // Appends all `length` bytes; false when some could not be written.
    bool Write(const char* data, size_t length);
    // Bytes in the file: its size at Open plus what was appended since.
    int64_t Size() const { return nSize.load(std::memory_order_relaxed); }

private:
    xFileHandle hFile = kInvalidFileHandle;
    std::atomic<int64_t> nSize{0};
};
