#include "ftp/FTPCmds.h"

#include "foundation/StrUtils.h"
#include "ftp/FTPSession.h"
#include "platform/StreamSocket.h"

namespace
{
constexpr uint32_t kFirstUnprivilegedPort = 1024;

// One piece of a PORT parameter: 1 to 3 decimal digits, at most 255.
bool ParseByte(const std::string& piece, uint32_t& value)
{
    uint64_t number = 0;
    if (!ParseDecimalDigits(piece, 3, number) || number > 255) {
        return false;
    }
    value = static_cast<uint32_t>(number);
    return true;
}
}  // namespace

bool CFTPCmds::ParsePortParam(const std::string& param, std::string& ip, uint16_t& port)
{
    const StrList pieces = StrSplit(param, ",");
    if (pieces.size() < 6) {
        return false;
    }
    uint32_t numbers[6] = {};
    for (size_t i = 0; i < 6; ++i) {
        if (!ParseByte(pieces[i], numbers[i])) {
            return false;
        }
    }
    ip = StrFormat("%u.%u.%u.%u", numbers[0], numbers[1], numbers[2], numbers[3]);
    port = static_cast<uint16_t>(numbers[4] * 256 + numbers[5]);
    return true;
}

CFTPCmds::eActiveTarget CFTPCmds::CheckActiveTarget(const CFTPSession& session, const std::string& ip,
                                                    uint32_t port)
{
    if (!SameIPAddress(ip, session.GetClientIp())) {
        return eActiveTarget::NotTheClient;
    }
    if (port < kFirstUnprivilegedPort || port > 0xFFFF) {
        return eActiveTarget::RefusedPort;
    }
    return eActiveTarget::Allowed;
}

bool CFTPCmds::SplitEprtParam(const std::string& param, std::string& protocol, std::string& address,
                              std::string& port)
{
    if (param.size() < 4) {
        return false;
    }
    const char delimiter = param.front();
    if (delimiter <= ' ' || delimiter > '~' || param.back() != delimiter) {
        return false;
    }
    const StrList pieces = StrSplit(param.substr(1, param.size() - 2), std::string(1, delimiter));
    if (pieces.size() != 3) {
        return false;
    }
    protocol = pieces[0];
    address = pieces[1];
    port = pieces[2];
    return true;
}
