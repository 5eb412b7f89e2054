#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Making outside text safe for a log line.
//
// Every line the log writes has its control characters escaped (see
// EscapeControlCharacters), so nothing a client sends can start a forged
// line or reach a terminal as an escape sequence. Text that comes from
// clients is also cut short with ClientText, so that a long name or
// parameter costs the log a bounded number of bytes per line. No state; any
// thread.

// Bytes of client text kept in one log field.
constexpr size_t kMaxClientTextBytes = 512;

// `text` with every byte below 0x20 and DEL written as \xHH (a line feed as
// \x0a). Other bytes, UTF-8 included, stay as they are.
std::string EscapeControlCharacters(std::string_view text);

// The first `maxBytes` of `text` (never cutting a UTF-8 character), escaped,
// with "...[N more bytes]" when something was left out.
std::string ClientText(std::string_view text, size_t maxBytes = kMaxClientTextBytes);
