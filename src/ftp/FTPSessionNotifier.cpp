#include "ftp/FTPSessionNotifier.h"

#include <exception>

#include "datachannel/DataChannelManager.h"
#include "foundation/AutoLock.h"
#include "ftp/FTPSession.h"
#include "ftp/FTPSessionManager.h"
#include "log/FileLog.h"
#include "service/ServiceCounters.h"

void CFTPSessionNotifier::OnSessionStart(xIOCPSessionBase* base)
{
    auto* session = static_cast<CFTPSession*>(base);
    ConsoleTrace("CFTPSessionNotifier::OnSessionStart,+++ a client connected, IP=%s\n",
                 session->GetClientIp().c_str());
    session->Touch();
    CFTPSessionManager& manager = CFTPSessionManager::Instance();
    if (manager.GetSessionCount() > manager.GetMaxSession()) {
        session->SendFtpResponse("530 Too many connection to the server, please try once again later!", true);
        CountEvent(eServiceCounter::SessionsRefused);
        return;
    }
    CountEvent(eServiceCounter::SessionsAccepted);
    manager.AddSession(session);
    session->SendFtpResponse("220 Welcome!");
}

int32_t CFTPSessionNotifier::OnSessionData(xIOCPSessionBase* base, const char* data, uint32_t length)
{
    auto* session = static_cast<CFTPSession*>(base);
    if (session == nullptr) {
        return 0;
    }
    try {
        session->Touch();
        if (!session->AppendReceived(data, static_cast<int32_t>(length))) {
            xFileLog::Instance().Write(
                "CFTPSessionNotifier::OnSessionData, command line too long, IP=%s, connection closed.",
                session->GetClientIp().c_str());
            return 0;
        }
        return session->ProcessCommands();
    } catch (const std::exception& error) {
        xFileLog::Instance().Write("CFTPSessionNotifier::OnSessionData, exception =%s.", error.what());
        return 0;
    }
}

void CFTPSessionNotifier::OnSessionClose(xIOCPSessionBase* base)
{
    auto* session = static_cast<CFTPSession*>(base);
    ConsoleTrace("CFTPSessionNotifier::OnSessionClose client disconnected.\n");
    {
        // Waits for a command that another worker is still running.
        xAutoLock hold(session->CommandLock());
    }
    // No data channel of this connection may outlive it: the session object
    // goes back to the pool and will serve another client.
    CDataChannelManager::Instance().ReleaseSessionChannels(session);
    CFTPSessionManager::Instance().RemoveSession(session);
}
