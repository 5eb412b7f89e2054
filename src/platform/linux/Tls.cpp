#include "platform/Tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>

namespace
{
// TLS 1.2 suites: ECDHE only (forward secrecy), AEAD only. TLS 1.3 keeps the
// library's default set, which is all AEAD.
const char* const kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
const unsigned char kSessionContext[] = "zendro-ftps";
// Tickets live as long as a long transfer session may keep its control
// connection.
constexpr long kSessionLifetimeS = 7200;

std::string TakeErrorText()
{
    std::string text;
    unsigned long code = 0;
    while ((code = ERR_get_error()) != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof(buffer));
        if (!text.empty()) {
            text += "; ";
        }
        text += buffer;
    }
    return text.empty() ? std::string("unknown TLS error") : text;
}

struct tagFileCloser
{
    void operator()(FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, tagFileCloser>;

// The tag of a connection rides in every ticket the server issues on it.
int AddTagToTicket(SSL* ssl, void*)
{
    const auto* tag = static_cast<const std::string*>(SSL_get_app_data(ssl));
    SSL_SESSION* session = SSL_get0_session(ssl);
    if (tag == nullptr || session == nullptr || tag->empty()) {
        return 1;
    }
    return SSL_SESSION_set1_ticket_appdata(session, tag->data(), tag->size());
}
}  // namespace

class xTlsServerContext
{
public:
    explicit xTlsServerContext(SSL_CTX* made) : ctx(made) {}
    ~xTlsServerContext() { SSL_CTX_free(ctx); }
    xTlsServerContext(const xTlsServerContext&) = delete;
    xTlsServerContext& operator=(const xTlsServerContext&) = delete;
    SSL_CTX* Get() const { return ctx; }

private:
    SSL_CTX* ctx;
};

bool TlsSupported()
{
    return true;
}

bool CheckTlsPemFile(const std::string& path, bool isKey, std::string& error)
{
    FilePtr file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        error = "cannot open " + path;
        return false;
    }
    ERR_clear_error();
    if (isKey) {
        EVP_PKEY* key = PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr);
        if (key == nullptr) {
            error = "no PEM private key in " + path + ": " + TakeErrorText();
            return false;
        }
        EVP_PKEY_free(key);
        return true;
    }
    X509* certificate = PEM_read_X509(file.get(), nullptr, nullptr, nullptr);
    if (certificate == nullptr) {
        error = "no PEM certificate in " + path + ": " + TakeErrorText();
        return false;
    }
    X509_free(certificate);
    return true;
}

std::shared_ptr<xTlsServerContext> LoadTlsServerContext(const std::string& certificateFile,
                                                        const std::string& keyFile, std::string& error)
{
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) {
        error = TakeErrorText();
        return nullptr;
    }
    auto context = std::make_shared<xTlsServerContext>(ctx);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // Writes may move their buffer between retries (the control session
    // re-sends from its own string); a partial write never occurs with
    // memory buffers, which grow as needed.
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
    SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof(kSessionContext) - 1);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
    SSL_CTX_set_timeout(ctx, kSessionLifetimeS);
    SSL_CTX_set_session_ticket_cb(ctx, AddTagToTicket, nullptr, nullptr);
    if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1 ||
        SSL_CTX_use_certificate_chain_file(ctx, certificateFile.c_str()) != 1) {
        error = "cannot use the certificate " + certificateFile + ": " + TakeErrorText();
        return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        error = "cannot use the key " + keyFile + ": " + TakeErrorText();
        return nullptr;
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        error = "the key " + keyFile + " does not belong to the certificate " + certificateFile;
        return nullptr;
    }
    return context;
}

std::string NewTlsSessionTag()
{
    unsigned char bytes[16];
    RAND_bytes(bytes, sizeof(bytes));
    std::string tag;
    for (unsigned char byte : bytes) {
        char hex[3];
        std::snprintf(hex, sizeof(hex), "%02x", byte);
        tag += hex;
    }
    return tag;
}

struct xTlsStream::Impl
{
    std::shared_ptr<xTlsServerContext> context;
    SSL* ssl = nullptr;
    BIO* input = nullptr;   // owned by ssl
    BIO* output = nullptr;  // owned by ssl
    std::string tag;
    std::string lastError;

    ~Impl() { SSL_free(ssl); }

    eTlsStatus Outcome(int result)
    {
        switch (SSL_get_error(ssl, result)) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            return eTlsStatus::WantInput;
        case SSL_ERROR_ZERO_RETURN:
            return eTlsStatus::Closed;
        default:
            lastError = TakeErrorText();
            return eTlsStatus::Failed;
        }
    }
};

xTlsStream::xTlsStream(std::shared_ptr<xTlsServerContext> context) : pImpl(std::make_unique<Impl>())
{
    if (!context) {
        return;
    }
    pImpl->context = std::move(context);
    pImpl->ssl = SSL_new(pImpl->context->Get());
    pImpl->input = BIO_new(BIO_s_mem());
    pImpl->output = BIO_new(BIO_s_mem());
    if (pImpl->ssl == nullptr || pImpl->input == nullptr || pImpl->output == nullptr) {
        BIO_free(pImpl->input);
        BIO_free(pImpl->output);
        SSL_free(pImpl->ssl);
        pImpl->ssl = nullptr;
        return;
    }
    // An empty input buffer reads as "retry later", not as the end.
    BIO_set_mem_eof_return(pImpl->input, -1);
    SSL_set_bio(pImpl->ssl, pImpl->input, pImpl->output);
    SSL_set_app_data(pImpl->ssl, &pImpl->tag);
    SSL_set_accept_state(pImpl->ssl);
}

xTlsStream::~xTlsStream() = default;

bool xTlsStream::IsValid() const
{
    return pImpl->ssl != nullptr;
}

void xTlsStream::SetSessionTag(const std::string& tag)
{
    pImpl->tag = tag;
}

void xTlsStream::IssueNoTickets()
{
    if (pImpl->ssl != nullptr) {
        SSL_set_num_tickets(pImpl->ssl, 0);
    }
}

bool xTlsStream::IsResumed() const
{
    return pImpl->ssl != nullptr && SSL_session_reused(pImpl->ssl) == 1;
}

std::string xTlsStream::ResumedSessionTag() const
{
    if (!IsResumed()) {
        return std::string();
    }
    void* data = nullptr;
    size_t length = 0;
    SSL_SESSION* session = SSL_get0_session(pImpl->ssl);
    if (session == nullptr || SSL_SESSION_get0_ticket_appdata(session, &data, &length) != 1 || data == nullptr) {
        return std::string();
    }
    return std::string(static_cast<const char*>(data), length);
}

void xTlsStream::FeedInput(const char* data, size_t length)
{
    if (pImpl->ssl != nullptr && length > 0) {
        BIO_write(pImpl->input, data, static_cast<int>(length));
    }
}

eTlsStatus xTlsStream::Handshake()
{
    if (pImpl->ssl == nullptr) {
        return eTlsStatus::Failed;
    }
    if (SSL_is_init_finished(pImpl->ssl)) {
        return eTlsStatus::Ok;
    }
    ERR_clear_error();
    const int result = SSL_do_handshake(pImpl->ssl);
    return result == 1 ? eTlsStatus::Ok : pImpl->Outcome(result);
}

bool xTlsStream::IsHandshakeDone() const
{
    return pImpl->ssl != nullptr && SSL_is_init_finished(pImpl->ssl);
}

eTlsStatus xTlsStream::Read(char* buffer, size_t size, size_t& got)
{
    got = 0;
    if (pImpl->ssl == nullptr) {
        return eTlsStatus::Failed;
    }
    ERR_clear_error();
    const int result = SSL_read_ex(pImpl->ssl, buffer, size, &got);
    return result == 1 ? eTlsStatus::Ok : pImpl->Outcome(result);
}

eTlsStatus xTlsStream::Write(const char* data, size_t length)
{
    if (pImpl->ssl == nullptr) {
        return eTlsStatus::Failed;
    }
    size_t done = 0;
    while (done < length) {
        ERR_clear_error();
        size_t written = 0;
        const int result = SSL_write_ex(pImpl->ssl, data + done, length - done, &written);
        if (result != 1) {
            return pImpl->Outcome(result);
        }
        done += written;
    }
    return eTlsStatus::Ok;
}

void xTlsStream::Close()
{
    if (pImpl->ssl != nullptr && SSL_is_init_finished(pImpl->ssl)) {
        ERR_clear_error();
        SSL_shutdown(pImpl->ssl);
    }
}

bool xTlsStream::TakeOutput(std::string& out)
{
    if (pImpl->ssl == nullptr) {
        return false;
    }
    const size_t pending = BIO_ctrl_pending(pImpl->output);
    if (pending == 0) {
        return false;
    }
    const size_t start = out.size();
    out.resize(start + pending);
    const int read = BIO_read(pImpl->output, out.data() + start, static_cast<int>(pending));
    out.resize(start + (read > 0 ? static_cast<size_t>(read) : 0));
    return read > 0;
}

bool xTlsStream::HasOutput() const
{
    return pImpl->ssl != nullptr && BIO_ctrl_pending(pImpl->output) > 0;
}

std::string xTlsStream::LastError() const
{
    return pImpl->lastError;
}

std::string xTlsStream::Description() const
{
    if (!IsHandshakeDone()) {
        return std::string();
    }
    return std::string(SSL_get_version(pImpl->ssl)) + " " + SSL_get_cipher_name(pImpl->ssl);
}
