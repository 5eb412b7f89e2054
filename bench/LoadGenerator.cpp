// Load generator: runs one scenario against an FTP server on 127.0.0.1 and
// prints one result line per run and a final line with the medians.
//
//   zendro_bench_load --scenario NAME --port P --user U --password W
//                     [--server-pid PID] [--runs 3] [--big-mib 1024]
//                     [--idle-counts 500,10000] [--idle-login 1|0]
//                     [--login-seconds 10] [--devices 1000]
//                     [--device-seconds 30] [--store-dir DIR]
//                     [--buffer-offset N]
//
// Scenarios: raw, raw-store, upload-big, download-big,
// download-big-aligned, small-files-64k,
// small-files-256k, small-files-1m, login-rate, idle-sessions, many-devices,
// upload-memory, download-memory. The final line reads
//   RESULT <tab> scenario <tab> value <tab> unit <tab> p50 ms <tab> p99 ms <tab> errors
// (p50 and p99 are "-" where the scenario has no per-operation times).
// raw sends the big file's bytes over loopback TCP into a sink in this
// process that only receives them; raw-store has the sink also write each
// receive into a new file in --store-dir (the same kind of folder as the
// servers' homes), the most an upload into that folder can get.
// idle-sessions reports the PSS of the server's processes (the one given by
// --server-pid and all its descendants) per held session; with
// --idle-login 0 the connections stay logged out after the greeting.
// many-devices keeps --devices sessions logged in, each storing a 200 KB
// picture once a second (spread over the second) for --device-seconds, and
// reports three lines: many-devices-p99 (the p99 upload time, PASV to 226),
// many-devices-cpu (the server's CPU time per file) and many-devices-memory
// (the server's largest PSS while the devices upload); on stderr it says
// how long the logins took and, for each kind of failure (the last reply,
// or silence and for how long), how many there were. upload-memory
// measures the server's memory per upload in progress: 200 slow uploads
// (the buffer a small picture needs) and 8 fast ones (buffers grown to
// their largest), each against the same sessions idle; its uploads go to
// the host only (storage mode 0), so they fill no disk. download-memory
// does the same for downloads of the big file (upload-big first): 200 slow
// ones and 8 fast ones. --buffer-offset N puts download-big's 1 MiB
// receive buffer N bytes past a page boundary; without it the buffer is
// where its allocation puts it. download-big-aligned is download-big with
// the buffer at a page boundary (or at --buffer-offset).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FtpClient.h"
#include "ServerProcess.h"

namespace
{
using Clock = std::chrono::steady_clock;

constexpr size_t kChunkBytes = 1 << 20;
constexpr size_t kPageBytes = 4096;
constexpr int kControlTimeoutMs = 30000;
constexpr int kBigTimeoutMs = 180000;
constexpr const char* kBigFileName = "zbench-big.bin";

struct Options
{
    std::string scenario;
    uint16_t port = 0;
    std::string user;
    std::string password;
    pid_t serverPid = 0;
    int runs = 3;
    uint64_t bigBytes = 1ULL << 30;
    std::vector<int> idleCounts = {500, 10000};
    bool idleLogin = true;
    int loginSeconds = 10;
    int loginThreads = 8;
    int devices = 1000;
    int deviceSeconds = 30;
    std::string storeDir;
    int bufferOffset = -1;  // download-big's receive buffer; -1: as allocated
};

struct RunResult
{
    double value = 0;
    std::vector<double> latenciesMs;
    long errors = 0;
};

double Seconds(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

double Milliseconds(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

double Median(std::vector<double> values)
{
    return Percentile(std::move(values), 0.5);
}

const std::vector<char>& Payload()
{
    static const std::vector<char> bytes = [] {
        std::vector<char> filled(kChunkBytes);
        for (size_t i = 0; i < filled.size(); ++i) {
            filled[i] = static_cast<char>(i * 131 + 7);
        }
        return filled;
    }();
    return bytes;
}

// Sends `total` bytes of the payload in 1 MiB pieces.
bool SendPayload(FtpClient& client, int fd, uint64_t total, int timeoutMs)
{
    const std::vector<char>& payload = Payload();
    uint64_t sent = 0;
    while (sent < total) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(payload.size(), total - sent));
        if (!client.DataSendAll(fd, payload.data(), piece, timeoutMs)) {
            return false;
        }
        sent += piece;
    }
    return true;
}

void CloseData(int fd)
{
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

// This machine is a virtual one, and its host takes free memory back after a
// while: the first touch of such a page then costs a fault in the host, which
// made a run several times slower at random. Touching the memory a run's
// files will take just before it, and freeing it again, keeps that cost out
// of the timed part, alike for every server.
void WarmMemory(uint64_t bytes)
{
    const size_t length = static_cast<size_t>(bytes + bytes / 4);
    void* block = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (block != MAP_FAILED) {
        ::munmap(block, length);
    }
}

// ---------------------------------------------------------------- raw
bool WriteAll(int file, const char* data, size_t length)
{
    while (length > 0) {
        const ssize_t put = ::write(file, data, length);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        data += put;
        length -= static_cast<size_t>(put);
    }
    return true;
}

// With `storeDir`, what the sink receives goes into a new file there, and
// the run ends when the last write returned.
RunResult RunRaw(const Options& options, const std::string& storeDir)
{
    RunResult result;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener);
        result.errors = 1;
        return result;
    }
    std::atomic<uint64_t> received{0};
    Clock::time_point sinkEnd;
    std::thread sink([&] {
        if (!FtpClient::WaitReadable(listener, kControlTimeoutMs)) {
            return;
        }
        const int fd = ::accept(listener, nullptr, nullptr);
        const std::string path = storeDir.empty() ? std::string() : storeDir + "/zbench-raw-store.bin";
        const int file = path.empty() ? -1 : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::vector<char> buffer(kChunkBytes);
        for (uint64_t reads = 0; fd >= 0 && reads < (options.bigBytes / 1024) + 1000; ++reads) {
            if (!FtpClient::WaitReadable(fd, kBigTimeoutMs)) {
                break;
            }
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0 || (!path.empty() && !WriteAll(file, buffer.data(), static_cast<size_t>(n)))) {
                break;
            }
            received += static_cast<uint64_t>(n);
        }
        sinkEnd = Clock::now();
        if (fd >= 0) {
            ::close(fd);
        }
        if (file >= 0) {
            ::close(file);
        }
        if (!path.empty()) {
            ::unlink(path.c_str());
        }
    });
    const int fd = FtpClient::ConnectLoopback(ntohs(address.sin_port), kControlTimeoutMs);
    const auto start = Clock::now();
    FtpClient plain(kControlTimeoutMs);  // its data calls, on a socket it never opened: plain sends
    const bool sent = fd >= 0 && SendPayload(plain, fd, options.bigBytes, kBigTimeoutMs);
    if (fd >= 0) {
        CloseData(fd);
    }
    sink.join();
    ::close(listener);
    if (!sent || received.load() != options.bigBytes) {
        result.errors = 1;
        return result;
    }
    result.value = static_cast<double>(options.bigBytes) / 1e6 / Seconds(start, sinkEnd);
    return result;
}

// ---------------------------------------------------------------- FTP helpers
bool LoginBinary(FtpClient& client, const Options& options)
{
    return client.Login(options.port, options.user, options.password) && client.Command("TYPE I") / 100 == 2;
}

// ---------------------------------------------------------------- server CPU
// CPU seconds of the server: its process and live descendants, plus the
// children it has already reaped.
double TreeCpuSeconds(pid_t root)
{
    if (root <= 0) {
        return 0;
    }
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    double total = 0;
    for (const pid_t pid : ProcessTree(root)) {
        const std::string stat = StatFieldsAfterName(pid);
        if (stat.empty()) {
            continue;
        }
        std::istringstream fields(stat);
        std::string field;
        double sum = 0;
        // Fields 14-17 (utime, stime, cutime, cstime), counted from 1 with
        // the state as field 3.
        for (int index = 3; index <= 17 && fields >> field; ++index) {
            if (index >= 14) {
                sum += std::atof(field.c_str());
            }
        }
        total += sum / tick;
    }
    return total;
}

// Prints the server's CPU time per operation of a run (a diagnostic on
// standard error).
class CpuMeter
{
public:
    CpuMeter(pid_t server, const char* what) : nServer(server), strWhat(what), dStart(TreeCpuSeconds(server)) {}
    void Report(double operations) const
    {
        if (nServer > 0 && operations > 0) {
            std::fprintf(stderr, "server CPU: %.1f us per %s (%.0f of them)\n",
                         (TreeCpuSeconds(nServer) - dStart) * 1e6 / operations, strWhat, operations);
        }
    }

private:
    pid_t nServer;
    const char* strWhat;
    double dStart;
};

// ---------------------------------------------------------------- big files
RunResult RunUploadBig(const Options& options)
{
    RunResult result;
    FtpClient client(kBigTimeoutMs);
    if (!LoginBinary(client, options)) {
        result.errors = 1;
        return result;
    }
    // Every run starts from an empty folder, as the first does: replacing the
    // previous run's file would time the server freeing 1 GiB of pages.
    client.Command(std::string("DELE ") + kBigFileName);
    WarmMemory(options.bigBytes);
    const int data = client.OpenTransfer(std::string("STOR ") + kBigFileName);
    if (data < 0) {
        result.errors = 1;
        return result;
    }
    const CpuMeter cpu(options.serverPid, "MiB");
    const auto start = Clock::now();
    const bool sent = SendPayload(client, data, options.bigBytes, kBigTimeoutMs);
    client.DataClose(data, true);
    const bool done = client.ReadReply() / 100 == 2;
    const auto end = Clock::now();
    cpu.Report(static_cast<double>(options.bigBytes >> 20));
    client.Quit();
    if (!sent || !done) {
        result.errors = 1;
        return result;
    }
    result.value = static_cast<double>(options.bigBytes) / 1e6 / Seconds(start, end);
    return result;
}

RunResult RunDownloadBig(const Options& options)
{
    RunResult result;
    FtpClient client(kBigTimeoutMs);
    if (!LoginBinary(client, options)) {
        result.errors = 1;
        return result;
    }
    const int data = client.OpenTransfer(std::string("RETR ") + kBigFileName);
    if (data < 0) {
        result.errors = 1;
        return result;
    }
    // By default the buffer is what a plain 1 MiB allocation gives (with
    // glibc a fresh mapping, 16 bytes past a page boundary, in a process's
    // first run); --buffer-offset places it that far past a page boundary.
    std::vector<char> storage(kChunkBytes + (options.bufferOffset >= 0 ? 2 * kPageBytes : 0));
    char* buffer = storage.data();
    if (options.bufferOffset >= 0) {
        const uintptr_t page = (reinterpret_cast<uintptr_t>(buffer) + kPageBytes - 1) & ~uintptr_t{kPageBytes - 1};
        buffer = reinterpret_cast<char*>(page) + options.bufferOffset;
    }
    uint64_t received = 0;
    uint64_t reads = 0;
    const CpuMeter cpu(options.serverPid, "MiB");
    Clock::time_point start;
    for (; reads < (options.bigBytes / 1024) + 1000; ++reads) {
        const long n = client.DataReceive(data, buffer, kChunkBytes, kBigTimeoutMs);
        if (n <= 0) {
            break;
        }
        if (received == 0) {
            start = Clock::now();
        }
        received += static_cast<uint64_t>(n);
    }
    client.DataClose(data, false);
    const bool done = client.ReadReply() / 100 == 2;
    const auto end = Clock::now();
    cpu.Report(static_cast<double>(received >> 20));
    std::fprintf(stderr, "download-big: %llu receives into a buffer %u bytes past a page boundary\n",
                 static_cast<unsigned long long>(reads),
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(buffer) & (kPageBytes - 1)));
    client.Quit();
    if (!done || received != options.bigBytes) {
        result.errors = 1;
        return result;
    }
    result.value = static_cast<double>(received) / 1e6 / Seconds(start, end);
    return result;
}

// ---------------------------------------------------------------- start gate
// Sessions log in, then wait here until every one is in and the run starts.
// The waiting threads sleep on a condition variable: a thousand of them
// polling every millisecond would take the processors from the server and
// from the sessions still logging in. Every wait is bounded.
class StartGate
{
public:
    explicit StartGate(int parties) : nParties(parties) {}

    void Arrive()
    {
        std::lock_guard<std::mutex> hold(lock);
        ++nArrived;
        changed.notify_all();
    }
    // The run's thread: until every party arrived or `timeoutMs` passed.
    void WaitForAll(int timeoutMs)
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [this] { return nArrived >= nParties; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> hold(lock);
        bOpen = true;
        changed.notify_all();
    }
    // A party: until the gate opens or `timeoutMs` passed.
    void WaitOpen(int timeoutMs)
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [this] { return bOpen; });
    }

private:
    const int nParties;
    std::mutex lock;
    std::condition_variable changed;  // waited on with lock
    int nArrived = 0;                 // lock
    bool bOpen = false;               // lock
};

// ---------------------------------------------------------------- small files
RunResult RunSmallFiles(const Options& options, int sessions, int files, size_t size)
{
    RunResult result;
    std::mutex resultLock;  // guards result.latenciesMs and result.errors
    StartGate gate(sessions);
    std::atomic<long> stored{0};
    std::vector<std::thread> threads;
    for (int s = 0; s < sessions; ++s) {
        threads.emplace_back([&, s] {
            std::vector<double> latencies;
            long errors = 0;
            FtpClient client(kControlTimeoutMs);
            const bool loggedIn = LoginBinary(client, options);
            gate.Arrive();
            gate.WaitOpen(60000);
            for (int f = 0; loggedIn && f < files; ++f) {
                const auto begin = Clock::now();
                const std::string name = "zbench-" + std::to_string(s) + "-" + std::to_string(f) + ".bin";
                const int data = client.OpenTransfer("STOR " + name);
                bool ok = data >= 0 && client.DataSendAll(data, Payload().data(), size, kControlTimeoutMs);
                if (data >= 0) {
                    client.DataClose(data, true);
                }
                ok = ok && client.ReadReply() / 100 == 2;
                if (!ok) {
                    ++errors;
                    client.Close();
                    if (!LoginBinary(client, options)) {
                        errors += files - f - 1;
                        break;
                    }
                    continue;
                }
                latencies.push_back(Milliseconds(begin, Clock::now()));
                ++stored;
            }
            if (!loggedIn) {
                errors += files;
            } else {
                client.Quit();
            }
            std::lock_guard<std::mutex> hold(resultLock);
            result.latenciesMs.insert(result.latenciesMs.end(), latencies.begin(), latencies.end());
            result.errors += errors;
        });
    }
    gate.WaitForAll(60000);
    WarmMemory(static_cast<uint64_t>(sessions) * static_cast<uint64_t>(files) * size);
    const CpuMeter cpu(options.serverPid, "file");
    const auto start = Clock::now();
    gate.Open();
    for (std::thread& thread : threads) {
        thread.join();
    }
    result.value = static_cast<double>(stored.load()) / Seconds(start, Clock::now());
    cpu.Report(static_cast<double>(stored.load()));
    return result;
}

// ---------------------------------------------------------------- many devices
// Why a step failed, for the report: the last reply, or how long the
// connection stayed silent. Times are cut to whole seconds so that like
// failures count together.
std::string FailureText(const FtpClient& client, Clock::time_point begin)
{
    const long seconds = static_cast<long>(Milliseconds(begin, Clock::now()) / 1000.0);
    const std::string reply = client.LastReply().substr(0, client.LastReply().find('\n'));
    return (reply.empty() ? std::string("no reply") : "\"" + reply + "\"") + " after " + std::to_string(seconds) + " s";
}

struct ManyDevicesResult
{
    RunResult uploads;        // value: the p99 upload time in ms
    double cpuUsPerFile = 0;
    double peakPssMiB = 0;
};

constexpr size_t kPictureBytes = 200 * 1000;

// The server's PSS, sampled every 250 ms until `done`; the largest seen.
long PeakPssKiB(pid_t server, const std::atomic<bool>& done, int limitMs)
{
    long peak = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    while (!done.load() && Clock::now() < deadline) {
        peak = std::max(peak, TreePssKiB(server));
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return peak;
}

ManyDevicesResult RunManyDevices(const Options& options)
{
    ManyDevicesResult result;
    std::mutex resultLock;  // guards result.uploads and failures
    std::map<std::string, long> failures;  // what went wrong, and how often
    StartGate gate(options.devices);
    std::atomic<bool> done{false};
    std::atomic<long> stored{0};
    const int devices = options.devices;
    const auto period = std::chrono::seconds(1);
    // Uploads that fall this far behind their second are given up (errors):
    // the run stays bounded whatever the server does.
    const auto lateLimit = std::chrono::seconds(options.deviceSeconds + 30);
    Clock::time_point start;
    std::vector<std::thread> threads;
    const auto loginsBegin = Clock::now();
    for (int d = 0; d < devices; ++d) {
        threads.emplace_back([&, d] {
            std::vector<double> latencies;
            long errors = 0;
            std::map<std::string, long> myFailures;
            FtpClient client(kControlTimeoutMs);
            const auto loginBegin = Clock::now();
            const bool loggedIn = LoginBinary(client, options);
            if (!loggedIn) {
                ++myFailures["login: " + FailureText(client, loginBegin)];
            }
            gate.Arrive();
            gate.WaitOpen(120000);
            const std::string name = "zbench-device-" + std::to_string(d) + ".jpg";
            // In the clock's own unit: in whole seconds the division would
            // put every device at the start of the second.
            const auto offset = std::chrono::duration_cast<Clock::duration>(period) * d / devices;
            for (int second = 0; loggedIn && second < options.deviceSeconds; ++second) {
                const auto due = start + period * second + offset;
                if (Clock::now() - start > lateLimit) {
                    errors += options.deviceSeconds - second;
                    break;
                }
                std::this_thread::sleep_until(due);
                const auto begin = Clock::now();
                const int data = client.OpenTransfer("STOR " + name);
                bool ok = data >= 0 && client.DataSendAll(data, Payload().data(), kPictureBytes, kControlTimeoutMs);
                if (data >= 0) {
                    client.DataClose(data, true);
                }
                ok = ok && client.ReadReply() / 100 == 2;
                if (!ok) {
                    ++errors;
                    ++myFailures["upload: " + FailureText(client, begin)];
                    client.Close();
                    const auto againBegin = Clock::now();
                    if (!LoginBinary(client, options)) {
                        ++myFailures["login again: " + FailureText(client, againBegin)];
                        errors += options.deviceSeconds - second - 1;
                        break;
                    }
                    continue;
                }
                latencies.push_back(Milliseconds(begin, Clock::now()));
                ++stored;
            }
            if (!loggedIn) {
                errors += options.deviceSeconds;
            } else {
                client.Quit();
            }
            std::lock_guard<std::mutex> hold(resultLock);
            result.uploads.latenciesMs.insert(result.uploads.latenciesMs.end(), latencies.begin(), latencies.end());
            result.uploads.errors += errors;
            for (const auto& [what, count] : myFailures) {
                failures[what] += count;
            }
        });
    }
    gate.WaitForAll(120000);
    std::fprintf(stderr, "many-devices: %d devices logged in within %.0f ms\n", devices, Milliseconds(loginsBegin, Clock::now()));
    WarmMemory(static_cast<uint64_t>(devices) * kPictureBytes);
    const double cpuBefore = TreeCpuSeconds(options.serverPid);
    start = Clock::now() + std::chrono::milliseconds(100);
    gate.Open();
    long peakKiB = 0;
    std::thread sampler([&] {
        peakKiB = PeakPssKiB(options.serverPid, done, (options.deviceSeconds + 60) * 1000);
    });
    for (std::thread& thread : threads) {
        thread.join();
    }
    done = true;
    sampler.join();
    const double cpuSeconds = TreeCpuSeconds(options.serverPid) - cpuBefore;
    const long files = stored.load();
    result.uploads.value = Percentile(result.uploads.latenciesMs, 0.99);
    result.cpuUsPerFile = files > 0 ? cpuSeconds * 1e6 / static_cast<double>(files) : 0;
    result.peakPssMiB = static_cast<double>(peakKiB) / 1024.0;
    std::fprintf(stderr, "many-devices: %ld files in %d s by %d devices, server CPU %.1f us per file, peak PSS %ld KiB\n",
                 files, options.deviceSeconds, devices, result.cpuUsPerFile, peakKiB);
    for (const auto& [what, count] : failures) {
        std::fprintf(stderr, "many-devices: %ld x %s\n", count, what.c_str());
    }
    return result;
}

// ---------------------------------------------------------------- transfer memory
// The server's PSS per transfer in progress: `count` sessions log in and are
// measured idle, then each runs `transfer` on a thread of its own, and the
// PSS is taken again once all of them are running and have settled. A
// transfer adds one to `running` once it is under way, keeps going until
// `measured` is set and then finishes, and returns false on an error.
using MemoryTransfer =
    std::function<bool(FtpClient& client, size_t index, std::atomic<int>& running, const std::atomic<bool>& measured)>;

RunResult RunTransferMemory(const Options& options, const char* name, int count, int timeoutMs,
                            const MemoryTransfer& transfer)
{
    RunResult result;
    if (options.serverPid <= 0) {
        result.errors = count;
        return result;
    }
    std::vector<std::unique_ptr<FtpClient>> clients;
    for (int i = 0; i < count; ++i) {
        auto client = std::make_unique<FtpClient>(timeoutMs);
        if (LoginBinary(*client, options)) {
            clients.push_back(std::move(client));
        } else {
            ++result.errors;
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long idleKiB = TreePssKiB(options.serverPid);
    std::atomic<int> running{0};
    std::atomic<bool> measured{false};
    std::atomic<long> errors{0};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < clients.size(); ++i) {
        threads.emplace_back([&, i] {
            if (!transfer(*clients[i], i, running, measured)) {
                ++errors;
            }
        });
    }
    for (int wait = 0; wait < 30000 && running.load() < static_cast<int>(clients.size()); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const long busyKiB = TreePssKiB(options.serverPid);
    measured = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const auto& client : clients) {
        client->Quit();
    }
    result.errors += errors.load();
    result.value = clients.empty() ? 0
                                   : static_cast<double>(busyKiB - idleKiB) * 1024.0 / static_cast<double>(clients.size());
    std::fprintf(stderr, "%s: %zu transfers, PSS %ld -> %ld KiB\n", name, clients.size(), idleKiB, busyKiB);
    return result;
}

// Uploads that send `bytesPerStep` every `stepMs` for 3 s (and until the
// memory was read). Storage mode 0: the bytes go to the host, not to a disk.
RunResult RunUploadMemory(const Options& options, int uploads, size_t bytesPerStep, int stepMs)
{
    return RunTransferMemory(
        options, "upload-memory", uploads, kControlTimeoutMs,
        [&](FtpClient& client, size_t index, std::atomic<int>& running, const std::atomic<bool>& measured) {
            const std::string path =
                "0/{00000000-0000-0000-0000-" + std::to_string(100000000000 + index) + "}/m.bin";
            const int data = client.OpenTransfer("STOR " + path);
            bool ok = data >= 0;
            ++running;
            const auto end = Clock::now() + std::chrono::seconds(3);
            while (ok && (Clock::now() < end || !measured.load())) {
                ok = client.DataSendAll(data, Payload().data(), bytesPerStep, kControlTimeoutMs);
                if (stepMs > 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
                }
                if (Clock::now() > end + std::chrono::seconds(30)) {
                    break;
                }
            }
            if (data >= 0) {
                client.DataClose(data, true);
            }
            return ok && client.ReadReply() / 100 == 2;
        });
}

// Downloads of the big file (upload-big first) that read `bytesPerStep`
// every `stepMs` (0: as fast as they can). A slow one starts near the end of
// the file (REST) and, once the memory was read, takes the rest at full
// speed; a fast one repeats its RETR until then.
RunResult RunDownloadMemory(const Options& options, int downloads, size_t bytesPerStep, int stepMs)
{
    constexpr uint64_t kSlowTailBytes = 4u << 20;
    const uint64_t restart = stepMs > 0 && options.bigBytes > kSlowTailBytes ? options.bigBytes - kSlowTailBytes : 0;
    return RunTransferMemory(
        options, "download-memory", downloads, kBigTimeoutMs,
        [&](FtpClient& client, size_t, std::atomic<int>& running, const std::atomic<bool>& measured) {
            std::vector<char> buffer(std::max(bytesPerStep, kChunkBytes));
            bool counted = false;
            do {
                if (restart > 0 && client.Command("REST " + std::to_string(restart)) / 100 != 3) {
                    return false;
                }
                const int data = client.OpenTransfer(std::string("RETR ") + kBigFileName);
                if (data < 0) {
                    return false;
                }
                if (!counted) {
                    counted = true;
                    ++running;
                }
                uint64_t received = 0;
                for (;;) {
                    const bool slow = stepMs > 0 && !measured.load();
                    const long n = client.DataReceive(data, buffer.data(), slow ? bytesPerStep : buffer.size(),
                                                      kBigTimeoutMs);
                    if (n <= 0) {
                        break;
                    }
                    received += static_cast<uint64_t>(n);
                    if (slow) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
                    }
                }
                client.DataClose(data, false);
                if (client.ReadReply() / 100 != 2 || received != options.bigBytes - restart) {
                    return false;
                }
            } while (stepMs == 0 && !measured.load());
            return true;
        });
}

// ---------------------------------------------------------------- logins
RunResult RunLoginRate(const Options& options)
{
    RunResult result;
    std::mutex resultLock;  // guards result.latenciesMs and result.errors
    std::atomic<long> logins{0};
    const CpuMeter cpu(options.serverPid, "login");
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(options.loginSeconds);
    std::vector<std::thread> threads;
    for (int t = 0; t < options.loginThreads; ++t) {
        threads.emplace_back([&] {
            std::vector<double> latencies;
            long errors = 0;
            for (long round = 0; round < 10000000 && Clock::now() < end; ++round) {
                const auto begin = Clock::now();
                FtpClient client(kControlTimeoutMs);
                if (!client.Login(options.port, options.user, options.password) || !client.Quit()) {
                    ++errors;
                    continue;
                }
                latencies.push_back(Milliseconds(begin, Clock::now()));
                ++logins;
            }
            std::lock_guard<std::mutex> hold(resultLock);
            result.latenciesMs.insert(result.latenciesMs.end(), latencies.begin(), latencies.end());
            result.errors += errors;
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    result.value = static_cast<double>(logins.load()) / Seconds(start, Clock::now());
    cpu.Report(static_cast<double>(logins.load()));
    return result;
}

// ---------------------------------------------------------------- idle sessions
// Waits (bounded) until the server's process count is back to `count`.
void WaitForTreeSize(pid_t root, size_t count, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline && ProcessTree(root).size() > count) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

RunResult RunIdle(const Options& options, int count)
{
    RunResult result;
    if (options.serverPid <= 0) {
        result.errors = count;
        return result;
    }
    const size_t processesBefore = ProcessTree(options.serverPid).size();
    const long before = TreePssKiB(options.serverPid);
    constexpr int kThreads = 8;
    std::vector<std::vector<std::unique_ptr<FtpClient>>> held(kThreads);
    std::atomic<long> errors{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = t; i < count; i += kThreads) {
                auto client = std::make_unique<FtpClient>(kControlTimeoutMs);
                const bool open = options.idleLogin ? client->Login(options.port, options.user, options.password)
                                                    : client->ConnectGreeted(options.port);
                if (open) {
                    held[t].push_back(std::move(client));
                } else {
                    ++errors;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const long after = TreePssKiB(options.serverPid);
    long loggedIn = 0;
    for (const auto& list : held) {
        loggedIn += static_cast<long>(list.size());
    }
    result.errors = errors.load();
    result.value = loggedIn > 0 ? static_cast<double>(after - before) * 1024.0 / static_cast<double>(loggedIn) : 0;
    std::fprintf(stderr, "idle %d: %ld logged in, PSS %ld -> %ld KiB, %zu -> %zu processes\n", count, loggedIn,
                 before, after, processesBefore, ProcessTree(options.serverPid).size());
    held.clear();
    WaitForTreeSize(options.serverPid, processesBefore, 60000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    return result;
}

// ---------------------------------------------------------------- driver
// `firstRunValue`: the value is the first run's instead of the median (see
// idle-sessions in main).
void Report(const std::string& name, const std::string& unit, const std::vector<RunResult>& runs,
            bool firstRunValue = false)
{
    std::vector<double> values;
    std::vector<double> p50s;
    std::vector<double> p99s;
    long errors = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
        const RunResult& run = runs[i];
        const double p50 = Percentile(run.latenciesMs, 0.5);
        const double p99 = Percentile(run.latenciesMs, 0.99);
        std::printf("RUN\t%s\t%zu\t%.1f\t%s\t%.2f\t%.2f\t%ld\n", name.c_str(), i + 1, run.value, unit.c_str(), p50, p99,
                    run.errors);
        values.push_back(run.value);
        if (p50 >= 0) {
            p50s.push_back(p50);
            p99s.push_back(p99);
        }
        errors += run.errors;
    }
    const double value = firstRunValue && !values.empty() ? values.front() : Median(values);
    if (p50s.empty()) {
        std::printf("RESULT\t%s\t%.1f\t%s\t-\t-\t%ld\n", name.c_str(), value, unit.c_str(), errors);
    } else {
        std::printf("RESULT\t%s\t%.1f\t%s\t%.2f\t%.2f\t%ld\n", name.c_str(), Median(values), unit.c_str(), Median(p50s),
                    Median(p99s), errors);
    }
    std::fflush(stdout);
}

template <class Run>
std::vector<RunResult> Repeat(int runs, Run run)
{
    std::vector<RunResult> results;
    for (int i = 0; i < runs; ++i) {
        results.push_back(run());
    }
    return results;
}

bool ParseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const std::string value = argv[i + 1];
        if (flag == "--scenario") {
            options.scenario = value;
        } else if (flag == "--port") {
            options.port = static_cast<uint16_t>(std::atoi(value.c_str()));
        } else if (flag == "--user") {
            options.user = value;
        } else if (flag == "--password") {
            options.password = value;
        } else if (flag == "--server-pid") {
            options.serverPid = static_cast<pid_t>(std::atoi(value.c_str()));
        } else if (flag == "--runs") {
            options.runs = std::max(1, std::atoi(value.c_str()));
        } else if (flag == "--big-mib") {
            options.bigBytes = static_cast<uint64_t>(std::max(1, std::atoi(value.c_str()))) << 20;
        } else if (flag == "--idle-login") {
            options.idleLogin = value != "0";
        } else if (flag == "--devices") {
            options.devices = std::max(1, std::atoi(value.c_str()));
        } else if (flag == "--device-seconds") {
            options.deviceSeconds = std::max(1, std::atoi(value.c_str()));
        } else if (flag == "--tls") {
            FtpClient::UseTlsForAll(value != "0");
        } else if (flag == "--login-seconds") {
            options.loginSeconds = std::max(1, std::atoi(value.c_str()));
        } else if (flag == "--buffer-offset") {
            options.bufferOffset = std::clamp(std::atoi(value.c_str()), 0, static_cast<int>(kPageBytes) - 1);
        } else if (flag == "--store-dir") {
            options.storeDir = value;
        } else if (flag == "--idle-counts") {
            options.idleCounts.clear();
            std::stringstream list(value);
            for (std::string item; std::getline(list, item, ',');) {
                options.idleCounts.push_back(std::atoi(item.c_str()));
            }
        } else {
            std::fprintf(stderr, "unknown option %s\n", flag.c_str());
            return false;
        }
    }
    const bool local = options.scenario == "raw" || (options.scenario == "raw-store" && !options.storeDir.empty());
    return !options.scenario.empty() && (local || options.port != 0);
}
}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: %s --scenario NAME --port P --user U --password W [--server-pid PID] [--runs N]\n",
                     argv[0]);
        return 2;
    }
    PrepareLoadProcess();
    const std::string& name = options.scenario;
    const int runs = options.runs;
    if (name == "raw") {
        Report(name, "MB/s", Repeat(runs, [&] { return RunRaw(options, std::string()); }));
    } else if (name == "raw-store") {
        Report(name, "MB/s", Repeat(runs, [&] { return RunRaw(options, options.storeDir); }));
    } else if (name == "upload-big") {
        Report(name, "MB/s", Repeat(runs, [&] { return RunUploadBig(options); }));
    } else if (name == "download-big") {
        Report(name, "MB/s", Repeat(runs, [&] { return RunDownloadBig(options); }));
    } else if (name == "download-big-aligned") {
        Options aligned = options;
        aligned.bufferOffset = std::max(aligned.bufferOffset, 0);
        Report(name, "MB/s", Repeat(runs, [&] { return RunDownloadBig(aligned); }));
    } else if (name == "small-files-64k") {
        Report(name, "files/s", Repeat(runs, [&] { return RunSmallFiles(options, 16, 50, 64 * 1024); }));
    } else if (name == "small-files-256k") {
        Report(name, "files/s", Repeat(runs, [&] { return RunSmallFiles(options, 50, 20, 256 * 1024); }));
    } else if (name == "small-files-1m") {
        // Pictures of 1 MiB: past the 320 KiB at which an upload's buffer
        // used to grow, short of the 4 MiB at which it grows now.
        Report(name, "files/s", Repeat(runs, [&] { return RunSmallFiles(options, 50, 10, kChunkBytes); }));
    } else if (name == "login-rate") {
        Report(name, "logins/s", Repeat(runs, [&] { return RunLoginRate(options); }));
    } else if (name == "many-devices") {
        std::vector<RunResult> latency;
        std::vector<RunResult> cpu;
        std::vector<RunResult> memory;
        for (int i = 0; i < runs; ++i) {
            const ManyDevicesResult run = RunManyDevices(options);
            latency.push_back(run.uploads);
            // The same errors on every line: a server that refused some
            // devices is not compared on the rest.
            cpu.push_back(RunResult{run.cpuUsPerFile, {}, run.uploads.errors});
            memory.push_back(RunResult{run.peakPssMiB, {}, run.uploads.errors});
        }
        Report("many-devices-p99", "ms", latency);
        Report("many-devices-cpu", "us/file", cpu);
        Report("many-devices-memory", "MiB", memory);
    } else if (name == "upload-memory") {
        Report("upload-memory-small", "bytes/upload", Repeat(runs, [&] { return RunUploadMemory(options, 200, 1024, 100); }));
        // 1 MiB every 20 ms (about 50 MB/s each): enough to grow the buffers to
        // their largest, without filling the host's memory-backed spool with
        // the tens of GB that unpaced streams write on a fast machine.
        Report("upload-memory-big", "bytes/upload", Repeat(runs, [&] { return RunUploadMemory(options, 8, kChunkBytes, 20); }));
    } else if (name == "download-memory") {
        Report("download-memory-small", "bytes/download",
               Repeat(runs, [&] { return RunDownloadMemory(options, 200, 1024, 100); }));
        Report("download-memory-big", "bytes/download",
               Repeat(runs, [&] { return RunDownloadMemory(options, 8, kChunkBytes, 0); }));
    } else if (name == "idle-sessions") {
        // The first run's figure: later runs land in memory the first one
        // left behind (a pooled session, a freed heap block) and would
        // measure reuse, not the cost of a session.
        for (const int count : options.idleCounts) {
            Report("idle-" + std::to_string(count), "bytes/session",
                   Repeat(runs, [&] { return RunIdle(options, count); }), true);
        }
    } else {
        std::fprintf(stderr, "unknown scenario %s\n", name.c_str());
        return 2;
    }
    return 0;
}
