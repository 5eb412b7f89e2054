// The functions a host calls: the twelve of the classic interface, which
// return 0, and the additions since. None lets an exception out.
#define ZENDRO_BUILDING_LIBRARY 1
#include "zendro.h"

#include "foundation/StrUtils.h"
#include "ftp/FTPSessionManager.h"
#include "log/FileLog.h"
#include "service/FTPServiceThread.h"
#include "service/FTPUserList.h"
#include "service/ServiceCounters.h"
#include "service/ServiceOptions.h"

namespace
{
template <class Action>
int Guarded(Action action) noexcept
{
    try {
        action();
    } catch (...) {
    }
    return 0;
}

CFTPServiceThread& Service()
{
    return CFTPServiceThread::Instance();
}
}  // namespace

extern "C" {

ZENDRO_API int ZENDRO_CALL ZENDRO_Initialize(void)
{
    // A log folder given before this call is used already.
    return Guarded([] {
        xFileLog::Instance().Open(Utf8ToWide(CServiceOptions::Instance().Pending().logFolder), L"zendro.txt");
    });
}

ZENDRO_API int ZENDRO_CALL ZENDRO_SetMaxSession(unsigned short maxSessions)
{
    return Guarded([=] { CFTPSessionManager::Instance().SetMaxSession(maxSessions); });
}

ZENDRO_API int ZENDRO_CALL ZENDRO_StartService(const char* bindAddress, unsigned short port)
{
    return Guarded([=] { Service().StartService(bindAddress, port); });
}

ZENDRO_API int ZENDRO_CALL ZENDRO_CloseService(void)
{
    return Guarded([] { Service().CloseService(); });
}

ZENDRO_API int ZENDRO_CALL ZENDRO_AddUsr(char* userName, const char* password, const char* homeDir,
                                         int flags)
{
    return Guarded([=] { CFTPUserList::Instance().AddAccount(userName, password, homeDir, flags); });
}

ZENDRO_API int ZENDRO_CALL ZENDRO_SetPassivePorts(unsigned short firstPort, unsigned short lastPort)
{
    return Guarded([=] { Service().SetPassivePorts(firstPort, lastPort); });
}

ZENDRO_API int ZENDRO_CALL ZENDRO_RegisterOnMsgCallback(void* userData, ZENDRO_OnMsg callback)
{
    return Guarded([=] { Service().SetMessageCallback(userData, callback); });
}

ZENDRO_API int ZENDRO_CALL ZENDRO_RegisterOnFileUploadStartCallback(void* userData,
                                                                    ZENDRO_OnFileUploadStart callback)
{
    return Guarded([=] { Service().SetUploadStartCallback(userData, callback); });
}

ZENDRO_API int ZENDRO_CALL ZENDRO_RegisterOnGetFtpStoragedFileNameCallback(
    void* userData, ZENDRO_OnGetFtpStoragedFileName callback)
{
    return Guarded([=] { Service().SetStorageNameCallback(userData, callback); });
}

ZENDRO_API int ZENDRO_CALL ZENDRO_RegisterOnFileUploadDataCallback(void* userData,
                                                                   ZENDRO_OnFileUploadData callback)
{
    return Guarded([=] { Service().SetUploadDataCallback(userData, callback); });
}

ZENDRO_API int ZENDRO_CALL ZENDRO_RegisterOnFileUploadFinishedCallback(
    void* userData, ZENDRO_OnFileUploadFinished callback)
{
    return Guarded([=] { Service().SetUploadFinishedCallback(userData, callback); });
}

ZENDRO_API int ZENDRO_CALL ZENDRO_Free(void)
{
    return 0;
}

ZENDRO_API int ZENDRO_CALL ZENDRO_RegisterOnFileUploadData64Callback(void* userData,
                                                                     ZENDRO_OnFileUploadData64 callback)
{
    return Guarded([=] { Service().SetUploadData64Callback(userData, callback); });
}

ZENDRO_API int ZENDRO_CALL ZENDRO_SetOption(const char* name, const char* value)
{
    try {
        return CServiceOptions::Instance().SetOption(name, value);
    } catch (...) {
        return CServiceOptions::kRefusedValue;
    }
}

ZENDRO_API int ZENDRO_CALL ZENDRO_GetServiceState(void)
{
    return Service().GetServiceState();
}

ZENDRO_API int ZENDRO_CALL ZENDRO_GetStatistics(ZENDRO_Statistics* stats)
{
    if (stats == nullptr) {
        return CServiceOptions::kRefusedValue;
    }
    try {
        const uint64_t active = CFTPSessionManager::Instance().GetSessionCount();
        return CServiceCounters::Instance().Fill(*stats, active, Service().GetServiceState())
                   ? 0
                   : CServiceOptions::kRefusedValue;
    } catch (...) {
        return CServiceOptions::kRefusedValue;
    }
}

ZENDRO_API int ZENDRO_CALL ZENDRO_RegisterOnUploadReportCallback(void* userData, ZENDRO_OnUploadReport callback)
{
    return Guarded([=] { Service().SetUploadReportCallback(userData, callback); });
}

}  // extern "C"
