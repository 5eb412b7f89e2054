#include "ftp/FTPCmds.h"
#include "ftp/FTPSession.h"
#include "foundation/StrUtils.h"
#include "log/FileLog.h"
#include "log/LogText.h"
#include "service/ServiceOptions.h"

// Explicit FTPS (RFC 4217): AUTH TLS turns TLS on for the control
// connection, PBSZ 0 and PROT P extend it to the data connections, CCC is
// refused. With tls.mode off these verbs are unknown commands, as they were
// before the server spoke TLS.
namespace
{
const char* const kAuthReply = "234 AUTH TLS successful, start the TLS handshake.";
const char* const kTlsUnavailableReply = "431 TLS is not available: the server has no usable certificate.";
const char* const kMechanismReply = "504 Unknown security mechanism: use AUTH TLS.";
const char* const kAuthAgainReply = "503 TLS is already active on this connection.";
const char* const kNeedsTlsPbszReply = "503 PBSZ needs a TLS connection: send AUTH TLS first.";
const char* const kNeedsPbszReply = "503 PROT needs PBSZ first.";
const char* const kPlainRefusedReply = "534 PROT C refused: data connections must be protected.";
const char* const kProtUnsupportedReply = "536 Only protection levels C and P are supported.";
const char* const kCccReply = "534 CCC refused: the control connection stays protected.";
const char* const kUserNeedsTlsReply = "530 TLS required: send AUTH TLS before USER.";
const char* const kTransferNeedsProtReply = "521 Data connections must be protected: send PBSZ 0 and PROT P first.";

eTlsMode TlsMode()
{
    return CServiceOptions::Instance().Active()->tlsMode;
}

int UnknownCommand(CFTPSession& session, const std::string& verb, const std::string& param)
{
    return session.SendFtpResponse(StrFormat(
        "501 Syntax error:Unsupported command or command not understood. [%s %s]", verb.c_str(), param.c_str()));
}

bool IsTransfer(CFTPCmds::Handler handler)
{
    return handler == CFTPCmds::DoLISTCmd || handler == CFTPCmds::DoMLSDCmd || handler == CFTPCmds::DoSTORCmd ||
           handler == CFTPCmds::DoRETRCmd;
}
}  // namespace

bool CFTPCmds::RefusedByTlsPolicy(CFTPSession& session, const std::string& verb, Handler handler)
{
    if (TlsMode() != eTlsMode::Required) {
        return false;
    }
    if (verb == "USER" && !session.IsTlsOn()) {
        session.SendFtpResponse(kUserNeedsTlsReply);
        return true;
    }
    if (IsTransfer(handler) && !session.bProtectData) {
        session.SendFtpResponse(kTransferNeedsProtReply);
        return true;
    }
    return false;
}

int CFTPCmds::DoAUTHCmd(CFTPSession& session, const std::string& verb, const std::string& param)
{
    xFileLog::Instance().Write("CFTPCmds::DoAUTHCmd %s %s\n", verb.c_str(), ClientText(param).c_str());
    if (TlsMode() == eTlsMode::Off) {
        return UnknownCommand(session, verb, param);
    }
    const std::string mechanism = StrToUpper(param);
    if (mechanism != "TLS" && mechanism != "SSL" && mechanism != "TLS-C") {
        return session.SendFtpResponse(kMechanismReply);
    }
    if (session.IsTlsOn()) {
        return session.SendFtpResponse(kAuthAgainReply);
    }
    const auto context = CServiceOptions::Instance().Active()->tlsContext;
    if (!context) {
        return session.SendFtpResponse(kTlsUnavailableReply);
    }
    session.SendFtpResponse(kAuthReply);
    if (!session.StartTls(context)) {
        xFileLog::Instance().Write("CFTPCmds::DoAUTHCmd, no TLS stream for %s, connection closed",
                                   session.GetClientIp().c_str());
        session.Disconnect();
    }
    return 1;
}

int CFTPCmds::DoPBSZCmd(CFTPSession& session, const std::string& verb, const std::string& param)
{
    if (TlsMode() == eTlsMode::Off) {
        return UnknownCommand(session, verb, param);
    }
    if (!session.IsTlsOn()) {
        return session.SendFtpResponse(kNeedsTlsPbszReply);
    }
    // A stream protocol has no buffer size: any value given is answered
    // with 0 (RFC 4217 section 8).
    session.bPbszGiven = true;
    return session.SendFtpResponse("200 PBSZ=0");
}

int CFTPCmds::DoPROTCmd(CFTPSession& session, const std::string& verb, const std::string& param)
{
    if (TlsMode() == eTlsMode::Off) {
        return UnknownCommand(session, verb, param);
    }
    if (!session.IsTlsOn() || !session.bPbszGiven) {
        return session.SendFtpResponse(kNeedsPbszReply);
    }
    const std::string level = StrToUpper(param);
    if (level == "P") {
        session.bProtectData = true;
        return session.SendFtpResponse("200 Protection level set to P.");
    }
    if (level == "C") {
        if (TlsMode() == eTlsMode::Required) {
            return session.SendFtpResponse(kPlainRefusedReply);
        }
        session.bProtectData = false;
        return session.SendFtpResponse("200 Protection level set to C.");
    }
    if (level == "S" || level == "E") {
        return session.SendFtpResponse(kProtUnsupportedReply);
    }
    return session.SendInvalidParamReply(param);
}

int CFTPCmds::DoCCCCmd(CFTPSession& session, const std::string& verb, const std::string& param)
{
    if (TlsMode() == eTlsMode::Off) {
        return UnknownCommand(session, verb, param);
    }
    return session.SendFtpResponse(kCccReply);
}
