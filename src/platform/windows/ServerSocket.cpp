#include "platform/ServerSocket.h"

#include "platform/SocketAddress.h"
#include "platform/windows/WindowsApi.h"

using namespace winplatform;

// Overlapped, so that the completion port can take it; not inherited by
// child processes.
xSocketHandle CreateStreamSocket(int family)
{
    if (!EnsureWinsock()) {
        return kInvalidSocketHandle;
    }
    return FromSocket(::WSASocketW(SystemFamily(family), SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                   WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
}

// On Windows a port whose last connections are in TIME_WAIT can be bound
// again without any option, and SO_REUSEADDR would let another program bind
// the same port beside this one and take its connections; exclusive use
// keeps it out.
bool SetReuseAddress(xSocketHandle socket)
{
    const BOOL on = TRUE;
    return ::setsockopt(ToSocket(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                        sizeof(on)) == 0;
}

bool SetReceiveBufferSize(xSocketHandle socket, int bytes)
{
    return ::setsockopt(ToSocket(socket), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes),
                        sizeof(bytes)) == 0;
}

bool BindAnyAddress(xSocketHandle socket, uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    return ::bind(ToSocket(socket), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

bool BindAddress(xSocketHandle socket, const std::string& addressText, uint16_t port)
{
    if (addressText.empty()) {
        return BindAnyAddress(socket, port);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, addressText.c_str(), &address.sin_addr) != 1) {
        ::WSASetLastError(WSAEINVAL);
        return false;
    }
    return ::bind(ToSocket(socket), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

bool BindAnyIPv6Address(xSocketHandle socket, uint16_t port)
{
    const DWORD only = 1;
    if (::setsockopt(ToSocket(socket), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&only),
                     sizeof(only)) != 0) {
        return false;
    }
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    return ::bind(ToSocket(socket), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

bool ListenOn(xSocketHandle socket, int backlog)
{
    return ::listen(ToSocket(socket), backlog) == 0;
}

uint16_t BoundPort(xSocketHandle socket)
{
    sockaddr_storage address{};
    int length = sizeof(address);
    if (::getsockname(ToSocket(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return SocketAddressPort(address);
}

void ShutdownSocketHandle(xSocketHandle socket)
{
    if (socket >= 0) {
        ::shutdown(ToSocket(socket), SD_BOTH);
    }
}

void CloseSocketHandle(xSocketHandle socket)
{
    if (socket >= 0) {
        ::shutdown(ToSocket(socket), SD_BOTH);
        ::closesocket(ToSocket(socket));
    }
}

int ProcessorCount()
{
    SYSTEM_INFO info{};
    ::GetSystemInfo(&info);
    return info.dwNumberOfProcessors == 0 ? 1 : static_cast<int>(info.dwNumberOfProcessors);
}
