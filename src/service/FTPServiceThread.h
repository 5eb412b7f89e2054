#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <random>
#include <memory>
#include <string>

#include "foundation/CriticalSection.h"
#include "foundation/SingleInstance.h"
#include "foundation/Thread.h"
#include "service/HostCallbacks.h"

class CFTPSessionNotifier;
class CFTPSessionPool;
class xIOCPSocketServer;

// The service object: the settings given through the exports, the passive
// port pool, and the thread that builds, runs and tears down the server.
//
// Threads: host threads call StartService/CloseService and the setters;
// completion workers call TakePassivePort/GetLocalAddress (PASV) and
// GetCallbacks (storage names); data channel threads call ReturnPassivePort.
// Locks: `serviceLock` serialises StartService/CloseService; `addressLock`
// guards strBindAddress (PASV reads it on a worker while CloseService, under
// serviceLock, waits for the workers to end, so it must not be serviceLock);
// nServiceState is atomic (the service thread and
// StartService/CloseService write it, anyone reads); `portLock` guards passivePorts; `callbackLock` guards
// callbacks; `runLock` guards the three objects of one run (notifier, pool,
// server), which only the service thread creates and destroys. None of them
// is held while another lock is taken.
class CFTPServiceThread : public xThread, public xSingleInstance<CFTPServiceThread>
{
public:
    static constexpr unsigned kHeartbeatMs = 5000;
    // How often the service thread looks at a stop request while it waits
    // for the control port to listen.
    static constexpr unsigned kListenPollMs = 20;

    CFTPServiceThread();
    // Stops a service the host left running before the object goes away.
    ~CFTPServiceThread() override;

    // Ignored while the service runs; otherwise stores the port and address
    // and starts the service thread. Returns at once.
    void StartService(const char* bindAddress, uint16_t port);
    // Returns once the service has been torn down.
    void CloseService();
    // ZENDRO_SERVICE_STOPPED, _STARTING, _RUNNING or _FAILED.
    int GetServiceState() const { return nServiceState.load(); }

    void SetPassivePorts(uint16_t first, uint16_t last);
    // A port of the pool, drawn at random; 0 when the pool is empty.
    uint16_t TakePassivePort();
    // Back into the pool.
    void ReturnPassivePort(uint16_t port);
    size_t PassivePortCount();

    // The address a PASV reply announces.
    std::string GetLocalAddress();
    uint16_t GetPort() const { return nPort.load(); }

    void SetMessageCallback(void* userData, ZENDRO_OnMsg callback);
    void SetUploadStartCallback(void* userData, ZENDRO_OnFileUploadStart callback);
    void SetUploadDataCallback(void* userData, ZENDRO_OnFileUploadData callback);
    void SetUploadData64Callback(void* userData, ZENDRO_OnFileUploadData64 callback);
    void SetStorageNameCallback(void* userData, ZENDRO_OnGetFtpStoragedFileName callback);
    void SetUploadFinishedCallback(void* userData, ZENDRO_OnFileUploadFinished callback);
    void SetUploadReportCallback(void* userData, ZENDRO_OnUploadReport callback);
    tagHostCallbacks GetCallbacks();

    // Sessions of the running service's pool by state; false when no
    // service runs. For tests and diagnostics.
    bool GetSessionPoolCounts(size_t& inUse, size_t& pending, size_t& free);

protected:
    void Execute() override;

private:
    void BuildServer();
    // Waits until the control port listens (true) or cannot (false, with
    // the reason logged), or a stop is requested (false).
    bool WaitUntilListening();
    void TearDownServer();

    std::mutex serviceLock;
    std::atomic<uint16_t> nPort{0};
    std::atomic<int> nServiceState{0};
    std::mutex addressLock;
    std::string strBindAddress;          // addressLock
    std::mutex callbackLock;
    tagHostCallbacks callbacks;          // callbackLock
    std::mutex runLock;
    std::unique_ptr<CFTPSessionNotifier> notifier;  // runLock
    std::unique_ptr<CFTPSessionPool> sessionPool;   // runLock
    std::unique_ptr<xIOCPSocketServer> server;      // runLock
    xCriticalSection portLock;
    std::deque<uint16_t> passivePorts;   // portLock
    std::random_device portRandom;       // portLock; the system's random source
};
