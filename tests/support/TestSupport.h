#pragma once

// Small helpers shared by the test programs: temporary folders, child
// processes, bounded polling, whole-file reads. The same on Linux and
// Windows; paths are UTF-8 with "/" separators on both.
#include "support/Sockets.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>

#include "foundation/StrUtils.h"  // the library's UTF-8 <-> UTF-16 for paths
#else
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

// Tests that run Debian's FTP clients (curl, Python ftplib, lftp: Linux
// programs) from inside the test program skip in the Windows build: under
// Wine such a child's output and exit code do not come back. There the real
// clients drive the Windows programs from outside the test programs
// (tests/tools/windows_host_test.sh, tests/service/c_host_test.sh).
#if defined(_WIN32)
#define SKIP_WITHOUT_LINUX_CLIENTS() \
    GTEST_SKIP() << "runs Linux FTP clients; see tests/tools/windows_host_test.sh for the Windows build"
#else
#define SKIP_WITHOUT_LINUX_CLIENTS() static_cast<void>(0)
#endif

namespace testsupport
{

// Paths as UTF-8 text with "/" separators, the form the library takes. On
// Windows they go through the library's own conversion, so bytes that are
// not UTF-8 name the same file for the test as for the library.
inline std::filesystem::path PathOf(const std::string& utf8)
{
#if defined(_WIN32)
    return std::filesystem::path(Utf8ToWide(utf8));
#else
    return std::filesystem::path(utf8);
#endif
}

inline std::string TextOf(const std::filesystem::path& path)
{
#if defined(_WIN32)
    std::string text = WideToUtf8(path.wstring());
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
#else
    return path.generic_string();
#endif
}

// Where the system keeps temporary files: /tmp, or the user's temporary
// folder on Windows.
inline std::string TemporaryRoot()
{
#if defined(_WIN32)
    std::error_code error;
    std::string root = TextOf(std::filesystem::temp_directory_path(error));
    while (root.size() > 3 && root.back() == '/') {
        root.pop_back();
    }
    return root;
#else
    return "/tmp";
#endif
}

// Removes a folder with everything below it, as far as it can, in one pass:
// on Windows a file still open elsewhere (a log the process keeps) stays
// listed once deleted, and the standard library's remove_all would wait for
// it forever.
inline void RemoveTree(const std::filesystem::path& root)
{
    std::error_code error;
#if defined(_WIN32)
    std::vector<std::filesystem::path> entries;
    for (std::filesystem::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        entries.push_back(it->path());
    }
    for (const auto& entry : entries) {
        if (std::filesystem::is_directory(std::filesystem::symlink_status(entry, error))) {
            RemoveTree(entry);
        } else {
            std::filesystem::remove(entry, error);
        }
    }
    std::filesystem::remove(root, error);
#else
    std::filesystem::remove_all(root, error);
#endif
}

// A fresh folder below the temporary root, removed with everything in it on
// destruction.
class TempDir
{
public:
    TempDir()
    {
#if defined(_WIN32)
        std::random_device seed;
        std::mt19937_64 random(seed() ^ static_cast<uint64_t>(::_getpid()));
        for (int attempt = 0; attempt < 100 && path.empty(); ++attempt) {
            const std::string candidate = TemporaryRoot() + "/zendro-test-" + std::to_string(random() % 1000000000);
            std::error_code error;
            if (std::filesystem::create_directory(PathOf(candidate), error)) {
                path = candidate;
            }
        }
#else
        char pattern[] = "/tmp/zendro-test-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        path = made != nullptr ? made : "";
#endif
    }
    ~TempDir() { RemoveTree(PathOf(path)); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path; }
    std::string operator/(const std::string& name) const { return path + "/" + name; }

private:
    std::string path;
};

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(PathOf(path), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What AddressSanitizer wrote for process `pid` when ASAN_OPTIONS sends its
// reports to files (log_path, as the asan test preset does); empty otherwise.
inline std::string SanitizerReportOf(long pid)
{
    const char* options = std::getenv("ASAN_OPTIONS");
    const std::string text = options != nullptr ? options : "";
    const std::string key = "log_path=";
    const size_t at = text.find(key);
    if (at == std::string::npos || pid <= 0) {
        return {};
    }
    const size_t end = text.find(':', at);
    const std::string base = text.substr(at + key.size(), end == std::string::npos ? end : end - at - key.size());
    return ReadFile(base + "." + std::to_string(pid));
}

// `length` bytes that look random (every value, no runs), the same for the
// same seed: file contents that a client cannot alter unnoticed.
inline std::string SeededBytes(size_t length, unsigned seed)
{
    std::string bytes(length, '\0');
    uint32_t state = seed;
    for (size_t i = 0; i < length; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = static_cast<char>(state >> 24);
    }
    return bytes;
}

inline bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

inline void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream out(PathOf(path), std::ios::binary | std::ios::trunc);
    out << content;
}

// Every regular file below `root`, recursively, sorted.
inline std::vector<std::string> FilesBelow(const std::string& root)
{
    std::vector<std::string> files;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(PathOf(root), error), end; !error && it != end;
         it.increment(error)) {
        if (it->is_regular_file()) {
            files.push_back(TextOf(it->path()));
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Sets the last-write time of a file or folder to `when` (seconds since
// 1970) and `nanoseconds` more.
inline bool SetLastWriteTime(const std::string& path, std::time_t when, long nanoseconds = 0)
{
#if defined(_WIN32)
    const HANDLE file = ::CreateFileW(PathOf(path).c_str(), FILE_WRITE_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    const uint64_t ticks = (static_cast<uint64_t>(when) + 11644473600ULL) * 10000000ULL +
                           static_cast<uint64_t>(nanoseconds / 100);
    FILETIME written{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
    const bool set = ::SetFileTime(file, nullptr, nullptr, &written) != 0;
    ::CloseHandle(file);
    return set;
#else
    const timespec times[2] = {{when, nanoseconds}, {when, nanoseconds}};
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
#endif
}

// Port blocks this process holds (each lease keeps a descriptor open; see
// ReservePortBlock). A test may lease one more while it runs, when the ports
// of its block are taken: leak checks leave leases out of their counts.
inline std::atomic<size_t> leasedPortBlocks{0};

// Descriptors the process has open (handles on Windows), port leases left out.
inline size_t OpenDescriptorCount()
{
#if defined(_WIN32)
    DWORD count = 0;
    ::GetProcessHandleCount(::GetCurrentProcess(), &count);  // Wine reports 0
    const size_t leases = leasedPortBlocks.load();
    return count > leases ? count - leases : 0;
#else
    size_t count = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
         it.increment(error)) {
        ++count;
    }
    return count - leasedPortBlocks.load();
#endif
}

// Handles the system keeps for itself once the process has used sockets and
// threads (cached events, its own worker threads): a leak check on Windows
// allows this many more than before, and still sees a leak per connection.
#if defined(_WIN32)
constexpr size_t kSystemHandleSlack = 16;
#else
constexpr size_t kSystemHandleSlack = 0;
#endif

// True when the program runs under Wine rather than on Windows itself: a few
// things (a reset seen by recv) behave differently there.
//
// Wine keeps file names as UTF-8 on the Linux file system, so it cannot store
// a name holding a lone surrogate, the form in which name bytes that are not
// UTF-8 reach the wide-character file calls (Windows itself can).
inline const char* const kWineNameLimit =
    "Wine cannot store a file name holding a lone surrogate (bytes that are not UTF-8); Windows can";
inline bool RunningUnderWine()
{
#if defined(_WIN32)
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

// Symbolic links need a privilege on Windows, and Wine cannot make them at
// all; tests of how links are followed skip where none can be made.
inline const char* const kNoSymlinks = "symbolic links cannot be made here (Wine, or Windows without the privilege)";
inline bool CanMakeSymlinks()
{
    static const bool can = [] {
        std::error_code error;
        const std::filesystem::path link = std::filesystem::temp_directory_path(error) /
                                           ("zendro-link-probe-" + std::to_string(std::random_device{}()));
        std::filesystem::create_symlink("target", link, error);
        if (error) {
            return false;
        }
        std::filesystem::remove(link, error);
        return true;
    }();
    return can;
}

// Polls `condition` every 10 ms until it holds or `limit` passes.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The folder of the port leases. Linux test programs and Windows ones under
// Wine share the machine's ports, so under Wine the leases are taken in the
// Linux programs' folder (/tmp, through drive Z:).
inline std::string PortLeaseFolder()
{
#if defined(_WIN32)
    return RunningUnderWine() ? "Z:/tmp" : TemporaryRoot();
#else
    return "/tmp";
#endif
}

// A block of kPortBlockSize TCP ports below the ephemeral range that no
// other test program running at the same time holds: each block is leased
// with an exclusive lock on the first byte of a file of its own, kept until
// this process ends. Linux takes the lock with fcntl, the lock Wine takes
// for LockFileEx, so Linux and Windows test programs running side by side
// lease from one pool; Windows ones start from the top of the range and
// Linux ones from the bottom, so the two meet only once most of it is in
// use. Linux ones start at a place of the lower half chosen by their process
// id: always taking the lowest free block handed each new program the block
// that one had just given back, whose ports its children or last connections
// may still hold for a moment. Returns the first port of the block, 0 when
// every block is taken.
constexpr uint16_t kPortBlockSize = 128;
inline uint16_t ReservePortBlock()
{
    constexpr uint16_t kFirstPort = 20000;
    constexpr int kBlocks = (32768 - kFirstPort) / kPortBlockSize;
    static int nextBlock = 0;
#if !defined(_WIN32)
    static const int firstBlock = static_cast<int>(::getpid() % (kBlocks / 2));
#endif
    for (; nextBlock < kBlocks; ++nextBlock) {
#if defined(_WIN32)
        const int block = kBlocks - 1 - nextBlock;
#else
        const int block = (firstBlock + nextBlock) % kBlocks;
#endif
        const std::string lease = PortLeaseFolder() + "/zendro-test-ports-" + std::to_string(block) + ".lock";
#if defined(_WIN32)
        const HANDLE file = ::CreateFileW(PathOf(lease).c_str(), GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            continue;
        }
        OVERLAPPED firstByte{};
        if (::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &firstByte)) {
            ++nextBlock;
            ++leasedPortBlocks;
            return static_cast<uint16_t>(kFirstPort + kPortBlockSize * block);  // handle stays open
        }
        ::CloseHandle(file);
#else
        const int fd = ::open(lease.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            continue;
        }
        struct flock firstByte{};
        firstByte.l_type = F_WRLCK;
        firstByte.l_whence = SEEK_SET;
        firstByte.l_start = 0;
        firstByte.l_len = 1;
        if (::fcntl(fd, F_SETLK, &firstByte) == 0) {
            ++nextBlock;
            ++leasedPortBlocks;
            return static_cast<uint16_t>(kFirstPort + kPortBlockSize * block);  // fd stays open
        }
        ::close(fd);
#endif
    }
    return 0;
}

// A port at or above `next`, below the ephemeral range, that can be bound
// now (pool ports inside that range could be taken by the clients' own
// sockets); `next` moves past it. 0 when none is left.
inline uint16_t FreePortBelowEphemeral(uint16_t& next)
{
    for (; next < 32768; ++next) {
        if (CanBind(next)) {
            return next++;
        }
    }
    return 0;
}

// The port of a 227 reply; 0 when the text is not one.
inline uint16_t PortOf(const std::string& reply)
{
    unsigned address[4] = {};
    unsigned high = 0;
    unsigned low = 0;
    if (std::sscanf(reply.c_str(), "227 Entering Passive Mode(%u,%u,%u,%u,%u,%u).", &address[0], &address[1],
                    &address[2], &address[3], &high, &low) != 6) {
        return 0;
    }
    return static_cast<uint16_t>(high * 256 + low);
}

#if defined(_WIN32)
inline const char* const kNullDevice = "NUL";
#else
inline const char* const kNullDevice = "/dev/null";
#endif

// Points standard output (descriptor 1, where the log's echo goes) at a file
// while it lives: the null device by default.
class StdoutRedirect
{
public:
    explicit StdoutRedirect(const std::string& path = kNullDevice)
    {
        std::fflush(stdout);
#if defined(_WIN32)
        saved = ::_dup(1);
        const int target = ::_wopen(PathOf(path).c_str(), _O_WRONLY | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
        Redirect(target);
#else
        saved = ::dup(1);
        Redirect(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
#endif
    }
    // Onto an open descriptor the caller keeps.
    static StdoutRedirect ToDescriptor(int descriptor) { return StdoutRedirect(descriptor); }
    ~StdoutRedirect()
    {
        std::fflush(stdout);
#if defined(_WIN32)
        ::_dup2(saved, 1);
        ::_close(saved);
#else
        ::dup2(saved, 1);
        ::close(saved);
#endif
    }
    StdoutRedirect(const StdoutRedirect&) = delete;
    StdoutRedirect& operator=(const StdoutRedirect&) = delete;

private:
    explicit StdoutRedirect(int descriptor)
    {
        std::fflush(stdout);
#if defined(_WIN32)
        saved = ::_dup(1);
        ::_dup2(descriptor, 1);
#else
        saved = ::dup(1);
        ::dup2(descriptor, 1);
#endif
    }
    void Redirect(int target)
    {
        if (target < 0) {
            return;
        }
#if defined(_WIN32)
        ::_dup2(target, 1);
        ::_close(target);
#else
        ::dup2(target, 1);
        ::close(target);
#endif
    }

    int saved = -1;
};

struct ProcessResult
{
    int exitCode = -1;
    std::string output;  // standard output and standard error together
};

#if defined(_WIN32)
// One argument quoted for CommandLineToArgvW and the C runtime's parser.
inline std::wstring QuoteArgument(const std::wstring& argument)
{
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) {
        return argument;
    }
    std::wstring quoted = L"\"";
    size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, L'\\');
    return quoted + L"\"";
}

inline std::wstring CommandLineOf(const std::vector<std::string>& arguments)
{
    std::wstring line;
    for (const auto& argument : arguments) {
        std::wstring wide = PathOf(argument).wstring();
        if (line.empty()) {
            std::replace(wide.begin(), wide.end(), L'/', L'\\');  // the program itself
        }
        line += (line.empty() ? L"" : L" ") + QuoteArgument(wide);
    }
    return line;
}
#endif

// Runs a program with arguments and waits for it; the output is collected
// through a pipe.
inline ProcessResult RunProcessOnce(const std::vector<std::string>& arguments)
{
    ProcessResult result;
#if defined(_WIN32)
    SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!::CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) {
        return result;
    }
    ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION child{};
    std::wstring line = CommandLineOf(arguments);
    const BOOL started =
        ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child);
    ::CloseHandle(writeEnd);
    if (started) {
        char buffer[4096];
        DWORD got = 0;
        while (::ReadFile(readEnd, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
            result.output.append(buffer, got);
        }
        ::WaitForSingleObject(child.hProcess, INFINITE);
        DWORD code = 0;
        ::GetExitCodeProcess(child.hProcess, &code);
        result.exitCode = static_cast<int>(code);
        ::CloseHandle(child.hThread);
        ::CloseHandle(child.hProcess);
    }
    ::CloseHandle(readEnd);
    return result;
#else
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) {
        return result;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipeEnds[1], 1);
        ::dup2(pipeEnds[1], 2);
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
        std::vector<char*> argv;
        for (const auto& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeEnds[1]);
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(pipeEnds[0], buffer, sizeof(buffer))) > 0) {
        result.output.append(buffer, static_cast<size_t>(got));
    }
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
#endif
}

// As RunProcessOnce, but a child that ThreadSanitizer could not run to the
// end (its shadow memory mapping failed, which happens now and then on some
// kernels, at start or when a thread is made) is started again, at most
// twice. `beforeRetry` undoes what the failed run left behind.
inline ProcessResult RunProcess(const std::vector<std::string>& arguments,
                                const std::function<void()>& beforeRetry = {})
{
    ProcessResult result = RunProcessOnce(arguments);
    for (int retry = 0; retry < 2 && result.exitCode != 0 &&
                        result.output.find("ThreadSanitizer failed to allocate") != std::string::npos;
         ++retry) {
        if (beforeRetry) {
            beforeRetry();
        }
        result = RunProcessOnce(arguments);
    }
    return result;
}

// Copies a program into `folder`, so that "the host's folder" is one the
// test owns; returns the copy's path (with ".exe" on Windows).
inline std::string CopyProgram(const std::string& program, const std::string& folder,
                               const std::string& name)
{
#if defined(_WIN32)
    const std::string target = folder + "/" + name + ".exe";
#else
    const std::string target = folder + "/" + name;
#endif
    std::filesystem::copy_file(PathOf(program), PathOf(target), std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(PathOf(target), std::filesystem::perms::owner_all);
    return target;
}

}  // namespace testsupport
