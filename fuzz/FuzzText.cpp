// Text from clients on its way into logs and settings: arbitrary bytes
// through the log's escaping and cutting (first byte 'c'), and through
// ZENDRO_SetOption's parser as NAME=VALUE (first byte 's'). Nothing may
// leave a control character in a log field, cut beyond the bound, or take a
// setting outside its documented range.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ftp/RecvLineBuffer.h"
#include "log/LogText.h"
#include "service/ServiceOptions.h"

namespace
{
void Check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

bool HasRawControl(const std::string& text)
{
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            return true;
        }
    }
    return false;
}

void CheckClientText(const std::string& text)
{
    for (const size_t bound : {size_t{0}, size_t{5}, kMaxClientTextBytes}) {
        const std::string logged = ClientText(text, bound);
        Check(!HasRawControl(logged));
        if (text.size() <= bound) {
            Check(logged == EscapeControlCharacters(text));
            continue;
        }
        const size_t marker = logged.rfind("...[");
        Check(marker != std::string::npos && logged.back() == ']');
        const size_t left = std::stoul(logged.substr(marker + 4));
        Check(left <= text.size() && text.size() - left <= bound && text.size() - left + 3 >= bound);
        Check(logged.compare(0, marker, EscapeControlCharacters(text.substr(0, text.size() - left))) == 0);
    }
    bool control = false;
    for (const char c : text) {
        control = control || (static_cast<unsigned char>(c) < 0x20 && c != '\t');
    }
    Check(RecvLineBuffer::HasControlCharacter(text) == control);
}

void CheckSetting(const std::string& text)
{
    CServiceOptions& options = CServiceOptions::Instance();
    options.ResetToDefaults();
    const size_t equals = text.find('=');
    const std::string name = text.substr(0, equals);
    const std::string value = equals == std::string::npos ? std::string() : text.substr(equals + 1);
    const int result = options.SetOption(name.c_str(), equals == std::string::npos ? nullptr : value.c_str());
    Check(result == CServiceOptions::kTaken || result == CServiceOptions::kUnknownName ||
          result == CServiceOptions::kRefusedValue);
    const tagServiceSettings settings = options.Pending();
    Check(settings.nLoginFailDelayMs <= 60000);
    Check(settings.nLoginAttempts >= 1 && settings.nLoginAttempts <= 100);
    Check(settings.nLoginTimeoutS <= 86400);
    Check(settings.nMaxPendingLogins <= 1000000);
    Check(settings.nMaxPerAddress <= 1000000);
    Check(settings.nLockoutFailures <= 1000);
    Check(settings.nLockoutWindowS >= 1 && settings.nLockoutWindowS <= 86400);
    Check(settings.nLockoutDurationS >= 1 && settings.nLockoutDurationS <= 604800);
    Check(settings.nLogMaxTotalMB == 0 || (settings.nLogMaxTotalMB >= 30 && settings.nLogMaxTotalMB <= 1000000));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] == 's') {
        CheckSetting(text);
    } else {
        CheckClientText(text);
    }
    return 0;
}
