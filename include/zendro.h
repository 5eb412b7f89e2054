/*
 * zendro.h - public interface of libzendro, an embeddable FTP server for
 * hosts that collect files from networked devices.
 *
 * A host loads the library, configures it with the functions below, starts
 * the service on a port and receives uploads through the callbacks. The
 * twelve functions of the classic interface return 0 and report no failure;
 * the functions added since (below them) say what their results mean. See
 * README.md for the call order and the threads each callback runs on.
 */
#ifndef ZENDRO_H
#define ZENDRO_H

#include <stdint.h>

#if defined(_WIN32)
#  define ZENDRO_CALL __stdcall
#  if defined(ZENDRO_BUILDING_LIBRARY)
#    define ZENDRO_API __declspec(dllexport)
#  else
#    define ZENDRO_API __declspec(dllimport)
#  endif
#else
#  define ZENDRO_CALL
#  if defined(ZENDRO_BUILDING_LIBRARY)
#    define ZENDRO_API __attribute__((visibility("default")))
#  else
#    define ZENDRO_API
#  endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Upload started. *uploadHandle is 0 on entry; a value the host stores there
 * is passed to the data and finished callbacks of the same upload. guidText is
 * the device GUID of the upload's path (empty in storage mode 1). port is the
 * data channel's port. Runs on the upload's data channel thread. Result
 * ignored. */
typedef int (ZENDRO_CALL *ZENDRO_OnFileUploadStart)(uint64_t* uploadHandle,
                                                    const char* guidText,
                                                    unsigned int port,
                                                    void* userData);

/* One received block (1..65536 bytes) in storage modes 0 and 2. fileOffset is
 * where the block belongs, in its low 32 bits: past 4 GiB it wraps, so hosts
 * that may see such uploads register ZENDRO_OnFileUploadData64 instead.
 * Return 0 to abort the upload. */
typedef int (ZENDRO_CALL *ZENDRO_OnFileUploadData)(uint64_t uploadHandle,
                                                   const char* data,
                                                   int length,
                                                   unsigned int fileOffset,
                                                   void* userData);

/* The same with a 64-bit fileOffset, for uploads past 4 GiB (library 1.1;
 * ZENDRO_RegisterOnFileUploadData64Callback). */
typedef int (ZENDRO_CALL *ZENDRO_OnFileUploadData64)(uint64_t uploadHandle,
                                                     const char* data,
                                                     int length,
                                                     uint64_t fileOffset,
                                                     void* userData);

/* Upload ended: result 1 for success, 0 for failure. Result ignored. */
typedef int (ZENDRO_CALL *ZENDRO_OnFileUploadFinished)(uint64_t uploadHandle,
                                                       int result,
                                                       void* userData);

/* Storage name for a GUID: kind 0 asks for a file name, 1 for a folder name.
 * nameOut is a zeroed 260-byte buffer; write at most 259 bytes and a NUL and
 * return non-zero, or return 0 for no name. Runs on a control-connection
 * worker while that session's commands are held. */
typedef int (ZENDRO_CALL *ZENDRO_OnGetFtpStoragedFileName)(unsigned int kind,
                                                           const char* guidText,
                                                           char* nameOut,
                                                           void* userData);

/* Message callback: stored and handed to every data channel, never called. */
typedef int (ZENDRO_CALL *ZENDRO_OnMsg)(int code, const char* text, void* userData);

ZENDRO_API int ZENDRO_CALL ZENDRO_Initialize(void);
ZENDRO_API int ZENDRO_CALL ZENDRO_SetMaxSession(unsigned short maxSessions);
ZENDRO_API int ZENDRO_CALL ZENDRO_StartService(const char* bindAddress, unsigned short port);
ZENDRO_API int ZENDRO_CALL ZENDRO_CloseService(void);
ZENDRO_API int ZENDRO_CALL ZENDRO_AddUsr(char* userName, const char* password,
                                         const char* homeDir, int flags);
ZENDRO_API int ZENDRO_CALL ZENDRO_SetPassivePorts(unsigned short firstPort,
                                                  unsigned short lastPort);
ZENDRO_API int ZENDRO_CALL ZENDRO_RegisterOnMsgCallback(void* userData, ZENDRO_OnMsg callback);
ZENDRO_API int ZENDRO_CALL ZENDRO_RegisterOnFileUploadStartCallback(
    void* userData, ZENDRO_OnFileUploadStart callback);
ZENDRO_API int ZENDRO_CALL ZENDRO_RegisterOnGetFtpStoragedFileNameCallback(
    void* userData, ZENDRO_OnGetFtpStoragedFileName callback);
ZENDRO_API int ZENDRO_CALL ZENDRO_RegisterOnFileUploadDataCallback(
    void* userData, ZENDRO_OnFileUploadData callback);
ZENDRO_API int ZENDRO_CALL ZENDRO_RegisterOnFileUploadFinishedCallback(
    void* userData, ZENDRO_OnFileUploadFinished callback);
ZENDRO_API int ZENDRO_CALL ZENDRO_Free(void);

/* ---- Additions (library version 1.1) ---- */

/* Gives one setting before the service starts; it takes effect at the next
 * ZENDRO_StartService. Returns 0 when the setting was taken, -1 for an
 * unknown name, -2 for a value it refuses; each refusal writes a log line.
 *
 *   name        values                 default   what it does
 *   replies     classic | standard     classic   standard: MKD answers
 *               257 "<path>" created, QUIT/BYE "221 GoodBye!" (no 426 for a
 *               released passive channel), NOOP "200 OK", SYST "215 UNIX
 *               Type: L8", FEAT lists the supported features (one a line,
 *               each after a space), HELP lists every command, and FEAT,
 *               SYST, QUIT and BYE work before login. classic keeps the
 *               replies devices built against the classic server rely on.
 *   log.folder  a folder               ""        the folder that takes the
 *               place of <executable folder>/Log (a relative folder is taken
 *               from the working directory when the setting is given).
 *               ZENDRO_Initialize uses it too when it was given before.
 *   listen.address  dotted IPv4 | ""   ""        the local address the
 *               control port and the passive data ports listen on; "" or
 *               0.0.0.0: every local address. Without a bindAddress for
 *               ZENDRO_StartService, passive replies announce it.
 *   login.fail-delay-ms      0..60000   1000   the 530 of a failed PASS is
 *               sent this late; the connection's next commands wait for it
 *               (no thread waits meanwhile).
 *   login.attempts           1..100     3      failed PASS on one connection;
 *               the connection is closed after the 530 of the last one.
 *   login.timeout-s          0 | 1..86400   30   a connection not logged in
 *               this long is closed; 0: never.
 *   login.max-pending        auto | 1..1000000   auto   connections not yet
 *               logged in held at once (auto: 4 x the session limit, at
 *               least 16); more are answered 421 and closed. The limit of
 *               ZENDRO_SetMaxSession counts logged-in sessions only.
 *   connections.per-address  0 | 1..1000000   0   connections from one
 *               client address; more are answered 421 and closed. 0: no
 *               limit (devices behind one NAT address share it).
 *   lockout.failures         0 | 1..1000   0   failed logins of one address
 *               within lockout.window-s (1..86400, 600) that refuse its
 *               logins and connections for lockout.duration-s (1..604800,
 *               900). 0: off.
 *   log.max-total-mb         0 | 30..1000000   1024   total size of the
 *               service's log files (MiB); the oldest go first. 0: no bound.
 *   links.outside-home  refuse | follow  refuse  whether a symbolic link
 *               inside a home folder may lead out of it; refuse: every
 *               command answers 550 for such a path (links that stay inside
 *               work; write them relative).
 *   account.permissions  NAME:RIGHTS | *:RIGHTS  *:all  what the account
 *               NAME (or every account not named, *) may do; repeat it for
 *               more accounts. RIGHTS is a comma list of all, none,
 *               download, upload, overwrite, delete, rename, mkdir, list,
 *               and -right to take one away: "dropbox:upload" makes an
 *               upload-only drop box, "*:all,-delete" keeps files from
 *               being deleted. Refused commands answer 550.
 *   upload.idle-timeout-s  0..86400  300  an upload that receives nothing
 *               for this many seconds ends with 426 (and result 0); 0: it
 *               waits for ever.
 *   listen.ipv6 on | off               off       on: control connections
 *               are also taken over IPv6, on the same port (a second,
 *               IPv6-only socket, so IPv4 clients keep their plain
 *               addresses); EPSV and EPRT serve IPv6 clients, and data
 *               connections come only from the client's own address. With
 *               listen.address set, IPv6 is not served.
 *   accounts.hashed  no | yes  no  yes: the passwords of ZENDRO_AddUsr are
 *               crypt(3) hashes ("$y$..." yescrypt) the login is checked
 *               against; no: plain passwords, as before.
 *   tls.certificate  PEM file  ""  the certificate chain of FTPS (AUTH TLS);
 *               a file that cannot be read is refused (-2, logged).
 *   tls.key     PEM file  ""  its private key; refused like it.
 *   tls.mode    off | allowed | required  off  allowed: AUTH TLS, PBSZ 0 and
 *               PROT P protect the control and data connections; required:
 *               USER before AUTH TLS (530) and transfers without PROT P
 *               (521) are refused. The Windows build refuses all but off.
 *   tls.data-resume  optional | required  optional  required: a protected
 *               data connection must resume the control connection's TLS
 *               session (522 otherwise).
 *   tls.handshake-timeout-s  1..600  30  a TLS handshake not done by then
 *               ends its connection.
 */
ZENDRO_API int ZENDRO_CALL ZENDRO_SetOption(const char* name, const char* value);

/* ---- Additions (library version 1.2) ---- */

/* Service states, as ZENDRO_GetServiceState returns them. */
#define ZENDRO_SERVICE_STOPPED  0 /* not started, or stopped by ZENDRO_CloseService */
#define ZENDRO_SERVICE_STARTING 1 /* ZENDRO_StartService was called; not listening yet */
#define ZENDRO_SERVICE_RUNNING  2 /* the control port listens */
#define ZENDRO_SERVICE_FAILED   3 /* the control port could not be opened (in use,
                                   * no such local address, no permission): the
                                   * log line "Ftp Server failed to start on port
                                   * N: <reason>" says why. The service has ended;
                                   * ZENDRO_StartService may try again. */

/* The state of the service. Any thread, at any time. */
ZENDRO_API int ZENDRO_CALL ZENDRO_GetServiceState(void);

/* Counts since the library was loaded (the counters keep counting across
 * restarts of the service). Later versions only append fields. */
#define ZENDRO_STATISTICS_VERSION 1
typedef struct ZENDRO_Statistics
{
    uint32_t structSize;         /* in: sizeof(ZENDRO_Statistics); out: bytes filled */
    uint32_t version;            /* out: ZENDRO_STATISTICS_VERSION of the library */
    int32_t serviceState;        /* ZENDRO_SERVICE_... */
    uint32_t reserved;           /* 0 */
    uint64_t sessionsAccepted;   /* control connections greeted with 220 */
    uint64_t sessionsRefused;    /* connections turned away at the session limit */
    uint64_t sessionsActive;     /* control connections open now */
    uint64_t loginsSucceeded;    /* PASS answered 230 */
    uint64_t loginsFailed;       /* PASS with a wrong user name or password */
    uint64_t uploadsSucceeded;   /* STOR and APPE answered 226 */
    uint64_t uploadsFailed;      /* STOR and APPE answered otherwise */
    uint64_t downloadsSucceeded; /* RETR answered 226 */
    uint64_t downloadsFailed;    /* RETR that ended otherwise */
    uint64_t bytesReceived;      /* data-connection bytes received (uploads) */
    uint64_t bytesSent;          /* data-connection bytes sent (downloads, listings) */
} ZENDRO_Statistics;

/* Fills the fields of *stats that fit in stats->structSize, which the host
 * sets to sizeof(ZENDRO_Statistics) first; a host built against an older
 * header gets the fields it knows, a newer host the ones this library has
 * (structSize and version say which). Returns 0, or -2 when stats is null or
 * structSize is below 16. Any thread, at any time; each counter is exact at
 * its own moment of reading. */
ZENDRO_API int ZENDRO_CALL ZENDRO_GetStatistics(ZENDRO_Statistics* stats);

/* One finished upload, for hosts that act on stored files (copy them to
 * object storage, queue them): what OnFileUploadStart and
 * OnFileUploadFinished do not say. Texts are UTF-8 and valid during the
 * call only. Later versions only append fields. */
#define ZENDRO_UPLOAD_REPORT_VERSION 1
typedef struct ZENDRO_UploadReport
{
    uint32_t structSize;       /* sizeof(ZENDRO_UploadReport) of the library */
    uint32_t version;          /* ZENDRO_UPLOAD_REPORT_VERSION of the library */
    int32_t result;            /* 1 success (226 sent), 0 failure */
    int32_t storageMode;       /* 0, 1 or 2; 1 for plain (untagged) names */
    uint64_t uploadHandle;     /* what the host stored in OnFileUploadStart */
    uint64_t bytesReceived;    /* bytes received on the data connection */
    uint64_t durationMs;       /* from the start callback to the end */
    const char* storedPath;    /* the file the server wrote; "" in storage mode 0 */
    const char* clientPath;    /* the path the client's STOR or APPE named */
    const char* userName;      /* the account logged in on the session */
    const char* clientAddress; /* dotted IPv4 address of the control connection's peer */
    const char* guidText;      /* as OnFileUploadStart got it */
    uint32_t dataPort;         /* the data channel's port, as OnFileUploadStart got it */
    uint32_t reserved;         /* 0 */
} ZENDRO_UploadReport;

/* Called once for every upload that got OnFileUploadStart, right after its
 * OnFileUploadFinished, on the same data channel thread: return quickly
 * (hand slow work to a thread of your own). */
typedef void (ZENDRO_CALL *ZENDRO_OnUploadReport)(const ZENDRO_UploadReport* report, void* userData);

/* Stores the report callback (user data first, as for the other callbacks);
 * a data channel copies it when it is made. Returns 0. */
ZENDRO_API int ZENDRO_CALL ZENDRO_RegisterOnUploadReportCallback(void* userData,
                                                                 ZENDRO_OnUploadReport callback);

/* ---- Additions (library version 1.3) ---- */

/* Registers the data callback with a 64-bit fileOffset; otherwise the same
 * as ZENDRO_RegisterOnFileUploadDataCallback (same thread, same blocks, 0
 * aborts). When both data callbacks are registered, only this one is
 * called. A null callback switches it off. Returns 0. */
ZENDRO_API int ZENDRO_CALL ZENDRO_RegisterOnFileUploadData64Callback(
    void* userData, ZENDRO_OnFileUploadData64 callback);

#ifdef __cplusplus
}
#endif

#endif /* ZENDRO_H */
