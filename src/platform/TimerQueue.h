#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "platform/Handles.h"

struct xPortOverlapped;

// The timers of a completion port in the order they fall due: plain ordering
// with no system calls, shared by every platform's port. Each entry names the
// socket the timer belongs to, its record and the serial the port gave it, so
// a timer taken out as due can be told apart from a later one that reuses the
// record.
//
// Threads: not thread-safe; the port holds its timer lock around every call.
// Costs: Add, Remove and each due entry taken are O(log n) in the number of
// timers waiting (a map node, about 80 bytes, per timer).
class xTimerQueue
{
public:
    struct tagEntry
    {
        int64_t nDueMs = 0;
        uint64_t nSerial = 0;
        xSocketHandle nSocket = kInvalidSocketHandle;
        xPortOverlapped* pRecord = nullptr;
    };

    static constexpr int64_t kNever = INT64_MAX;

    void Add(const tagEntry& entry);
    // False when no entry with that due time and serial waits (already taken).
    bool Remove(int64_t dueMs, uint64_t serial);
    // Moves every entry due at `nowMs` or before to `due`, earliest first.
    void TakeDue(int64_t nowMs, std::vector<tagEntry>& due);
    // The earliest due time, or kNever.
    int64_t NextDue() const;
    size_t Size() const { return entries.size(); }

private:
    std::multimap<int64_t, tagEntry> entries;
};
