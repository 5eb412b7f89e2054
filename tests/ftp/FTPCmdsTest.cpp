#include "ftp/FTPCmds.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <algorithm>
#include <chrono>
#include <set>
#include <tuple>
#include <vector>

#include "foundation/StrUtils.h"
#include "ftp/FTPPath.h"
#include "ftp/FTPSession.h"
#include "ftp/FTPSessionManager.h"
#include "ftp/HomeJail.h"
#include "log/FileLog.h"
#include "service/FTPServiceThread.h"
#include "service/FTPUserList.h"
#include "service/ServiceOptions.h"
#include "support/TestSupport.h"

using testsupport::ReadFile;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace
{

using homejail::HostileTexts;
using homejail::kProbe;
const std::string kInvalid = "501 Syntax error : Invalid number of parameters. Cmd=";

// A session without a socket that keeps its replies.
class CapturingSession : public CFTPSession
{
public:
    int SendFtpResponse(const std::string& text, bool closeAfterSend = false) override
    {
        replies.push_back(text);
        closes.push_back(closeAfterSend);
        return 1;
    }

    // Runs one command line through the dispatcher and returns its one reply.
    std::string Run(const std::string& verb, const std::string& param = {})
    {
        replies.clear();
        closes.clear();
        CFTPCmds::DispatchCmd(*this, verb, param);
        EXPECT_EQ(replies.size(), 1u) << verb << " " << param;
        return replies.empty() ? std::string() : replies.back();
    }

    std::string Pwd() { return Run("PWD"); }

    std::vector<std::string> replies;
    std::vector<bool> closes;
};

class FTPCmdsTest : public ::testing::Test, public homejail::HomeJail
{
protected:
    static constexpr const char* kPassword = "cmds_password";

    void SetUp() override
    {
        // Accounts live as long as the program: each test adds its own,
        // without the trailing separator, which the login adds.
        static int accountNumber = 0;
        user = "cmds_user_" + std::to_string(++accountNumber);
        const std::string homeArgument = home.substr(0, home.size() - 1);
        CFTPUserList::Instance().AddAccount(user.c_str(), kPassword, homeArgument.c_str(), 0);
    }

    void TearDown() override { CFTPServiceThread::Instance().SetStorageNameCallback(nullptr, nullptr); }

    void Login()
    {
        session.Run("USER", user);
        ASSERT_EQ(session.Run("PASS", kPassword), "230 User sucessfully logged in.");
    }

    std::string user;
    CapturingSession session;
};

TEST_F(FTPCmdsTest, LoginGateLetsOnlyFourCommandsThrough)
{
    const std::string login = "530 Please login with USER and PASS";
    const std::vector<std::pair<std::string, std::string>> before = {
        {"NOOP", login},
        {"QUIT", login},
        {"XYZ", login},
        {"PWD", login},
        {"CWD", login},
        {"SYST", login},
        {"FEAT", login},
        {"HELP", ""},
        {"OPTS", "200 OPTS OK"},
    };
    for (const auto& [verb, expected] : before) {
        const std::string reply = session.Run(verb, verb == "CWD" ? "/" : "");
        if (!expected.empty()) {
            EXPECT_EQ(reply, expected) << verb;
        }
    }
    session.Run("QUIT");
    EXPECT_EQ(session.closes, std::vector<bool>{false}) << "QUIT before login keeps the connection";
    EXPECT_EQ(session.Run("HELP", "user"), "214 Supply a username: USER username");

    Login();
    const std::vector<std::tuple<std::string, std::string, std::string>> after = {
        {"NOOP", "", "220 OK"},
        {"XYZ", "", "501 Syntax error:Unsupported command or command not understood. [XYZ ]"},
        {"RNFR", "a.txt", "550 File or folder not found."},
        {"RMD", "x", "550 No such folder."},
        {"HELP", "mdtm", "501 Unknown command MDTM"},
        {"SYST", "", "215 Windows FTP Server."},
        {"OPTS", "UTF8 ON", "200 OPTS OK"},
        {"TYPE", "I", "200 Type set to I"},
        {"TYPE", "", "200 Type set to "},
        {"HELP", "foo", "501 Unknown command FOO"},
        {"HELP", "xPwD", "214 Get current directory: PWD"},
        {"ABOR", "", "226 ABOR command successful."},
        {"FEAT", "", "211-Features:\r\nSIZE\r\nREST STREAM\r\n211 End"},
    };
    for (const auto& [verb, param, expected] : after) {
        EXPECT_EQ(session.Run(verb, param), expected) << verb << " " << param;
    }
}

TEST_F(FTPCmdsTest, HelpListsEveryRowInTableOrder)
{
    const std::string expected =
        "214-The following commands are recognized:\r\n"
        "Abort transfer: ABOR\r\n"
        "Append file: STOR file-name\r\n"
        "Logout or break the connection: BYE\r\n"
        "Change to parent directory: CDUP\r\n"
        "Change working directory: CWD [directory-name]\r\n"
        "Delete file: DELE file-name\r\n"
        "Get directory listing: DIR [path-name]\r\n"
        "Show help: HELP [command]\r\n"
        "Get directory listing: LIST [path-name]\r\n"
        "Get directory listing: LIST [path-name]\r\n"
        "Get directory listing: LIST [path-name]\r\n"
        "Make directory: MKD path-name\r\n"
        "Make directory: MKD path-name\r\n"
        "Do nothing: NOOP\r\n"
        "Options: OPTS UTF8 ON/OFF , OPTS MODE Z LEVEL 1-10 , OPTS MLST Info1;Info2;Info3 etc \r\n"
        "Supply a user password: PASS password\r\n"
        "Set server in passive mode: PASV\r\n"
        "Specify the client port number: PORT a0,a1,a2,a3,a4,a5\r\n"
        "Get current directory: PWD\r\n"
        "Get current directory: PWD\r\n"
        "Logout or break the connection: QUIT\r\n"
        "Set restart transfer marker: REST nOffset\r\n"
        "Get file: RETR file-name\r\n"
        "Remove directory: RMD path-name\r\n"
        "Specify old path name of file to be renamed: RNFR file-name\r\n"
        "Specify new path name of file to be renamed: RNTO file-name\r\n"
        "Get filesize: SIZE file-name\r\n"
        "Store file: STOR file-name\r\n"
        "Get operating system type: SYST\r\n"
        "Sets the transfer mode (ASCII/Binary).: TYPE [A | I]\r\n"
        "Supply a username: USER username\r\n"
        "List all supported extensive commands\r\n"
        "214 HELP command successful.";
    const std::string reply = session.Run("HELP");
    EXPECT_EQ(reply, expected);
    EXPECT_EQ(StrSplit(reply, "\r\n").size(), 34u);
}

TEST_F(FTPCmdsTest, PassRules)
{
    EXPECT_EQ(session.Run("PASS", "x"), "503 Login with USER first.");
    EXPECT_EQ(session.Run("USER", user), "331 User name ok,need password.");
    EXPECT_EQ(session.Run("PASS"), "530 Not logged in,user or password incorrect!");
    EXPECT_EQ(session.Run("PASS", "wrong"), "530 Not logged in,user or password incorrect!");
    EXPECT_EQ(session.bLoggedIn, 0);
    EXPECT_EQ(session.Run("PASS", kPassword), "230 User sucessfully logged in.");
    EXPECT_EQ(session.bLoggedIn, 1);
    EXPECT_EQ(session.strHomeDir, Utf8ToWide(home));
    EXPECT_EQ(session.Pwd(), "257 \"/\" is current directory.");

    // USER does not log a logged-in session out.
    EXPECT_EQ(session.Run("USER", "someone"), "331 User name ok,need password.");
    EXPECT_EQ(session.Run("NOOP"), "220 OK");
}

TEST_F(FTPCmdsTest, AFailedReloginLogsOutAndTheThirdFailureClosesAfterItsReply)
{
    const std::string kFailed = "530 Not logged in,user or password incorrect!";
    Login();
    session.Run("CWD", "/inside/");
    EXPECT_EQ(session.Run("USER", "intruder"), "331 User name ok,need password.");
    EXPECT_EQ(session.Run("PASS", "bad"), kFailed);
    EXPECT_EQ(session.closes, std::vector<bool>{false});
    EXPECT_EQ(session.bLoggedIn, 0);
    EXPECT_TRUE(session.strHomeDir.empty());
    EXPECT_TRUE(session.strCurrentDir.empty());
    EXPECT_EQ(session.Run("PWD"), "530 Please login with USER and PASS");
    EXPECT_EQ(session.Run("LIST"), "530 Please login with USER and PASS");

    // The count of failures belongs to the connection, across logins.
    session.Run("USER", user);
    EXPECT_EQ(session.Run("PASS", kPassword), "230 User sucessfully logged in.");
    EXPECT_EQ(session.Run("PASS", "wrong again"), kFailed);
    EXPECT_EQ(session.closes, std::vector<bool>{false});
    EXPECT_EQ(session.Run("PASS", "and again"), kFailed);
    EXPECT_EQ(session.closes, std::vector<bool>{true});
    EXPECT_EQ(session.nFailedLogins, 3);
}

TEST_F(FTPCmdsTest, SessionLimitCountsLoggedInSessionsOnly)
{
    CFTPSessionManager& manager = CFTPSessionManager::Instance();
    CapturingSession other;
    CapturingSession third;
    for (CapturingSession* s : {&session, &other, &third}) {
        manager.AddSession(s);
        s->Run("USER", user);
    }
    const int32_t savedLimit = manager.GetMaxSession();
    struct Outcome
    {
        std::string reply;
        std::vector<bool> closes;
    };
    auto pass = [](CapturingSession& s) {
        const std::string reply = s.Run("PASS", kPassword);
        return Outcome{reply, s.closes};
    };
    // Two connections wait to log in; with a limit of 1 the first login
    // takes the one place and the second is refused without a close.
    manager.SetMaxSession(1);
    const Outcome first = pass(other);
    const Outcome refused = pass(session);
    const int32_t loggedInAtOne = manager.GetLoggedInCount();
    // A limit of 0 still lets one device in, as it always did.
    manager.SetMaxSession(0);
    const Outcome refusedAtZero = pass(third);
    manager.SetMaxSession(2);
    const Outcome second = pass(session);
    // A re-login of a logged-in session takes no second place.
    const Outcome again = pass(session);
    const int32_t loggedInAtTwo = manager.GetLoggedInCount();
    manager.SetMaxSession(savedLimit);
    for (CapturingSession* s : {&session, &other, &third}) {
        manager.RemoveSession(s);
    }
    const std::string kTooMany = "530 Too many connection to the server, please try once again later!";
    EXPECT_EQ(first.reply, "230 User sucessfully logged in.");
    EXPECT_EQ(refused.reply, kTooMany);
    EXPECT_EQ(refused.closes, std::vector<bool>{false});
    EXPECT_EQ(loggedInAtOne, 1);
    EXPECT_EQ(refusedAtZero.reply, kTooMany);
    EXPECT_EQ(second.reply, "230 User sucessfully logged in.");
    EXPECT_EQ(again.reply, "230 User sucessfully logged in.");
    EXPECT_EQ(loggedInAtTwo, 2);
    EXPECT_EQ(manager.GetLoggedInCount(), 0);
}

TEST_F(FTPCmdsTest, SessionsOnOneAccountKeepTheirOwnFoldersAndResetLogsOut)
{
    CapturingSession other;
    Login();
    other.Run("USER", user);
    ASSERT_EQ(other.Run("PASS", kPassword), "230 User sucessfully logged in.");
    session.Run("CWD", "mine");
    other.Run("CWD", "/theirs/");
    EXPECT_EQ(session.Pwd(), "257 \"/mine\" is current directory.");
    EXPECT_EQ(other.Pwd(), "257 \"/theirs/\" is current directory.");

    session.Run("REST", "7");
    session.Reset();
    EXPECT_EQ(session.bLoggedIn, 0);
    EXPECT_TRUE(session.strUserName.empty());
    EXPECT_TRUE(session.strPassword.empty());
    EXPECT_TRUE(session.strCurrentDir.empty());
    EXPECT_TRUE(session.strHomeDir.empty());
    EXPECT_EQ(session.nRestOffset, 0);
    EXPECT_EQ(session.Run("PWD"), "530 Please login with USER and PASS");
}

TEST_F(FTPCmdsTest, AnonymousAccountTakesAnyPasswordForItsExactName)
{
    CFTPUserList::Instance().AddAccount("anonymous", "stored", home.c_str(), 0);
    session.Run("USER", "Anonymous");
    EXPECT_EQ(session.Run("PASS", "guest@"), "530 Not logged in,user or password incorrect!");
    session.Run("USER", "anonymous");
    EXPECT_EQ(session.Run("PASS"), "530 Not logged in,user or password incorrect!");
    EXPECT_EQ(session.Run("PASS", "guest@"), "230 User sucessfully logged in.");
}

TEST_F(FTPCmdsTest, PassLogLineNeverContainsThePassword)
{
    TempDir logDir;
    xFileLog::Instance().Open(Utf8ToWide(logDir.Path()), L"zendro.txt");
    const std::string secret = "Pw-7f3c9a-secret";
    CFTPUserList::Instance().AddAccount("cmds_secret_user", secret.c_str(), home.c_str(), 0);
    session.Run("USER", "cmds_secret_user");
    EXPECT_EQ(session.Run("PASS", "wrong-" + secret), "530 Not logged in,user or password incorrect!");
    EXPECT_EQ(session.Run("PASS", secret), "230 User sucessfully logged in.");
    const std::string log = ReadFile(WideToUtf8(xFileLog::Instance().CurrentFilePath()));
    EXPECT_NE(log.find("] CFTPCmds::DoPASSCmd PASS \n\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] CFTPCmds::DoUSERCmd USER cmds_secret_user\n\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
}

TEST_F(FTPCmdsTest, QuitLogsOutClearsNamesAndClosesAfterTheReply)
{
    Login();
    EXPECT_EQ(session.Run("QUIT", "now"), "220 GoodBye!");
    EXPECT_EQ(session.closes, std::vector<bool>{true});
    EXPECT_EQ(session.bLoggedIn, 0);
    EXPECT_TRUE(session.strUserName.empty());
    EXPECT_TRUE(session.strPassword.empty());
    EXPECT_EQ(session.Run("NOOP"), "530 Please login with USER and PASS");
    Login();
    EXPECT_EQ(session.Run("BYE"), "220 GoodBye!");
    EXPECT_EQ(session.closes, std::vector<bool>{true});
}

TEST_F(FTPCmdsTest, FolderWalk)
{
    Login();
    fs::create_directories(home + "sub");
    testsupport::WriteFile(home + "sub/file", "x");
    const std::vector<std::tuple<std::string, std::string, std::string>> steps = {
        {"CWD", "", kInvalid + "CWD"},
        {"CWD", "sub", "250 CWD command successful.\"/sub\" is current directory."},
        {"CWD", "file", "550 CWD command failed. Permission denied."},
        {"PWD", "ignored", "257 \"/sub/\" is current directory."},
        {"CWD", "/a//b", "250 CWD command successful.\"/a/b\" is current directory."},
        {"CWD", ".", "250 CWD command successful.\"/a/b\" is current directory."},
        {"CDUP", "x", "250 CDUP command successful.\"/a/\" is current directory."},
        {"CDUP", "", "250 CDUP command successful.\"/\" is current directory."},
        {"CDUP", "", "250 CDUP command successful.\"/\" is current directory."},
        {"CWD", "new/deeper", "250 CWD command successful.\"/new/deeper\" is current directory."},
        {"CWD", "/", "250 CWD command successful.\"/\" is current directory."},
        {"CWD", "../x", "250 CWD command successful.\"/../x\" is current directory."},
        {"XPWD", "", "257 \"/../x\" is current directory."},
    };
    for (const auto& [verb, param, expected] : steps) {
        EXPECT_EQ(session.Run(verb, param), expected) << verb << " " << param;
    }
    EXPECT_TRUE(fs::is_directory(home + "a/b"));
    EXPECT_TRUE(fs::is_directory(home + "new/deeper"));
    EXPECT_TRUE(fs::is_directory(home + "x"));
    ExpectNothingOutsideHome();
}

// Answers every storage-name question with the text behind userData and
// records the kinds asked.
struct HostAnswer
{
    std::string answer;
    std::vector<std::pair<unsigned, std::string>> asked;
};

int AnswerStorageName(unsigned kind, const char* guidText, char* nameOut, void* userData)
{
    auto* host = static_cast<HostAnswer*>(userData);
    host->asked.emplace_back(kind, guidText);
    std::memcpy(nameOut, host->answer.data(), std::min(host->answer.size(), kStorageNameBufferBytes));
    return 1;
}

TEST_F(FTPCmdsTest, MakeDirectory)
{
    Login();
    testsupport::WriteFile(home + "plainfile", "x");
    session.Run("CWD", "sub");
    const std::vector<std::tuple<std::string, std::string, std::string>> steps = {
        {"MKD", "", "200 MKD OK"},
        {"XMKD", "photos", "200 XMKD OK"},
        {"MKD", "/top//level", "200 MKD OK"},
        {"MKD", "0/{G}/x", "200 MKD OK"},
        {"MKD", "{G}", kInvalid + "MKD {G}"},
        {"MKD", "/plainfile", "550 MKD Failed. Permission denied or Invalid path name"},
        {"CWD", "/2", "250 CWD command successful.\"/2\" is current directory."},
        {"MKD", "{G}", kInvalid + "MKD {G}"},
    };
    for (const auto& [verb, param, expected] : steps) {
        EXPECT_EQ(session.Run(verb, param), expected) << verb << " " << param;
    }
    EXPECT_TRUE(fs::is_directory(home + "sub/photos"));
    EXPECT_TRUE(fs::is_directory(home + "top/level"));
    EXPECT_FALSE(fs::exists(home + "sub/0"));
    EXPECT_FALSE(fs::exists(home + "sub/x"));
    EXPECT_FALSE(fs::exists(home + "2/{G}"));
    ExpectNothingOutsideHome();
}

TEST_F(FTPCmdsTest, MakeDirectoryOpensTheDeviceFolder)
{
    Login();
    const std::string guid = "{6F9619FF-8B86-D011-B42D-00CF4FC964FF}";
    HostAnswer host{"D1", {}};
    CFTPServiceThread::Instance().SetStorageNameCallback(&host, AnswerStorageName);
    session.Run("CWD", "/2/");
    EXPECT_EQ(session.Run("MKD", guid), "200 MKD OK");
    EXPECT_EQ(session.Pwd(), "257 \"/2/" + guid + "/\" is current directory.");
    EXPECT_TRUE(fs::is_directory(home + "2/" + guid));
    EXPECT_TRUE(fs::is_directory(home + "2/" + guid + "/D1"));
    ASSERT_EQ(host.asked.size(), 1u);
    EXPECT_EQ(host.asked[0], std::make_pair(kStorageKindDirectory, guid));
}

TEST_F(FTPCmdsTest, SizeReportsWholeSizesAndRefusesWhatIsNoFile)
{
    Login();
    testsupport::WriteFile(home + "a.txt", "12345");
    testsupport::WriteFile(home + "a.jpg", "1234567");
    fs::create_directories(home + "dir");
    // Sparse: 4 GiB + 10 bytes without writing them.
    { std::ofstream(home + "big.bin"); }
    fs::resize_file(home + "big.bin", (uint64_t{1} << 32) + 10);

    const std::vector<std::tuple<std::string, std::string>> cases = {
        {"a.txt", "213 5"},
        {"/a.txt", "213 5"},
        {"nope", "550 File not found."},
        {"dir", "550 Not a plain file."},
        {"/", "550 Not a plain file."},
        {"big.bin", "213 4294967306"},
        {"", kInvalid + "SIZE "},
        {"/{G}", kInvalid + "SIZE /{G}"},
        {"1/{G}/a.txt", "213 5"},
    };
    for (const auto& [param, expected] : cases) {
        EXPECT_EQ(session.Run("SIZE", param), expected) << param;
    }
    // Inside a GUID folder a bare name is read as a GUID path whose rest is
    // "/a.jpg": the file of that name in the home folder.
    session.Run("CWD", "/2/{G}/");
    EXPECT_EQ(session.Run("SIZE", "a.jpg"), "213 7");

    HostAnswer host{"a.txt", {}};
    CFTPServiceThread::Instance().SetStorageNameCallback(&host, AnswerStorageName);
    EXPECT_EQ(session.Run("SIZE", "a.jpg"), "550 File not found.");  // a.txt in /2/{G}/
    session.Run("CWD", "/");
    EXPECT_EQ(session.Run("SIZE", "1/{G}/whatever"), "213 5");
    EXPECT_EQ(host.asked.back(), std::make_pair(kStorageKindFile, std::string("{G}")));
}

TEST_F(FTPCmdsTest, DeleteRemovesOnlyRegularFiles)
{
    Login();
    fs::create_directories(home + "sub/dir");
    testsupport::WriteFile(home + "sub/a.txt", "x");
    testsupport::WriteFile(home + "top.txt", "x");
    session.Run("CWD", "sub");
    const std::vector<std::tuple<std::string, std::string>> cases = {
        {"", kInvalid + "DELE "},
        {"missing", "550 File not found."},
        {"dir", "550 File not found."},
        {"a.txt", "250  \"a.txt\" wsa deleted successfully"},
        {"a.txt", "550 File not found."},
        {"/top.txt", "250  \"/top.txt\" wsa deleted successfully"},
    };
    for (const auto& [param, expected] : cases) {
        EXPECT_EQ(session.Run("DELE", param), expected) << param;
    }
    EXPECT_FALSE(fs::exists(home + "sub/a.txt"));
    EXPECT_FALSE(fs::exists(home + "top.txt"));
    EXPECT_TRUE(fs::is_directory(home + "sub/dir"));
}

TEST_F(FTPCmdsTest, RestTakesAnySignedOffset)
{
    Login();
    const std::vector<std::tuple<std::string, std::string, int64_t>> cases = {
        {"100", "350 Restarting at 100.", 100},
        {"5000000000", "350 Restarting at 5000000000.", 5000000000},
        {"-5", "350 Restarting at -5.", -5},
        {"abc", "350 Restarting at 0.", 0},
        {"", "350 Restarting at 0.", 0},
    };
    for (const auto& [param, expected, offset] : cases) {
        EXPECT_EQ(session.Run("REST", param), expected) << param;
        EXPECT_EQ(session.nRestOffset, offset) << param;
    }
}

TEST_F(FTPCmdsTest, HostileNamesNeverReachOutsideHome)
{
    Login();
    testsupport::WriteFile(home + "inside.txt", "i");
    for (const std::string start : {"/", "/deep/er/", "/2/{G}/"}) {
        for (const auto& text : HostileTexts()) {
            const std::string where = start + " " + text;
            session.strCurrentDir = Utf8ToWide(start);
            session.Run("CWD", text);
            EXPECT_EQ(session.replies.size(), 1u);
            session.Run("CDUP");
            session.Run("CDUP");
            EXPECT_EQ(CFTPCmds::GetCurrentDiskDirUtf8(session).rfind(home, 0), 0u) << where;

            session.strCurrentDir = Utf8ToWide(start);
            session.Run("MKD", text);
            const std::string size = session.Run("SIZE", text);
            EXPECT_TRUE(size.rfind("550 ", 0) == 0 || size.rfind(kInvalid, 0) == 0) << where << size;
            const std::string deleted = session.Run("DELE", text);
            EXPECT_EQ(deleted.find("wsa deleted"), std::string::npos) << where << deleted;
        }
    }
    EXPECT_EQ(ReadFile(home + "inside.txt"), "i");
    ExpectNothingOutsideHome();
}

// Renames, removals and times of names that try to leave the home folder:
// whatever they name lies inside it.
TEST_F(FTPCmdsTest, HostileNamesNeverRenameRemoveOrTouchOutsideHome)
{
    Login();
    fs::create_directories(home + "deep/er");
    for (const std::string start : {"/", "/deep/er/", "/2/{G}/"}) {
        for (const auto& text : HostileTexts()) {
            const std::string where = start + " " + text;
            if (!fs::exists(home + "inside.txt")) {
                testsupport::WriteFile(home + "inside.txt", "i");
            }
            session.strCurrentDir = Utf8ToWide(start);
            session.Run("RNFR", "/inside.txt");
            session.Run("RNTO", text);
            session.Run("RNFR", text);
            session.Run("RNTO", "/renamed");
            session.Run("RMD", text);
            session.Run("MFMT", "20000101000000 " + text);
            const std::string mdtm = session.Run("MDTM", text);
            EXPECT_TRUE(mdtm.rfind("550 ", 0) == 0 || mdtm.rfind("213 ", 0) == 0 || mdtm.rfind(kInvalid, 0) == 0)
                << where << mdtm;
            session.Run("MLST", text);
        }
    }
    EXPECT_TRUE(fs::is_directory(home));
    ExpectNothingOutsideHome();
}

TEST_F(FTPCmdsTest, HostileStorageNamesNeverReachOutsideHome)
{
    Login();
    HostAnswer host;
    CFTPServiceThread::Instance().SetStorageNameCallback(&host, AnswerStorageName);
    for (const auto& answer : HostileTexts()) {
        host.answer = answer;
        session.strCurrentDir = L"/2/";
        const std::string made = session.Run("MKD", "{G}");
        EXPECT_TRUE(made == "200 MKD OK" ||
                    made == "550 MKD Failed. Permission denied or Invalid path name")
            << answer << made;
        session.strCurrentDir = L"/";
        session.Run("MKD", "/1/{G}");
        const std::string size = session.Run("SIZE", "1/{G}/x");
        EXPECT_EQ(size.rfind("550 ", 0), 0u) << answer << size;
    }
    ExpectNothingOutsideHome();
}

// The replies of the "standard" setting; the classic ones are checked by the
// tests above, which run with the default.
class FTPCmdsStandardRepliesTest : public FTPCmdsTest
{
protected:
    void SetUp() override
    {
        FTPCmdsTest::SetUp();
        ASSERT_EQ(CServiceOptions::Instance().SetOption("replies", "standard"), CServiceOptions::kTaken);
        CServiceOptions::Instance().Activate();
    }
    void TearDown() override
    {
        CServiceOptions::Instance().ResetToDefaults();
        FTPCmdsTest::TearDown();
    }
};

TEST_F(FTPCmdsStandardRepliesTest, RepliesStandardClientsExpect)
{
    const std::string feat =
        "211-Features:\r\n SIZE\r\n REST STREAM\r\n MDTM\r\n MFMT\r\n MLST type*;size*;modify*;perm*;\r\n EPSV\r\n"
        " EPRT\r\n UTF8\r\n211 End";
    // Before login: what the server is, and leaving.
    EXPECT_EQ(session.Run("FEAT"), feat);
    EXPECT_EQ(session.Run("SYST"), "215 UNIX Type: L8");
    EXPECT_EQ(session.Run("NOOP"), "530 Please login with USER and PASS");
    EXPECT_EQ(session.Run("PWD"), "530 Please login with USER and PASS");
    EXPECT_EQ(session.Run("QUIT"), "221 GoodBye!");
    EXPECT_EQ(session.closes, std::vector<bool>{true});
    EXPECT_EQ(session.Run("BYE"), "221 GoodBye!");

    Login();
    fs::create_directories(home + "sub");
    testsupport::WriteFile(home + "plainfile", "x");
    session.Run("CWD", "sub");
    const std::vector<std::tuple<std::string, std::string, std::string>> steps = {
        {"NOOP", "", "200 OK"},
        {"SYST", "", "215 UNIX Type: L8"},
        {"FEAT", "", feat},
        {"MKD", "photos", "257 \"/sub/photos\" created"},
        {"XMKD", "/top//level/", "257 \"/top/level\" created"},
        {"MKD", "a/../b", "257 \"/sub/b\" created"},
#if defined(_WIN32)
        // '"' cannot be part of a file name on Windows.
        {"MKD", "say \"hi\"", "550 MKD Failed. Permission denied or Invalid path name"},
#else
        {"MKD", "say \"hi\"", "257 \"/sub/say \"\"hi\"\"\" created"},
#endif
        {"MKD", "", "257 \"/sub\" created"},
        {"MKD", "/plainfile", "550 MKD Failed. Permission denied or Invalid path name"},
        {"MKD", "{G}", kInvalid + "MKD {G}"},
    };
    for (const auto& [verb, param, expected] : steps) {
        EXPECT_EQ(session.Run(verb, param), expected) << verb << " " << param;
    }
    EXPECT_TRUE(fs::is_directory(home + "sub/photos"));
    EXPECT_TRUE(fs::is_directory(home + "top/level"));
#if !defined(_WIN32)
    EXPECT_TRUE(fs::is_directory(home + "sub/say \"hi\""));
#endif

    // The device folder: opened as before, reported as a path.
    session.Run("CWD", "/2/");
    EXPECT_EQ(session.Run("MKD", "{G-1}"), "257 \"/2/{G-1}\" created");
    EXPECT_EQ(session.Pwd(), "257 \"/2/{G-1}/\" is current directory.");
    EXPECT_TRUE(fs::is_directory(home + "2/{G-1}"));

    session.replies.clear();
    session.closes.clear();
    CFTPCmds::DispatchCmd(session, "QUIT", "");
    EXPECT_EQ(session.replies, std::vector<std::string>{"221 GoodBye!"});
    EXPECT_EQ(session.closes, std::vector<bool>{true});
    EXPECT_EQ(session.bLoggedIn, 0);
}

TEST_F(FTPCmdsTest, RenameMovesFilesAndFoldersInsideHome)
{
    Login();
    fs::create_directories(home + "dir/inner");
    fs::create_directories(home + "other");
    testsupport::WriteFile(home + "a.txt", "a");
    testsupport::WriteFile(home + "b.txt", "b");
    testsupport::WriteFile(home + "dir/inner/c.txt", "c");
    const std::string ready = "350 Ready for RNTO.";
    const std::string done = "250 Rename successful.";
    const std::string homeRefused = "550 The home folder cannot be renamed or removed.";
    const std::vector<std::tuple<std::string, std::string, std::string>> steps = {
        {"RNTO", "x", "503 Bad sequence of commands."},
        {"RNFR", "", kInvalid + "RNFR "},
        {"RNFR", "missing", "550 File or folder not found."},
        {"RNFR", "a.txt", ready},
        {"NOOP", "", "220 OK"},
        {"RNTO", "z.txt", "503 Bad sequence of commands."},  // RNTO must follow RNFR at once
        {"RNFR", "a.txt", ready},
        {"RNTO", "b.txt", done},  // a file replaces a file
        {"RNFR", "b.txt", ready},
        {"RNTO", "other", "550 A folder of that name exists."},
        {"RNFR", "b.txt", ready},
        {"RNTO", "", kInvalid + "RNTO "},
        {"RNTO", "b2.txt", "503 Bad sequence of commands."},  // the failed RNTO used up the RNFR
        {"RNFR", "dir", ready},
        {"RNTO", "b.txt", "550 A file of that name exists."},
        {"RNFR", "dir", ready},
        {"RNTO", "dir/inner/moved", "550 A folder cannot be moved into itself."},
        {"RNFR", "b.txt", ready},
        {"RNTO", "no/such/folder.txt", "550 Rename failed."},
        {"RNFR", "/", homeRefused},
        {"RNFR", "..", homeRefused},
        {"RNFR", "b.txt", ready},
        {"RNTO", "/", homeRefused},
        {"RNFR", "/dir", ready},
        {"RNTO", "/other/dir2", done},  // a folder moves with what is in it
        {"CWD", "other/dir2", "250 CWD command successful.\"/other/dir2\" is current directory."},
        {"RNFR", "inner/c.txt", ready},
        {"RNTO", "/c2.txt", done},
        {"RNFR", "/b.txt", ready},
        {"RNTO", "renamed b.txt", done},
    };
    for (const auto& [verb, param, expected] : steps) {
        EXPECT_EQ(session.Run(verb, param), expected) << verb << " " << param;
    }
    EXPECT_FALSE(fs::exists(home + "a.txt"));
    EXPECT_FALSE(fs::exists(home + "b.txt"));
    EXPECT_FALSE(fs::exists(home + "dir"));
    EXPECT_EQ(ReadFile(home + "other/dir2/renamed b.txt"), "a");
    EXPECT_EQ(ReadFile(home + "c2.txt"), "c");
    EXPECT_TRUE(fs::is_directory(home + "other/dir2/inner"));
    ExpectNothingOutsideHome();
}

TEST_F(FTPCmdsTest, RemoveFolderTakesOnlyEmptyFoldersOtherThanHomeAndCurrent)
{
    Login();
    fs::create_directories(home + "empty");
    fs::create_directories(home + "full");
    fs::create_directories(home + "cur/sub");
    testsupport::WriteFile(home + "full/x", "x");
    testsupport::WriteFile(home + "a.txt", "a");
    const bool withLink = testsupport::CanMakeSymlinks();
    if (withLink) {
        fs::create_directory_symlink(home + "empty", home + "link");
    }
    const std::string current = "550 The current folder cannot be removed.";
    const std::vector<std::tuple<std::string, std::string, std::string>> steps = {
        {"RMD", "", kInvalid + "RMD "},
        {"RMD", "missing", "550 No such folder."},
        {"RMD", "a.txt", "550 No such folder."},
        {"RMD", "link", "550 No such folder."},  // a link is no folder, even to one
        {"RMD", "full", "550 Folder not empty."},
        {"RMD", "/", "550 The home folder cannot be renamed or removed."},
        {"XRMD", "..", "550 The home folder cannot be renamed or removed."},
        {"CWD", "cur/sub", "250 CWD command successful.\"/cur/sub\" is current directory."},
        {"RMD", ".", current},
        {"RMD", "/cur/sub/", current},
        {"RMD", "/cur", current},
        {"XRMD", "/empty", "250 Folder removed."},
        {"RMD", "/empty", "550 No such folder."},
        {"CDUP", "", "250 CDUP command successful.\"/cur/\" is current directory."},
        {"RMD", "sub", "250 Folder removed."},
    };
    for (const auto& [verb, param, expected] : steps) {
        EXPECT_EQ(session.Run(verb, param), expected) << verb << " " << param;
    }
    EXPECT_FALSE(fs::exists(home + "empty"));
    EXPECT_FALSE(fs::exists(home + "cur/sub"));
    EXPECT_EQ(ReadFile(home + "full/x"), "x");
    EXPECT_EQ(fs::is_symlink(home + "link"), withLink);
    ExpectNothingOutsideHome();
}

// The last write time of a path, in seconds and nanoseconds since 1970 UTC.
std::pair<int64_t, long> WriteTime(const std::string& path)
{
    using namespace std::chrono;
    const auto since1970 = file_clock::to_sys(fs::last_write_time(path)).time_since_epoch();
    const auto whole = floor<seconds>(since1970);
    const auto fraction = duration_cast<nanoseconds>(since1970 - whole);
    return {static_cast<int64_t>(whole.count()), static_cast<long>(fraction.count())};
}

TEST_F(FTPCmdsTest, ModificationTimesAreReadAndSetInUtc)
{
    Login();
    testsupport::WriteFile(home + "a.txt", "a");
    fs::create_directories(home + "dir");
    const std::vector<std::tuple<std::string, std::string, std::string>> steps = {
        {"MFMT", "20200102030405 a.txt", "213 Modify=20200102030405; a.txt"},
        {"MDTM", "a.txt", "213 20200102030405"},
        {"MDTM", "/a.txt", "213 20200102030405"},
        {"MDTM", "dir", "550 Not a plain file."},
        {"MDTM", "missing", "550 File not found."},
        {"MDTM", "", kInvalid + "MDTM "},
        {"MFMT", "20200102030405", kInvalid + "MFMT 20200102030405"},
        {"MFMT", "", kInvalid + "MFMT "},
        {"MFMT", "2020010203040 a.txt", "501 Invalid time: 2020010203040"},
        {"MFMT", "20201302030405 a.txt", "501 Invalid time: 20201302030405"},
        {"MFMT", "20230229000000 a.txt", "501 Invalid time: 20230229000000"},
        {"MFMT", "20200102030405. a.txt", "501 Invalid time: 20200102030405."},
        {"MFMT", "2020o102030405 a.txt", "501 Invalid time: 2020o102030405"},
        {"MFMT", "20200102030405 missing", "550 File not found."},
        {"MFMT", "20240229235959 dir", "213 Modify=20240229235959; dir"},
        {"MDTM", "a.txt", "213 20200102030405"},  // refused times changed nothing
    };
    for (const auto& [verb, param, expected] : steps) {
        EXPECT_EQ(session.Run(verb, param), expected) << verb << " " << param;
    }
    EXPECT_EQ(WriteTime(home + "a.txt"), std::make_pair(int64_t{1577934245}, 0L));
    EXPECT_EQ(WriteTime(home + "dir").first, 1709251199);

    // Wine keeps no file time before 1970 (Windows does, back to 1601).
    if (!testsupport::RunningUnderWine()) {
        EXPECT_EQ(session.Run("MFMT", "19691231235959.5 a.txt"), "213 Modify=19691231235959; a.txt");
        EXPECT_EQ(WriteTime(home + "a.txt"), std::make_pair(int64_t{-1}, 500000000L));
        EXPECT_EQ(session.Run("MDTM", "a.txt"), "213 19691231235959");
    }
}

TEST_F(FTPCmdsTest, MachineFactsOfOneEntryFollowOptsMlst)
{
    Login();
    testsupport::WriteFile(home + "a.txt", "12345");
    fs::create_directories(home + "dir");
    session.Run("MFMT", "20200102030405 a.txt");
    session.Run("MFMT", "20210102030405 dir");
    const std::vector<std::tuple<std::string, std::string, std::string>> steps = {
        {"MLST", "a.txt",
         "250-Listing a.txt\r\n type=file;size=5;modify=20200102030405;perm=adfrw; a.txt\r\n250 End"},
        {"MLST", "/dir", "250-Listing /dir\r\n type=dir;modify=20210102030405;perm=cdeflmp; /dir\r\n250 End"},
        {"MLST", "missing", "550 File or folder not found."},
        {"OPTS", "MLST size;TYPE;bogus;", "200 MLST OPTS type;size;"},
        {"MLST", "a.txt", "250-Listing a.txt\r\n type=file;size=5; a.txt\r\n250 End"},
        {"OPTS", "mlst", "200 MLST OPTS"},
        {"MLST", "a.txt", "250-Listing a.txt\r\n  a.txt\r\n250 End"},
        {"OPTS", "MLST modify;perm;type;size;", "200 MLST OPTS type;size;modify;perm;"},
        {"OPTS", "UTF8 ON", "200 OPTS OK"},
        {"CWD", "dir", "250 CWD command successful.\"/dir\" is current directory."},
        {"MLST", "", "250-Listing /dir\r\n type=dir;modify=20210102030405;perm=cdeflmp; /dir\r\n250 End"},
    };
    for (const auto& [verb, param, expected] : steps) {
        EXPECT_EQ(session.Run(verb, param), expected) << verb << " " << param;
    }
}

// The perm fact says what the account may do, and the commands it names
// keep to it: replacing a file by a rename takes the right to overwrite.
TEST_F(FTPCmdsTest, RightsDecideThePermFactAndTheNewCommands)
{
    ASSERT_EQ(CServiceOptions::Instance().SetOption("account.permissions", (user + ":list,download,rename").c_str()),
              CServiceOptions::kTaken);
    CServiceOptions::Instance().Activate();
    Login();
    testsupport::WriteFile(home + "a.txt", "12345");
    testsupport::WriteFile(home + "c.txt", "c");
    fs::create_directories(home + "dir");
    const std::string denied = "550 Permission denied.";
    const std::vector<std::tuple<std::string, std::string, std::string>> steps = {
        {"OPTS", "MLST type;perm;", "200 MLST OPTS type;perm;"},
        {"MLST", "a.txt", "250-Listing a.txt\r\n type=file;perm=fr; a.txt\r\n250 End"},
        {"MLST", "dir", "250-Listing dir\r\n type=dir;perm=efl; dir\r\n250 End"},
        {"MFMT", "20200102030405 a.txt", denied},
        {"RMD", "dir", denied},
        {"XRMD", "dir", denied},
        {"MDTM", "dir", "550 Not a plain file."},  // past the rights check
        {"RNFR", "a.txt", "350 Ready for RNTO."},
        {"RNTO", "b.txt", "250 Rename successful."},
        {"RNFR", "b.txt", "350 Ready for RNTO."},
        {"RNTO", "c.txt", denied},
    };
    for (const auto& [verb, param, expected] : steps) {
        EXPECT_EQ(session.Run(verb, param), expected) << verb << " " << param;
    }
    CServiceOptions::Instance().ResetToDefaults();
    EXPECT_EQ(ReadFile(home + "b.txt"), "12345");
    EXPECT_EQ(ReadFile(home + "c.txt"), "c");
    EXPECT_TRUE(fs::is_directory(home + "dir"));
}

TEST_F(FTPCmdsStandardRepliesTest, FeatAndHelpListTheAddedCommands)
{
    Login();
    const std::string reply = session.Run("HELP");
    const std::vector<std::string> lines = StrSplit(reply, "\r\n");
    // TLS is off here: its verbs are not listed.
    EXPECT_EQ(lines.size(), size_t{CFTPCmds::kCommandCount - CFTPCmds::kTlsCommandCount} + 2);
    for (const char* added : {"Get file modification time: MDTM file-name",
                              "Set file modification time: MFMT YYYYMMDDHHMMSS path-name",
                              "Get machine-readable directory listing: MLSD [path-name]",
                              "Set server in extended passive mode: EPSV [1 | 2 | ALL]",
                              "Remove directory: RMD path-name"}) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), added), lines.end()) << added;
    }
    EXPECT_EQ(session.Run("HELP", "xrmd"), "214 Remove directory: RMD path-name");
    EXPECT_EQ(session.Run("HELP", "Eprt"),
              "214 Specify the client address and port: EPRT |1|a.b.c.d|port| or |2|ipv6-address|port|");

    // The facts a session chose are marked in its FEAT reply.
    session.Run("OPTS", "MLST modify;");
    EXPECT_NE(session.Run("FEAT").find("\r\n MLST type;size;modify*;perm;\r\n"), std::string::npos);
}

}  // namespace
