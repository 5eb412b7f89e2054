// The library's single instances. They live in this one translation unit so
// that they are built in declaration order when the library is loaded and
// destroyed in reverse order when it is unloaded.
#include "datachannel/DataChannelManager.h"
#include "datachannel/TransferBlockPool.h"
#include "foundation/Application.h"
#include "ftp/FTPSessionManager.h"
#include "log/FileLog.h"
#include "service/FTPServiceThread.h"
#include "service/FTPUserList.h"
#include "service/ServiceCounters.h"
#include "service/ServiceOptions.h"

namespace
{
xFileLog theFileLog;
CServiceCounters theServiceCounters;
CServiceOptions theServiceOptions;
// Before the service and the channels, so that it outlives every upload.
CTransferBlockPool theTransferBlockPool;
CFTPServiceThread theServiceThread;
CDataChannelManager theDataChannelManager;
CFTPSessionManager theSessionManager;
CFTPUserList theUserList;
xApplication theApplication;

// Destroyed first: a host that unloads the library without closing the
// service gets it torn down while every other instance still exists, instead
// of threads running on in freed objects and unmapped code.
struct ServiceStopAtUnload
{
    ~ServiceStopAtUnload() { theServiceThread.CloseService(); }
} theServiceStop;
}  // namespace

template <>
xFileLog& xSingleInstance<xFileLog>::Instance()
{
    return theFileLog;
}

template <>
CServiceCounters& xSingleInstance<CServiceCounters>::Instance()
{
    return theServiceCounters;
}

template <>
CServiceOptions& xSingleInstance<CServiceOptions>::Instance()
{
    return theServiceOptions;
}

template <>
CTransferBlockPool& xSingleInstance<CTransferBlockPool>::Instance()
{
    return theTransferBlockPool;
}

template <>
CFTPServiceThread& xSingleInstance<CFTPServiceThread>::Instance()
{
    return theServiceThread;
}

template <>
CDataChannelManager& xSingleInstance<CDataChannelManager>::Instance()
{
    return theDataChannelManager;
}

template <>
CFTPSessionManager& xSingleInstance<CFTPSessionManager>::Instance()
{
    return theSessionManager;
}

CFTPUserList& CFTPUserList::Instance()
{
    return theUserList;
}

xApplication& xApplication::Instance()
{
    return theApplication;
}
