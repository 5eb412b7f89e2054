#pragma once

#include "platform/CompletionPort.h"

// A FIFO of operation records linked through pNext (a socket's pending sends
// or accepts). Used under the socket state's lock by both sides of the port.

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
