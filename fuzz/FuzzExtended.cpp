// The parameter parsers of the extended commands on arbitrary text: EPRT's
// "|protocol|address|port|", MFMT's time and OPTS MLST's fact list. No
// crash, no overflow, and each accepted text reads back the same way.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "datachannel/DirectoryListing.h"
#include "foundation/TimeVal.h"
#include "ftp/FTPCmds.h"

namespace
{
void CheckEprt(const std::string& param)
{
    std::string protocol;
    std::string address;
    std::string port;
    if (!CFTPCmds::SplitEprtParam(param, protocol, address, port)) {
        return;
    }
    const std::string d(1, param.front());
    if (d + protocol + d + address + d + port + d != param) {
        std::abort();
    }
    if ((protocol + address + port).find(d) != std::string::npos) {
        std::abort();
    }
}

void CheckTime(const std::string& text)
{
    int64_t seconds = 0;
    uint32_t nanoseconds = 0;
    if (!ParseTimeVal(text, seconds, nanoseconds)) {
        return;
    }
    if (nanoseconds >= 1000000000u) {
        std::abort();
    }
    // Formatting and reading again gives the same second (a leap second
    // reads as the next minute's first).
    int64_t again = 0;
    uint32_t fraction = 1;
    if (!ParseTimeVal(FormatTimeVal(seconds), again, fraction) || again != seconds || fraction != 0) {
        std::abort();
    }
}

void CheckFacts(const std::string& text)
{
    const uint32_t facts = CFTPCmds::ParseMlstFacts(text);
    if ((facts & ~uint32_t{kAllFacts}) != 0 || CFTPCmds::ParseMlstFacts(CFTPCmds::MlstFactsText(facts)) != facts) {
        std::abort();
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    CheckEprt(text);
    CheckTime(text);
    CheckFacts(text);
    return 0;
}
