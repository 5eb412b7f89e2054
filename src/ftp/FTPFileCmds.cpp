#include <iterator>

#include "datachannel/DirectoryListing.h"
#include "foundation/Application.h"
#include "foundation/StrUtils.h"
#include "foundation/TimeVal.h"
#include "ftp/FTPCmds.h"
#include "ftp/FTPPath.h"
#include "ftp/FTPSession.h"
#include "log/FileLog.h"
#include "log/LogText.h"
#include "platform/ScopedFileSystem.h"
#include "service/AccountPermissions.h"

// Commands on single files and folders that answer on the control
// connection: RNFR and RNTO, RMD and XRMD, MDTM, MFMT and MLST. Every path
// comes from the client and is made a disk path with GetClientDiskPath, so
// its text never lies outside the home folder; every access goes through
// the session's home scope, so no link leads one out either. None of them
// acts on the home folder itself, and each asks for the account's right.
namespace
{
const char* const kNotFoundReply = "550 File or folder not found.";
const char* const kHomeFolderReply = "550 The home folder cannot be renamed or removed.";

// The disk path of a client's name without trailing separators, so that the
// system reads it as the entry itself.
std::string EntryPath(const CFTPSession& session, const std::string& name)
{
    return WideToUtf8(TrimmedDiskPath(CFTPCmds::GetClientDiskPath(session, name)));
}

bool IsHomeFolder(const CFTPSession& session, const std::string& path)
{
    return TrimmedDiskPath(Utf8ToWide(path)) == TrimmedDiskPath(session.strHomeDir);
}

// Answers, and gives false, for an empty parameter or one that names the
// home folder; otherwise `path` is the entry's disk path.
bool TakeEntryParam(CFTPSession& session, const std::string& verb, const std::string& param, std::string& path)
{
    if (param.empty()) {
        session.SendInvalidParamReply(verb + " " + param);
        return false;
    }
    path = EntryPath(session, param);
    if (IsHomeFolder(session, path)) {
        session.SendFtpResponse(kHomeFolderReply);
        return false;
    }
    return true;
}

void LogCommand(const char* handler, const std::string& verb, const std::string& param)
{
    xFileLog::Instance().Write("CFTPCmds::%s %s %s\n", handler, verb.c_str(), ClientText(param).c_str());
}

// True when the folder holds no entry (or cannot be read: removing it then
// fails and says so).
bool FolderIsEmpty(const xFolderScope& scope, const std::string& path)
{
    xScopedFolderReader reader;
    std::string name;
    bool known = false;
    xPathInfo info;
    return !reader.Open(scope, path) || !reader.Next(name, known, info);
}
}  // namespace

int CFTPCmds::DoRNFRCmd(CFTPSession& session, const std::string& verb, const std::string& param)
{
    LogCommand("DoRNFRCmd", verb, param);
    if (!session.May(kRightRename)) {
        return SendPermissionDenied(session);
    }
    std::string path;
    if (!TakeEntryParam(session, verb, param, path)) {
        return 1;
    }
    // The entry itself, a link as a link: it is renamed, never its target.
    xPathInfo info;
    if (!ScopedQueryEntry(GetHomeScope(session), path, info)) {
        return session.SendFtpResponse(kNotFoundReply);
    }
    session.strRenameFrom = Utf8ToWide(path);
    return session.SendFtpResponse("350 Ready for RNTO.");
}

int CFTPCmds::DoRNTOCmd(CFTPSession& session, const std::string& verb, const std::string& param)
{
    LogCommand("DoRNTOCmd", verb, param);
    const std::string from = WideToUtf8(session.strRenameFrom);
    session.strRenameFrom.clear();
    if (from.empty()) {
        return session.SendFtpResponse("503 Bad sequence of commands.");
    }
    if (!session.May(kRightRename)) {
        return SendPermissionDenied(session);
    }
    std::string to;
    if (!TakeEntryParam(session, verb, param, to)) {
        return 1;
    }
    const xFolderScope scope = GetHomeScope(session);
    xPathInfo source;
    if (!ScopedQueryEntry(scope, from, source)) {
        return session.SendFtpResponse(kNotFoundReply);
    }
    xPathInfo target;
    if (ScopedQueryEntry(scope, to, target) && to != from) {
        // Only a file replaces a file; folders are never replaced, and a
        // replaced file is overwritten.
        if (target.bFolder) {
            return session.SendFtpResponse("550 A folder of that name exists.");
        }
        if (source.bFolder) {
            return session.SendFtpResponse("550 A file of that name exists.");
        }
        if (!session.May(kRightOverwrite)) {
            return SendPermissionDenied(session);
        }
    }
    if (source.bFolder && IsAtOrBelow(Utf8ToWide(to), Utf8ToWide(from)) && to != from) {
        return session.SendFtpResponse("550 A folder cannot be moved into itself.");
    }
    if (!ScopedRename(scope, from, to)) {
        xFileLog::Instance().Write("CFTPCmds::DoRNTOCmd, rename of %s to %s failed, error=%s\n",
                                   ClientText(from).c_str(), ClientText(to).c_str(),
                                   WideToAnsi(GetLastErrorText()).c_str());
        return session.SendFtpResponse("550 Rename failed.");
    }
    return session.SendFtpResponse("250 Rename successful.");
}

int CFTPCmds::DoRMDCmd(CFTPSession& session, const std::string& verb, const std::string& param)
{
    LogCommand("DoRMDCmd", verb, param);
    if (!session.May(kRightDelete)) {
        return SendPermissionDenied(session);
    }
    std::string path;
    if (!TakeEntryParam(session, verb, param, path)) {
        return 1;
    }
    const xFolderScope scope = GetHomeScope(session);
    xPathInfo info;
    if (!ScopedQueryEntry(scope, path, info) || !info.bFolder) {
        return session.SendFtpResponse("550 No such folder.");
    }
    if (IsAtOrBelow(GetCurrentDiskDir(session), Utf8ToWide(path))) {
        return session.SendFtpResponse("550 The current folder cannot be removed.");
    }
    if (!FolderIsEmpty(scope, path)) {
        return session.SendFtpResponse("550 Folder not empty.");
    }
    if (!ScopedRemoveFolder(scope, path)) {
        xFileLog::Instance().Write("CFTPCmds::DoRMDCmd, removal of %s failed, error=%s\n", ClientText(path).c_str(),
                                   WideToAnsi(GetLastErrorText()).c_str());
        return session.SendFtpResponse("550 Remove folder failed.");
    }
    return session.SendFtpResponse("250 Folder removed.");
}

int CFTPCmds::DoMDTMCmd(CFTPSession& session, const std::string& verb, const std::string& param)
{
    LogCommand("DoMDTMCmd", verb, param);
    if (param.empty()) {
        return session.SendInvalidParamReply(verb + " " + param);
    }
    // Like SIZE: what a client may list or download, it may ask the time of.
    if (!session.May(kRightList) && !session.May(kRightDownload)) {
        return SendPermissionDenied(session);
    }
    xPathInfo info;
    if (!ScopedQueryPath(GetHomeScope(session), EntryPath(session, param), info)) {
        return session.SendFtpResponse("550 File not found.");
    }
    if (!info.bRegularFile) {
        return session.SendFtpResponse("550 Not a plain file.");
    }
    return session.SendFtpResponse("213 " + FormatTimeVal(info.nWriteSeconds));
}

// "MFMT YYYYMMDDHHMMSS[.sss] path": the time is UTC; the reply gives it back
// with the path (draft-somers-ftp-mfxx). Setting a time changes the file,
// so it takes the right to overwrite.
int CFTPCmds::DoMFMTCmd(CFTPSession& session, const std::string& verb, const std::string& param)
{
    LogCommand("DoMFMTCmd", verb, param);
    const size_t space = param.find(' ');
    const std::string timeText = param.substr(0, space);
    const std::string name = space == std::string::npos ? std::string() : param.substr(space + 1);
    if (name.empty()) {
        return session.SendInvalidParamReply(verb + " " + param);
    }
    if (!session.May(kRightOverwrite)) {
        return SendPermissionDenied(session);
    }
    int64_t seconds = 0;
    uint32_t nanoseconds = 0;
    if (!ParseTimeVal(timeText, seconds, nanoseconds)) {
        return session.SendFtpResponse("501 Invalid time: " + timeText);
    }
    const xFolderScope scope = GetHomeScope(session);
    const std::string path = EntryPath(session, name);
    xPathInfo info;
    if (!ScopedQueryPath(scope, path, info)) {
        return session.SendFtpResponse("550 File not found.");
    }
    if (!ScopedSetWriteTime(scope, path, seconds, nanoseconds)) {
        return session.SendFtpResponse("550 The time cannot be set.");
    }
    return session.SendFtpResponse("213 Modify=" + FormatTimeVal(seconds) + "; " + name);
}

// RFC 3659: the facts of one entry on the control connection, between a
// "250-" and a "250 End" line; the entry line starts with a space and ends
// with the path as the client gave it (its current folder without one).
int CFTPCmds::DoMLSTCmd(CFTPSession& session, const std::string& verb, const std::string& param)
{
    LogCommand("DoMLSTCmd", verb, param);
    if (!session.May(kRightList)) {
        return SendPermissionDenied(session);
    }
    const std::string shown = param.empty() ? GetCurrentDirUtf8(session) : param;
    tagDirEntry entry;
    if (!ReadDirEntry(GetHomeScope(session), Utf8ToWide(EntryPath(session, param)), entry)) {
        return session.SendFtpResponse(kNotFoundReply);
    }
    return session.SendFtpResponse("250-Listing " + shown + "\r\n " +
                                   EntryFacts(entry, session.nMlstFacts, session.nRights) + " " + shown +
                                   "\r\n250 End");
}

uint32_t CFTPCmds::ParseMlstFacts(const std::string& text)
{
    uint32_t facts = 0;
    for (const std::string& name : StrSplit(text, ";")) {
        const std::string wanted = StrToUpper(name);
        for (size_t i = 0; i < std::size(kFactNames); ++i) {
            if (wanted == StrToUpper(kFactNames[i])) {
                facts |= 1u << i;
            }
        }
    }
    return facts;
}

std::string CFTPCmds::MlstFactsText(uint32_t facts)
{
    std::string text;
    for (size_t i = 0; i < std::size(kFactNames); ++i) {
        if ((facts & (1u << i)) != 0) {
            text += kFactNames[i];
            text += ';';
        }
    }
    return text;
}
