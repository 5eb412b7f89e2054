#include "ftp/FTPSessionManager.h"

#include "foundation/AutoLock.h"
#include "ftp/FTPSession.h"
#include "log/FileLog.h"

CFTPSessionManager::~CFTPSessionManager()
{
    Stop();
}

void CFTPSessionManager::Execute()
{
    while (!IsTerminated()) {
        CheckTimeoutSession();
        IdleSleep(FTPSessionTimings().sweepPeriodMs.load());
    }
}

void CFTPSessionManager::AddSession(CFTPSession* session)
{
    xAutoLock hold(sessionLock);
    sessions.insert(session);
}

void CFTPSessionManager::RemoveSession(CFTPSession* session)
{
    xAutoLock hold(sessionLock);
    sessions.erase(session);
}

int32_t CFTPSessionManager::GetSessionCount()
{
    xAutoLock hold(sessionLock);
    return static_cast<int32_t>(sessions.size());
}

bool CFTPSessionManager::IsRegistered(CFTPSession* session)
{
    xAutoLock hold(sessionLock);
    return sessions.count(session) != 0;
}

void CFTPSessionManager::CheckTimeoutSession()
{
    // Walks every session under the lock: one comparison each, every 10 s.
    xAutoLock hold(sessionLock);
    for (auto it = sessions.begin(); it != sessions.end();) {
        CFTPSession* session = *it;
        if (session == nullptr || !session->IsIdleTimeout()) {
            ++it;
            continue;
        }
        session->Disconnect();
        ConsoleTrace("CFTPSessionManager::CheckTimeoutSession, Kick off one timeout session\n");
        it = sessions.erase(it);
    }
}

void CFTPSessionManager::ClearSessions()
{
    xAutoLock hold(sessionLock);
    sessions.clear();
}
