// AUTH TLS, PBSZ, PROT and CCC end to end, and what hostile or broken TLS
// clients get: the real library loaded with dlopen, a TLS client of the
// test's own on loopback, a throw-away certificate in a temporary folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/SelfSignedCertificate.h"
#include "support/ControlClient.h"
#include "support/Library.h"
#include "support/TestSupport.h"
#include "support/TlsClient.h"

using namespace testsupport;
using testing::HasSubstr;

namespace
{
const std::string kWelcome = "220 Welcome!";
const std::string kLoggedIn = "230 User sucessfully logged in.";
const std::string kAuthOk = "234 AUTH TLS successful, start the TLS handshake.";

class FTPSecurityCmdsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string fingerprint;
        std::string error;
        ASSERT_TRUE(MakeSelfSignedCertificate(certs / "cert.pem", certs / "key.pem", "test", fingerprint, error))
            << error;
        library.AddUsr(const_cast<char*>("dev"), "pw", home.Path().c_str(), 0);
        const uint16_t passive = ReservePortBlock();
        ASSERT_NE(passive, 0);
        library.SetPassivePorts(passive, static_cast<uint16_t>(passive + 15));
        Set("replies", "standard");
        Set("login.fail-delay-ms", "0");
    }

    int SetOption(const char* name, const std::string& value)
    {
        auto setOption = reinterpret_cast<decltype(&ZENDRO_SetOption)>(library.Symbol("ZENDRO_SetOption"));
        return setOption(name, value.c_str());
    }
    void Set(const char* name, const std::string& value) { ASSERT_EQ(SetOption(name, value), 0) << name; }

    void StartWithTls(const char* mode = "allowed")
    {
        Set("tls.certificate", certs / "cert.pem");
        Set("tls.key", certs / "key.pem");
        Set("tls.mode", mode);
        Start();
    }

    void Start()
    {
        port = FreeLoopbackPort();
        library.StartService("127.0.0.1", port);
        ASSERT_TRUE(WaitForListening(port));
    }

    std::unique_ptr<ControlClient> Greeted()
    {
        auto client = std::make_unique<ControlClient>(port);
        EXPECT_EQ(client->ReadLine(), kWelcome);
        return client;
    }

    // A control connection after AUTH TLS and its handshake, logged in.
    struct Secured
    {
        std::unique_ptr<ControlClient> plain;
        std::unique_ptr<TlsClient> tls;
    };
    Secured LoggedInOverTls()
    {
        Secured session;
        session.plain = Greeted();
        EXPECT_EQ(session.plain->Command("AUTH TLS"), kAuthOk);
        session.tls = std::make_unique<TlsClient>(static_cast<int>(session.plain->Fd()));
        EXPECT_TRUE(session.tls->Connected());
        EXPECT_EQ(session.tls->Command("USER dev"), "331 User name ok,need password.");
        EXPECT_EQ(session.tls->Command("PASS pw"), kLoggedIn);
        return session;
    }

    // The server still serves a plain client in full.
    void ExpectServing()
    {
        auto client = Greeted();
        EXPECT_EQ(client->Command("USER dev"), "331 User name ok,need password.");
        EXPECT_EQ(client->Command("PASS pw"), kLoggedIn);
    }

    TempDir certs;
    TempDir home;
    Library library;
    uint16_t port = 0;
};

uint16_t PassivePort(const std::string& reply)
{
    return PortOf(reply);
}
}  // namespace

TEST_F(FTPSecurityCmdsTest, WithTlsOffTheVerbsStayUnknownAsBefore)
{
    Start();
    auto client = Greeted();
    EXPECT_EQ(client->Command("AUTH TLS"), "530 Please login with USER and PASS");
    EXPECT_EQ(client->Command("USER dev"), "331 User name ok,need password.");
    EXPECT_EQ(client->Command("PASS pw"), kLoggedIn);
    for (const std::string verb : {"AUTH TLS", "PBSZ 0", "PROT P", "CCC"}) {
        EXPECT_EQ(client->Command(verb).substr(0, 4), "501 ") << verb;
    }
    client->SendLine("FEAT");
    std::string feat;
    for (std::string line = client->ReadLine(); !line.empty() && line != "211 End"; line = client->ReadLine()) {
        feat += line + "\n";
    }
    EXPECT_EQ(feat.find("AUTH"), std::string::npos) << feat;
    EXPECT_EQ(client->Command("HELP AUTH"), "501 Unknown command AUTH");
}

TEST_F(FTPSecurityCmdsTest, CommandSequenceOverTls)
{
    StartWithTls();
    auto client = Greeted();
    client->SendLine("FEAT");
    std::string feat;
    for (std::string line = client->ReadLine(); !line.empty() && line != "211 End"; line = client->ReadLine()) {
        feat += line + "\n";
    }
    EXPECT_NE(feat.find("\n AUTH TLS\n"), std::string::npos) << feat;
    EXPECT_NE(feat.find("\n PBSZ\n"), std::string::npos) << feat;
    EXPECT_NE(feat.find("\n PROT\n"), std::string::npos) << feat;
    EXPECT_EQ(client->Command("HELP auth"), "214 Protect the control connection: AUTH TLS");

    // Before TLS: what needs it is refused, other mechanisms too.
    const std::vector<std::pair<std::string, std::string>> plainCases = {
        {"PBSZ 0", "503 PBSZ needs a TLS connection: send AUTH TLS first."},
        {"PROT P", "503 PROT needs PBSZ first."},
        {"AUTH KERBEROS", "504 Unknown security mechanism: use AUTH TLS."},
    };
    for (const auto& [command, reply] : plainCases) {
        EXPECT_EQ(client->Command(command), reply) << command;
    }
    EXPECT_EQ(client->Command("AUTH TLS"), kAuthOk);
    TlsClient tls(static_cast<int>(client->Fd()));
    ASSERT_TRUE(tls.Connected());
    EXPECT_TRUE(tls.Version() == "TLSv1.3" || tls.Version() == "TLSv1.2") << tls.Version();
    const std::vector<std::pair<std::string, std::string>> tlsCases = {
        {"AUTH TLS", "503 TLS is already active on this connection."},
        {"PROT P", "503 PROT needs PBSZ first."},
        {"USER dev", "331 User name ok,need password."},
        {"PASS pw", kLoggedIn},
        {"PBSZ 1024", "200 PBSZ=0"},
        {"PROT S", "536 Only protection levels C and P are supported."},
        {"PROT P", "200 Protection level set to P."},
        {"PROT C", "200 Protection level set to C."},
        {"CCC", "534 CCC refused: the control connection stays protected."},
        {"PWD", "257 \"/\" is current directory."},
    };
    for (const auto& [command, reply] : tlsCases) {
        EXPECT_EQ(tls.Command(command), reply) << command;
    }
}

TEST_F(FTPSecurityCmdsTest, ProtectedTransfersAndSessionResumption)
{
    Set("tls.data-resume", "required");
    StartWithTls();
    WriteFile(home / "served.bin", std::string(200000, 'z') + "end");
    auto session = LoggedInOverTls();
    TlsClient& control = *session.tls;
    EXPECT_EQ(control.Command("PBSZ 0"), "200 PBSZ=0");
    EXPECT_EQ(control.Command("PROT P"), "200 Protection level set to P.");
    SSL_SESSION* resumable = control.Session();

    // A data connection that resumes the control connection's session.
    const uint16_t first = PassivePort(control.Command("PASV"));
    ControlClient data(first);
    EXPECT_EQ(control.Command("RETR served.bin").substr(0, 4), "150 ");
    {
        TlsClient protectedData(static_cast<int>(data.Fd()), resumable);
        ASSERT_TRUE(protectedData.Connected());
        EXPECT_TRUE(protectedData.Resumed());
        EXPECT_TRUE(protectedData.ReadAll() == ReadFile(home / "served.bin"));
        protectedData.Close();
    }
    EXPECT_EQ(control.ReadLine().substr(0, 4), "226 ");

    // Upload through TLS: stored as sent.
    const uint16_t second = PassivePort(control.Command("PASV"));
    ControlClient upData(second);
    EXPECT_EQ(control.Command("STOR up.bin").substr(0, 4), "150 ");
    {
        TlsClient protectedData(static_cast<int>(upData.Fd()), resumable);
        ASSERT_TRUE(protectedData.Connected());
        EXPECT_TRUE(protectedData.Send(std::string(150000, 'u') + "tail"));
        protectedData.Close();
    }
    upData.Close();
    EXPECT_EQ(control.ReadLine().substr(0, 4), "226 ");
    EXPECT_EQ(ReadFile(home / "up.bin"), std::string(150000, 'u') + "tail");

    // A machine listing through TLS.
    const uint16_t listPort = PassivePort(control.Command("PASV"));
    ControlClient listData(listPort);
    EXPECT_EQ(control.Command("MLSD").substr(0, 4), "150 ");
    {
        TlsClient protectedData(static_cast<int>(listData.Fd()), resumable);
        ASSERT_TRUE(protectedData.Connected());
        EXPECT_THAT(protectedData.ReadAll(), HasSubstr("; served.bin\r\n"));
        protectedData.Close();
    }
    EXPECT_EQ(control.ReadLine().substr(0, 4), "226 ");

    // A fresh session (a connection thief's) is refused under data-resume.
    const uint16_t third = PassivePort(control.Command("PASV"));
    ControlClient thief(third);
    EXPECT_EQ(control.Command("RETR served.bin").substr(0, 4), "150 ");
    TlsClient fresh(static_cast<int>(thief.Fd()));
    EXPECT_EQ(control.ReadLine(),
              "522 Data connection refused: it must resume the TLS session of the control connection.");
    SSL_SESSION_free(resumable);
}

// Bad input: each gets a clear reply or a closed connection, and the server
// goes on serving.
TEST_F(FTPSecurityCmdsTest, BrokenTlsClientsAreClosedAndOthersServed)
{
    Set("tls.handshake-timeout-s", "1");
    StartWithTls();

    // Garbage where the handshake belongs.
    auto garbage = Greeted();
    EXPECT_EQ(garbage->Command("AUTH TLS"), kAuthOk);
    garbage->SendRaw("USER dev\r\nPASS pw\r\n");
    EXPECT_TRUE(garbage->WaitForClose());

    // Plaintext pipelined behind AUTH TLS is dropped, never run as protected.
    auto pipelined = Greeted();
    pipelined->SendRaw("AUTH TLS\r\nUSER dev\r\n");
    EXPECT_EQ(pipelined->ReadLine(), kAuthOk);
    EXPECT_EQ(pipelined->ReadLine(500), "");

    // Half a handshake, then silence: the handshake deadline ends it.
    auto half = Greeted();
    EXPECT_EQ(half->Command("AUTH TLS"), kAuthOk);
    half->SendRaw(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
    EXPECT_TRUE(half->WaitForClose(10000));

    // A reset in the middle of a record after a finished handshake.
    {
        auto session = LoggedInOverTls();
        session.plain->SendRaw(std::string("\x17\x03\x03\x40\x00partial", 12));
        linger abort{1, 0};
        setsockopt(static_cast<int>(session.plain->Fd()), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
        session.plain->Close();
    }
    ExpectServing();
}

TEST_F(FTPSecurityCmdsTest, PlainDataConnectionAfterProtPIsRefused)
{
    StartWithTls();
    auto session = LoggedInOverTls();
    TlsClient& control = *session.tls;
    EXPECT_EQ(control.Command("PBSZ 0"), "200 PBSZ=0");
    EXPECT_EQ(control.Command("PROT P"), "200 Protection level set to P.");
    ControlClient data(PassivePort(control.Command("PASV")));
    EXPECT_EQ(control.Command("STOR plain.bin").substr(0, 4), "150 ");
    data.SendRaw("file bytes in the clear\r\n");
    EXPECT_EQ(control.ReadLine(), "522 Data connection refused: the TLS handshake failed (PROT P is on).");
    EXPECT_FALSE(std::filesystem::exists(home / "plain.bin"));
    EXPECT_EQ(control.Command("NOOP"), "200 OK");
}

TEST_F(FTPSecurityCmdsTest, RequiredModeRefusesPlainLoginsAndUnprotectedTransfers)
{
    StartWithTls("required");
    auto plain = Greeted();
    EXPECT_EQ(plain->Command("USER dev"), "530 TLS required: send AUTH TLS before USER.");
    EXPECT_EQ(plain->Command("PASS pw"), "503 Login with USER first.");

    auto session = LoggedInOverTls();
    TlsClient& control = *session.tls;
    for (const std::string transfer : {"LIST", "MLSD"}) {
        EXPECT_EQ(control.Command(transfer), "521 Data connections must be protected: send PBSZ 0 and PROT P first.")
            << transfer;
    }
    EXPECT_EQ(control.Command("PBSZ 0"), "200 PBSZ=0");
    EXPECT_EQ(control.Command("PROT C"), "534 PROT C refused: data connections must be protected.");
    EXPECT_EQ(control.Command("PROT P"), "200 Protection level set to P.");
    // Past the policy: the sequence check answers.
    EXPECT_EQ(control.Command("RETR missing.bin"), "503 Bad sequence of commands.");
}

TEST_F(FTPSecurityCmdsTest, UnreadableCertificateIsRefused)
{
    WriteFile(certs / "not-a-cert.pem", "hello\n");
    const std::vector<std::pair<const char*, std::string>> refused = {
        {"tls.certificate", certs / "missing.pem"},
        {"tls.certificate", certs / "not-a-cert.pem"},
        {"tls.certificate", certs / "key.pem"},
        {"tls.key", certs / "cert.pem"},
        {"tls.mode", "sometimes"},
        {"tls.data-resume", "maybe"},
    };
    for (const auto& [name, value] : refused) {
        EXPECT_EQ(SetOption(name, value), -2) << name << "=" << value;
    }
}
