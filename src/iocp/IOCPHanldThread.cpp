#include "iocp/IOCPHanldThread.h"

#include <cstdio>

#include "iocp/IOCPNotifierBase.h"
#include "iocp/IOCPOverLappedPool.h"
#include "iocp/IOCPSessionBase.h"
#include "iocp/IOCPSocketServer.h"
#include "platform/CompletionPort.h"

namespace
{
constexpr uint32_t kAllBytesSet = 0xFFFFFFFFu;

bool IsSendRecord(const tagxIOCPOVERLAPPED* record)
{
    return record != nullptr && (record->nKind == kIOCPSend || record->nKind == kIOCPSendClose);
}
}

xIOCPHanldThread::xIOCPHanldThread(xCompletionPort* port, xIOCPServiceBase* service, xIOCPSocketServer* server,
                                   xIOCPNotifierBase* notifier, xIOCPOverLappedPool* overLappedPool)
    : pPort(port), pService(service), pServer(server), pNotifier(notifier), pOverLappedPool(overLappedPool)
{
}

void xIOCPHanldThread::Execute()
{
    while (!IsTerminated()) {
        xPortCompletion completion;
        const bool ok = pPort->GetCompletion(completion);
        auto* session = static_cast<xIOCPSessionBase*>(completion.pKey);
        tagxIOCPOVERLAPPED* record = tagxIOCPOVERLAPPED::FromPort(completion.pOverlapped);
        if (session == nullptr && record == nullptr) {
            if (!ok) {
                // The port is gone: pass the news on to the next worker.
                pPort->PostStop();
            }
            return;
        }
        // Read first: a send record goes back to its pool while it is handled.
        xIOCPSessionBase* owner = record != nullptr ? record->pOwner : nullptr;
        if (!ok) {
            HandleFailure(session, record, completion.nError);
        } else if (completion.nBytes == kAllBytesSet) {
            return;
        } else {
            HandleSuccess(session, record, completion.nBytes);
        }
        // Last: from here on the pool may hand the session out again.
        if (owner != nullptr) {
            owner->OnCompletionHandled();
        }
    }
}

void xIOCPHanldThread::HandleFailure(xIOCPSessionBase* session, tagxIOCPOVERLAPPED* record, int error)
{
    // Read before a send record goes back to the pool, where another worker
    // may take it at once.
    const int32_t kind = record != nullptr ? record->nKind : -1;
    // The accepts a stop cancels were never connections: only real ones are
    // reported.
    const bool cancelledAccept = session == nullptr && kind == kIOCPAccept && pServer->IsStopping();
    if (!cancelledAccept) {
        std::printf("A connection is closed by client.error = %d\n", error);
        std::fflush(stdout);
    }
    ReturnSendRecord(session, record);
    if (kind == kIOCPTimer && session != nullptr) {
        session->OnTimerFinished();
    }
    if (session != nullptr) {
        CloseSession(session);
        return;
    }
    if (kind == kIOCPAccept) {
        pServer->OnAcceptFailed(record);
        pOverLappedPool->Free(record);
    }
}

void xIOCPHanldThread::HandleSuccess(xIOCPSessionBase* session, tagxIOCPOVERLAPPED* record, uint32_t bytes)
{
    if (record != nullptr && record->nKind == kIOCPTimer) {
        if (session != nullptr) {
            session->OnTimerFinished();
            pNotifier->OnSessionTimer(session);
        }
        return;
    }
    if (bytes == 0 && session != nullptr) {
        ReturnSendRecord(session, record);
        CloseSession(session);
        return;
    }
    if (record == nullptr) {
        return;
    }
    switch (record->nKind) {
    case kIOCPAccept:
        if (!pServer->OnAccept(record)) {
            pPort->CloseSocket(record->hSocket);
        }
        pOverLappedPool->Free(record);
        break;
    case kIOCPReceive:
        HandleReceive(session, bytes);
        break;
    case kIOCPSend:
        ReturnSendRecord(session, record);
        if (session != nullptr) {
            pNotifier->OnSessionSent(session, bytes);
        }
        break;
    case kIOCPSendClose:
        ReturnSendRecord(session, record);
        if (session != nullptr) {
            pNotifier->OnSessionSent(session, bytes);
            CloseSession(session);
        }
        break;
    default:
        break;
    }
}

void xIOCPHanldThread::HandleReceive(xIOCPSessionBase* session, uint32_t bytes)
{
    if (session == nullptr) {
        return;
    }
    if (pNotifier->OnSessionData(session, session->GetRecvBuffer(), bytes) != 0 && session->ReceiveAsync()) {
        return;
    }
    CloseSession(session);
}

void xIOCPHanldThread::ReturnSendRecord(xIOCPSessionBase* session, tagxIOCPOVERLAPPED* record)
{
    if (!IsSendRecord(record)) {
        return;
    }
    if (session != nullptr) {
        session->OnSendFinished(record->DataBuf.len);
    }
    pOverLappedPool->Free(record);
}

void xIOCPHanldThread::CloseSession(xIOCPSessionBase* session)
{
    if (session->Close()) {
        pNotifier->OnSessionClose(session);
        pService->RecycleSession(session);
    }
}
