#include "platform/StreamSocket.h"

#if defined(_WIN32)
#include "platform/windows/WindowsApi.h"
#else
#include <arpa/inet.h>
#include <netinet/in.h>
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
