#include "FtpClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace
{
using Clock = std::chrono::steady_clock;

int MillisecondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool WaitFor(int fd, short events, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        pollfd waiter{fd, events, 0};
        const int ready = poll(&waiter, 1, MillisecondsLeft(deadline));
        if (ready > 0) {
            return true;
        }
        if (ready == 0 || errno != EINTR) {
            return false;
        }
    }
    return false;
}

// Six comma-separated numbers h1,h2,h3,h4,p1,p2 anywhere in the text.
uint16_t ParsePassivePort(const std::string& text)
{
    for (size_t start = 0; start < text.size(); ++start) {
        if (std::isdigit(static_cast<unsigned char>(text[start])) == 0 ||
            (start > 0 && std::isdigit(static_cast<unsigned char>(text[start - 1])) != 0)) {
            continue;
        }
        long values[6] = {};
        size_t at = start;
        int parsed = 0;
        for (; parsed < 6; ++parsed) {
            if (at >= text.size() || std::isdigit(static_cast<unsigned char>(text[at])) == 0) {
                break;
            }
            char* end = nullptr;
            values[parsed] = std::strtol(text.c_str() + at, &end, 10);
            at = static_cast<size_t>(end - text.c_str());
            if (parsed < 5) {
                if (at >= text.size() || text[at] != ',') {
                    break;
                }
                ++at;
            }
        }
        if (parsed == 6 && values[4] >= 0 && values[4] < 256 && values[5] >= 0 && values[5] < 256) {
            return static_cast<uint16_t>(values[4] * 256 + values[5]);
        }
    }
    return 0;
}
// One client context for every connection of the process.
SSL_CTX* ClientContext()
{
    static SSL_CTX* ctx = [] {
        SSL_CTX* made = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(made, SSL_VERIFY_NONE, nullptr);
        return made;
    }();
    return ctx;
}

void SetSocketTimeouts(int fd, int timeoutMs)
{
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
}

void EndTls(SSL* ssl)
{
    if (ssl != nullptr) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    ERR_clear_error();
}
}  // namespace

bool FtpClient::StartTls(int fd, SSL*& ssl, SSL_SESSION* resume)
{
    SetSocketTimeouts(fd, nTimeoutMs);
    ssl = SSL_new(ClientContext());
    SSL_set_fd(ssl, fd);
    if (resume != nullptr) {
        SSL_set_session(ssl, resume);
    }
    if (SSL_connect(ssl) != 1) {
        SSL_free(ssl);
        ssl = nullptr;
        ERR_clear_error();
        return false;
    }
    return true;
}

bool FtpClient::DataSendAll(int fd, const char* data, size_t length, int timeoutMs)
{
    const auto found = dataTls.find(fd);
    if (found == dataTls.end()) {
        return SendAll(fd, data, length, timeoutMs);
    }
    size_t written = 0;
    return SSL_write_ex(found->second, data, length, &written) == 1 && written == length;
}

long FtpClient::DataReceive(int fd, char* buffer, size_t size, int timeoutMs)
{
    const auto found = dataTls.find(fd);
    if (found == dataTls.end()) {
        if (!WaitReadable(fd, timeoutMs)) {
            return -1;
        }
        return static_cast<long>(::recv(fd, buffer, size, 0));
    }
    size_t got = 0;
    if (SSL_read_ex(found->second, buffer, size, &got) == 1) {
        return static_cast<long>(got);
    }
    const int error = SSL_get_error(found->second, 0);
    ERR_clear_error();
    return error == SSL_ERROR_ZERO_RETURN ? 0 : -1;
}

void FtpClient::DataClose(int fd, bool halfClose)
{
    const auto found = dataTls.find(fd);
    if (found != dataTls.end()) {
        EndTls(found->second);
        dataTls.erase(found);
    }
    if (halfClose) {
        ::shutdown(fd, SHUT_WR);
    }
    ::close(fd);
}

FtpClient::~FtpClient()
{
    Close();
}

bool FtpClient::IsOpen()
{
    if (hSocket < 0) {
        return false;
    }
    char byte = 0;
    const ssize_t n = ::recv(hSocket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

void FtpClient::Close()
{
    for (auto& [fd, ssl] : dataTls) {
        SSL_free(ssl);
        ::close(fd);
    }
    dataTls.clear();
    if (pControlTls != nullptr) {
        SSL_free(pControlTls);
        pControlTls = nullptr;
    }
    if (hSocket >= 0) {
        ::close(hSocket);
        hSocket = -1;
    }
    strPending.clear();
}

int FtpClient::ConnectLoopback(uint16_t port, int timeoutMs, const std::string& source)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    if (!source.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        int error = 0;
        socklen_t length = sizeof(error);
        if (errno != EINPROGRESS || !WaitFor(fd, POLLOUT, timeoutMs) ||
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            ::close(fd);
            return -1;
        }
    }
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

bool FtpClient::SendAll(int fd, const char* data, size_t length, int timeoutMs)
{
    size_t sent = 0;
    while (sent < length) {
        const ssize_t n = ::send(fd, data + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitFor(fd, POLLOUT, timeoutMs)) {
                return false;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return false;
    }
    return true;
}

bool FtpClient::WaitReadable(int fd, int timeoutMs)
{
    return WaitFor(fd, POLLIN, timeoutMs);
}

bool FtpClient::Connect(uint16_t port)
{
    Close();
    hSocket = ConnectLoopback(port, nTimeoutMs, strSource);
    if (hSocket >= 0) {
        const int on = 1;
        ::setsockopt(hSocket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    }
    return hSocket >= 0;
}

bool FtpClient::ReadLine(std::string& line)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
    for (int reads = 0; reads < 100000; ++reads) {
        const size_t end = strPending.find('\n');
        if (end != std::string::npos) {
            line.assign(strPending, 0, end);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            strPending.erase(0, end + 1);
            return true;
        }
        char buffer[4096];
        if (pControlTls != nullptr) {
            size_t got = 0;
            if (SSL_read_ex(pControlTls, buffer, sizeof(buffer), &got) != 1) {
                ERR_clear_error();
                return false;
            }
            strPending.append(buffer, got);
            continue;
        }
        if (hSocket < 0 || !WaitFor(hSocket, POLLIN, MillisecondsLeft(deadline))) {
            return false;
        }
        const ssize_t n = ::recv(hSocket, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            return false;
        }
        strPending.append(buffer, static_cast<size_t>(n));
    }
    return false;
}

int FtpClient::ReadReply()
{
    strLastReply.clear();
    std::string line;
    if (!ReadLine(line) || line.size() < 3) {
        return 0;
    }
    strLastReply = line;
    const int code = std::atoi(line.substr(0, 3).c_str());
    if (line.size() > 3 && line[3] == '-') {
        const std::string last = line.substr(0, 3) + " ";
        for (int lines = 0; lines < 10000; ++lines) {
            if (!ReadLine(line)) {
                return 0;
            }
            strLastReply += "\n" + line;
            if (line.rfind(last, 0) == 0 || line == last.substr(0, 3)) {
                return code;
            }
        }
        return 0;
    }
    return code;
}

bool FtpClient::Send(const std::string& line)
{
    const std::string wire = line + "\r\n";
    if (pControlTls != nullptr) {
        size_t written = 0;
        return SSL_write_ex(pControlTls, wire.data(), wire.size(), &written) == 1;
    }
    return hSocket >= 0 && SendAll(hSocket, wire.data(), wire.size(), nTimeoutMs);
}

int FtpClient::Command(const std::string& line)
{
    return Send(line) ? ReadReply() : 0;
}

bool FtpClient::ConnectGreeted(uint16_t port)
{
    if (!Connect(port) || ReadReply() / 100 != 2) {
        return false;
    }
    return !bTls || (Command("AUTH TLS") == 234 && StartTls(hSocket, pControlTls, nullptr));
}

bool FtpClient::Login(uint16_t port, const std::string& user, const std::string& password)
{
    if (!ConnectGreeted(port)) {
        return false;
    }
    const int userReply = Command("USER " + user);
    const bool loggedIn = userReply == 230 || (userReply == 331 && Command("PASS " + password) == 230);
    return loggedIn && (!bTls || (Command("PBSZ 0") == 200 && Command("PROT P") == 200));
}

uint16_t FtpClient::Passive()
{
    return Command("PASV") == 227 ? ParsePassivePort(strLastReply) : 0;
}

int FtpClient::OpenTransfer(const std::string& command)
{
    const uint16_t port = Passive();
    const int data = port != 0 ? ConnectLoopback(port, nTimeoutMs) : -1;
    if (data < 0) {
        return -1;
    }
    const int code = Command(command);
    if (code != 150 && code != 125) {
        ::close(data);
        return -1;
    }
    if (bTls) {
        SSL_SESSION* session = SSL_get1_session(pControlTls);
        SSL* ssl = nullptr;
        const bool started = StartTls(data, ssl, session);
        SSL_SESSION_free(session);
        if (!started) {
            ::close(data);
            return -1;
        }
        dataTls[data] = ssl;
    }
    return data;
}

bool FtpClient::Quit()
{
    const bool answered = Command("QUIT") / 100 == 2;
    if (pControlTls != nullptr) {
        EndTls(pControlTls);
        pControlTls = nullptr;
    }
    // Drain until the server closes, bounded by the time limit.
    const auto deadline = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
    for (int reads = 0; hSocket >= 0 && reads < 1000; ++reads) {
        if (!WaitFor(hSocket, POLLIN, MillisecondsLeft(deadline))) {
            break;
        }
        char buffer[256];
        if (::recv(hSocket, buffer, sizeof(buffer), 0) <= 0) {
            break;
        }
    }
    Close();
    return answered;
}
