#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Text and number helpers. Narrow strings hold bytes (UTF-8 on the wire and
// as the system's narrow encoding); wide strings hold one code point per
// wchar_t. Every function is re-entrant and keeps no state.

using StrList = std::vector<std::string>;
using WStrList = std::vector<std::wstring>;

// Conversions. The UTF-8 side falls back to an empty string, the "ANSI" side
// to a single space (also for empty input). Wide text is UTF-32 where
// wchar_t has 32 bits and UTF-16 where it has 16.
// Bytes that are not valid UTF-8 are kept, not replaced: each becomes the
// lone surrogate U+DC80..U+DCFF (0xDC00 + byte) in the wide text and that
// surrogate becomes the byte again, so names in legacy code pages survive
// the trip to a disk path and back byte for byte, and two different byte
// strings never become one. Valid UTF-8 is unchanged. Other lone
// surrogates and values above U+10FFFF encode as U+FFFD.
std::wstring Utf8ToWide(const std::string& text);
std::string WideToUtf8(const std::wstring& text);
// The same scheme over UTF-16 whatever the size of wchar_t.
std::u16string Utf8ToUtf16(const std::string& text);
std::string Utf16ToUtf8(const std::u16string& text);
std::string WideToAnsi(const std::wstring& text);
std::wstring AnsiToWide(const std::string& text);
std::string Utf8ToAnsi(const std::string& text);

// printf-style formatting; a null format, an error or empty output give "".
// Wide formats take %ls for wide string arguments.
std::string StrFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::wstring WStrFormat(const wchar_t* format, ...);

// Every piece between occurrences of the (whole, non-empty) delimiter, empty
// pieces included; an empty source gives no piece.
StrList StrSplit(const std::string& source, const std::string& delimiter);
WStrList WStrSplit(const std::wstring& source, const std::wstring& delimiter);

// One left-to-right pass; inserted text is never scanned again.
std::string StrReplaceAll(const std::string& source, const std::string& from, const std::string& to);
std::wstring WStrReplaceAll(const std::wstring& source, const std::wstring& from, const std::wstring& to);

// Spaces, CR and LF (not tabs).
std::wstring WStrTrimLeft(const std::wstring& source);
std::wstring WStrTrimRight(const std::wstring& source);
std::wstring WStrTrim(const std::wstring& source);

// ASCII letters only.
std::string StrToLower(const std::string& source);
std::string StrToUpper(const std::string& source);

// Position of the first occurrence, or -1.
int32_t StrFind(const std::string& haystack, const std::string& needle);
int32_t WStrFind(const std::wstring& haystack, const std::wstring& needle);

// Base-10 with leading white space, optional sign, trailing junk ignored.
// Empty, non-numeric or out-of-range text gives 0 (narrow) or -1 (wide).
int32_t StrToInt(const std::string& text);
int64_t StrToInt64(const std::string& text);
// Strict: 1 to `maxDigits` (at most 19) decimal digits and nothing else, no
// sign, no space. False for anything else, `value` then untouched.
bool ParseDecimalDigits(const std::string& text, size_t maxDigits, uint64_t& value);
int32_t WStrToInt(const std::wstring& text);

// Four "."-separated pieces, each WStrToInt'ed (as unsigned) at most 255.
bool IsIPv4Address(const std::wstring& text);
