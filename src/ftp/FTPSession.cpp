#include "ftp/FTPSession.h"

#include <exception>

#include "foundation/AutoLock.h"
#include "foundation/FileUtils.h"
#include "foundation/StrUtils.h"
#include "foundation/TickCount.h"
#include "ftp/FTPCmds.h"
#include "log/FileLog.h"
#include "log/LogText.h"

namespace
{
// Bytes of a reply that its trace line keeps; every fixed reply fits.
constexpr size_t kMaxReplyTraceBytes = 4096;
const char* const kControlCharacterReply = "501 Syntax error: control characters are not allowed in commands.";
}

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
    nFailedLogins = 0;
    nRights = 0;
    strRenameFrom.clear();
    nMlstFacts = kAllFacts;
    bEpsvAll = 0;
    pDataChannel = nullptr;
    bReplyHeld = false;
    bHeldReplyCloses = false;
    strHeldReply.clear();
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

// Under commandLock: a held reply's timer may run the commands on another
// worker while the next block arrives.
bool CFTPSession::AppendReceived(const char* data, int32_t length)
{
    xAutoLock hold(commandLock);
    return pRecvBuffer->Append(data, length) == RecvLineBuffer::AppendResult::Stored;
}

int CFTPSession::ProcessCommands()
{
    xAutoLock hold(commandLock);
    if (!bReplyHeld) {
        RunCommands();
    }
    return 1;
}

void CFTPSession::RunCommands()
{
    pRecvBuffer->ExtractLines();
    std::string verb;
    std::string param;
    while (!bReplyHeld && pRecvBuffer->PopCommand(verb, param)) {
        try {
            if (RecvLineBuffer::HasControlCharacter(verb) || RecvLineBuffer::HasControlCharacter(param)) {
                // Nothing of it runs: a line feed or NUL here could forge a
                // reply line, a listing entry or a file name.
                xFileLog::Instance().Write(
                    "CFTPSession::ProcessCommands, refused a command with a control character from %s: %s %s",
                    GetClientIp().c_str(), ClientText(verb).c_str(), ClientText(param).c_str());
                SendFtpResponse(kControlCharacterReply);
                continue;
            }
            CFTPCmds::DispatchCmd(*this, verb, param);
        } catch (const std::exception& error) {
            xFileLog::Instance().Write("CFTPSession::ProcessCommands, exception =%s.", error.what());
        } catch (...) {
            xFileLog::Instance().Write("CFTPSession::ProcessCommands, exception =%s.", "unknown");
        }
    }
}

void CFTPSession::HoldReply(const std::string& text, bool closeAfterSend, uint32_t delayMs)
{
    xAutoLock hold(commandLock);
    if (delayMs == 0 || bReplyHeld || !StartTimer(delayMs)) {
        SendFtpResponse(text, closeAfterSend);
        return;
    }
    bReplyHeld = true;
    bHeldReplyCloses = closeAfterSend;
    strHeldReply = text;
}

// A timer of an earlier connection of this pooled session finds no reply
// held (Reset cleared it) and does nothing.
void CFTPSession::ReleaseHeldReply()
{
    xAutoLock hold(commandLock);
    if (!bReplyHeld) {
        return;
    }
    bReplyHeld = false;
    const std::string text = std::move(strHeldReply);
    strHeldReply.clear();
    SendFtpResponse(text, bHeldReplyCloses);
    if (!bHeldReplyCloses) {
        RunCommands();
    }
}

int CFTPSession::SendFtpResponse(const std::string& text, bool closeAfterSend)
{
    // Replies may repeat what a client sent: the trace keeps a bounded part.
    xFileLog::Instance().WriteLevel(1, "FTPSession", "CFTPSession::SendFtpResponse %s\n",
                                    ClientText(text, kMaxReplyTraceBytes).c_str());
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
