#include "ftp/FTPSessionManager.h"

#include <algorithm>

#include "foundation/AutoLock.h"
#include "foundation/TickCount.h"
#include "ftp/FTPSession.h"
#include "log/FileLog.h"
#include "service/ServiceOptions.h"

CFTPSessionManager::~CFTPSessionManager()
{
    Stop();
}

void CFTPSessionManager::Execute()
{
    int64_t lastIdleSweep = 0;
    while (!IsTerminated()) {
        const int64_t now = xGetTickCount();
        const int64_t sweepPeriod = FTPSessionTimings().sweepPeriodMs.load();
        CheckLoginDeadlines();
        if (lastIdleSweep == 0 || now - lastIdleSweep >= sweepPeriod) {
            CheckTimeoutSession();
            lockout.Prune(LockoutPolicy(), now);
            lastIdleSweep = now;
        }
        IdleSleep(std::min<unsigned>(FTPSessionTimings().loginCheckPeriodMs.load(),
                                     FTPSessionTimings().sweepPeriodMs.load()));
    }
}

int32_t CFTPSessionManager::GetLoginLimit() const
{
    return std::max(nMaxSession.load(), 1);
}

CFTPLoginLockout::tagPolicy CFTPSessionManager::LockoutPolicy()
{
    const auto settings = CServiceOptions::Instance().Active();
    CFTPLoginLockout::tagPolicy policy;
    policy.nFailures = settings->nLockoutFailures;
    policy.nWindowMs = static_cast<int64_t>(settings->nLockoutWindowS) * 1000;
    policy.nDurationMs = static_cast<int64_t>(settings->nLockoutDurationS) * 1000;
    return policy;
}

CFTPSessionManager::eAdmission CFTPSessionManager::AdmitSession(CFTPSession* session)
{
    const auto settings = CServiceOptions::Instance().Active();
    const std::string address = session->GetClientIp();
    if (IsAddressLockedOut(address)) {
        return eAdmission::LockedOut;
    }
    const uint32_t maxWaiting = PendingLoginLimit(*settings, nMaxSession.load());
    xAutoLock hold(sessionLock);
    const size_t waiting = sessions.size() - static_cast<size_t>(nLoggedIn);
    if (waiting >= maxWaiting) {
        return eAdmission::TooManyWaiting;
    }
    if (settings->nMaxPerAddress != 0) {
        const auto found = perAddress.find(address);
        if (found != perAddress.end() && found->second >= static_cast<int32_t>(settings->nMaxPerAddress)) {
            return eAdmission::TooManyFromAddress;
        }
    }
    tagEntry& entry = sessions[session];
    entry.strAddress = address;
    entry.bLoggedIn = false;
    entry.nWaitingSinceMs = xGetTickCount();
    ++perAddress[address];
    return eAdmission::Admitted;
}

void CFTPSessionManager::AddSession(CFTPSession* session)
{
    xAutoLock hold(sessionLock);
    if (sessions.count(session) != 0) {
        return;
    }
    tagEntry& entry = sessions[session];
    entry.strAddress = session->GetClientIp();
    entry.nWaitingSinceMs = xGetTickCount();
    ++perAddress[entry.strAddress];
}

void CFTPSessionManager::RemoveSession(CFTPSession* session)
{
    xAutoLock hold(sessionLock);
    const auto found = sessions.find(session);
    if (found != sessions.end()) {
        EraseLocked(found);
    }
}

CFTPSessionManager::EntryMap::iterator CFTPSessionManager::EraseLocked(EntryMap::iterator it)
{
    if (it->second.bLoggedIn) {
        --nLoggedIn;
    }
    const auto address = perAddress.find(it->second.strAddress);
    if (address != perAddress.end() && --address->second <= 0) {
        perAddress.erase(address);
    }
    return sessions.erase(it);
}

int32_t CFTPSessionManager::GetSessionCount()
{
    xAutoLock hold(sessionLock);
    return static_cast<int32_t>(sessions.size());
}

int32_t CFTPSessionManager::GetLoggedInCount()
{
    xAutoLock hold(sessionLock);
    return nLoggedIn;
}

bool CFTPSessionManager::IsRegistered(CFTPSession* session)
{
    xAutoLock hold(sessionLock);
    return sessions.count(session) != 0;
}

bool CFTPSessionManager::TryLogIn(CFTPSession* session)
{
    xAutoLock hold(sessionLock);
    const auto found = sessions.find(session);
    if (found != sessions.end() && found->second.bLoggedIn) {
        return true;
    }
    if (nLoggedIn >= GetLoginLimit()) {
        return false;
    }
    if (found != sessions.end()) {
        found->second.bLoggedIn = true;
        ++nLoggedIn;
    }
    return true;
}

void CFTPSessionManager::LogOut(CFTPSession* session)
{
    xAutoLock hold(sessionLock);
    const auto found = sessions.find(session);
    if (found == sessions.end() || !found->second.bLoggedIn) {
        return;
    }
    found->second.bLoggedIn = false;
    found->second.nWaitingSinceMs = xGetTickCount();
    --nLoggedIn;
}

bool CFTPSessionManager::IsAddressLockedOut(const std::string& address)
{
    return lockout.IsLockedOut(address, LockoutPolicy(), xGetTickCount());
}

bool CFTPSessionManager::RecordLoginFailure(const std::string& address)
{
    ++nLoginFailures;
    return lockout.RecordFailure(address, LockoutPolicy(), xGetTickCount());
}

void CFTPSessionManager::CheckTimeoutSession()
{
    // Walks every session under the lock: one comparison each, every 10 s.
    xAutoLock hold(sessionLock);
    for (auto it = sessions.begin(); it != sessions.end();) {
        CFTPSession* session = it->first;
        if (session == nullptr || !session->IsIdleTimeout()) {
            ++it;
            continue;
        }
        session->Disconnect();
        ConsoleTrace("CFTPSessionManager::CheckTimeoutSession, Kick off one timeout session\n");
        it = EraseLocked(it);
    }
}

void CFTPSessionManager::CheckLoginDeadlines()
{
    const uint32_t timeoutS = CServiceOptions::Instance().Active()->nLoginTimeoutS;
    const int64_t limitMs = static_cast<int64_t>(timeoutS) * 1000;
    const int64_t now = xGetTickCount();
    // Every second; one comparison per session.
    xAutoLock hold(sessionLock);
    for (auto it = sessions.begin(); it != sessions.end();) {
        const bool loginOverdue = timeoutS != 0 && !it->second.bLoggedIn && now - it->second.nWaitingSinceMs > limitMs;
        const bool handshakeOverdue = it->first->IsTlsHandshakeOverdue(now);
        if (!loginOverdue && !handshakeOverdue) {
            ++it;
            continue;
        }
        it->first->Disconnect();
        if (!loginOverdue) {
            // The close path removes it, as for any closed connection.
            xFileLog::Instance().Write(
                "CFTPSessionManager::CheckLoginDeadlines, closed the connection from %s: TLS handshake not finished "
                "in time",
                it->second.strAddress.c_str());
            ++it;
            continue;
        }
        xFileLog::Instance().Write(
            "CFTPSessionManager::CheckLoginDeadlines, closed the connection from %s: no login within %u s",
            it->second.strAddress.c_str(), timeoutS);
        it = EraseLocked(it);
    }
}

void CFTPSessionManager::ClearSessions()
{
    {
        xAutoLock hold(sessionLock);
        sessions.clear();
        perAddress.clear();
        nLoggedIn = 0;
    }
    lockout.Clear();
}
