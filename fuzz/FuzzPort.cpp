// The PORT parameter parser on arbitrary text: no overflow, no crash; it
// accepts exactly six leading pieces of 1 to 3 decimal digits, each at most
// 255, and then gives the canonical dotted address and a4 * 256 + a5.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/StrUtils.h"
#include "ftp/FTPCmds.h"

namespace
{
bool IsByte(const std::string& piece, unsigned& value)
{
    if (piece.empty() || piece.size() > 3 || piece.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    value = static_cast<unsigned>(std::stoul(piece));
    return value <= 255;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string param(reinterpret_cast<const char*>(data), size);
    std::string ip;
    uint16_t port = 0;
    const bool parsed = CFTPCmds::ParsePortParam(param, ip, port);
    const StrList pieces = StrSplit(param, ",");
    unsigned numbers[6] = {};
    bool wellFormed = pieces.size() >= 6;
    for (size_t i = 0; wellFormed && i < 6; ++i) {
        wellFormed = IsByte(pieces[i], numbers[i]);
    }
    if (parsed != wellFormed) {
        std::abort();
    }
    if (parsed) {
        const std::string expectedIp = StrFormat("%u.%u.%u.%u", numbers[0], numbers[1], numbers[2], numbers[3]);
        if (ip != expectedIp || port != numbers[4] * 256 + numbers[5]) {
            std::abort();
        }
    }
    return 0;
}
