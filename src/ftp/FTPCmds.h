#pragma once

#include <cstdint>
#include <string>

#include "platform/ScopedFileSystem.h"

class CFTPSession;

// The command table and the handlers of the control connection, with the
// session-side path functions they share.
//
// Threads: every handler runs on a completion worker inside
// CFTPSession::ProcessCommands with the session's commandLock held, which
// guards every session field they read or write; the verb is already upper
// case. PASS takes the session manager's and the account list's locks, one
// after the other; QUIT and ABOR the data channel manager's. The path
// functions below expect commandLock held as well.
class CFTPCmds
{
public:
    using Handler = int (*)(CFTPSession& session, const std::string& verb, const std::string& param);

    struct tagCmdRow
    {
        char szName[10];
        char szHelp[102];
        Handler pfnHandler;
        // A row added to the classic 32: HELP lists it only with standard
        // replies; the command works with either. (The TLS verbs follow
        // tls.mode instead: HELP lists them while TLS is on.)
        bool bExtension;
    };
    static constexpr int kClassicCommandCount = 32;
    static constexpr int kTlsCommandCount = 4;  // AUTH, PBSZ, PROT, CCC
    static constexpr int kCommandCount = 43;

    // Login gate, table look-up, handler; 1 when a handler ran, otherwise
    // the result of the reply sent.
    static int DispatchCmd(CFTPSession& session, const std::string& verb, const std::string& param);
    static const tagCmdRow* FindCommand(const std::string& verb);

    // TLS (FTPSecurityCmds.cpp). RefusedByTlsPolicy answers a command that
    // tls.mode required forbids here (USER in the clear, a transfer without
    // PROT P); true when it did.
    static bool RefusedByTlsPolicy(CFTPSession& session, const std::string& verb, Handler handler);
    static int DoAUTHCmd(CFTPSession& session, const std::string& verb, const std::string& param);
    static int DoPBSZCmd(CFTPSession& session, const std::string& verb, const std::string& param);
    static int DoPROTCmd(CFTPSession& session, const std::string& verb, const std::string& param);
    static int DoCCCCmd(CFTPSession& session, const std::string& verb, const std::string& param);

    // Login and the simple commands.
    static int DoUSERCmd(CFTPSession& session, const std::string& verb, const std::string& param);
    static int DoPASSCmd(CFTPSession& session, const std::string& verb, const std::string& param);
    static int DoQUITCmd(CFTPSession& session, const std::string& verb, const std::string& param);
    static int DoABORCmd(CFTPSession& session, const std::string& verb, const std::string& param);
    static int DoNOOPCmd(CFTPSession& session, const std::string& verb, const std::string& param);
    static int DoHELPCmd(CFTPSession& session, const std::string& verb, const std::string& param);
    static int DoFEATCmd(CFTPSession& session, const std::string& verb, const std::string& param);
    static int DoSYSTCmd(CFTPSession& session, const std::string& verb, const std::string& param);
    static int DoOPTSCmd(CFTPSession& session, const std::string& verb, const std::string& param);
    static int DoTYPECmd(CFTPSession& session, const std::string& verb, const std::string& param);

    // Folders.
    static int DoCWDCmd(CFTPSession& session, const std::string& verb, const std::string& param);
    static int DoCDUPCmd(CFTPSession& session, const std::string& verb, const std::string& param);
    static int DoPWDCmd(CFTPSession& session, const std::string& verb, const std::string& param);

    // Folders and files on disk.
    static int DoMKDCmd(CFTPSession& session, const std::string& verb, const std::string& param);
    static int DoSIZECmd(CFTPSession& session, const std::string& verb, const std::string& param);
    static int DoDELECmd(CFTPSession& session, const std::string& verb, const std::string& param);
    static int DoRESTCmd(CFTPSession& session, const std::string& verb, const std::string& param);

    // Renames, folder removal, times and machine facts (FTPFileCmds.cpp).
    static int DoRNFRCmd(CFTPSession& session, const std::string& verb, const std::string& param);
    static int DoRNTOCmd(CFTPSession& session, const std::string& verb, const std::string& param);
    static int DoRMDCmd(CFTPSession& session, const std::string& verb, const std::string& param);
    static int DoMDTMCmd(CFTPSession& session, const std::string& verb, const std::string& param);
    static int DoMFMTCmd(CFTPSession& session, const std::string& verb, const std::string& param);
    static int DoMLSTCmd(CFTPSession& session, const std::string& verb, const std::string& param);
    // The facts OPTS MLST names ("type;size;" in any case, unknown names
    // skipped) as bits of DirectoryListing.h, and the reply's text of them.
    static uint32_t ParseMlstFacts(const std::string& text);
    static std::string MlstFactsText(uint32_t facts);

    // Where active data connections may go (FTPDataAddress.cpp).
    // The address and port of a PORT parameter "a0,a1,a2,a3,a4,a5": six
    // decimal numbers of 0 to 255 (pieces after the sixth are ignored); the
    // address in dotted form, the port a4 * 256 + a5. False for anything else.
    static bool ParsePortParam(const std::string& param, std::string& ip, uint16_t& port);
    // The check every command that opens an active data connection (PORT,
    // EPRT) makes of its target: only the client's own address (no bounce
    // to a third host), only a port from 1024 to 65535 (never port 0 nor a
    // privileged service port of the client's machine).
    enum class eActiveTarget
    {
        Allowed,
        NotTheClient,  // answered like a malformed parameter
        RefusedPort,   // answered kRefusedPortReply
    };
    static eActiveTarget CheckActiveTarget(const CFTPSession& session, const std::string& ip, uint32_t port);
    static constexpr const char* kRefusedPortReply = "501 Data connections to ports below 1024 are refused.";
    // The pieces of an EPRT parameter "<d><protocol><d><address><d><port><d>"
    // (RFC 2428), where <d> is any printable character other than a space
    // and the pieces hold no <d>. Only the shape is checked; false otherwise.
    static bool SplitEprtParam(const std::string& param, std::string& protocol, std::string& address,
                               std::string& port);

    // Data connections and transfers (FTPTransferCmds.cpp).
    static int DoPORTCmd(CFTPSession& session, const std::string& verb, const std::string& param);
    static int DoPASVCmd(CFTPSession& session, const std::string& verb, const std::string& param);
    static int DoEPSVCmd(CFTPSession& session, const std::string& verb, const std::string& param);
    static int DoEPRTCmd(CFTPSession& session, const std::string& verb, const std::string& param);
    static int DoMLSDCmd(CFTPSession& session, const std::string& verb, const std::string& param);
    static int DoLISTCmd(CFTPSession& session, const std::string& verb, const std::string& param);
    static int DoSTORCmd(CFTPSession& session, const std::string& verb, const std::string& param);
    static int DoRETRCmd(CFTPSession& session, const std::string& verb, const std::string& param);

    // The session's folders. Disk folders are built with the containment
    // rule (ftp/FTPPath.h) and never lie above the home folder.
    static std::string GetCurrentDirUtf8(const CFTPSession& session);
    static std::wstring GetHomeDir(const CFTPSession& session);
    static std::string GetHomeDirUtf8(const CFTPSession& session);
    static std::wstring GetCurrentDiskDir(const CFTPSession& session);
    static std::string GetCurrentDiskDirUtf8(const CFTPSession& session);
    // The disk path of a client's file or folder name (ResolveClientPath).
    static std::wstring GetClientDiskPath(const CFTPSession& session, const std::string& name);
    // What the session's disk access is confined to: its home folder, with
    // links leading out of it refused unless the links.outside-home setting
    // allows them.
    static xFolderScope GetHomeScope(const CFTPSession& session);
    // Folders one command of the session may make: kMaxFoldersPerCommand,
    // or none without the right to make folders.
    static int NewFolderAllowance(const CFTPSession& session);
    // "550 Permission denied.": the account lacks the right the command
    // needs.
    static int SendPermissionDenied(CFTPSession& session);
    // The folder change of CWD and CDUP (ChangeVirtualDir).
    static bool ChangeDirectory(CFTPSession& session, const std::wstring& path);

    // GUID path parsers that ask the host for storage names (FTPPath.h).
    // The names are raw client or host text: build disk paths from them with
    // GetClientDiskPath or JoinHomePath only.
    static bool GetFileNameWithoutGUID(std::string path, int32_t& mode, std::string& storageName,
                                       std::string& fileName);
    static bool GetFileDirWithoutGUID(std::string path, int32_t& mode, std::string& storageName,
                                      std::string& fileName);
};
