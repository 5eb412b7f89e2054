#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Server-side TLS without sockets: a connection's encrypted bytes are fed in
// and taken out through memory, so that the control connection's TLS runs on
// completion workers that never wait for the network, and a data channel
// drives the same object over its blocking socket.
//
// Only TLS 1.2 and 1.3, forward-secret AEAD ciphers, no compression, no
// renegotiation. Linux builds use the system's TLS library; the Windows
// build has none yet (TlsSupported() is false and every loader fails).

// Whether this build speaks TLS.
bool TlsSupported();

// A certificate chain and its key, the protocol settings and the session
// ticket keys shared by every connection made from it (data connections
// resume the control connection's session through these tickets).
// Immutable once loaded; any thread may make streams from it.
class xTlsServerContext;

// Checks that `path` holds at least one PEM certificate (or, with `isKey`,
// a PEM private key) this process can read. False with a reason in `error`.
bool CheckTlsPemFile(const std::string& path, bool isKey, std::string& error);

// Loads a PEM certificate chain and its key; null with a reason in `error`
// when a file cannot be read or the key does not match the certificate.
std::shared_ptr<xTlsServerContext> LoadTlsServerContext(const std::string& certificateFile,
                                                        const std::string& keyFile, std::string& error);

enum class eTlsStatus
{
    Ok,         // the operation finished
    WantInput,  // more encrypted bytes from the peer are needed first
    Closed,     // the peer ended the TLS session (close_notify)
    Failed,     // a protocol error: the connection is to be closed
};

// One server-side TLS connection. Encrypted bytes from the peer go in with
// FeedInput; whatever TLS wants sent (handshake messages, records, alerts)
// accumulates until TakeOutput hands it out, in order.
//
// Threads: none of its own; the owner serialises every call (the control
// session under its TLS lock, a data channel on its own thread).
class xTlsStream
{
public:
    explicit xTlsStream(std::shared_ptr<xTlsServerContext> context);
    ~xTlsStream();
    xTlsStream(const xTlsStream&) = delete;
    xTlsStream& operator=(const xTlsStream&) = delete;

    // False when the stream could not be made (no context, no memory).
    bool IsValid() const;

    // A tag that travels in the session tickets issued on this connection,
    // so that a later connection resuming one of them can be matched to it.
    // Set before the handshake.
    void SetSessionTag(const std::string& tag);
    // Issues no session tickets after the handshake (TLS 1.3). For data
    // connections: a client that uploads and closes without reading would
    // leave them unread, and its close would then reset the connection and
    // lose the end of the upload.
    void IssueNoTickets();
    // After the handshake: the tag of the session this connection resumed,
    // empty after a full handshake.
    std::string ResumedSessionTag() const;
    bool IsResumed() const;

    void FeedInput(const char* data, size_t length);
    // Runs the handshake as far as the input allows: Ok once it is done.
    eTlsStatus Handshake();
    bool IsHandshakeDone() const;
    // Decrypts up to `size` bytes; `got` > 0 with Ok. Runs the handshake
    // first when it is not done.
    eTlsStatus Read(char* buffer, size_t size, size_t& got);
    // Encrypts all of `data` into the output.
    eTlsStatus Write(const char* data, size_t length);
    // Queues a close_notify.
    void Close();
    // Moves the pending output into `out` (appended); false when none.
    bool TakeOutput(std::string& out);
    bool HasOutput() const;

    // The reason of the last failure, for log lines.
    std::string LastError() const;
    // "TLSv1.3 TLS_AES_256_GCM_SHA384" once the handshake is done.
    std::string Description() const;

private:
    struct Impl;
    std::unique_ptr<Impl> pImpl;
};

// A random tag of 16 bytes as 32 hex digits, for SetSessionTag.
std::string NewTlsSessionTag();
