#include "datachannel/DataChannelManager.h"
#include "datachannel/DataChannelThread.h"
#include "foundation/FileUtils.h"
#include "foundation/StrUtils.h"
#include "ftp/FTPCmds.h"
#include "ftp/FTPPath.h"
#include "ftp/FTPSession.h"
#include "ftp/ListingTarget.h"
#include "log/FileLog.h"
#include "log/LogText.h"
#include "service/AccountPermissions.h"
#include "service/FTPServiceThread.h"

#include <climits>
#include <utility>

// Data-connection and transfer commands: PORT and PASV make the session's
// data channel, LIST, STOR, APPE and RETR queue jobs on it. The channel
// thread sends every reply of a transfer; these handlers only answer what
// they refuse.
namespace
{
const char* const kBadSequenceReply = "503 Bad sequence of commands.";
const char* const kNoSuchPathReply = "550 No such file or directory.";
const char* const kQueueFullReply = "425 Too many transfers waiting for the data connection.";

std::string PassiveAnnouncement(const std::string& ip, uint16_t port)
{
    return StrFormat("227 Entering Passive Mode(%s,%u,%u).", StrReplaceAll(ip, ".", ",").c_str(),
                     static_cast<unsigned>(port / 256), static_cast<unsigned>(port % 256));
}

// Makes the session's new channel; when none could be made, the old one is
// released all the same, the session is left without a channel and the
// result is false.
bool ReplaceDataChannel(CFTPSession& session, int32_t passive)
{
    CDataChannelManager& manager = CDataChannelManager::Instance();
    if (manager.GreateDataChannel(&session, passive, session.GetDataIp(), session.nDataPort) == nullptr) {
        manager.ReleaseDataChannel(session.pDataChannel.exchange(nullptr));
        return false;
    }
    return true;
}

// Runs `use` on the session's current channel while the manager guarantees
// it exists; false when there is none.
bool WithCurrentChannel(CFTPSession& session, const std::function<void(CDataChannelThread&)>& use)
{
    CDataChannelThread* channel = session.pDataChannel.load();
    return channel != nullptr && CDataChannelManager::Instance().UseChannel(channel, use);
}

// Queues `job` on the session's current channel. With no channel nothing is
// queued and nothing sent; a channel whose queue is full refuses it with
// 425.
int QueueOnCurrentChannel(CFTPSession& session, std::unique_ptr<DataChannelJob> job)
{
    bool queued = true;
    WithCurrentChannel(session, [&](CDataChannelThread& channel) { queued = channel.QueueJob(std::move(job)); });
    return queued ? 1 : session.SendFtpResponse(kQueueFullReply);
}
}  // namespace

int CFTPCmds::DoPORTCmd(CFTPSession& session, const std::string& verb, const std::string& param)
{
    xFileLog::Instance().Write("CFTPCmds::DoPORTCmd %s %s\n", verb.c_str(), ClientText(param).c_str());
    std::string ip;
    uint16_t port = 0;
    if (!ParsePortParam(param, ip, port)) {
        return session.SendInvalidParamReply(param);
    }
    switch (CheckActiveTarget(session, ip, port)) {
    case eActiveTarget::NotTheClient:
        return session.SendInvalidParamReply(param);
    case eActiveTarget::RefusedPort:
        return session.SendFtpResponse(kRefusedPortReply);
    case eActiveTarget::Allowed:
        break;
    }
    session.bPassive = 0;
    session.SetDataAddress(ip, port);
    ReplaceDataChannel(session, 0);
    return session.SendFtpResponse("200 Port command successful.");
}

int CFTPCmds::DoPASVCmd(CFTPSession& session, const std::string& verb, const std::string& param)
{
    xFileLog::Instance().Write("CFTPCmds::DoPASVCmd %s %s\n", verb.c_str(), ClientText(param).c_str());
    std::string announcement;
    // A passive channel is announced again; a data connection it holds
    // without a job is left from a command that was refused, and the client
    // connects anew after this PASV.
    WithCurrentChannel(session, [&announcement](CDataChannelThread& channel) {
        if (channel.IsPassive()) {
            channel.DiscardIdleConnection();
            announcement = PassiveAnnouncement(channel.GetIp(), channel.GetPort());
        }
    });
    if (!announcement.empty()) {
        return session.SendFtpResponse(announcement);
    }
    CFTPServiceThread& service = CFTPServiceThread::Instance();
    const uint16_t port = service.TakePassivePort();
    if (port == 0) {
        return session.SendFtpResponse("550 PASV command failed. Server port resource used up.");
    }
    session.bPassive = 1;
    session.SetDataAddress(service.GetLocalAddress(), port);
    // The new channel announces itself with the 227 reply once it listens.
    if (!ReplaceDataChannel(session, 1)) {
        service.ReturnPassivePort(port);
    }
    return 1;
}

int CFTPCmds::DoLISTCmd(CFTPSession& session, const std::string& verb, const std::string& param)
{
    xFileLog::Instance().Write("CFTPCmds::DoLISTCmd %s %s\n", verb.c_str(), ClientText(param).c_str());
    if (!session.HasDataAddress()) {
        return session.SendFtpResponse(kBadSequenceReply);
    }
    if (!session.May(kRightList)) {
        return SendPermissionDenied(session);
    }
    auto job = std::make_unique<DataChannelJob>();
    job->nKind = DataChannelJob::kListing;
    tagListingRequest& request = job->listing;
    request.format = verb == "NLST" ? eListingFormat::Names : eListingFormat::Long;
    const std::string path = StrReplaceAll(ListArgumentPath(param), "//", "/");
    if (!ResolveListingTarget(GetHomeScope(session), session.strHomeDir, session.strCurrentDir, path, request)) {
        return session.SendFtpResponse(kNoSuchPathReply);
    }
    return QueueOnCurrentChannel(session, std::move(job));
}

int CFTPCmds::DoSTORCmd(CFTPSession& session, const std::string& verb, const std::string& param)
{
    // A restart offset serves the one transfer command that follows it.
    const int64_t restartOffset = std::exchange(session.nRestOffset, 0);
    std::string path = StrReplaceAll(param, "//", "/");
    xFileLog::Instance().Write("CFTPCmds::DoSTORCmd %s %s\n", verb.c_str(), ClientText(Utf8ToAnsi(path)).c_str());
    if (!session.HasDataAddress()) {
        return session.SendFtpResponse(kBadSequenceReply);
    }
    if (path.empty()) {
        return session.SendInvalidParamReply(verb + " " + path);
    }
    if (!session.May(kRightUpload)) {
        return SendPermissionDenied(session);
    }
    // A bare name inside a GUID folder is an upload into that folder.
    const std::string currentDir = GetCurrentDirUtf8(session);
    if (path.find('/') == std::string::npos && IsGuidPath(currentDir)) {
        path = currentDir + "/" + path;
        if (path[0] == '/') {
            path.erase(0, 1);
        }
    }
    path = StrReplaceAll(path, "//", "/");
    xFileLog::Instance().Write("CFTPCmds::DoSTORCmd New %s %s\n", verb.c_str(), ClientText(Utf8ToAnsi(path)).c_str());

    tagGuidPathParts parts;
    if (!ParseGuidFilePath(path, AskHostStorageName, parts)) {
        return session.SendInvalidParamReply(verb + " " + path);
    }
    auto job = std::make_unique<DataChannelJob>();
    job->nKind = DataChannelJob::kUpload;
    job->nStorageMode = parts.nMode;
    // A plain name that begins with "/" names a place below the home folder,
    // as it does for RETR, SIZE and DELE; GUID-tagged names keep the device
    // layout of the current folder.
    const bool fromHome = !IsGuidPath(path) && path[0] == '/';
    const std::wstring startDir = fromHome ? CurrentDiskDir(session.strHomeDir, L"/") : GetCurrentDiskDir(session);
    job->strLocalDir = GetFileDir(NormalizeDiskPath(startDir + L"/"));
    job->strVirtualPath = Utf8ToWide(path);
    job->strStoredName = Utf8ToWide(RemoveDotSegments(parts.strStorageName));
    job->nRestartOffset = restartOffset;
    job->bAppend = verb == "APPE" ? 1 : 0;
    job->scope = GetHomeScope(session);
    // The folders of a name the host chose are the host's to decide; a
    // client's name makes a bounded number of them, and none without the
    // right to make folders.
    job->nMaxNewFolders = parts.bHostNamed ? INT32_MAX : NewFolderAllowance(session);
    job->bMayOverwrite = session.May(kRightOverwrite);
    // Refused before any data moves; the job makes only a new file as well,
    // for one that appears meanwhile.
    const bool onDisk = parts.nMode == 1 || parts.nMode == 2;
    if (onDisk) {
        const std::wstring target = UploadTargetPath(*job);
        if (LeavesScope(job->scope, target) || (!job->bMayOverwrite && FileExists(job->scope, target))) {
            return SendPermissionDenied(session);
        }
    }
    if (session.pDataChannel.load() != nullptr) {
        xFileLog::Instance().Write("CFTPCmds::DoSTORCmd, strParam:%s, nMode:%d", ClientText(Utf8ToAnsi(path)).c_str(),
                                   parts.nMode);
    }
    return QueueOnCurrentChannel(session, std::move(job));
}

int CFTPCmds::DoRETRCmd(CFTPSession& session, const std::string& verb, const std::string& param)
{
    const int64_t restartOffset = std::exchange(session.nRestOffset, 0);
    xFileLog::Instance().Write("CFTPCmds::DoRETRCmd %s %s\n", verb.c_str(), ClientText(Utf8ToAnsi(param)).c_str());
    if (!session.HasDataAddress()) {
        return session.SendFtpResponse(kBadSequenceReply);
    }
    if (param.empty()) {
        return session.SendInvalidParamReply(verb + " " + param);
    }
    if (!session.May(kRightDownload)) {
        return SendPermissionDenied(session);
    }
    auto job = std::make_unique<DataChannelJob>();
    job->nKind = DataChannelJob::kDownload;
    job->strLocalFile = GetClientDiskPath(session, StrReplaceAll(param, "//", "/"));
    job->nRestartOffset = restartOffset;
    job->scope = GetHomeScope(session);
    if (LeavesScope(job->scope, job->strLocalFile)) {
        return SendPermissionDenied(session);
    }
    return QueueOnCurrentChannel(session, std::move(job));
}
