#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "iocp/IOCPOverLappedPool.h"

class xCompletionPort;
class xIOCPHanldThread;
class xIOCPNotifierBase;
class xIOCPSessionBase;
class xIOCPSessionPoolBase;

// What the completion workers need of the server: where closed sessions go,
// and the workers themselves with the record pool.
//
// Threads: workers call RecycleSession; the owner's thread constructs,
// stops and destroys. `workers` is touched only by the owner's thread (at
// construction and in StopWorkers); the connection count is atomic.
class xIOCPServiceBase
{
public:
    xIOCPServiceBase(xIOCPSessionPoolBase* sessionPool, xIOCPNotifierBase* notifier);
    xIOCPServiceBase(const xIOCPServiceBase&) = delete;
    xIOCPServiceBase& operator=(const xIOCPServiceBase&) = delete;
    virtual ~xIOCPServiceBase();

    // A session the server closed goes back to the pool.
    virtual void RecycleSession(xIOCPSessionBase* session);
    virtual void StopAccepting() {}
    // Wakes every worker with a stop packet, waits for each and destroys it.
    virtual void StopWorkers(xCompletionPort& port);

    xIOCPOverLappedPool& GetOverLappedPool() { return overLappedPool; }
    int32_t GetWorkerCount() const { return nWorkerCount; }

protected:
    std::vector<std::unique_ptr<xIOCPHanldThread>> workers;
    xIOCPSessionPoolBase* pSessionPool = nullptr;  // not owned
    xIOCPNotifierBase* pNotifier = nullptr;        // not owned
    xIOCPOverLappedPool overLappedPool;
    std::atomic<int64_t> nConnectionCount{0};
    int32_t nWorkerCount = 0;
};
