#include "platform/Tls.h"

// No TLS in the Windows build yet: every loader refuses with the same reason,
// and streams are never valid.

namespace
{
const char* const kNotSupported = "TLS is not supported in the Windows build";
}

class xTlsServerContext
{
};

bool TlsSupported()
{
    return false;
}

bool CheckTlsPemFile(const std::string&, bool, std::string& error)
{
    error = kNotSupported;
    return false;
}

std::shared_ptr<xTlsServerContext> LoadTlsServerContext(const std::string&, const std::string&, std::string& error)
{
    error = kNotSupported;
    return nullptr;
}

std::string NewTlsSessionTag()
{
    return std::string();
}

struct xTlsStream::Impl
{
};

xTlsStream::xTlsStream(std::shared_ptr<xTlsServerContext>) : pImpl(std::make_unique<Impl>()) {}
xTlsStream::~xTlsStream() = default;
bool xTlsStream::IsValid() const { return false; }
void xTlsStream::SetSessionTag(const std::string&) {}
void xTlsStream::IssueNoTickets() {}
std::string xTlsStream::ResumedSessionTag() const { return std::string(); }
bool xTlsStream::IsResumed() const { return false; }
void xTlsStream::FeedInput(const char*, size_t) {}
eTlsStatus xTlsStream::Handshake() { return eTlsStatus::Failed; }
bool xTlsStream::IsHandshakeDone() const { return false; }
eTlsStatus xTlsStream::Read(char*, size_t, size_t& got)
{
    got = 0;
    return eTlsStatus::Failed;
}
eTlsStatus xTlsStream::Write(const char*, size_t) { return eTlsStatus::Failed; }
void xTlsStream::Close() {}
bool xTlsStream::TakeOutput(std::string&) { return false; }
bool xTlsStream::HasOutput() const { return false; }
std::string xTlsStream::LastError() const { return kNotSupported; }
std::string xTlsStream::Description() const { return std::string(); }
