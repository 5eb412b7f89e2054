#include "platform/CompletionPort.h"
#include "platform/SocketAddress.h"
#include "platform/StreamSocket.h"

#if !defined(_WIN32)
#include <arpa/inet.h>
#endif

#include <cstring>

// The address texts both systems read the same way, with inet_pton.
namespace
{
// The address as 16 bytes, IPv4 as its IPv4-mapped IPv6 form.
bool ParseAnyAddress(const std::string& text, unsigned char (&bytes)[16])
{
    in_addr ipv4{};
    if (::inet_pton(AF_INET, text.c_str(), &ipv4) == 1) {
        std::memset(bytes, 0, sizeof(bytes));
        bytes[10] = 0xFF;
        bytes[11] = 0xFF;
        std::memcpy(bytes + 12, &ipv4, 4);
        return true;
    }
    in6_addr ipv6{};
    if (::inet_pton(AF_INET6, text.c_str(), &ipv6) == 1) {
        std::memcpy(bytes, &ipv6, sizeof(bytes));
        return true;
    }
    return false;
}
}  // namespace

int IPAddressFamily(const std::string& text)
{
    in_addr ipv4{};
    in6_addr ipv6{};
    if (::inet_pton(AF_INET, text.c_str(), &ipv4) == 1) {
        return 4;
    }
    return ::inet_pton(AF_INET6, text.c_str(), &ipv6) == 1 ? 6 : 0;
}

bool SameIPAddress(const std::string& a, const std::string& b)
{
    unsigned char first[16];
    unsigned char second[16];
    return ParseAnyAddress(a, first) && ParseAnyAddress(b, second) && std::memcmp(first, second, 16) == 0;
}

std::string IPEndpointAddressText(const xIPEndpoint& endpoint)
{
    if (endpoint.nFamily != 6) {
        return IPv4ToText((uint32_t{endpoint.address[0]} << 24) | (uint32_t{endpoint.address[1]} << 16) |
                          (uint32_t{endpoint.address[2]} << 8) | endpoint.address[3]);
    }
    in6_addr ipv6{};
    std::memcpy(&ipv6, endpoint.address, sizeof(endpoint.address));
    char text[64] = {};
    return ::inet_ntop(AF_INET6, &ipv6, text, sizeof(text)) != nullptr ? text : "";
}

socklen_t ToSocketAddress(const std::string& ip, uint16_t port, sockaddr_storage& address)
{
    address = sockaddr_storage{};
    auto& ipv4 = reinterpret_cast<sockaddr_in&>(address);
    if (::inet_pton(AF_INET, ip.c_str(), &ipv4.sin_addr) == 1) {
        ipv4.sin_family = AF_INET;
        ipv4.sin_port = htons(port);
        return sizeof(sockaddr_in);
    }
    address = sockaddr_storage{};
    auto& ipv6 = reinterpret_cast<sockaddr_in6&>(address);
    if (::inet_pton(AF_INET6, ip.c_str(), &ipv6.sin6_addr) == 1) {
        ipv6.sin6_family = AF_INET6;
        ipv6.sin6_port = htons(port);
        return sizeof(sockaddr_in6);
    }
    return 0;
}

std::string SocketAddressText(const sockaddr_storage& address)
{
    char text[64] = {};
    const void* bytes = nullptr;
    if (address.ss_family == AF_INET) {
        bytes = &reinterpret_cast<const sockaddr_in&>(address).sin_addr;
    } else if (address.ss_family == AF_INET6) {
        bytes = &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    }
    return bytes != nullptr && ::inet_ntop(address.ss_family, bytes, text, sizeof(text)) != nullptr ? text : "";
}

uint16_t SocketAddressPort(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
    return 0;
}
