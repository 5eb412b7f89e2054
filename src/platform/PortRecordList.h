#pragma once

#include "platform/CompletionPort.h"

// A FIFO of operation records linked through pNext (a socket's pending sends,
// accepts or timers). Used under the socket state's lock by both sides of the
// port.

inline void PushBack(xPortOverlapped*& head, xPortOverlapped*& tail, xPortOverlapped* record)
{
    record->pNext = nullptr;
    if (tail == nullptr) {
        head = record;
    } else {
        tail->pNext = record;
    }
    tail = record;
}

inline xPortOverlapped* PopFront(xPortOverlapped*& head, xPortOverlapped*& tail)
{
    xPortOverlapped* record = head;
    if (record != nullptr) {
        head = record->pNext;
        if (head == nullptr) {
            tail = nullptr;
        }
        record->pNext = nullptr;
    }
    return record;
}

inline bool Contains(const xPortOverlapped* head, const xPortOverlapped* record)
{
    for (const xPortOverlapped* node = head; node != nullptr; node = node->pNext) {
        if (node == record) {
            return true;
        }
    }
    return false;
}

// Unlinks `record` when it is in the list; false when it is not.
inline bool Unlink(xPortOverlapped*& head, xPortOverlapped*& tail, xPortOverlapped* record)
{
    xPortOverlapped* previous = nullptr;
    for (xPortOverlapped* node = head; node != nullptr; previous = node, node = node->pNext) {
        if (node != record) {
            continue;
        }
        (previous == nullptr ? head : previous->pNext) = node->pNext;
        if (tail == node) {
            tail = previous;
        }
        node->pNext = nullptr;
        return true;
    }
    return false;
}
