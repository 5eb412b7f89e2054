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
    const char* reply = nullptr;
    const char* reason = nullptr;
    switch (CFTPSessionManager::Instance().AdmitSession(session)) {
    case CFTPSessionManager::eAdmission::Admitted:
        CountEvent(eServiceCounter::SessionsAccepted);
        session->SendFtpResponse("220 Welcome!");
        return;
    case CFTPSessionManager::eAdmission::TooManyWaiting:
        reply = "421 Too many connection to the server, please try once again later!";
        reason = "too many connections waiting to log in";
        break;
    case CFTPSessionManager::eAdmission::TooManyFromAddress:
        reply = "421 Too many connections from your address, please try again later.";
        reason = "too many connections from the address";
        break;
    case CFTPSessionManager::eAdmission::LockedOut:
        reply = "421 Too many failed logins from your address, please try again later.";
        reason = "the address is locked out after failed logins";
        break;
    }
    xFileLog::Instance().Write("CFTPSessionNotifier::OnSessionStart, refused a connection from %s: %s",
                               session->GetClientIp().c_str(), reason);
    CountEvent(eServiceCounter::SessionsRefused);
    session->SendFtpResponse(reply, true);
}

void CFTPSessionNotifier::OnSessionTimer(xIOCPSessionBase* base)
{
    static_cast<CFTPSession*>(base)->ReleaseHeldReply();
}

int32_t CFTPSessionNotifier::OnSessionData(xIOCPSessionBase* base, const char* data, uint32_t length)
{
    auto* session = static_cast<CFTPSession*>(base);
    if (session == nullptr) {
        return 0;
    }
    try {
        session->Touch();
        if (session->IsTlsOn()) {
            if (!session->ReceiveTls(data, static_cast<int32_t>(length))) {
                return 0;
            }
        } else if (!session->AppendReceived(data, static_cast<int32_t>(length))) {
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
