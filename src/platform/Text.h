#pragma once

#include <optional>
#include <string>

// The system's narrow ("ANSI") code page. Any thread; no state.
//
// Where that code page is UTF-8 (always on Linux) these give nothing, and the
// caller's own UTF-8 conversion applies. Otherwise they convert with the
// system, up to the first zero; characters the code page lacks come out as
// its default character, and a conversion that fails gives a single space.

std::optional<std::string> WideToSystemNarrow(const std::wstring& text);
std::optional<std::wstring> SystemNarrowToWide(const std::string& text);
