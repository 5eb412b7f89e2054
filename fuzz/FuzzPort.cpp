// The PORT parameter parser on arbitrary text: no overflow, no crash, and
// whenever it accepts, the address is the first four pieces joined with ".".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/StrUtils.h"
#include "ftp/FTPCmds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string param(reinterpret_cast<const char*>(data), size);
    std::string ip;
    uint16_t port = 0;
    const bool parsed = CFTPCmds::ParsePortParam(param, ip, port);
    const StrList pieces = StrSplit(param, ",");
    if (parsed != (pieces.size() >= 6)) {
        std::abort();
    }
    if (parsed && ip != pieces[0] + "." + pieces[1] + "." + pieces[2] + "." + pieces[3]) {
        std::abort();
    }
    return 0;
}
