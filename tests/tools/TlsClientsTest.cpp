// Real FTPS clients against zendro-host --tls-self-signed on 127.0.0.1:
// curl --ssl-reqd, lftp with ftp:ssl-force and ftp:ssl-protect-data, and
// Python ftplib.FTP_TLS with prot_p(), each upload and download checked on
// disk byte for byte; tls.mode required against plain clients; and a
// recording relay of the test's own between a client and the server that
// shows no readable login after AUTH TLS. Every client run is bounded by
// timeout(1).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "support/Library.h"
#include "support/TestSupport.h"
#include "tools/HostProcess.h"

namespace
{
using hosttest::HostProcess;
using testsupport::Contains;
using testsupport::FreeLoopbackPort;
using testsupport::ReadFile;
using testsupport::SeededBytes;
using testsupport::TempDir;
using testsupport::WriteFile;

// Shared by timeout(1) in Shell, the relay's wait for its client and the relay's deadline. The
// curl runs use a lower --max-time of 50 or 20, so a stuck transfer ends with curl's own message
// in the log before timeout cuts it off.
constexpr int kClientSeconds = 60;
// Goes unescaped into URLs, shell scripts, Python source and the --user option, so it must hold no
// quote, dollar sign, colon, slash, at sign or space.
const char* const kPassword = "Tls-Secret-42";

class TlsClientsTest : public testing::Test
{
protected:
    void SetUp() override
    {
        WriteFile(home / "served.bin", served);
        WriteFile(local / "up.bin", upload);
    }

    // The ASSERT macros return from this helper alone: after a failed start the test body goes on,
    // and TearDown still stops the host because the pointer is already set.
    void StartHost(const std::vector<std::string>& extra = {})
    {
        const auto [first, last] = hosttest::PassiveRange();
        std::vector<std::string> options = {"--port", std::to_string(port), "--bind", "127.0.0.1", "--listen",
                                            "127.0.0.1", "--passive", std::to_string(first) + "-" + std::to_string(last),
                                            "--quiet", "--user", std::string("dev:") + kPassword + ":" + home.Path(),
                                            "--tls-self-signed"};
        options.insert(options.end(), extra.begin(), extra.end());
        host = std::make_unique<HostProcess>(work.Path(), options);
        ASSERT_TRUE(host->WaitForOutput("ready: ")) << host->Output();
        ASSERT_TRUE(Contains(host->Output(), "tls certificate: self-signed, SHA-256 ")) << host->Output();
    }

    // The exit status must be 0, so each test also checks that the host stops in an orderly way
    // after its TLS traffic.
    void TearDown() override
    {
        if (host) {
            EXPECT_EQ(host->Stop(), 0);
        }
    }

    testsupport::ProcessResult Shell(const std::string& script)
    {
        // timeout sends TERM after 60 seconds and KILL 5 seconds later. The cd lets scripts use
        // bare names such as up.bin, and the && keeps a client from running in another folder if
        // the cd fails.
        const auto result = testsupport::RunProcess({"/usr/bin/timeout", "-k", "5", std::to_string(kClientSeconds),
                                                     "/bin/sh", "-c", "cd '" + local.Path() + "' && " + script});
        // Every run is added, not just the last, so a failed check can show what all clients so
        // far printed.
        log += "$ " + script + "\n" + result.output + "(exit " + std::to_string(result.exitCode) + ")\n";
        return result;
    }

    std::string Url(const std::string& path = "") const
    {
        // With an empty path the URL ends in the slash, which curl takes as a request to list the
        // folder.
        return std::string("ftp://dev:") + kPassword + "@127.0.0.1:" + std::to_string(port) + "/" + path;
    }

    // ftplib.FTP_TLS with PROT P: uploads up.bin as py.bin, downloads
    // served.bin to py-down.bin, lists; prints what happened.
    std::string PythonTls(uint16_t controlPort)
    {
        // The quoted 'EOF' keeps the shell from expanding anything in the Python text. login()
        // sends AUTH TLS before the user name, and prot_p() must come before the transfers or the
        // data connections stay in clear text. A refused step raises and ends the script, so the
        // replies of later steps are missing from the output.
        return Shell("python3 - <<'EOF'\n"
                     "import ftplib, ssl\n"
                     "ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE\n"
                     "f = ftplib.FTP_TLS(context=ctx, timeout=20)\n"
                     "f.connect('127.0.0.1', " + std::to_string(controlPort) + ")\n"
                     "f.login('dev', '" + kPassword + "')\n"
                     "f.prot_p()\n"
                     "with open('up.bin', 'rb') as src: print(f.storbinary('STOR py.bin', src))\n"
                     "with open('py-down.bin', 'wb') as out: print(f.retrbinary('RETR served.bin', out.write))\n"
                     "print('names', sorted(f.nlst()))\n"
                     "print(f.quit())\n"
                     "EOF")
            .output;
    }

    // 3145745 and 2097157 bytes: neither is a multiple of a usual buffer size, so the last block
    // of each transfer is a partial one. Different seeds and lengths keep one file from passing
    // for the other.
    const std::string served = SeededBytes(3 * 1024 * 1024 + 17, 2);
    const std::string upload = SeededBytes(2 * 1024 * 1024 + 5, 1);
    std::string log;
    TempDir work;
    TempDir home;
    TempDir local;
    uint16_t port = FreeLoopbackPort();
    // Declared after the folders and so destroyed before them: the process object is gone by the
    // time its folders are removed.
    std::unique_ptr<HostProcess> host;
};

// A relay on a loopback port of its own in front of the server's control
// port: one connection, both directions passed on as they come, what the
// client sent kept. Bounded in time.
class RecordingRelay
{
public:
    explicit RecordingRelay(uint16_t serverPort) : target(serverPort)
    {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        // The address was bound with port 0, so the kernel chose a free port, and getsockname has
        // just written it back in network byte order.
        port = ntohs(address.sin_port);
        // Started last, when the socket listens and the other members are set, since Run uses them
        // at once. A client that connects before accept waits in the backlog.
        worker = std::thread([this] { Run(); });
    }
    ~RecordingRelay()
    {
        // Join before the listener is closed, as Run may still be using it; destroying a thread
        // that is still joinable would end the whole program. After ClientBytes there is nothing
        // left to join.
        stop = true;
        if (worker.joinable()) {
            worker.join();
        }
        ::close(listener);
    }
    uint16_t Port() const { return port; }
    // After the client is done.
    std::string ClientBytes()
    {
        stop = true;
        if (worker.joinable()) {
            worker.join();
        }
        return fromClient;
    }

private:
    void Run()
    {
        pollfd waitAccept{listener, POLLIN, 0};
        // Waits at most 60000 ms for the client; without one the thread ends here and fromClient
        // stays empty.
        if (::poll(&waitAccept, 1, kClientSeconds * 1000) != 1) {
            return;
        }
        const int client = ::accept(listener, nullptr, nullptr);
        const int server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(target);
        if (client >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            Relay(client, server);
        }
        ::close(client);
        ::close(server);
    }
    void Relay(int client, int server)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kClientSeconds);
        // The 100 ms poll below bounds how long a set `stop` goes unnoticed while both sides are
        // silent.
        while (!stop && std::chrono::steady_clock::now() < deadline) {
            pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(fds, 2, 100) <= 0) {
                continue;
            }
            char buffer[16384];
            for (int i = 0; i < 2; ++i) {
                // A hang-up or error is read like data: recv then gives 0 or -1, and the relay
                // ends for both directions.
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                    continue;
                }
                const ssize_t n = ::recv(fds[i].fd, buffer, sizeof(buffer), 0);
                if (n <= 0) {
                    return;
                }
                if (i == 0) {
                    fromClient.append(buffer, static_cast<size_t>(n));
                }
                ::send(i == 0 ? server : client, buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
            }
        }
    }

    uint16_t target;
    uint16_t port = 0;
    int listener = -1;
    std::atomic<bool> stop{false};
    std::string fromClient;  // the relay thread, then ClientBytes after the join
    std::thread worker;
};
}  // namespace

TEST_F(TlsClientsTest, CurlLftpAndFtplibOverTls)
{
    StartHost();
    const std::string curl = "curl -sS --max-time 50 --ssl-reqd -k ";
    Shell(curl + "-T up.bin '" + Url("curl.bin") + "'");
    Shell(curl + "-o curl-down.bin '" + Url("served.bin") + "'");
    const auto listing = Shell(curl + "'" + Url() + "'");
    // Compared inside EXPECT_TRUE so that a mismatch prints the client log rather than megabytes
    // of binary data.
    EXPECT_TRUE(ReadFile(home / "curl.bin") == upload) << log;
    EXPECT_TRUE(ReadFile(local / "curl-down.bin") == served) << log;
    EXPECT_TRUE(Contains(listing.output, " served.bin\n")) << log;

    Shell("lftp -c \"set ftp:ssl-force true; set ftp:ssl-protect-data true; set ssl:verify-certificate no; "
          "set ftp:prefer-epsv no; set net:max-retries 1; set net:timeout 20; open -u dev," +
          std::string(kPassword) + " -p " + std::to_string(port) +
          " 127.0.0.1; put up.bin -o lftp.bin; get served.bin -o lftp-down.bin\"");
    EXPECT_TRUE(ReadFile(home / "lftp.bin") == upload) << log;
    EXPECT_TRUE(ReadFile(local / "lftp-down.bin") == served) << log;

    const std::string out = PythonTls(port);
    // The quotes around py.bin come from Python's printed list, so the name was in the listing;
    // 221 answers quit(), the script's last step, so nothing before it raised.
    EXPECT_TRUE(Contains(out, "226 ") && Contains(out, "'py.bin'") && Contains(out, "221 ")) << log;
    EXPECT_TRUE(ReadFile(home / "py.bin") == upload) << log;
    EXPECT_TRUE(ReadFile(local / "py-down.bin") == served) << log;
}

// With tls.data-resume required, clients that resume the control
// connection's session on their data connections (curl, lftp) go on
// working; ftplib, which does not resume, is refused (522; its upload
// sees the data connection end first).
TEST_F(TlsClientsTest, DataConnectionsMustResumeTheSession)
{
    StartHost({"--set", "tls.data-resume=required"});
    Shell("curl -sS --max-time 50 --ssl-reqd -k -T up.bin '" + Url("curl.bin") + "'");
    EXPECT_TRUE(ReadFile(home / "curl.bin") == upload) << log;
    Shell("lftp -c \"set ftp:ssl-force true; set ftp:ssl-protect-data true; set ssl:verify-certificate no; "
          "set ftp:prefer-epsv no; set net:max-retries 1; set net:timeout 20; open -u dev," +
          std::string(kPassword) + " -p " + std::to_string(port) + " 127.0.0.1; get served.bin -o lftp-down.bin\"");
    EXPECT_TRUE(ReadFile(local / "lftp-down.bin") == served) << log;
    // 226 would be the reply to a completed transfer, so neither direction may have got that far.
    EXPECT_FALSE(Contains(PythonTls(port), "226 ")) << log;
    EXPECT_FALSE(std::filesystem::exists(home / "py.bin"));
    // Python creates the local file before it sends RETR, so an empty file is no failure; a single
    // received byte is.
    EXPECT_FALSE(std::filesystem::exists(local / "py-down.bin") &&
                 std::filesystem::file_size(local / "py-down.bin") > 0);
}

TEST_F(TlsClientsTest, RequiredModeRefusesPlainLogins)
{
    StartHost({"--tls", "required"});
    const auto plainCurl = Shell("curl -sS --max-time 20 -T up.bin '" + Url("plain.bin") + "'");
    EXPECT_NE(plainCurl.exitCode, 0);
    const auto plainPython = Shell("python3 -c \"import ftplib\nf = ftplib.FTP()\nf.connect('127.0.0.1', " +
                                   std::to_string(port) +
                                   ", timeout=20)\ntry:\n    f.login('dev', '" + kPassword +
                                   "')\nexcept ftplib.error_perm as e:\n    print('refused', e)\"");
    // error_perm stands for 5xx replies, and its text is the server's line, so this checks both
    // code and wording.
    EXPECT_TRUE(Contains(plainPython.output, "refused 530 TLS required")) << log;
    EXPECT_FALSE(std::filesystem::exists(home / "plain.bin"));
    // The same host takes the same upload once TLS is used, so the refusals above were about the
    // plain connection and not the account.
    Shell("curl -sS --max-time 50 --ssl-reqd -k -T up.bin '" + Url("tls.bin") + "'");
    EXPECT_TRUE(ReadFile(home / "tls.bin") == upload) << log;
}

TEST_F(TlsClientsTest, NoReadableLoginAfterAuthTls)
{
    StartHost();
    RecordingRelay relay(port);
    const std::string out = PythonTls(relay.Port());
    EXPECT_TRUE(ReadFile(home / "py.bin") == upload) << log;
    const std::string sent = relay.ClientBytes();
    EXPECT_TRUE(Contains(sent, "AUTH TLS\r\n")) << sent.substr(0, 200);
    // "AUTH TLS" and its line end are 8 + 2 = 10 bytes; what follows is all the client sent on the
    // control connection from the handshake on.
    const std::string afterAuth = sent.substr(sent.find("AUTH TLS\r\n") + 10);
    for (const std::string secret : {"USER", "PASS", kPassword, "STOR", "py.bin"}) {
        EXPECT_FALSE(Contains(afterAuth, secret)) << secret;
    }
    // Guards the loop above: without this, a relay that recorded nothing after AUTH TLS would pass
    // as well.
    EXPECT_GT(afterAuth.size(), 200u);
}
