#include "iocp/IOCPSessionBase.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "foundation/AutoLock.h"
#include "foundation/TickCount.h"
#include "iocp/IOCPNotifierBase.h"
#include "iocp/IOCPOverLappedPool.h"
#include "log/FileLog.h"
#include "platform/ServerSocket.h"

xIOCPSessionBase::xIOCPSessionBase()
    : pRecvBuffer(new (std::nothrow) char[kRecvSize]()),
      pSpareBuffer(new (std::nothrow) char[kSpareSize]()),
      nTick(xGetTickCount())
{
    RecvOverlapped.nKind = kIOCPReceive;
    RecvOverlapped.hSocket = kIOCPInvalidSocket;
    TimerOverlapped.nKind = kIOCPTimer;
    TimerOverlapped.hSocket = kIOCPInvalidSocket;
}

xIOCPSessionBase::~xIOCPSessionBase()
{
    xAutoLock hold(lock);
    CloseSocketHandle(hSocket);
    hSocket = kIOCPInvalidSocket;
}

void xIOCPSessionBase::Reset()
{
    if (pRecvBuffer) {
        std::memset(pRecvBuffer.get(), 0, static_cast<size_t>(nRecvSize));
    }
    if (pSpareBuffer) {
        std::memset(pSpareBuffer.get(), 0, static_cast<size_t>(nSpareSize));
    }
}

void xIOCPSessionBase::OnSend(int32_t flag, int32_t length)
{
    (void)flag;
    (void)length;
}

void xIOCPSessionBase::Init(xSocketHandle socket, const xIPEndpoint& remote, const xIPEndpoint& local,
                            int64_t connection)
{
    (void)connection;
    {
        xAutoLock hold(lock);
        hSocket = socket;
    }
    strRemoteAddress = IPEndpointAddressText(remote);
    nRemotePort = remote.nPort;
    strLocalAddress = IPEndpointAddressText(local);
    nLocalPort = local.nPort;
    ConsoleTrace("xIOCPSessionBase::Init, IP:%s, Port:%d\n", strRemoteAddress.c_str(), nRemotePort);
}

bool xIOCPSessionBase::ReceiveAsync()
{
    int error = 0;
    {
        xAutoLock hold(lock);
        RecvOverlapped = tagxIOCPOVERLAPPED{};
        RecvOverlapped.nKind = kIOCPReceive;
        RecvOverlapped.pOwner = this;
        RecvBuf.buf = pRecvBuffer.get();
        RecvBuf.len = static_cast<uint32_t>(nRecvSize);
        if (hSocket == kIOCPInvalidSocket || pPort == nullptr || RecvBuf.buf == nullptr) {
            error = EBADF;
        } else {
            // Counted first: another worker may handle the completion before
            // the post returns.
            ++nInFlight;
            error = pPort->PostReceive(hSocket, &RecvOverlapped.Overlapped, RecvBuf.buf, RecvBuf.len);
            if (error != 0) {
                --nInFlight;
            }
        }
    }
    if (error == 0) {
        return true;
    }
    ConsoleTrace("xIOCPSessionBase::ReceiveAsync, error=%u\n", static_cast<unsigned>(error));
    return false;
}

// The record stays the port's until its completion has been handled, also
// across a Reset for a new connection: only that handling clears the flag.
bool xIOCPSessionBase::StartTimer(uint32_t delayMs)
{
    xAutoLock hold(lock);
    if (hSocket == kIOCPInvalidSocket || pPort == nullptr || bTimerPending.load()) {
        return false;
    }
    TimerOverlapped = tagxIOCPOVERLAPPED{};
    TimerOverlapped.nKind = kIOCPTimer;
    TimerOverlapped.hSocket = hSocket;
    TimerOverlapped.pOwner = this;
    bTimerPending = true;
    ++nInFlight;
    if (pPort->PostTimer(hSocket, &TimerOverlapped.Overlapped, delayMs) != 0) {
        --nInFlight;
        bTimerPending = false;
        return false;
    }
    return true;
}

bool xIOCPSessionBase::Send(const char* data, int32_t length, bool closeAfter)
{
    if (length == 0) {
        return true;
    }
    if (length < 0 || data == nullptr) {
        return false;
    }
    // A reply that goes out at once is finished on this thread (no worker
    // is woken to give its record back); one sent before a close, or one
    // the socket cannot take yet, completes on a worker. The notifier is
    // told under the lock: once the server has detached the session (under
    // the same lock) its notifier may be gone.
    bool completedNow = false;
    {
        xAutoLock hold(lock);
        if (hSocket == kIOCPInvalidSocket || pPort == nullptr || pOverLappedPool == nullptr) {
            return false;
        }
        if (nQueuedSendBytes.load() + length > kMaxQueuedSendBytes) {
            xFileLog::Instance().Write(
                "xIOCPSessionBase::Send, more than %lld bytes wait to be sent to %s, the connection is ended",
                static_cast<long long>(kMaxQueuedSendBytes), strRemoteAddress.c_str());
            Disconnect();
            return false;
        }
        tagxIOCPOVERLAPPED* record = pOverLappedPool->Alloc(length);
        if (record == nullptr) {
            return false;
        }
        record->nKind = closeAfter ? kIOCPSendClose : kIOCPSend;
        std::memcpy(record->pSendBuffer->GetData(), data, static_cast<size_t>(length));
        record->pSendBuffer->GetData()[length] = '\0';
        record->pSendBuffer->SetLength(length);
        record->DataBuf.buf = record->pSendBuffer->GetData();
        record->DataBuf.len = static_cast<uint32_t>(length);
        record->pOwner = this;
        nQueuedSendBytes += length;
        ++nInFlight;
        if (pPort->PostSend(hSocket, &record->Overlapped, record->DataBuf.buf, record->DataBuf.len,
                            closeAfter ? nullptr : &completedNow) != 0) {
            --nInFlight;
            nQueuedSendBytes -= length;
            pOverLappedPool->Free(record);
            return false;
        }
        if (completedNow) {
            --nInFlight;
            OnSendFinished(record->DataBuf.len);
            pOverLappedPool->Free(record);
            if (pNotifier != nullptr) {
                pNotifier->OnSessionSent(this, static_cast<uint32_t>(length));
            }
        }
    }
    OnSend(1, length);
    return true;
}

bool xIOCPSessionBase::Send(const std::string& text, bool closeAfter)
{
    if (text.size() > static_cast<size_t>(INT32_MAX)) {
        return false;
    }
    return Send(text.data(), static_cast<int32_t>(text.size()), closeAfter);
}

bool xIOCPSessionBase::Close()
{
    xAutoLock hold(lock);
    if (hSocket == kIOCPInvalidSocket) {
        return false;
    }
    if (pPort != nullptr) {
        pPort->CloseSocket(hSocket);
    } else {
        CloseSocketHandle(hSocket);
    }
    hSocket = kIOCPInvalidSocket;
    return true;
}

bool xIOCPSessionBase::Disconnect()
{
    xAutoLock hold(lock);
    if (hSocket == kIOCPInvalidSocket) {
        return false;
    }
    if (pPort != nullptr) {
        pPort->Shutdown(hSocket);
    } else {
        ShutdownSocketHandle(hSocket);
    }
    return true;
}

void xIOCPSessionBase::SetIOContext(xIOCPOverLappedPool* pool, xCompletionPort* port,
                                    xIOCPNotifierBase* notifier)
{
    xAutoLock hold(lock);
    pOverLappedPool = pool;
    pPort = port;
    pNotifier = notifier;
}

void xIOCPSessionBase::OnSendFinished(uint32_t postedBytes)
{
    nQueuedSendBytes -= static_cast<int64_t>(postedBytes);
}

xSocketHandle xIOCPSessionBase::GetSocket()
{
    xAutoLock hold(lock);
    return hSocket;
}
