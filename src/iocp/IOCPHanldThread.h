#pragma once

#include "foundation/Thread.h"

class xCompletionPort;
class xIOCPNotifierBase;
class xIOCPOverLappedPool;
class xIOCPServiceBase;
class xIOCPSessionBase;
class xIOCPSocketServer;
struct tagxIOCPOVERLAPPED;

// A completion worker: takes completions off the port and turns them into
// accepts, notifier calls, record returns and session closes. Ends on a stop
// packet, or when the port is not open.
//
// Threads: its own; the server starts and stops it. Holds no state of its
// own beyond the pointers it was given (none owned).
class xIOCPHanldThread : public xThread
{
public:
    xIOCPHanldThread(xCompletionPort* port, xIOCPServiceBase* service, xIOCPSocketServer* server,
                     xIOCPNotifierBase* notifier, xIOCPOverLappedPool* overLappedPool);

protected:
    void Execute() override;

private:
    void HandleFailure(xIOCPSessionBase* session, tagxIOCPOVERLAPPED* record, int error);
    void HandleSuccess(xIOCPSessionBase* session, tagxIOCPOVERLAPPED* record, uint32_t bytes);
    void HandleReceive(xIOCPSessionBase* session, uint32_t bytes);
    // Gives back a send record (kinds 3 and 4) and settles the session's
    // reply queue; other records are left alone.
    void ReturnSendRecord(xIOCPSessionBase* session, tagxIOCPOVERLAPPED* record);
    // The server's close path: once per connection.
    void CloseSession(xIOCPSessionBase* session);

    xCompletionPort* pPort;
    xIOCPServiceBase* pService;
    xIOCPSocketServer* pServer;
    xIOCPNotifierBase* pNotifier;
    xIOCPOverLappedPool* pOverLappedPool;
};
