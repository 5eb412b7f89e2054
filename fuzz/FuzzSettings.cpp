// Settings as a host gives them, on hostile text: the input is cut at its
// first zero byte into a name and a value for ZENDRO_SetOption's checker.
// Nothing may crash; a value taken for account.permissions must read back
// the same; and the rights text of any set must parse to that set.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "service/AccountPermissions.h"
#include "service/ServiceOptions.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Refusals write a log line each, echoed to standard output.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t zero = input.find('\0');
    const std::string name = zero == std::string::npos ? std::string("account.permissions") : input.substr(0, zero);
    std::string value = zero == std::string::npos ? input : input.substr(zero + 1);
    value = value.substr(0, value.find('\0'));  // as the C interface sees it

    CServiceOptions& options = CServiceOptions::Instance();
    const int result = options.SetOption(name.c_str(), value.c_str());
    if (result != CServiceOptions::kTaken && result != CServiceOptions::kUnknownName &&
        result != CServiceOptions::kRefusedValue) {
        std::abort();
    }
    std::string account;
    uint32_t rights = 0;
    if (ParseAccountPermissionSetting(value, account, rights)) {
        if (rights > kRightsAll || account.empty()) {
            std::abort();
        }
        uint32_t again = 0;
        if (!ParseAccountRights(AccountRightsText(rights), again) || again != rights) {
            std::fprintf(stderr, "rights text does not read back: %s\n", AccountRightsText(rights).c_str());
            std::abort();
        }
        if (name == "account.permissions" && AccountRightsOf(options.Pending(), account) != rights) {
            std::abort();
        }
    }
    options.ResetToDefaults();
    return 0;
}
