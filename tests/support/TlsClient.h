#pragma once
// A blocking TLS client for tests, over a socket the test already opened
// (a control connection after AUTH TLS, or a data connection). Every wait
// is bounded by the socket's receive and send time limits. Linux only.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <string>

namespace testsupport
{
class TlsClient
{
public:
    // `resume`: a session of an earlier connection to offer (may be null).
    TlsClient(int fd, SSL_SESSION* resume = nullptr, int timeoutMs = 5000)
        : ctx(SSL_CTX_new(TLS_client_method()))
    {
        timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (resume != nullptr) {
            SSL_set_session(ssl, resume);
        }
        connected = SSL_connect(ssl) == 1;
    }
    ~TlsClient()
    {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    bool Connected() const { return connected; }
    bool Resumed() const { return SSL_session_reused(ssl) == 1; }
    std::string Version() const { return SSL_get_version(ssl); }
    // The session to offer on a data connection (the caller frees it).
    SSL_SESSION* Session() const { return SSL_get1_session(ssl); }

    bool Send(const std::string& bytes)
    {
        size_t written = 0;
        return SSL_write_ex(ssl, bytes.data(), bytes.size(), &written) == 1 && written == bytes.size();
    }
    bool SendLine(const std::string& line) { return Send(line + "\r\n"); }

    // One reply line without CR LF; empty when none came or the
    // connection ended.
    std::string ReadLine()
    {
        for (;;) {
            const size_t end = pending.find("\r\n");
            if (end != std::string::npos) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 2);
                return line;
            }
            if (!ReadMore()) {
                return {};
            }
        }
    }
    std::string Command(const std::string& line)
    {
        SendLine(line);
        return ReadLine();
    }
    // Everything until the server ends the stream.
    std::string ReadAll()
    {
        while (ReadMore()) {
        }
        std::string all;
        all.swap(pending);
        return all;
    }
    void Close() { SSL_shutdown(ssl); }

private:
    bool ReadMore()
    {
        char buffer[16384];
        size_t got = 0;
        if (SSL_read_ex(ssl, buffer, sizeof(buffer), &got) != 1) {
            ERR_clear_error();
            return false;
        }
        pending.append(buffer, got);
        return true;
    }

    SSL_CTX* ctx;
    SSL* ssl = nullptr;
    bool connected = false;
    std::string pending;
};
}  // namespace testsupport
