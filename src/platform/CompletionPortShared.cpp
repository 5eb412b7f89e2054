#include "platform/CompletionPort.h"

#include <cstdio>
#include <cstring>

#include "platform/Clock.h"

// What both sides of the port share: the address block of a completed accept
// holds the local, then the remote endpoint, each side writes it so.

std::string IPv4ToText(uint32_t address)
{
    char text[16] = {};
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", (address >> 24) & 0xFFu, (address >> 16) & 0xFFu,
                  (address >> 8) & 0xFFu, address & 0xFFu);
    return text;
}

xIPEndpoint xIPEndpoint::IPv4(uint32_t hostOrderAddress, uint16_t port)
{
    xIPEndpoint endpoint;
    endpoint.nFamily = 4;
    endpoint.address[0] = static_cast<uint8_t>(hostOrderAddress >> 24);
    endpoint.address[1] = static_cast<uint8_t>(hostOrderAddress >> 16);
    endpoint.address[2] = static_cast<uint8_t>(hostOrderAddress >> 8);
    endpoint.address[3] = static_cast<uint8_t>(hostOrderAddress);
    endpoint.nPort = port;
    return endpoint;
}

bool xCompletionPort::ParseAcceptAddresses(const char* addressBlock, uint32_t length, xIPEndpoint& local,
                                           xIPEndpoint& remote)
{
    if (addressBlock == nullptr || length < kAcceptAddressBytes) {
        return false;
    }
    std::memcpy(&local, addressBlock, sizeof(local));
    std::memcpy(&remote, addressBlock + sizeof(local), sizeof(remote));
    return true;
}


// The due time is rounded up by a millisecond, so a timer never completes
// before its whole delay has passed.
void xCompletionPort::QueueTimer(xSocketHandle socket, xPortOverlapped* record, uint32_t delayMs)
{
    record->nTimerDueMs = MonotonicMilliseconds() + static_cast<int64_t>(delayMs) + 1;
    std::lock_guard<std::mutex> hold(timerLock);
    record->nTimerSerial = ++nTimerSerial;
    timers.Add({record->nTimerDueMs, record->nTimerSerial, socket, record});
    if (record->nTimerDueMs < nArmedDueMs) {
        ArmTimerLocked(record->nTimerDueMs);
    }
}

void xCompletionPort::DequeueTimer(const xPortOverlapped* record)
{
    std::lock_guard<std::mutex> hold(timerLock);
    timers.Remove(record->nTimerDueMs, record->nTimerSerial);
}

std::vector<xTimerQueue::tagEntry> xCompletionPort::TakeDueTimers()
{
    std::vector<xTimerQueue::tagEntry> due;
    std::lock_guard<std::mutex> hold(timerLock);
    timers.TakeDue(MonotonicMilliseconds(), due);
    nArmedDueMs = 0;  // the system timer has gone off: set it whatever comes next
    ArmTimerLocked(timers.NextDue());
    return due;
}
