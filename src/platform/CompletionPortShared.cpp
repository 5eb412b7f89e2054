#include "platform/CompletionPort.h"

#include <cstdio>
#include <cstring>

// What both sides of the port share: the address block of a completed accept
// holds the local, then the remote endpoint, each side writes it so.

std::string IPv4ToText(uint32_t address)
{
    char text[16] = {};
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", (address >> 24) & 0xFFu, (address >> 16) & 0xFFu,
                  (address >> 8) & 0xFFu, address & 0xFFu);
    return text;
}

bool xCompletionPort::ParseAcceptAddresses(const char* addressBlock, uint32_t length, xIPv4Endpoint& local,
                                           xIPv4Endpoint& remote)
{
    if (addressBlock == nullptr || length < kAcceptAddressBytes) {
        return false;
    }
    std::memcpy(&local, addressBlock, sizeof(local));
    std::memcpy(&remote, addressBlock + sizeof(local), sizeof(remote));
    return true;
}

