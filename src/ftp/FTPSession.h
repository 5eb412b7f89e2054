#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "datachannel/DirectoryListing.h"
#include "datachannel/DataChannelJob.h"
#include "foundation/CriticalSection.h"
#include "ftp/RecvLineBuffer.h"
#include "iocp/IOCPSessionBase.h"
#include "platform/Tls.h"

class CDataChannelThread;

// Timing constants of control sessions. Atomic so tests can shorten them;
// the exported interface never changes them.
struct tagFTPSessionTimings
{
    std::atomic<int64_t> idleTimeoutMs{180000};
    std::atomic<unsigned> sweepPeriodMs{10000};
    std::atomic<unsigned> loginCheckPeriodMs{1000};  // how often login deadlines are checked
};
tagFTPSessionTimings& FTPSessionTimings();

// One FTP control connection: the completion-port session plus the state of
// one client, the cutting of received bytes into commands, and the replies.
//
// Threads: the worker that delivered the bytes runs ProcessCommands (and so
// every command handler), or, behind a held reply, the worker that takes the
// session's timer (ReleaseHeldReply); any thread may send a reply (data
// channel threads send transfer replies); the session manager reads
// IsIdleTimeout; data channels call Touch.
// Locks: `commandLock` is held while commands run and while received bytes
// are appended, and guards the receive buffer, the held reply and every FTP
// field below (user, password, folders, flags, data address, restart offset);
// `activityLock` guards nLastActivityTick only. pDataChannel is atomic: a
// channel may clear it from its own thread. Inside commandLock a command may
// take the session manager's, the account list's, the data channel manager's
// and the passive port lock, one at a time. `tlsLock` guards the control
// connection's TLS stream: it is taken after commandLock (a reply sent by a
// command) or alone (received bytes, replies from data channels), never the
// other way round, and the connection's send lock is taken inside it, so
// encrypted records leave in the order they were made. bTlsOn and
// nTlsHandshakeStartTick are atomic.
class CFTPSession : public xIOCPSessionBase
{
public:
    CFTPSession();
    ~CFTPSession() override;

    // Back to a fresh, logged-out state for a new connection.
    void Reset() override;

    void Touch();
    bool IsIdleTimeout();

    // Appends a received block; false when the client's unterminated line
    // (or what waits behind a held reply) has grown past the bound (the
    // caller closes the connection).
    bool AppendReceived(const char* data, int32_t length);
    // Cuts the received bytes into lines and runs each command in order,
    // until a command holds its reply (HoldReply). A line holding a control
    // character (below 0x20 but tab) is answered 501 and not run.
    int ProcessCommands();

    // Sends `text` once `delayMs` have passed, on the session's timer, with
    // no thread waiting meanwhile; until then no further command of this
    // connection runs (they wait in the receive buffer). With no delay, or
    // when the timer cannot run, the reply goes at once. commandLock held.
    void HoldReply(const std::string& text, bool closeAfterSend, uint32_t delayMs);
    // The session's timer ran out: sends the held reply and runs the
    // commands that waited behind it. Any worker.
    void ReleaseHeldReply();
    bool IsReplyHeld() const { return bReplyHeld; }

    // Sends `text` + CR LF; 1 when queued, 0 when refused.
    virtual int SendFtpResponse(const std::string& text, bool closeAfterSend = false);
    // "501 Syntax error : Invalid number of parameters. Cmd=<text>".
    int SendInvalidParamReply(const std::string& text);

    std::string GetUserName() const { return strUserName; }
    void SetUserName(const std::string& name) { strUserName = name; }
    std::string GetPassword() const { return strPassword; }
    void SetPassword(const std::string& password) { strPassword = password; }
    bool HasCredentials() const { return !strUserName.empty() && !strPassword.empty(); }
    // Home folder with a trailing separator; the current folder becomes "/".
    void SetHomeDir(const std::wstring& folder);
    std::string GetClientIp() const { return GetRemoteAddress(); }
    // Whether the logged-in account holds every right of `rights`.
    bool May(uint32_t rights) const { return (nRights & rights) == rights; }

    // Data address of the next transfer (PORT or PASV).
    void SetDataAddress(const std::string& ip, uint32_t port)
    {
        strDataIp = ip;
        nDataPort = static_cast<uint16_t>(port);
    }
    std::string GetDataIp() const { return strDataIp; }
    bool HasDataAddress() const { return bPassive != 0 || (!strDataIp.empty() && nDataPort != 0); }

    xCriticalSection& CommandLock() { return commandLock; }

    // ---- TLS of the control connection (AUTH TLS) ----
    // From now on received bytes are decrypted and replies encrypted; what
    // the client sent after the AUTH line in the clear is dropped (it must
    // not pass for protected commands). False when no stream can be made.
    // commandLock held, after the 234 reply went out.
    bool StartTls(const std::shared_ptr<xTlsServerContext>& context);
    bool IsTlsOn() const { return bTlsOn.load(); }
    // TLS is on and its handshake has finished.
    bool IsTlsEstablished() const { return bTlsOn.load() && nTlsHandshakeStartTick.load() == 0; }
    // Received bytes of a TLS connection: runs the handshake, answers it,
    // and appends the decrypted commands for ProcessCommands. False when the
    // connection is to be closed (a broken handshake or record, an orderly
    // TLS close, an overlong line). The receiving worker.
    bool ReceiveTls(const char* data, int32_t length);
    // A handshake begun by AUTH TLS and not finished within the time limit.
    bool IsTlsHandshakeOverdue(int64_t now) const;
    // How the next transfer's data connection is protected. commandLock.
    tagDataProtection DataProtection() const;

    // FTP state of the connection (commandLock).
    std::string strUserName;
    std::string strPassword;
    std::wstring strCurrentDir;
    std::wstring strHomeDir;
    int32_t bLoggedIn = 0;
    int32_t bPassive = 0;
    std::string strDataIp;
    uint16_t nDataPort = 0;
    int64_t nRestOffset = 0;
    bool bLastStoreReplaced = false;  // the last plain STOR's name was taken: see DoSTORCmd
    int32_t nFailedLogins = 0;  // failed PASS on this connection
    uint32_t nRights = 0;  // what the logged-in account may do (service/AccountPermissions.h)
    std::wstring strRenameFrom;          // disk path named by RNFR; empty when none waits for RNTO
    uint32_t nMlstFacts = kAllFacts;     // facts of MLSD and MLST (OPTS MLST)
    int32_t bEpsvAll = 0;                // after EPSV ALL only EPSV opens data connections
    bool bPbszGiven = false;    // PBSZ 0 accepted on the TLS connection
    bool bProtectData = false;  // PROT P: data connections use TLS
    std::atomic<CDataChannelThread*> pDataChannel{nullptr};

private:
    void ResetFtpState();
    void RunCommands();

    // A reply waiting for the session's timer (commandLock).
    bool bReplyHeld = false;
    bool bHeldReplyCloses = false;
    std::string strHeldReply;

    // Sends encrypted: `text` is written into the stream and what it
    // produced is posted. tlsLock held.
    bool SendThroughTls(const std::string& text, bool closeAfterSend);

    xCriticalSection tlsLock;
    std::unique_ptr<xTlsStream> pTls;                 // tlsLock
    // Written under commandLock and tlsLock together, read under either.
    std::shared_ptr<xTlsServerContext> pTlsContext;
    std::string strTlsTag;
    std::atomic<bool> bTlsOn{false};
    std::atomic<int64_t> nTlsHandshakeStartTick{0};  // 0: no handshake under way

    xCriticalSection activityLock;
    int64_t nLastActivityTick = 0;  // activityLock
    std::unique_ptr<RecvLineBuffer> pRecvBuffer;
    xCriticalSection commandLock;
};
