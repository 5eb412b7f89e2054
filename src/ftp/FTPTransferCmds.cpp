#include "datachannel/DataChannelManager.h"
#include "datachannel/DataChannelThread.h"
#include "foundation/FileUtils.h"
#include "foundation/StrUtils.h"
#include "ftp/FTPCmds.h"
#include "ftp/FTPPath.h"
#include "ftp/FTPSession.h"
#include "ftp/ListingTarget.h"
#include "log/FileLog.h"
#include "log/LogBatch.h"
#include "log/LogText.h"
#include "platform/StreamSocket.h"
#include "service/AccountPermissions.h"
#include "service/FTPServiceThread.h"

#include <climits>
#include <utility>

// Data-connection and transfer commands: PORT, PASV, EPRT and EPSV make the
// session's data channel, LIST, MLSD, STOR, APPE and RETR queue jobs on it.
// The channel thread sends every reply of a transfer; these handlers only
// answer what they refuse.
namespace
{
const char* const kBadSequenceReply = "503 Bad sequence of commands.";
const char* const kNoSuchPathReply = "550 No such file or directory.";
const char* const kQueueFullReply = "425 Too many transfers waiting for the data connection.";
const char* const kEpsvAllReply = "503 Only EPSV is allowed after EPSV ALL.";

// RFC 2428's numbers of the two network protocols.
const char* const kProtocolIPv4 = "1";
const char* const kProtocolIPv6 = "2";

// The protocol number of the control connection, the one network a data
// connection of this session can use.
std::string ControlProtocol(const CFTPSession& session)
{
    return IPAddressFamily(session.GetClientIp()) == 6 ? kProtocolIPv6 : kProtocolIPv4;
}

std::string UnsupportedProtocolReply(const CFTPSession& session)
{
    return "522 Network protocol not supported, use (" + ControlProtocol(session) + ")";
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

// PASV and EPSV: a passive channel that is current is announced again (no
// new port is taken, so a flood of them costs nothing); otherwise a port is
// taken from the pool and a new channel announces itself once it listens.
int EnterPassiveMode(CFTPSession& session, int32_t kind)
{
    std::string announcement;
    // A data connection the current channel holds without a job is left from
    // a command that was refused, and the client connects anew after this.
    WithCurrentChannel(session, [&announcement, kind](CDataChannelThread& channel) {
        if (channel.IsPassive()) {
            channel.DiscardIdleConnection();
            announcement = kind == CDataChannelThread::kExtendedPassive
                               ? CDataChannelThread::ExtendedPassiveReply(channel.GetPort())
                               : CDataChannelThread::PassiveReply(channel.GetIp(), channel.GetPort());
        }
    });
    if (!announcement.empty()) {
        return session.SendFtpResponse(announcement);
    }
    // The new channel's thread logs and replies on its own from here.
    xLogBatch::FlushThisThread();
    CFTPServiceThread& service = CFTPServiceThread::Instance();
    const uint16_t port = service.TakePassivePort();
    if (port == 0) {
        return session.SendFtpResponse(kind == CDataChannelThread::kExtendedPassive
                                           ? "550 EPSV command failed. Server port resource used up."
                                           : "550 PASV command failed. Server port resource used up.");
    }
    session.bPassive = 1;
    session.SetDataAddress(service.GetLocalAddress(), port);
    if (!ReplaceDataChannel(session, kind)) {
        service.ReturnPassivePort(port);
    }
    return 1;
}

// PORT and EPRT once their target is checked.
int EnterActiveMode(CFTPSession& session, const std::string& ip, uint16_t port, const char* reply)
{
    session.bPassive = 0;
    session.SetDataAddress(ip, port);
    ReplaceDataChannel(session, CDataChannelThread::kActive);
    return session.SendFtpResponse(reply);
}

// 1 to 5 decimal digits and nothing else.
bool ReadPortNumber(const std::string& text, uint32_t& port)
{
    uint64_t number = 0;
    if (!ParseDecimalDigits(text, 5, number)) {
        return false;
    }
    port = static_cast<uint32_t>(number);
    return true;
}

// The job of a listing command (LIST and its kin, MLSD); nullptr, with the
// refusal answered, when the session has no data address or may not list.
std::unique_ptr<DataChannelJob> NewListingJob(CFTPSession& session)
{
    if (!session.HasDataAddress()) {
        session.SendFtpResponse(kBadSequenceReply);
        return nullptr;
    }
    if (!session.May(kRightList)) {
        CFTPCmds::SendPermissionDenied(session);
        return nullptr;
    }
    auto job = std::make_unique<DataChannelJob>();
    job->nKind = DataChannelJob::kListing;
    return job;
}

// Queues `job` on the session's current channel. With no channel nothing is
// queued and nothing sent; a channel whose queue is full refuses it with
// 425.
int QueueOnCurrentChannel(CFTPSession& session, std::unique_ptr<DataChannelJob> job)
{
    bool queued = true;
    job->protection = session.DataProtection();
    // The channel's thread logs the job's lines after the command's.
    xLogBatch::FlushThisThread();
    WithCurrentChannel(session, [&](CDataChannelThread& channel) { queued = channel.QueueJob(std::move(job)); });
    return queued ? 1 : session.SendFtpResponse(kQueueFullReply);
}
}  // namespace

int CFTPCmds::DoPORTCmd(CFTPSession& session, const std::string& verb, const std::string& param)
{
    xFileLog::Instance().Write("CFTPCmds::DoPORTCmd %s %s\n", verb.c_str(), ClientText(param).c_str());
    if (session.bEpsvAll != 0) {
        return session.SendFtpResponse(kEpsvAllReply);
    }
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
    return EnterActiveMode(session, ip, port, "200 Port command successful.");
}

int CFTPCmds::DoPASVCmd(CFTPSession& session, const std::string& verb, const std::string& param)
{
    xLogBatch batch;
    xFileLog::Instance().Write("CFTPCmds::DoPASVCmd %s %s\n", verb.c_str(), ClientText(param).c_str());
    if (session.bEpsvAll != 0) {
        return session.SendFtpResponse(kEpsvAllReply);
    }
    // A 227 reply can only name an IPv4 address.
    if (ControlProtocol(session) != kProtocolIPv4) {
        return session.SendFtpResponse("425 PASV is for IPv4; use EPSV.");
    }
    return EnterPassiveMode(session, CDataChannelThread::kPassive);
}

// RFC 2428: "EPSV" or "EPSV <protocol>" answers 229 with the port alone;
// "EPSV ALL" answers 200, and from then on only EPSV opens data connections.
int CFTPCmds::DoEPSVCmd(CFTPSession& session, const std::string& verb, const std::string& param)
{
    xLogBatch batch;
    xFileLog::Instance().Write("CFTPCmds::DoEPSVCmd %s %s\n", verb.c_str(), ClientText(param).c_str());
    if (StrToUpper(param) == "ALL") {
        session.bEpsvAll = 1;
        return session.SendFtpResponse("200 EPSV ALL command successful.");
    }
    if (!param.empty()) {
        uint32_t protocol = 0;
        if (!ReadPortNumber(param, protocol)) {
            return session.SendInvalidParamReply(verb + " " + param);
        }
        if (std::to_string(protocol) != ControlProtocol(session)) {
            return session.SendFtpResponse(UnsupportedProtocolReply(session));
        }
    }
    return EnterPassiveMode(session, CDataChannelThread::kExtendedPassive);
}

// RFC 2428: "EPRT |1|132.235.1.2|6275|" or "EPRT |2|::1|6275|". The data
// connection goes only to the client's own address, as for PORT.
int CFTPCmds::DoEPRTCmd(CFTPSession& session, const std::string& verb, const std::string& param)
{
    xFileLog::Instance().Write("CFTPCmds::DoEPRTCmd %s %s\n", verb.c_str(), ClientText(param).c_str());
    if (session.bEpsvAll != 0) {
        return session.SendFtpResponse(kEpsvAllReply);
    }
    std::string protocol;
    std::string address;
    std::string portText;
    uint32_t port = 0;
    if (!SplitEprtParam(param, protocol, address, portText) || !ReadPortNumber(portText, port)) {
        return session.SendInvalidParamReply(verb + " " + param);
    }
    if (protocol != ControlProtocol(session)) {
        return session.SendFtpResponse(UnsupportedProtocolReply(session));
    }
    const int family = protocol == kProtocolIPv4 ? 4 : 6;
    if (IPAddressFamily(address) != family) {
        return session.SendInvalidParamReply(verb + " " + param);
    }
    switch (CheckActiveTarget(session, address, port)) {
    case eActiveTarget::NotTheClient:
        return session.SendInvalidParamReply(verb + " " + param);
    case eActiveTarget::RefusedPort:
        return session.SendFtpResponse(kRefusedPortReply);
    case eActiveTarget::Allowed:
        break;
    }
    return EnterActiveMode(session, address, static_cast<uint16_t>(port), "200 EPRT command successful.");
}

int CFTPCmds::DoLISTCmd(CFTPSession& session, const std::string& verb, const std::string& param)
{
    xFileLog::Instance().Write("CFTPCmds::DoLISTCmd %s %s\n", verb.c_str(), ClientText(param).c_str());
    auto job = NewListingJob(session);
    if (!job) {
        return 1;
    }
    tagListingRequest& request = job->listing;
    request.format = verb == "NLST" ? eListingFormat::Names : eListingFormat::Long;
    const std::string path = StrReplaceAll(ListArgumentPath(param), "//", "/");
    if (!ResolveListingTarget(GetHomeScope(session), session.strHomeDir, session.strCurrentDir, path, request)) {
        return session.SendFtpResponse(kNoSuchPathReply);
    }
    return QueueOnCurrentChannel(session, std::move(job));
}

// RFC 3659: the machine listing of a folder (never of a file) over the data
// channel; the parameter is a path only, no options.
int CFTPCmds::DoMLSDCmd(CFTPSession& session, const std::string& verb, const std::string& param)
{
    xFileLog::Instance().Write("CFTPCmds::DoMLSDCmd %s %s\n", verb.c_str(), ClientText(param).c_str());
    auto job = NewListingJob(session);
    if (!job) {
        return 1;
    }
    tagListingRequest& request = job->listing;
    request.format = eListingFormat::Facts;
    request.nFacts = session.nMlstFacts;
    request.nRights = session.nRights;
    request.scope = GetHomeScope(session);
    request.strFolder = GetClientDiskPath(session, StrReplaceAll(param, "//", "/"));
    if (!DirectoryExists(request.scope, request.strFolder)) {
        return session.SendFtpResponse(FileExists(request.scope, request.strFolder) ? "501 Not a folder."
                                                                                   : kNoSuchPathReply);
    }
    return QueueOnCurrentChannel(session, std::move(job));
}

namespace
{
// A plain STOR (no REST, not APPE) to a new name makes its file here: made
// within the home, it needs no look-up of its own to show that the name
// stays inside, and a look-up of a name that is not there waits for the
// folder while other uploads create files in it. Making a file whose name
// is taken costs more than looking it up, so a session whose last STOR
// found its name taken (a device sending the same names again) has its
// names looked up first, until one is new.
bool PrepareNewFile(CFTPSession& session, DataChannelJob& job, int64_t restartOffset, const std::wstring& target)
{
    if (restartOffset > 0 || job.bAppend != 0 || session.bLastStoreReplaced) {
        return false;
    }
    bool nameTaken = false;
    job.prepared = CPreparedUpload::Make(job.scope, target, nameTaken);
    session.bLastStoreReplaced = nameTaken;
    return job.prepared != nullptr;
}
}  // namespace

int CFTPCmds::DoSTORCmd(CFTPSession& session, const std::string& verb, const std::string& param)
{
    xLogBatch batch;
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
        if (!PrepareNewFile(session, *job, restartOffset, target)) {
            bool present = false;
            if (LeavesScope(job->scope, target, &present) ||
                (!job->bMayOverwrite && FileExists(job->scope, target))) {
                return SendPermissionDenied(session);
            }
            if (restartOffset <= 0 && job->bAppend == 0) {
                session.bLastStoreReplaced = present;
            }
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
