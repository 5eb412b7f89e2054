#include "foundation/StrUtils.h"
#include "ftp/FTPCmds.h"
#include "ftp/FTPSession.h"

// Data-connection and transfer commands. Until the data channels exist they
// answer as commands without a handler do.
namespace
{
int NotYetSupported(CFTPSession& session, const std::string& verb, const std::string& param)
{
    return session.SendFtpResponse(
        StrFormat("501 Syntax error:Unsupported command or command not understood. [%s %s]",
                  verb.c_str(), param.c_str()));
}
}  // namespace

int CFTPCmds::DoPORTCmd(CFTPSession& session, const std::string& verb, const std::string& param)
{
    return NotYetSupported(session, verb, param);
}

int CFTPCmds::DoPASVCmd(CFTPSession& session, const std::string& verb, const std::string& param)
{
    return NotYetSupported(session, verb, param);
}

int CFTPCmds::DoLISTCmd(CFTPSession& session, const std::string& verb, const std::string& param)
{
    return NotYetSupported(session, verb, param);
}

int CFTPCmds::DoSTORCmd(CFTPSession& session, const std::string& verb, const std::string& param)
{
    return NotYetSupported(session, verb, param);
}

int CFTPCmds::DoRETRCmd(CFTPSession& session, const std::string& verb, const std::string& param)
{
    return NotYetSupported(session, verb, param);
}
