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
 * where the block belongs. Return 0 to abort the upload. */
typedef int (ZENDRO_CALL *ZENDRO_OnFileUploadData)(uint64_t uploadHandle,
                                                   const char* data,
                                                   int length,
                                                   unsigned int fileOffset,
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
 *               Type: L8", FEAT lines begin with a space, and FEAT, SYST,
 *               QUIT and BYE work before login. classic keeps the replies
 *               devices built against the classic server rely on.
 */
ZENDRO_API int ZENDRO_CALL ZENDRO_SetOption(const char* name, const char* value);

#ifdef __cplusplus
}
#endif

#endif /* ZENDRO_H */
