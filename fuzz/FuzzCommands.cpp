// Arbitrary bytes on a logged-in control connection: the line cutter and the
// dispatcher run every command they find against a real session whose home
// is a temporary folder. Replies are kept, not sent (the session has no
// socket, so PORT never matches the client's address and PASV finds an empty
// port pool: no data channel is made). After each input nothing may exist
// beside the home folder: no command may create anything above it.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ftp/FTPCmds.h"
#include "ftp/FTPSession.h"
#include "service/FTPUserList.h"

namespace
{
namespace fs = std::filesystem;

class CapturingSession : public CFTPSession
{
public:
    int SendFtpResponse(const std::string& text, bool closeAfterSend = false) override
    {
        replyBytes += text.size();
        closed = closed || closeAfterSend;
        return 1;
    }
    size_t replyBytes = 0;
    bool closed = false;
};

// The temporary folder, with the home folder as its only entry.
struct FuzzHome
{
    fs::path root;
    fs::path home;
};

FuzzHome& Home()
{
    static FuzzHome folders;
    return folders;
}

void RemoveTemporaryFolder()
{
    std::error_code ignored;
    fs::remove_all(Home().root, ignored);
}

bool OnlyHomeBesideIt()
{
    std::error_code error;
    size_t entries = 0;
    for (fs::directory_iterator it(Home().root, error), end; !error && it != end; it.increment(error)) {
        if (it->path() != Home().home) {
            return false;
        }
        ++entries;
    }
    return !error && entries == 1;
}

void EmptyHome()
{
    std::error_code error;
    for (fs::directory_iterator it(Home().home, error), end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
    }
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Console traces of QUIT would flood the fuzzer's output.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::abort();
    }
    char pattern[] = "/tmp/zendro-fuzz-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::abort();
    }
    Home().root = pattern;
    Home().home = Home().root / "home";
    fs::create_directory(Home().home);
    std::atexit(RemoveTemporaryFolder);
    CFTPUserList::Instance().AddAccount("fuzz", "secret", Home().home.c_str(), 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CapturingSession session;
    CFTPCmds::DispatchCmd(session, "USER", "fuzz");
    CFTPCmds::DispatchCmd(session, "PASS", "secret");
    if (session.bLoggedIn == 0) {
        std::abort();
    }
    // Delivered the way a socket delivers it: in blocks, each handled at
    // once. Block sizes come from the input so the cutter sees lines split
    // anywhere.
    size_t offset = 0;
    while (offset < size) {
        const size_t block = 1 + data[offset] % 64;
        const size_t take = std::min(block, size - offset);
        if (!session.AppendReceived(reinterpret_cast<const char*>(data + offset), static_cast<int32_t>(take))) {
            break;  // the connection would be closed: unterminated line too long
        }
        session.ProcessCommands();
        offset += take;
    }
    if (!OnlyHomeBesideIt()) {
        std::fprintf(stderr, "a command created something outside the home folder\n");
        std::abort();
    }
    EmptyHome();
    return 0;
}
