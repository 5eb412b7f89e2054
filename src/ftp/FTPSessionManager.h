#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/SingleInstance.h"
#include "foundation/Thread.h"

// The registry of FTP sessions with its limit and idle sweep.
// Threads: the host sets the limit; completion workers read it.
class CFTPSessionManager : public xThread, public xSingleInstance<CFTPSessionManager>
{
public:
    static constexpr uint32_t kDefaultMaxSession = 50;

    void SetMaxSession(uint32_t count) { nMaxSession = count; }
    uint32_t GetMaxSession() const { return nMaxSession.load(); }

private:
    std::atomic<uint32_t> nMaxSession{kDefaultMaxSession};
};
