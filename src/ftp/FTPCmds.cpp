#include "ftp/FTPCmds.h"

#include "datachannel/DataChannelManager.h"

#include <cinttypes>
#include <cstring>
#include <iterator>

#include "foundation/FileUtils.h"
#include "foundation/StrUtils.h"
#include "ftp/FTPPath.h"
#include "ftp/FTPSession.h"
#include "ftp/FTPSessionManager.h"
#include "log/FileLog.h"
#include "log/LogText.h"
#include "platform/FileSystem.h"
#include "service/ServiceCounters.h"
#include "service/AccountPermissions.h"
#include "service/FTPUserList.h"
#include "service/ServiceOptions.h"

namespace
{
// Rows in the order HELP lists them and the search walks them. The classic
// 32 rows come in their own order; each row added later sits beside its kin.
const CFTPCmds::tagCmdRow cmdTable[CFTPCmds::kCommandCount] = {
    {"ABOR", "Abort transfer: ABOR", CFTPCmds::DoABORCmd, false},
    {"APPE", "Append file: STOR file-name", CFTPCmds::DoSTORCmd, false},
    {"BYE", "Logout or break the connection: BYE", CFTPCmds::DoQUITCmd, false},
    {"CDUP", "Change to parent directory: CDUP", CFTPCmds::DoCDUPCmd, false},
    {"CWD", "Change working directory: CWD [directory-name]", CFTPCmds::DoCWDCmd, false},
    {"DELE", "Delete file: DELE file-name", CFTPCmds::DoDELECmd, false},
    {"DIR", "Get directory listing: DIR [path-name]", CFTPCmds::DoLISTCmd, false},
    {"EPRT", "Specify the client address and port: EPRT |1|a.b.c.d|port| or |2|ipv6-address|port|",
     CFTPCmds::DoEPRTCmd, true},
    {"EPSV", "Set server in extended passive mode: EPSV [1 | 2 | ALL]", CFTPCmds::DoEPSVCmd, true},
    {"HELP", "Show help: HELP [command]", CFTPCmds::DoHELPCmd, false},
    {"LIST", "Get directory listing: LIST [path-name]", CFTPCmds::DoLISTCmd, false},
    {"LS", "Get directory listing: LIST [path-name]", CFTPCmds::DoLISTCmd, false},
    {"NLST", "Get directory listing: LIST [path-name]", CFTPCmds::DoLISTCmd, false},
    {"MDTM", "Get file modification time: MDTM file-name", CFTPCmds::DoMDTMCmd, true},
    {"MFMT", "Set file modification time: MFMT YYYYMMDDHHMMSS path-name", CFTPCmds::DoMFMTCmd, true},
    {"MKD", "Make directory: MKD path-name", CFTPCmds::DoMKDCmd, false},
    {"XMKD", "Make directory: MKD path-name", CFTPCmds::DoMKDCmd, false},
    {"MLSD", "Get machine-readable directory listing: MLSD [path-name]", CFTPCmds::DoMLSDCmd, true},
    {"MLST", "Get machine-readable facts of one file or directory: MLST [path-name]", CFTPCmds::DoMLSTCmd,
     true},
    {"NOOP", "Do nothing: NOOP", CFTPCmds::DoNOOPCmd, false},
    {"OPTS", "Options: OPTS UTF8 ON/OFF , OPTS MODE Z LEVEL 1-10 , OPTS MLST Info1;Info2;Info3 etc ",
     CFTPCmds::DoOPTSCmd, false},
    {"PASS", "Supply a user password: PASS password", CFTPCmds::DoPASSCmd, false},
    {"PASV", "Set server in passive mode: PASV", CFTPCmds::DoPASVCmd, false},
    {"PORT", "Specify the client port number: PORT a0,a1,a2,a3,a4,a5", CFTPCmds::DoPORTCmd, false},
    {"PWD", "Get current directory: PWD", CFTPCmds::DoPWDCmd, false},
    {"XPWD", "Get current directory: PWD", CFTPCmds::DoPWDCmd, false},
    {"QUIT", "Logout or break the connection: QUIT", CFTPCmds::DoQUITCmd, false},
    {"REST", "Set restart transfer marker: REST nOffset", CFTPCmds::DoRESTCmd, false},
    {"RETR", "Get file: RETR file-name", CFTPCmds::DoRETRCmd, false},
    {"RMD", "Remove directory: RMD path-name", CFTPCmds::DoRMDCmd, false},
    {"XRMD", "Remove directory: RMD path-name", CFTPCmds::DoRMDCmd, true},
    {"RNFR", "Specify old path name of file to be renamed: RNFR file-name", CFTPCmds::DoRNFRCmd, false},
    {"RNTO", "Specify new path name of file to be renamed: RNTO file-name", CFTPCmds::DoRNTOCmd, false},
    {"SIZE", "Get filesize: SIZE file-name", CFTPCmds::DoSIZECmd, false},
    {"STOR", "Store file: STOR file-name", CFTPCmds::DoSTORCmd, false},
    {"SYST", "Get operating system type: SYST", CFTPCmds::DoSYSTCmd, false},
    {"TYPE", "Sets the transfer mode (ASCII/Binary).: TYPE [A | I]", CFTPCmds::DoTYPECmd, false},
    {"USER", "Supply a username: USER username", CFTPCmds::DoUSERCmd, false},
    {"FEAT", "List all supported extensive commands", CFTPCmds::DoFEATCmd, false},
    {"AUTH", "Protect the control connection: AUTH TLS", CFTPCmds::DoAUTHCmd, false},
    {"PBSZ", "Protection buffer size: PBSZ 0", CFTPCmds::DoPBSZCmd, false},
    {"PROT", "Data connection protection: PROT P | C", CFTPCmds::DoPROTCmd, false},
    {"CCC", "Clear command channel (refused)", CFTPCmds::DoCCCCmd, false},
};

const char* const kTooManySessionsReply = "530 Too many connection to the server, please try once again later!";

// Classic replies keep HELP to the classic 32 rows. The TLS verbs are
// listed only while TLS is on: with it off the list stays the one devices
// know.
bool HelpListsRow(const CFTPCmds::tagCmdRow& row, bool standard)
{
    const bool tlsVerb = row.pfnHandler == CFTPCmds::DoAUTHCmd || row.pfnHandler == CFTPCmds::DoPBSZCmd ||
                         row.pfnHandler == CFTPCmds::DoPROTCmd || row.pfnHandler == CFTPCmds::DoCCCCmd;
    if (tlsVerb) {
        return CServiceOptions::Instance().Active()->tlsMode != eTlsMode::Off;
    }
    return standard || !row.bExtension;
}

// With standard replies, clients may also ask what the server is and leave
// before they log in.
bool AllowedBeforeLogin(const std::string& verb)
{
    if (verb == "USER" || verb == "PASS" || verb == "HELP" || verb == "OPTS") {
        return true;
    }
    // Protection comes before the password when TLS is on.
    if (CServiceOptions::Instance().Active()->tlsMode != eTlsMode::Off &&
        (verb == "AUTH" || verb == "PBSZ" || verb == "PROT" || verb == "CCC")) {
        return true;
    }
    return UseStandardReplies() && (verb == "FEAT" || verb == "SYST" || verb == "QUIT" || verb == "BYE");
}

// RFC 959's quoting of a path in a 257 reply: every '"' doubled.
std::string QuotedPath(const std::string& path)
{
    return "\"" + StrReplaceAll(path, "\"", "\"\"") + "\"";
}

// The virtual path a client's folder name stands for, as MKD reports it:
// from the home folder when it begins with "/", otherwise from the current
// folder, its "." and ".." reduced, without a trailing "/" (but "/" itself).
std::string VirtualPathOf(const std::string& currentDir, const std::string& name)
{
    std::string path = !name.empty() && name.front() == '/' ? name : currentDir + "/" + name;
    path = RemoveDotSegments(NormalizeDiskPath(path));
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path.empty() ? std::string("/") : path;
}

// Takes the session's data channel away and hands it to the data channel
// manager, which stops and deletes it. False when there was none.
bool ReleaseSessionDataChannel(CFTPSession& session)
{
    CDataChannelThread* channel = session.pDataChannel.exchange(nullptr);
    if (channel == nullptr) {
        return false;
    }
    CDataChannelManager::Instance().ReleaseDataChannel(channel);
    return true;
}

using GuidParser = bool (*)(const std::string&, const StorageNameAsker&, tagGuidPathParts&);

// Runs a GUID path parser with the host's storage-name callback; the outputs
// change only on success.
bool ParseAskingHost(GuidParser parse, const std::string& path, int32_t& mode, std::string& storageName,
                     std::string& fileName)
{
    tagGuidPathParts parts;
    if (!parse(path, AskHostStorageName, parts)) {
        return false;
    }
    mode = parts.nMode;
    storageName = parts.strStorageName;
    fileName = parts.strFileName;
    return true;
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
    // RNTO must follow its RNFR at once.
    if (verb != "RNTO") {
        session.strRenameFrom.clear();
    }
    const tagCmdRow* row = FindCommand(verb);
    if (row != nullptr && row->pfnHandler != nullptr) {
        if (RefusedByTlsPolicy(session, verb, row->pfnHandler)) {
            return 1;
        }
        row->pfnHandler(session, verb, param);
        return 1;
    }
    return session.SendFtpResponse(
        StrFormat("501 Syntax error:Unsupported command or command not understood. [%s %s]",
                  verb.c_str(), param.c_str()));
}

// ---- Login and the simple commands ----

namespace
{
// A failed PASS: a session that was logged in is logged out, the failure is
// counted for the connection and the address, and the 530 is held back by
// the fail delay (on the session's timer, no worker waits). The connection
// is closed after the 530 that ends its last allowed attempt.
int RefuseAtSessionLimit(CFTPSession& session)
{
    CountEvent(eServiceCounter::SessionsRefused);
    return session.SendFtpResponse(kTooManySessionsReply);
}

int FailLogin(CFTPSession& session, bool lockedOut)
{
    CFTPSessionManager& manager = CFTPSessionManager::Instance();
    const auto settings = CServiceOptions::Instance().Active();
    const std::string address = session.GetClientIp();
    ++session.nFailedLogins;
    if (session.bLoggedIn != 0) {
        session.bLoggedIn = 0;
        session.strHomeDir.clear();
        session.strCurrentDir.clear();
        ReleaseSessionDataChannel(session);
        manager.LogOut(&session);
    }
    CountEvent(eServiceCounter::LoginsFailed);
    const bool lockedNow = manager.RecordLoginFailure(address);
    const bool closing = session.nFailedLogins >= static_cast<int32_t>(settings->nLoginAttempts);
    xFileLog::Instance().Write(
        "CFTPCmds::DoPASSCmd, login failed from %s, user \"%s\", %d of %u attempts on this connection%s",
        address.c_str(), ClientText(session.strUserName).c_str(), session.nFailedLogins,
        settings->nLoginAttempts,
        lockedOut ? ", the address is locked out" : lockedNow ? ", the address is now locked out" : "");
    session.HoldReply("530 Not logged in,user or password incorrect!", closing, settings->nLoginFailDelayMs);
    return 1;
}
}  // namespace

int CFTPCmds::DoUSERCmd(CFTPSession& session, const std::string& verb, const std::string& param)
{
    xFileLog::Instance().Write("CFTPCmds::DoUSERCmd %s %s\n", verb.c_str(), ClientText(param).c_str());
    session.SetUserName(param);
    return session.SendFtpResponse("331 User name ok,need password.");
}

int CFTPCmds::DoPASSCmd(CFTPSession& session, const std::string& verb, const std::string& param)
{
    // The password itself never reaches the log.
    xFileLog::Instance().Write("CFTPCmds::DoPASSCmd %s %s\n", verb.c_str(), "");
    CFTPSessionManager& manager = CFTPSessionManager::Instance();
    if (session.bLoggedIn == 0 && manager.GetLoggedInCount() >= manager.GetLoginLimit()) {
        return RefuseAtSessionLimit(session);
    }
    if (session.strUserName.empty()) {
        return session.SendFtpResponse("503 Login with USER first.");
    }
    session.SetPassword(param);
    if (manager.IsAddressLockedOut(session.GetClientIp())) {
        return FailLogin(session, true);
    }
    std::wstring home;
    if (!session.HasCredentials() ||
        !CFTPUserList::Instance().FindAccount(session.strUserName, session.strPassword, home)) {
        return FailLogin(session, false);
    }
    if (!manager.TryLogIn(&session)) {
        return RefuseAtSessionLimit(session);
    }
    session.SetHomeDir(home);
    session.nRights = AccountRightsOf(*CServiceOptions::Instance().Active(), session.strUserName);
    session.bLoggedIn = 1;
    manager.CountLoginSuccess();
    CountEvent(eServiceCounter::LoginsSucceeded);
    xFileLog::Instance().Write("CFTPCmds::DoPASSCmd, login succeeded from %s, user \"%s\"",
                               session.GetClientIp().c_str(), ClientText(session.strUserName).c_str());
    return session.SendFtpResponse("230 User sucessfully logged in.");
}

int CFTPCmds::DoQUITCmd(CFTPSession& session, const std::string& verb, const std::string& param)
{
    ConsoleTrace("CFTPCmds::DoQUITCmd %s %s\n", verb.c_str(), param.c_str());
    const bool standard = UseStandardReplies();
    if (ReleaseSessionDataChannel(session) && !standard) {
        session.SendFtpResponse("426 Data connection closed.");
    }
    session.strUserName.clear();
    session.strPassword.clear();
    session.bLoggedIn = 0;
    return session.SendFtpResponse(standard ? "221 GoodBye!" : "220 GoodBye!", true);
}

int CFTPCmds::DoABORCmd(CFTPSession& session, const std::string&, const std::string&)
{
    if (ReleaseSessionDataChannel(session)) {
        session.SendFtpResponse("426 Data connection closed.");
    }
    return session.SendFtpResponse("226 ABOR command successful.");
}

int CFTPCmds::DoNOOPCmd(CFTPSession& session, const std::string&, const std::string&)
{
    return session.SendFtpResponse(UseStandardReplies() ? "200 OK" : "220 OK");
}

int CFTPCmds::DoSYSTCmd(CFTPSession& session, const std::string&, const std::string&)
{
    return session.SendFtpResponse(UseStandardReplies() ? "215 UNIX Type: L8" : "215 Windows FTP Server.");
}

int CFTPCmds::DoFEATCmd(CFTPSession& session, const std::string& verb, const std::string& param)
{
    xFileLog::Instance().Write("CFTPCmds::DoFEATCmd %s %s\n", verb.c_str(), ClientText(param).c_str());
    // RFC 2389: each feature line begins with a space. The MLST line marks
    // the facts this session has chosen with "*" (RFC 3659).
    const bool tlsOn = CServiceOptions::Instance().Active()->tlsMode != eTlsMode::Off;
    if (UseStandardReplies()) {
        std::string mlst = " MLST ";
        for (size_t i = 0; i < std::size(kFactNames); ++i) {
            mlst += kFactNames[i];
            mlst += (session.nMlstFacts & (1u << i)) != 0 ? "*;" : ";";
        }
        std::string text = "211-Features:\r\n SIZE\r\n REST STREAM\r\n MDTM\r\n MFMT\r\n" + mlst +
                           "\r\n EPSV\r\n EPRT\r\n UTF8\r\n";
        if (tlsOn) {
            text += " AUTH TLS\r\n AUTH SSL\r\n PBSZ\r\n PROT\r\n";
        }
        return session.SendFtpResponse(text + "211 End");
    }
    std::string text = "211-Features:\r\nSIZE\r\nREST STREAM\r\n";
    if (tlsOn) {
        text += "AUTH TLS\r\nAUTH SSL\r\nPBSZ\r\nPROT\r\n";
    }
    return session.SendFtpResponse(text + "211 End");
}

int CFTPCmds::DoOPTSCmd(CFTPSession& session, const std::string& verb, const std::string& param)
{
    xFileLog::Instance().Write("CFTPCmds::DoOPTSCmd, %s %s\n", verb.c_str(), ClientText(param).c_str());
    // OPTS MLST chooses the facts of MLSD and MLST (RFC 3659); every other
    // option is acknowledged and changes nothing.
    const size_t space = param.find(' ');
    if (StrToUpper(param.substr(0, space)) == "MLST") {
        session.nMlstFacts = ParseMlstFacts(space == std::string::npos ? std::string() : param.substr(space + 1));
        const std::string facts = MlstFactsText(session.nMlstFacts);
        return session.SendFtpResponse(facts.empty() ? "200 MLST OPTS" : "200 MLST OPTS " + facts);
    }
    return session.SendFtpResponse(StrFormat("200 %s OK", verb.c_str()));
}

int CFTPCmds::DoTYPECmd(CFTPSession& session, const std::string& verb, const std::string& param)
{
    xFileLog::Instance().Write("CFTPCmds::DoTYPECmd %s %s\n", verb.c_str(), ClientText(param).c_str());
    return session.SendFtpResponse(StrFormat("200 Type set to %s", param.c_str()));
}

int CFTPCmds::DoHELPCmd(CFTPSession& session, const std::string&, const std::string& param)
{
    const bool standard = UseStandardReplies();
    if (param.empty()) {
        std::string text = "214-The following commands are recognized:\r\n";
        for (const auto& row : cmdTable) {
            if (HelpListsRow(row, standard)) {
                text += row.szHelp;
                text += "\r\n";
            }
        }
        text += "214 HELP command successful.";
        return session.SendFtpResponse(text);
    }
    const std::string word = StrToUpper(param);
    std::string text = "214 ";
    bool matched = false;
    for (const auto& row : cmdTable) {
        if (word == row.szName && HelpListsRow(row, standard)) {
            text += row.szHelp;
            matched = true;
        }
    }
    if (!matched) {
        return session.SendFtpResponse(StrFormat("501 Unknown command %s", word.c_str()));
    }
    return session.SendFtpResponse(text);
}

// ---- The session's folders ----

std::string CFTPCmds::GetCurrentDirUtf8(const CFTPSession& session)
{
    return WideToUtf8(session.strCurrentDir);
}

std::wstring CFTPCmds::GetHomeDir(const CFTPSession& session)
{
    return session.strHomeDir;
}

std::string CFTPCmds::GetHomeDirUtf8(const CFTPSession& session)
{
    return WideToUtf8(session.strHomeDir);
}

std::wstring CFTPCmds::GetCurrentDiskDir(const CFTPSession& session)
{
    return CurrentDiskDir(session.strHomeDir, session.strCurrentDir);
}

std::string CFTPCmds::GetCurrentDiskDirUtf8(const CFTPSession& session)
{
    return WideToUtf8(GetCurrentDiskDir(session));
}

std::wstring CFTPCmds::GetClientDiskPath(const CFTPSession& session, const std::string& name)
{
    return ResolveClientPath(session.strHomeDir, session.strCurrentDir, Utf8ToWide(name));
}

xFolderScope CFTPCmds::GetHomeScope(const CFTPSession& session)
{
    xFolderScope scope;
    scope.strRoot = WideToUtf8(session.strHomeDir);
    scope.bLinksMayLeave = CServiceOptions::Instance().Active()->bLinksMayLeaveHome;
    return scope;
}

int CFTPCmds::NewFolderAllowance(const CFTPSession& session)
{
    return session.May(kRightMakeFolder) ? kMaxFoldersPerCommand : 0;
}

int CFTPCmds::SendPermissionDenied(CFTPSession& session)
{
    return session.SendFtpResponse("550 Permission denied.");
}

bool CFTPCmds::ChangeDirectory(CFTPSession& session, const std::wstring& path)
{
    return ChangeVirtualDir(GetHomeScope(session), session.strHomeDir, session.strCurrentDir, path,
                            NewFolderAllowance(session));
}

bool CFTPCmds::GetFileNameWithoutGUID(std::string path, int32_t& mode, std::string& storageName,
                                      std::string& fileName)
{
    return ParseAskingHost(ParseGuidFilePath, path, mode, storageName, fileName);
}

bool CFTPCmds::GetFileDirWithoutGUID(std::string path, int32_t& mode, std::string& storageName,
                                     std::string& fileName)
{
    return ParseAskingHost(ParseGuidDirPath, path, mode, storageName, fileName);
}

// ---- Folder commands ----

int CFTPCmds::DoCWDCmd(CFTPSession& session, const std::string& verb, const std::string& param)
{
    const std::string path = StrReplaceAll(param, "//", "/");
    xFileLog::Instance().Write("CFTPCmds::DoCWDCmd %s %s\n", verb.c_str(), ClientText(path).c_str());
    if (path.empty()) {
        return session.SendInvalidParamReply(verb);
    }
    if (!ChangeDirectory(session, Utf8ToWide(path))) {
        return session.SendFtpResponse("550 CWD command failed. Permission denied.");
    }
    return session.SendFtpResponse(StrFormat("250 CWD command successful.\"%s\" is current directory.",
                                             GetCurrentDirUtf8(session).c_str()));
}

int CFTPCmds::DoCDUPCmd(CFTPSession& session, const std::string&, const std::string&)
{
    ChangeDirectory(session, L"..");
    return session.SendFtpResponse(StrFormat("250 CDUP command successful.\"%s\" is current directory.",
                                             GetCurrentDirUtf8(session).c_str()));
}

int CFTPCmds::DoPWDCmd(CFTPSession& session, const std::string& verb, const std::string& param)
{
    xFileLog::Instance().Write("CFTPCmds::DoPWDCmd %s %s\n", verb.c_str(), ClientText(param).c_str());
    return session.SendFtpResponse(
        StrFormat("257 \"%s\" is current directory.", GetCurrentDirUtf8(session).c_str()));
}

// ---- Folders and files on disk ----

int CFTPCmds::DoMKDCmd(CFTPSession& session, const std::string& verb, const std::string& param)
{
    std::string path = StrReplaceAll(param, "//", "/");
    xFileLog::Instance().Write("CFTPCmds::DoMKDCmd %s %s\n", verb.c_str(), ClientText(path).c_str());
    const std::string currentDir = GetCurrentDirUtf8(session);
    // Mode 0 makes nothing and needs no right; every other MKD makes folders.
    const bool deviceFolder = IsBareGuid(path) && currentDir == "/2/";
    if (deviceFolder && !session.May(kRightMakeFolder)) {
        return SendPermissionDenied(session);
    }
    if (deviceFolder) {
        // A device opens its own folder "/2/{GUID}/".
        xFileLog::Instance().Write("CFTPCmds::DoMKDCmd only strParam:%s, LinuxDir:%s", ClientText(path).c_str(),
                                   currentDir.c_str());
        const std::string deviceDir = currentDir + path + "/";
        MakeDirectoryTree(GetHomeScope(session), JoinHomePath(session.strHomeDir, Utf8ToWide(deviceDir)),
                          kMaxFoldersPerCommand);
        session.strCurrentDir = Utf8ToWide(deviceDir);
        xFileLog::Instance().Write("CFTPCmds::DoMKDCmd Only GUid, strParam:%s, newCurrentDir:%s ",
                                   ClientText(path).c_str(), deviceDir.c_str());
        path = deviceDir;
    }
    int32_t mode = 0;
    std::string storageName;
    std::string fileName;
    if (!GetFileDirWithoutGUID(path, mode, storageName, fileName)) {
        return session.SendInvalidParamReply(verb + " " + path);
    }
    if (mode != 0 && !session.May(kRightMakeFolder)) {
        return SendPermissionDenied(session);
    }
    const std::wstring target = GetClientDiskPath(session, storageName);
    std::string reply = UseStandardReplies()
                            ? "257 " + QuotedPath(VirtualPathOf(GetCurrentDirUtf8(session), path)) + " created"
                            : StrFormat("200 %s OK", verb.c_str());
    if (mode != 0 && !MakeDirectoryTree(GetHomeScope(session), target, kMaxFoldersPerCommand)) {
        reply = StrFormat("550 %s Failed. Permission denied or Invalid path name", verb.c_str());
        xFileLog::Instance().Write("550 CFTPCmds::DoMKDCmd paht: %s\n", WideToAnsi(target).c_str());
    }
    return session.SendFtpResponse(reply);
}

int CFTPCmds::DoSIZECmd(CFTPSession& session, const std::string& verb, const std::string& param)
{
    std::string name = StrReplaceAll(param, "//", "/");
    xFileLog::Instance().Write("CFTPCmds::DoSIZECmd %s %s\n", verb.c_str(), ClientText(name).c_str());
    if (name.empty()) {
        return session.SendInvalidParamReply(verb + " " + name);
    }
    if (!session.May(kRightList) && !session.May(kRightDownload)) {
        return SendPermissionDenied(session);
    }
    const std::string currentDir = GetCurrentDirUtf8(session);
    if (name.find('/') == std::string::npos && IsGuidPath(currentDir)) {
        // A bare name inside a GUID folder is read as a GUID path.
        name = currentDir + "/" + name;
        if (name.front() == '/') {
            name.erase(0, 1);
        }
    }
    xFileLog::Instance().Write("CFTPCmds::DoSIZECmd New %s %s\n", verb.c_str(), ClientText(name).c_str());
    int32_t mode = 0;
    std::string storageName;
    std::string fileName;
    if (!GetFileNameWithoutGUID(name, mode, storageName, fileName)) {
        return session.SendInvalidParamReply(verb + " " + name);
    }
    // The whole 64-bit size and nothing after it; a missing file or a folder
    // is an error, never a size of 0.
    const std::wstring path = GetClientDiskPath(session, storageName);
    const xFolderScope scope = GetHomeScope(session);
    if (DirectoryExists(scope, path)) {
        return session.SendFtpResponse("550 Not a plain file.");
    }
    const int64_t size = GetFileSize64(scope, path);
    if (size < 0) {
        return session.SendFtpResponse("550 File not found.");
    }
    return session.SendFtpResponse(StrFormat("213 %" PRId64, size));
}

int CFTPCmds::DoDELECmd(CFTPSession& session, const std::string& verb, const std::string& param)
{
    if (param.empty()) {
        return session.SendInvalidParamReply(verb + " " + param);
    }
    if (!session.May(kRightDelete)) {
        return SendPermissionDenied(session);
    }
    const std::wstring path = GetClientDiskPath(session, param);
    const xFolderScope scope = GetHomeScope(session);
    if (!FileExists(scope, path)) {
        return session.SendFtpResponse("550 File not found.");
    }
    if (!DeleteScopedFile(scope, path)) {
        return session.SendFtpResponse(StrFormat("550 Failed to delete file \"%s\"", param.c_str()));
    }
    return session.SendFtpResponse(StrFormat("250  \"%s\" wsa deleted successfully", param.c_str()));
}

int CFTPCmds::DoRESTCmd(CFTPSession& session, const std::string& verb, const std::string& param)
{
    xFileLog::Instance().Write("CFTPCmds::DoRESTCmd %s %s\n", verb.c_str(), ClientText(param).c_str());
    session.nRestOffset = StrToInt64(param);
    return session.SendFtpResponse(StrFormat("350 Restarting at %" PRId64 ".", session.nRestOffset));
}
