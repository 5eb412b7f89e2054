#include "platform/TimerQueue.h"

void xTimerQueue::Add(const tagEntry& entry)
{
    entries.emplace(entry.nDueMs, entry);
}

bool xTimerQueue::Remove(int64_t dueMs, uint64_t serial)
{
    auto [first, last] = entries.equal_range(dueMs);
    for (auto it = first; it != last; ++it) {
        if (it->second.nSerial == serial) {
            entries.erase(it);
            return true;
        }
    }
    return false;
}

void xTimerQueue::TakeDue(int64_t nowMs, std::vector<tagEntry>& due)
{
    auto it = entries.begin();
    while (it != entries.end() && it->first <= nowMs) {
        due.push_back(it->second);
        it = entries.erase(it);
    }
}

int64_t xTimerQueue::NextDue() const
{
    return entries.empty() ? kNever : entries.begin()->first;
}
