#include "ftp/FTPSession.h"

#include <exception>

#include "foundation/AutoLock.h"
#include "foundation/FileUtils.h"
#include "foundation/StrUtils.h"
#include "foundation/TickCount.h"
#include "ftp/FTPCmds.h"
#include "log/FileLog.h"
#include "log/LogBatch.h"
#include "log/LogText.h"
#include "service/ServiceOptions.h"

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
    xAutoLock holdTls(tlsLock);
    pTls.reset();
    pTlsContext.reset();
    strTlsTag.clear();
    bTlsOn = false;
    nTlsHandshakeStartTick = 0;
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
    bLastStoreReplaced = false;
    nFailedLogins = 0;
    nRights = 0;
    strRenameFrom.clear();
    nMlstFacts = kAllFacts;
    bEpsvAll = 0;
    bPbszGiven = false;
    bProtectData = false;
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
    // The command's lines, this trace included, are in the file before the
    // client can read the reply.
    xLogBatch::FlushThisThread();
    const std::string line = text + "\r\n";
    if (bTlsOn.load()) {
        xAutoLock hold(tlsLock);
        if (pTls) {
            return SendThroughTls(line, closeAfterSend) ? 1 : 0;
        }
    }
    return Send(line.data(), static_cast<int32_t>(line.size()), closeAfterSend) ? 1 : 0;
}

bool CFTPSession::SendThroughTls(const std::string& text, bool closeAfterSend)
{
    if (pTls->Write(text.data(), text.size()) != eTlsStatus::Ok) {
        return false;
    }
    if (closeAfterSend) {
        pTls->Close();
    }
    std::string records;
    pTls->TakeOutput(records);
    return Send(records, closeAfterSend);
}

bool CFTPSession::StartTls(const std::shared_ptr<xTlsServerContext>& context)
{
    auto stream = std::make_unique<xTlsStream>(context);
    if (!stream->IsValid()) {
        return false;
    }
    const std::string tag = NewTlsSessionTag();
    stream->SetSessionTag(tag);
    pRecvBuffer->Clear();
    xAutoLock hold(tlsLock);
    pTls = std::move(stream);
    pTlsContext = context;
    strTlsTag = tag;
    nTlsHandshakeStartTick = xGetTickCount();
    bTlsOn = true;
    return true;
}

bool CFTPSession::ReceiveTls(const char* data, int32_t length)
{
    std::string plain;
    std::string failure;
    std::string established;
    {
        xAutoLock hold(tlsLock);
        if (!pTls) {
            return false;
        }
        pTls->FeedInput(data, static_cast<size_t>(length));
        eTlsStatus status = eTlsStatus::Ok;
        if (!pTls->IsHandshakeDone()) {
            status = pTls->Handshake();
            if (status == eTlsStatus::Ok) {
                nTlsHandshakeStartTick = 0;
                established = pTls->Description();
            }
        }
        char block[4096];
        while (status == eTlsStatus::Ok && pTls->IsHandshakeDone()) {
            size_t got = 0;
            status = pTls->Read(block, sizeof(block), got);
            if (status == eTlsStatus::Ok) {
                plain.append(block, got);
            }
        }
        if (status == eTlsStatus::Failed) {
            failure = pTls->LastError();
        } else if (status == eTlsStatus::Closed) {
            failure = "the client closed the TLS session";
        }
        // Handshake answers, new session tickets and alerts.
        std::string records;
        if (pTls->TakeOutput(records)) {
            Send(records, false);
        }
    }
    if (!established.empty()) {
        xFileLog::Instance().Write("CFTPSession::ReceiveTls, TLS established with %s: %s", GetClientIp().c_str(),
                                   established.c_str());
    }
    if (!failure.empty()) {
        xFileLog::Instance().Write("CFTPSession::ReceiveTls, TLS connection from %s ended: %s", GetClientIp().c_str(),
                                   ClientText(failure).c_str());
        return false;
    }
    return plain.empty() || AppendReceived(plain.data(), static_cast<int32_t>(plain.size()));
}

bool CFTPSession::IsTlsHandshakeOverdue(int64_t now) const
{
    const int64_t started = nTlsHandshakeStartTick.load();
    return started != 0 &&
           now - started > static_cast<int64_t>(CServiceOptions::Instance().Active()->nTlsHandshakeTimeoutS) * 1000;
}

tagDataProtection CFTPSession::DataProtection() const
{
    tagDataProtection protection;
    if (bProtectData && pTlsContext) {
        protection.context = pTlsContext;
        protection.strSessionTag = strTlsTag;
        protection.bRequireResume = CServiceOptions::Instance().Active()->bTlsRequireResume;
    }
    return protection;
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
