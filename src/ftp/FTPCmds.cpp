#include "ftp/FTPCmds.h"

#include <cstring>

#include "foundation/StrUtils.h"
#include "ftp/FTPSession.h"

namespace
{
// Rows in the order HELP lists them and the search walks them.
const CFTPCmds::tagCmdRow cmdTable[CFTPCmds::kCommandCount] = {
    {"ABOR", "Abort transfer: ABOR", nullptr},
    {"APPE", "Append file: STOR file-name", &CFTPCmds::DoSTORCmd},
    {"BYE", "Logout or break the connection: BYE", nullptr},
    {"CDUP", "Change to parent directory: CDUP", nullptr},
    {"CWD", "Change working directory: CWD [directory-name]", nullptr},
    {"DELE", "Delete file: DELE file-name", nullptr},
    {"DIR", "Get directory listing: DIR [path-name]", &CFTPCmds::DoLISTCmd},
    {"HELP", "Show help: HELP [command]", nullptr},
    {"LIST", "Get directory listing: LIST [path-name]", &CFTPCmds::DoLISTCmd},
    {"LS", "Get directory listing: LIST [path-name]", &CFTPCmds::DoLISTCmd},
    {"NLST", "Get directory listing: LIST [path-name]", &CFTPCmds::DoLISTCmd},
    {"MKD", "Make directory: MKD path-name", nullptr},
    {"XMKD", "Make directory: MKD path-name", nullptr},
    {"NOOP", "Do nothing: NOOP", nullptr},
    {"OPTS", "Options: OPTS UTF8 ON/OFF , OPTS MODE Z LEVEL 1-10 , OPTS MLST Info1;Info2;Info3 etc ", nullptr},
    {"PASS", "Supply a user password: PASS password", nullptr},
    {"PASV", "Set server in passive mode: PASV", &CFTPCmds::DoPASVCmd},
    {"PORT", "Specify the client port number: PORT a0,a1,a2,a3,a4,a5", &CFTPCmds::DoPORTCmd},
    {"PWD", "Get current directory: PWD", nullptr},
    {"XPWD", "Get current directory: PWD", nullptr},
    {"QUIT", "Logout or break the connection: QUIT", nullptr},
    {"REST", "Set restart transfer marker: REST nOffset", nullptr},
    {"RETR", "Get file: RETR file-name", &CFTPCmds::DoRETRCmd},
    {"RMD", "Remove directory: RMD path-name", nullptr},
    {"RNFR", "Specify old path name of file to be renamed: RNFR file-name", nullptr},
    {"RNTO", "Specify new path name of file to be renamed: RNTO file-name", nullptr},
    {"SIZE", "Get filesize: SIZE file-name", nullptr},
    {"STOR", "Store file: STOR file-name", &CFTPCmds::DoSTORCmd},
    {"SYST", "Get operating system type: SYST", nullptr},
    {"TYPE", "Sets the transfer mode (ASCII/Binary).: TYPE [A | I]", nullptr},
    {"USER", "Supply a username: USER username", nullptr},
    {"FEAT", "List all supported extensive commands", nullptr},
};

bool AllowedBeforeLogin(const std::string& verb)
{
    return verb == "USER" || verb == "PASS" || verb == "HELP" || verb == "OPTS";
}
}  // namespace

const CFTPCmds::tagCmdRow* CFTPCmds::FindCommand(const std::string& verb)
{
    for (const auto& row : cmdTable) {
        if (verb == row.szName) {
            return &row;
        }
    }
    return nullptr;
}

int CFTPCmds::DispatchCmd(CFTPSession& session, const std::string& verb, const std::string& param)
{
    if (!AllowedBeforeLogin(verb) && session.bLoggedIn == 0) {
        return session.SendFtpResponse("530 Please login with USER and PASS");
    }
    const tagCmdRow* row = FindCommand(verb);
    if (row != nullptr && row->pfnHandler != nullptr) {
        row->pfnHandler(session, verb, param);
        return 1;
    }
    return session.SendFtpResponse(
        StrFormat("501 Syntax error:Unsupported command or command not understood. [%s %s]",
                  verb.c_str(), param.c_str()));
}
