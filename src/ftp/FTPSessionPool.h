#pragma once

#include "iocp/IOCPSessionPoolBase.h"

// The session pool that makes and destroys FTP sessions.
// Threads: as the base pool (workers take and release, its own thread checks).
class CFTPSessionPool : public xIOCPSessionPoolBase
{
public:
    ~CFTPSessionPool() override;

protected:
    int32_t CreateSession(xIOCPSessionBase** session) override;
    void DestroySession(xIOCPSessionBase*& session) override;
};
