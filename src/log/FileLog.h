#pragma once

#include <cstdint>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <shared_mutex>
#include <string>

#include "foundation/CriticalSection.h"
#include "foundation/SingleInstance.h"
#include "platform/AppendFile.h"

// The process-wide text log: one time-stamped line per call, CR LF ended,
// echoed to standard output (unless that is the null device when the log is
// opened), rotated past kMaxFileBytes.
//
// Threads: every thread of the library writes. A line is stamped and
// formatted without a lock, then appended with one write(2) under `fileLock`
// held shared, so writers never wait for each other: each line is whole, and
// a line written after another's Write returned comes after it (lines of
// threads writing at the same moment may be a few microseconds out of stamp
// order). Lines of a thread's open xLogBatch are appended together when it
// flushes. `lock` guards the names and rotation; `fileLock` is taken
// exclusively (after `lock`) only to switch files. The echo follows outside
// both. `level` is read without a lock by WriteLevel (atomic). Takes no other
// lock while holding these.
class xFileLog : public xSingleInstance<xFileLog>
{
public:
    static constexpr int64_t kMaxFileBytes = 10240000;
    static constexpr size_t kMaxMessageChars = 10240;
    static constexpr size_t kStackMessageChars = 512;
    static constexpr int kPurgeAgeDays = 3;
    static constexpr int64_t kDefaultTotalSizeLimit = int64_t{1024} << 20;

    xFileLog();
    xFileLog(const xFileLog&) = delete;
    xFileLog& operator=(const xFileLog&) = delete;
    // Writes the Ends banner and closes the file.
    ~xFileLog();

    // Starts a new file below `directory` (empty: <executable folder>/Log/),
    // named after `fileName` and the time. A failed open leaves the log closed.
    void Open(const std::wstring& directory, const std::wstring& fileName);

    void Write(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void WriteW(const wchar_t* format, ...);
    // Written only when `level` is not below the configured level.
    void WriteLevel(int level, const char* sourceFile, const char* format, ...)
        __attribute__((format(printf, 4, 5)));

    // Full path of a new log file; creates the application folder.
    std::wstring MakeFileName();

    // The log files of this log (named after its file name, in its
    // application folder) may take at most `bytes` on disk together; at each
    // Open and rotation the oldest go until they fit. Files then rotate at a
    // third of the bound when that is below kMaxFileBytes. 0: no bound.
    void SetTotalSizeLimit(int64_t bytes) { nTotalSizeLimit = bytes; }
    int64_t GetTotalSizeLimit() const { return nTotalSizeLimit.load(); }

    bool IsOpen();
    std::wstring CurrentFilePath();
    int GetLevel() const { return level.load(); }

private:
    friend class xLogBatch;

    void WriteFormatted(const char* format, va_list args);
    void WriteLine(const std::string& message);
    // Appends whole lines in one write, then echoes them; `count` lines.
    void AppendLines(const std::string& lines, const std::string& echo, uint64_t count);
    // With `lock` held: one thread starts the next file once this one is
    // past the rotation size (the others find it done).
    void RotateIfFull();
    // With `lock` held: closes the file and opens `currentPath` in its place,
    // as one step for the writers.
    void OpenCurrentPath(bool truncate);
    void CloseStream();
    int64_t RotationBytes() const;
    // MakeFileName, with "_1", "_2", ... before the extension while the name
    // is taken (a file made within the same second): rotation never empties
    // an earlier file.
    std::wstring MakeUnusedFileName();
    // With `lock` held: purges old files and opens a new one in `folder`;
    // false when it could not be opened.
    bool OpenNewFile(const std::wstring& folder, const std::wstring& fileNameArg);
    // With `lock` held: deletes the oldest files of this log, never the
    // current one, until all of them fit the total size limit.
    void DeleteOldestBeyondTotalSize();

    xCriticalSection lock;
    std::shared_mutex fileLock;    // shared: appends to `file`; exclusive: its open and close
    xAppendFile file;              // fileLock; closed while the log is closed
    std::string applicationName;   // lock
    std::wstring directory;        // lock
    std::wstring fileName;         // lock
    std::wstring currentPath;      // lock
    std::atomic<int> level{1};
    std::atomic<int64_t> nTotalSizeLimit{kDefaultTotalSizeLimit};
    std::atomic<uint64_t> nLinesWritten{0};  // lines appended since construction
    std::atomic<uint64_t> nLinesAtOpen{0};   // nLinesWritten once Open's first line is in
    int instanceIndex = 0;         // set at construction, read-only after
};

// Standard output only: "[yyyy-mm-dd hh:mm:ss][%05u] " then the message.
void ConsoleTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same for a text given in the GBK code page (a Windows console shows it
// in that code page; elsewhere its bytes are written as they are).
void ConsoleTraceGbk(const char* gbkText);
