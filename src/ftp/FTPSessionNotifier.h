#pragma once

#include "iocp/IOCPNotifierBase.h"

// Binds FTP sessions to the socket server: greets a new client or refuses it
// with 421 (limits of the session manager), feeds received bytes to its
// session, releases held replies on the session's timer, unregisters it on
// close.
// Threads: called by every completion worker at once; keeps no state.
class CFTPSessionNotifier : public xIOCPNotifierBase
{
public:
    void OnSessionStart(xIOCPSessionBase* session) override;
    int32_t OnSessionData(xIOCPSessionBase* session, const char* data, uint32_t length) override;
    // The session's timer: a held reply goes out.
    void OnSessionTimer(xIOCPSessionBase* session) override;
    void OnSessionClose(xIOCPSessionBase* session) override;
};
