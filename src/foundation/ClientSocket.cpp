#include "foundation/ClientSocket.h"

#include <chrono>

#include "foundation/StrUtils.h"
#include "platform/Network.h"
#include "platform/Process.h"
#include "platform/StreamSocket.h"

namespace
{
// How often a connect in progress looks at the shutdown flag.
constexpr int kConnectPollMs = 100;
}  // namespace

xClientSocket::xClientSocket() = default;

xClientSocket::xClientSocket(xSocketHandle acceptedSocket) : hSocket(acceptedSocket), bConnected(true)
{
    if (hSocket >= 0 && !SetBlocking(hSocket, true)) {
        strLastError = LastErrorText();
        CloseSocket();
    }
}

xClientSocket::~xClientSocket()
{
    CloseSocket();
}

void xClientSocket::CloseSocket()
{
    std::lock_guard<std::mutex> hold(socketLock);
    if (hSocket >= 0) {
        ::CloseSocket(hSocket);
        hSocket = kInvalidSocketHandle;
    }
    bConnected = false;
}

bool xClientSocket::Connect(const std::wstring& host, int32_t port)
{
    CloseSocket();
    // An address is taken as it stands (IPv4 or IPv6); a name resolves to
    // IPv4.
    const std::string text = WideToAnsi(host);
    const bool literal = IsIPv4Address(host) || IPAddressFamily(text) == 6;
    const std::string address = literal ? text : WideToAnsi(ResolveHost(host));
    const xSocketHandle socket = CreateBlockingSocket(IPAddressFamily(address) == 6 ? 6 : 4);
    if (socket < 0) {
        strLastError = LastErrorText();
        return false;
    }
    {
        std::lock_guard<std::mutex> hold(socketLock);
        hSocket = socket;
    }
    if (!IsShutDown() && SetBlocking(socket, false) &&
        StartConnect(socket, address, static_cast<uint16_t>(port)) && WaitForConnect(socket) &&
        SetBlocking(socket, true)) {
        bConnected = true;
        return true;
    }
    if (IsShutDown()) {
        SetLastSocketError(CancelledSocketError());
    }
    strLastError = LastErrorText();
    CloseSocket();
    return false;
}

// Waits in short steps so that a Shutdown() from another thread ends the
// wait; the system's own connect time limit still applies.
bool xClientSocket::WaitForConnect(xSocketHandle socket)
{
    while (!IsShutDown()) {
        const ePollResult polled = PollSocket(socket, kConnectPollMs, true);
        if (polled == ePollResult::Failed) {
            return false;
        }
        if (polled == ePollResult::Ready) {
            const int error = PendingConnectError(socket);
            SetLastSocketError(error);
            return error == 0;
        }
    }
    return false;
}

bool xClientSocket::ConnectWithRetry(const std::wstring& host, int32_t port)
{
    for (int attempt = 0; attempt < kConnectAttempts && !IsShutDown(); ++attempt) {
        if (Connect(host, port)) {
            return true;
        }
        RetryPause();
    }
    return false;
}

void xClientSocket::RetryPause()
{
    std::unique_lock<std::mutex> hold(socketLock);
    wakeSignal.wait_for(hold, std::chrono::milliseconds(kRetryPauseMs), [this] { return bShutdown.load(); });
}

int32_t xClientSocket::SendAll(const char* data, int32_t length)
{
    strLastError.clear();
    int32_t sent = 0;
    while (sent < length) {
        const int64_t count = SendSome(hSocket, data + sent, static_cast<size_t>(length - sent));
        if (count <= 0) {
            strLastError = LastErrorText();
            return sent;
        }
        sent += static_cast<int32_t>(count);
    }
    return sent;
}

int32_t xClientSocket::SendFileBlock(xFileHandle file, int32_t length, bool& endOfFile)
{
    strLastError.clear();
    endOfFile = false;
    int32_t sent = 0;
    while (sent < length) {
        const int64_t count = SendFileSome(hSocket, file, static_cast<size_t>(length - sent));
        if (count == 0) {
            endOfFile = true;
            return sent;
        }
        if (count < 0) {
            strLastError = LastErrorText();
            return sent;
        }
        sent += static_cast<int32_t>(count);
    }
    return sent;
}

int32_t xClientSocket::Receive(char* buffer, int32_t size, bool& timedOut)
{
    strLastError.clear();
    SetLastSocketError(0);
    const size_t length = static_cast<size_t>(size < 0 ? 0 : size);
    int64_t count = 0;
    if (nReceiveTimeoutMs > 0) {
        count = ReceiveSomeWithin(hSocket, buffer, length, nReceiveTimeoutMs, timedOut);
        if (timedOut) {
            return 0;
        }
    } else {
        count = ReceiveSome(hSocket, buffer, length);
    }
    if (count > 0) {
        return static_cast<int32_t>(count);
    }
    strLastError = LastErrorText();
    return static_cast<int32_t>(count);
}

bool xClientSocket::HasPeerClosedSilently() const
{
    return hSocket != kInvalidSocketHandle && PeerClosedWithNothingUnread(hSocket);
}

std::wstring xClientSocket::LastErrorText()
{
    const int code = LastSocketError();
    nLastErrorCode = static_cast<uint32_t>(code);
    return Utf8ToWide(SystemErrorMessage(code));
}

void xClientSocket::Shutdown()
{
    std::lock_guard<std::mutex> hold(socketLock);
    bShutdown = true;
    if (hSocket >= 0) {
        ShutdownBoth(hSocket);
    }
    wakeSignal.notify_all();
}

std::wstring ResolveHost(const std::wstring& name)
{
    const std::string address = ResolveFirstIPv4(WideToAnsi(name));
    return address.empty() ? std::wstring() : AnsiToWide(address);
}
