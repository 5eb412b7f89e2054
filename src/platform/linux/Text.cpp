#include "platform/Text.h"

// The narrow system encoding of this port is UTF-8.
std::optional<std::string> WideToSystemNarrow(const std::wstring&)
{
    return std::nullopt;
}

std::optional<std::wstring> SystemNarrowToWide(const std::string&)
{
    return std::nullopt;
}
