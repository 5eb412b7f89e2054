#include "platform/Network.h"

#include <memory>

#include "platform/windows/WindowsApi.h"

using namespace winplatform;

std::string LocalHostName()
{
    if (!EnsureWinsock()) {
        return {};
    }
    char name[256] = {};
    if (::gethostname(name, sizeof(name) - 1) != 0) {
        return {};
    }
    return name;
}

std::string ResolveFirstIPv4(const std::string& name)
{
    if (name.empty() || !EnsureWinsock()) {
        return {};
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return {};
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
    auto* address = reinterpret_cast<sockaddr_in*>(found->ai_addr);
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text)) == nullptr) {
        return {};
    }
    return text;
}

bool IsDottedIPv4(const std::string& text)
{
    in_addr address{};
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}
