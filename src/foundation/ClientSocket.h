#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/Object.h"
#include "platform/Handles.h"
#include "platform/SocketToFilePipe.h"
#include "platform/Tls.h"

class xFile;

// A blocking TCP stream socket for one data connection: it connects out
// (with a fixed retry policy) or adopts an accepted socket, then sends and
// receives with plain blocking calls, keeping the code and text of the last
// socket error for log lines. Once StartServerTls succeeded, every send and
// receive goes through TLS (the file sends read the file and encrypt it).
//
// Threads: one owner thread (a data channel) does everything except
// Shutdown(), which any thread may call to end the owner's blocked connect,
// send, receive or retry pause, and which stays in force for later calls.
// Locks: `socketLock` guards hSocket against Shutdown() while the owner
// opens or closes it (the owner reads it without the lock: only the owner
// writes it) and is what the retry pause waits on. bShutdown is atomic; the
// remaining fields belong to the owner thread.
class xClientSocket : public xObject
{
public:
    static constexpr int kConnectAttempts = 3;
    static constexpr unsigned kRetryPauseMs = 5000;

    xClientSocket();
    // Takes an accepted, connected socket and puts it in blocking mode.
    explicit xClientSocket(xSocketHandle acceptedSocket);
    xClientSocket(const xClientSocket&) = delete;
    xClientSocket& operator=(const xClientSocket&) = delete;
    ~xClientSocket() override;

    // Connects to IPv4 or IPv6 address text or a host name. Closes an open
    // socket first.
    bool Connect(const std::wstring& host, int32_t port);
    // Up to kConnectAttempts connects, each failure followed by a pause of
    // kRetryPauseMs that a Shutdown() cuts short (and which ends the tries).
    bool ConnectWithRetry(const std::wstring& host, int32_t port);
    // Bytes sent; fewer than `length` when the connection failed.
    int32_t SendAll(const char* data, int32_t length);
    // Sends up to `length` bytes of an open file from its current position,
    // which advances, without a buffer of the caller's (in the kernel where
    // the platform can): the bytes sent, fewer than `length` at the end of
    // the file (`endOfFile` set) or when the connection failed.
    int32_t SendFileBlock(xFileHandle file, int32_t length, bool& endOfFile);
    // The same through `buffer`, which holds at least `length` bytes: the
    // file is read into it, then sent.
    int32_t SendFileThrough(xFile& file, char* buffer, int32_t length, bool& endOfFile);
    // Bytes received (> 0), 0 when the peer closed or the time limit passed
    // (then `timedOut` is set), negative on error.
    int32_t Receive(char* buffer, int32_t size, bool& timedOut);
    // Plain connections only: what has arrived, without waiting: bytes
    // received (> 0), 0 when the peer closed, negative on error; 0 with
    // `wouldBlock` set when nothing is there yet.
    int32_t ReceiveNow(char* buffer, int32_t size, bool& wouldBlock);
    // Plain connections only: waits, up to the time limit of
    // SetReceiveTimeout, until something can be read (data, the peer's close
    // or an error, which the next receive reports), without a buffer. False
    // when the time passed (`timedOut` set) or the wait failed.
    bool WaitForData(bool& timedOut);
    // Plain connections only: readies `pipe` to move what this connection
    // receives straight into a file, with the receive time limit of
    // SetReceiveTimeout. False over TLS or where the platform cannot.
    bool OpenReceivePipe(xSocketToFilePipe& pipe, int32_t capacity);
    // What one wait for data brought, moved through `pipe` into `file`.
    xSocketToFilePipe::eMoveResult ReceiveIntoFile(xSocketToFilePipe& pipe, xFileHandle file, int64_t& moved);
    // True when the peer has closed the connection (or reset it) without
    // leaving anything to read; never waits.
    bool HasPeerClosedSilently() const;
    // Makes the connection a TLS server connection: waits up to `timeoutMs`
    // for the client's handshake. `sessionTag` goes into the tickets issued
    // here. False (reason in GetLastErrorText) when the client sent no
    // handshake or a broken one, or the time passed.
    bool StartServerTls(const std::shared_ptr<xTlsServerContext>& context, const std::string& sessionTag,
                        int timeoutMs);
    bool IsTls() const { return pTls != nullptr; }
    // Whether the client resumed a TLS session, and the tag that session
    // carried (empty after a full handshake).
    bool IsTlsResumed() const { return pTls != nullptr && pTls->IsResumed(); }
    std::string ResumedTlsTag() const { return pTls ? pTls->ResumedSessionTag() : std::string(); }

    // System text of the calling thread's socket error; stores its code.
    std::wstring LastErrorText();

    // Any thread: shuts the connection down in both directions and makes
    // every later connect fail, so the owner's blocked calls return.
    void Shutdown();
    bool IsShutDown() const { return bShutdown.load(); }

    bool IsConnected() const { return bConnected; }
    const std::wstring& GetLastErrorText() const { return strLastError; }
    uint32_t GetLastErrorCode() const { return nLastErrorCode; }
    // Milliseconds; 0 (the default) waits without limit.
    void SetReceiveTimeout(int32_t ms) { nReceiveTimeoutMs = ms; }

private:
    void CloseSocket();
    int32_t SendPlain(const char* data, int32_t length);
    int32_t ReceivePlain(char* buffer, int32_t size, bool& timedOut);
    int32_t ReceiveTls(char* buffer, int32_t size, bool& timedOut);
    // Sends what the TLS stream has produced; false when the connection
    // failed.
    bool FlushTls();
    void EndTls();
    bool WaitForConnect(xSocketHandle socket);
    void RetryPause();

    std::mutex socketLock;
    std::condition_variable wakeSignal;  // waited on with socketLock
    xSocketHandle hSocket = kInvalidSocketHandle;  // socketLock (see above)
    std::atomic<bool> bShutdown{false};
    bool bConnected = false;
    std::wstring strLastError;
    uint32_t nLastErrorCode = 0;
    int32_t nReceiveTimeoutMs = 0;
    std::unique_ptr<xTlsStream> pTls;  // owner thread
    std::string strTlsOut;             // owner thread: encrypted bytes on their way out
};

// Dotted IPv4 text of the first address `name` resolves to, or empty.
std::wstring ResolveHost(const std::wstring& name);
