#include "ftp/FTPSession.h"

#include <exception>

#include "foundation/AutoLock.h"
#include "foundation/FileUtils.h"
#include "foundation/StrUtils.h"
#include "foundation/TickCount.h"
#include "ftp/FTPCmds.h"
#include "log/FileLog.h"

tagFTPSessionTimings& FTPSessionTimings()
{
    static tagFTPSessionTimings timings;
    return timings;
}

CFTPSession::CFTPSession()
    : nLastActivityTick(xGetTickCount()), pRecvBuffer(std::make_unique<RecvLineBuffer>())
{
}

CFTPSession::~CFTPSession() = default;

void CFTPSession::Reset()
{
    xIOCPSessionBase::Reset();
    Touch();
    xAutoLock hold(commandLock);
    pRecvBuffer->Clear();
    ResetFtpState();
}

void CFTPSession::ResetFtpState()
{
    strUserName.clear();
    strPassword.clear();
    strCurrentDir.clear();
    strHomeDir.clear();
    bLoggedIn = 0;
    bPassive = 0;
    strDataIp.clear();
    nDataPort = 0;
    nRestOffset = 0;
    pDataChannel = nullptr;
}

void CFTPSession::Touch()
{
    xAutoLock hold(activityLock);
    nLastActivityTick = xGetTickCount();
}

bool CFTPSession::IsIdleTimeout()
{
    xAutoLock hold(activityLock);
    return xGetTickCount() - nLastActivityTick > FTPSessionTimings().idleTimeoutMs.load();
}

bool CFTPSession::AppendReceived(const char* data, int32_t length)
{
    return pRecvBuffer->Append(data, length) == RecvLineBuffer::AppendResult::Stored;
}

int CFTPSession::ProcessCommands()
{
    xAutoLock hold(commandLock);
    pRecvBuffer->ExtractLines();
    std::string verb;
    std::string param;
    while (pRecvBuffer->PopCommand(verb, param)) {
        try {
            CFTPCmds::DispatchCmd(*this, verb, param);
        } catch (const std::exception& error) {
            xFileLog::Instance().Write("CFTPSession::ProcessCommands, exception =%s.", error.what());
        } catch (...) {
            xFileLog::Instance().Write("CFTPSession::ProcessCommands, exception =%s.", "unknown");
        }
    }
    return 1;
}

int CFTPSession::SendFtpResponse(const std::string& text, bool closeAfterSend)
{
    xFileLog::Instance().WriteLevel(1, "FTPSession", "CFTPSession::SendFtpResponse %s\n", text.c_str());
    const std::string line = text + "\r\n";
    return Send(line.data(), static_cast<int32_t>(line.size()), closeAfterSend) ? 1 : 0;
}

int CFTPSession::SendInvalidParamReply(const std::string& text)
{
    return SendFtpResponse("501 Syntax error : Invalid number of parameters. Cmd=" + text);
}

void CFTPSession::SetHomeDir(const std::wstring& folder)
{
    strHomeDir = folder;
    AppendBackslashIfMissing(strHomeDir);
    strCurrentDir = L"/";
}
