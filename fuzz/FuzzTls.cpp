// Arbitrary bytes on a control connection where TLS is allowed: commands in
// the clear (AUTH TLS, PBSZ, PROT, CCC among them, in any order), and once
// AUTH TLS has switched TLS on, the rest of the input goes to the TLS side
// as the client's handshake bytes, in blocks. Whatever arrives, nothing
// sent after AUTH TLS may run as a command before a handshake has finished
// (plaintext injected behind AUTH TLS must never pass for protected
// commands), and nothing may crash or leak (ASan).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ftp/FTPCmds.h"
#include "ftp/FTPSession.h"
#include "platform/SelfSignedCertificate.h"
#include "service/FTPUserList.h"
#include "service/ServiceOptions.h"

namespace
{
namespace fs = std::filesystem;

class CapturingSession : public CFTPSession
{
public:
    int SendFtpResponse(const std::string& text, bool closeAfterSend = false) override
    {
        if (IsTlsOn() && !IsTlsEstablished()) {
            ++repliesBeforeHandshake;
        }
        (void)text;
        (void)closeAfterSend;
        return 1;
    }
    int repliesBeforeHandshake = -1;  // the 234 of AUTH TLS is the one allowed
};

fs::path& Root()
{
    static fs::path root;
    return root;
}

void RemoveTemporaryFolder()
{
    std::error_code ignored;
    fs::remove_all(Root(), ignored);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::abort();
    }
    char pattern[] = "/tmp/zendro-fuzz-tls-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::abort();
    }
    Root() = pattern;
    std::atexit(RemoveTemporaryFolder);
    fs::create_directory(Root() / "home");
    const std::string cert = (Root() / "cert.pem").string();
    const std::string key = (Root() / "key.pem").string();
    std::string fingerprint;
    std::string error;
    CServiceOptions& options = CServiceOptions::Instance();
    if (!MakeSelfSignedCertificate(cert, key, "fuzz", fingerprint, error) ||
        options.SetOption("tls.certificate", cert.c_str()) != 0 || options.SetOption("tls.key", key.c_str()) != 0 ||
        options.SetOption("tls.mode", "allowed") != 0 || options.SetOption("login.fail-delay-ms", "0") != 0) {
        std::abort();
    }
    options.Activate();
    CFTPUserList::Instance().AddAccount("fuzz", "secret", (Root() / "home").c_str(), 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CapturingSession session;
    size_t offset = 0;
    while (offset < size) {
        const size_t block = 1 + data[offset] % 64;
        const size_t take = std::min(block, size - offset);
        const char* bytes = reinterpret_cast<const char*>(data + offset);
        offset += take;
        if (session.IsTlsOn()) {
            if (!session.ReceiveTls(bytes, static_cast<int32_t>(take))) {
                break;  // the connection would be closed
            }
        } else if (!session.AppendReceived(bytes, static_cast<int32_t>(take))) {
            break;
        }
        session.ProcessCommands();
    }
    if (session.repliesBeforeHandshake > 0) {
        std::fprintf(stderr, "a command ran between AUTH TLS and the end of the handshake\n");
        std::abort();
    }
    return 0;
}
