#pragma once

#include <cstdint>

#include "platform/CompletionPort.h"

class xIOCPSendBuffer;
class xIOCPSessionBase;

// What an operation record is posted for.
enum : int32_t
{
    kIOCPAccept = 0,     // a new connection; record and address block from the pool
    kIOCPReceive = 1,    // into the session's receive buffer; the session's own record
    kIOCPSend = 3,       // the record's block; from the pool
    kIOCPSendClose = 4,  // the same, then the session is closed
    kIOCPTimer = 5,      // a session's timer; the session's own record
};

constexpr xSocketHandle kIOCPInvalidSocket = kInvalidSocketHandle;

// One buffer of an operation: its length and bytes.
struct tagxIOCPBUF
{
    uint32_t len = 0;
    char* buf = nullptr;
};

// The record of one posted accept, receive, send or timer. The port's part comes
// first, so the pointer a completion hands back is the record's address.
// Owned by whoever posted it until its completion has been handled.
struct tagxIOCPOVERLAPPED
{
    xPortOverlapped Overlapped;
    int32_t nKind = kIOCPReceive;
    tagxIOCPBUF DataBuf;
    xIOCPSendBuffer* pSendBuffer = nullptr;
    xSocketHandle hSocket = kIOCPInvalidSocket;
    int32_t nListener = 0;  // accept: which of the server's listening sockets it was posted on
    // Receive, send, timer: the session that posted it, which counts it in
    // flight until a worker has finished handling its completion.
    xIOCPSessionBase* pOwner = nullptr;

    static tagxIOCPOVERLAPPED* FromPort(xPortOverlapped* overlapped)
    {
        return reinterpret_cast<tagxIOCPOVERLAPPED*>(overlapped);
    }
};
