#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/SingleInstance.h"

// Which reply texts the control connection speaks where the classic server
// and the standard clients disagree (MKD, QUIT, NOOP, SYST, FEAT, and the
// commands allowed before login).
enum class eReplyStyle
{
    Classic,   // the texts devices built against the classic server expect
    Standard,  // the texts RFC 959, 2389 and 3659 clients expect
};

class xTlsServerContext;

// Whether the control connection may or must be protected with AUTH TLS.
enum class eTlsMode
{
    Off,       // AUTH TLS is an unknown command, as it always was
    Allowed,   // clients choose
    Required,  // USER before AUTH TLS and transfers without PROT P are refused
};

// Every setting a host can give through ZENDRO_SetOption, with its default.
// Later settings add a field here and a row in ServiceOptions.cpp.
struct tagServiceSettings
{
    eReplyStyle replyStyle = eReplyStyle::Classic;
    // Root of the log files in place of <executable folder>/Log; absolute
    // (a relative value is taken from the working directory when it is
    // given); empty: the default root.
    std::string logFolder;
    // Dotted IPv4 address the control port and the passive data ports
    // listen on; empty: every local address.
    std::string listenAddress;
    // Also take control connections over IPv6, on the control port (a
    // second socket, IPv6 only), and serve IPv6 clients' data connections.
    bool bListenIPv6 = false;

    // Logins and connections. The defaults hold back a password guesser
    // and leave many honest devices behind one NAT address unharmed: the
    // per-address limit and the lockout are off.
    uint32_t nLoginFailDelayMs = 1000;  // the 530 of a failed PASS waits this long
    uint32_t nLoginAttempts = 3;        // failed PASS on one connection before it is closed
    uint32_t nLoginTimeoutS = 30;       // a connection not logged in by then is closed; 0: never
    uint32_t nMaxPendingLogins = 0;     // connections not logged in held at once; 0: automatic
    uint32_t nMaxPerAddress = 0;        // connections from one address; 0: no limit
    uint32_t nLockoutFailures = 0;      // failed logins of one address that lock it out; 0: off
    uint32_t nLockoutWindowS = 600;     // ... counted within this many seconds
    uint32_t nLockoutDurationS = 900;   // ... for this many seconds

    // Log files of the service: their total size on disk; 0: no bound.
    uint32_t nLogMaxTotalMB = 1024;

    // The file tree: whether a symbolic link inside a home folder may lead
    // out of it (off: such a path is refused by every command).
    bool bLinksMayLeaveHome = false;
    // Rights of the accounts named here (AccountPermissions.h); the name
    // "*" stands for every account not named; without it they have all.
    std::map<std::string, uint32_t> accountRights;

    // An upload that receives nothing for this long ends with 426; 0: never.
    uint32_t nUploadIdleTimeoutS = 300;

    // The passwords of ZENDRO_AddUsr are crypt(3) hashes ("$y$..."), not
    // the passwords themselves; read at every login.
    bool bHashedPasswords = false;

    // FTPS (explicit, AUTH TLS): PEM files of the certificate chain and its
    // key, the mode, and whether a protected data connection must resume
    // the control connection's TLS session.
    std::string tlsCertificateFile;
    std::string tlsKeyFile;
    eTlsMode tlsMode = eTlsMode::Off;
    bool bTlsRequireResume = false;
    uint32_t nTlsHandshakeTimeoutS = 30;  // AUTH TLS to a finished handshake
    // Loaded from the two files when the service starts with TLS on; null
    // when TLS is off or they could not be used (AUTH TLS then answers 431).
    std::shared_ptr<xTlsServerContext> tlsContext;
};

// Connections not logged in that the service holds when the setting is
// automatic: four times the session limit, at least 16.
uint32_t PendingLoginLimit(const tagServiceSettings& settings, int32_t maxSessions);

// The account name of account.permissions that stands for every other one.
inline constexpr const char* kEveryOtherAccount = "*";

// The rights of the account `userName` under `settings`.
uint32_t AccountRightsOf(const tagServiceSettings& settings, const std::string& userName);

// The settings of ZENDRO_SetOption. A value is checked and kept when the
// host gives it (pending); the service takes a snapshot of the pending set
// when it starts (Activate), and every part of the running service reads
// that snapshot, so a setting given while the service runs waits for the
// next start and a running service never sees a half-changed set.
//
// Threads: host threads call SetOption; the service's start (a host thread
// inside ZENDRO_StartService) calls Activate; any thread of the service reads
// Active(). `optionsLock` guards `pending` and `active`; it is held only for
// the copy or the swap and no other lock is taken while it is held, so any
// lock may be held around these calls.
class CServiceOptions : public xSingleInstance<CServiceOptions>
{
public:
    static constexpr int kTaken = 0;
    static constexpr int kUnknownName = -1;
    static constexpr int kRefusedValue = -2;

    // One row of the settings table, for the header, README and tests.
    struct tagSettingInfo
    {
        const char* szName;
        const char* szValues;   // the values it takes, e.g. "classic | standard"
        const char* szDefault;
    };

    CServiceOptions();

    // kTaken, kUnknownName or kRefusedValue; each refusal writes a log line.
    // Null texts are refused.
    int SetOption(const char* name, const char* value);

    // Makes the pending settings the ones in force.
    void Activate();
    // The settings in force: those of the running service, or of the last
    // run, or the defaults before the first start. The snapshot never
    // changes; a new start swaps in a new one.
    std::shared_ptr<const tagServiceSettings> Active() const;
    // The pending settings, as the next start will take them.
    tagServiceSettings Pending() const;
    // Back to the defaults, pending and active. For tests.
    void ResetToDefaults();

    static std::vector<tagSettingInfo> Describe();

private:
    mutable std::mutex optionsLock;
    tagServiceSettings pending;                        // optionsLock
    std::shared_ptr<const tagServiceSettings> active;  // optionsLock
};

// Shorthand for the reply style of the running service.
bool UseStandardReplies();
