#pragma once

#include "iocp/IOCPNotifierBase.h"

// Binds FTP sessions to the socket server: greets or refuses a new client,
// feeds received bytes to its session, unregisters it on close.
// Threads: called by every completion worker at once; keeps no state.
class CFTPSessionNotifier : public xIOCPNotifierBase
{
public:
    void OnSessionStart(xIOCPSessionBase* session) override;
    int32_t OnSessionData(xIOCPSessionBase* session, const char* data, uint32_t length) override;
    void OnSessionClose(xIOCPSessionBase* session) override;
};
