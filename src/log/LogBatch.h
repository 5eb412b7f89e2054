#pragma once

#include <cstdint>
#include <string>

class xFileLog;

// Lines that a thread logs while a batch of its own is open go to the log
// file together, in one write, instead of one write each: when the batch
// closes, or earlier when the thread calls FlushThisThread. Callers flush
// before anything that could be seen to follow those lines (a reply sent,
// work handed to another thread, a call into the host), so every line is in
// the file before the step that comes after it, and a command that logs
// several lines before its reply pays for one write. Outside a batch each
// line is written on its own, as always.
//
// Threads: a batch belongs to the thread that opened it and no other thread
// touches it; a batch opened while one is open joins the outer one.
class xLogBatch
{
public:
    xLogBatch();
    ~xLogBatch();  // writes what is kept
    xLogBatch(const xLogBatch&) = delete;
    xLogBatch& operator=(const xLogBatch&) = delete;

    // Writes what this thread's open batch keeps; nothing when none is open.
    static void FlushThisThread();

    // With a batch open on this thread, keeps `fileLine` (stamped, CR LF
    // ended) and its console echo for `log` and returns true; false when no
    // batch is open.
    static bool Keep(xFileLog& log, const std::string& fileLine, const std::string& echoLine);

private:
    void Flush();

    static constexpr size_t kFlushBytes = 16384;  // a batch this full is written at once

    xFileLog* pLog = nullptr;  // the log that `lines` are for
    std::string lines;
    std::string echo;
    uint64_t nLines = 0;
    bool bJoined = false;  // opened inside another batch: keeps nothing itself
};
