#include "iocp/IOCPServiceBase.h"

#include "iocp/IOCPHanldThread.h"
#include "iocp/IOCPSessionPoolBase.h"
#include "platform/CompletionPort.h"

xIOCPServiceBase::xIOCPServiceBase(xIOCPSessionPoolBase* sessionPool, xIOCPNotifierBase* notifier)
    : pSessionPool(sessionPool), pNotifier(notifier)
{
}

xIOCPServiceBase::~xIOCPServiceBase() = default;

void xIOCPServiceBase::RecycleSession(xIOCPSessionBase* session)
{
    if (pSessionPool != nullptr) {
        pSessionPool->ReleaseSession(session);
    }
}

void xIOCPServiceBase::StopWorkers(xCompletionPort& port)
{
    // One stop packet per worker before any is waited for: each worker ends
    // on the first packet it takes, so every worker gets one.
    for (size_t i = 0; i < workers.size(); ++i) {
        port.PostStop();
    }
    for (auto& worker : workers) {
        worker->Stop();
        worker.reset();
    }
    workers.clear();
    workers.shrink_to_fit();
}
