#include "foundation/StrUtils.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <optional>
#include <type_traits>

#include "platform/Text.h"

namespace
{

constexpr char32_t kReplacementChar = 0xFFFD;
constexpr char32_t kMaxCodePoint = 0x10FFFF;
// Formatting output up to this many characters (terminator included) stays
// on the stack; log lines and replies nearly always fit.
constexpr size_t kLocalFormatBuffer = 1024;
// Wide formatting gives up (an empty result) beyond this many characters.
constexpr size_t kMaxWideFormatChars = size_t{1} << 24;

bool IsContinuationByte(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

// Bytes that are not part of valid UTF-8 travel through wide text as lone
// low surrogates U+DC80..U+DCFF (one per byte), the way Python's
// "surrogateescape" carries them: valid UTF-8 never decodes to a surrogate,
// so every byte string decodes to a distinct wide string and encodes back
// to exactly its bytes.
constexpr char32_t kEscapeBase = 0xDC00;
constexpr char32_t kFirstEscape = 0xDC80;
constexpr char32_t kLastEscape = 0xDCFF;

bool IsSurrogate(char32_t cp)
{
    return cp >= 0xD800 && cp <= 0xDFFF;
}

// Decodes one valid UTF-8 sequence starting at text[pos] and advances pos
// past it; false (pos unchanged) when the bytes there are not one.
bool DecodeUtf8(const std::string& text, size_t end, size_t& pos, char32_t& value)
{
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) {
        value = lead;
        ++pos;
        return true;
    }
    size_t length = 0;
    // Allowed range of the second byte; excludes overlongs, surrogates and
    // code points above U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return false;
    }
    if (end - pos < length)
        return false;
    for (size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[pos + i]);
        const bool inRange = i == 1 ? (byte >= low && byte <= high) : IsContinuationByte(byte);
        if (!inRange)
            return false;
        value = (value << 6) | (byte & 0x3F);
    }
    pos += length;
    return true;
}

void EncodeUtf8(char32_t cp, std::string& out)
{
    if (cp >= kFirstEscape && cp <= kLastEscape) {
        out += static_cast<char>(cp - kEscapeBase);
        return;
    }
    if (cp > kMaxCodePoint || IsSurrogate(cp))
        cp = kReplacementChar;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Appends a code point in UTF-32 (one unit) or UTF-16 (a pair above U+FFFF).
template <typename Unit>
void AppendCodePoint(char32_t cp, std::basic_string<Unit>& out)
{
    if constexpr (sizeof(Unit) == 2) {
        if (cp > 0xFFFF) {
            cp -= 0x10000;
            out += static_cast<Unit>(0xD800 + (cp >> 10));
            out += static_cast<Unit>(0xDC00 + (cp & 0x3FF));
            return;
        }
    }
    out += static_cast<Unit>(cp);
}

// Both directions stop at the first zero, as C-string conversions do.
template <typename Unit>
std::basic_string<Unit> DecodeUpToZero(const std::string& text)
{
    const size_t end = std::min(text.find('\0'), text.size());
    std::basic_string<Unit> out;
    out.reserve(end);
    size_t pos = 0;
    while (pos < end) {
        char32_t cp = 0;
        if (!DecodeUtf8(text, end, pos, cp))
            cp = kEscapeBase + static_cast<unsigned char>(text[pos++]);
        AppendCodePoint(cp, out);
    }
    return out;
}

// A UTF-16 pair becomes its code point; every other unit, a lone surrogate
// included, stands for itself.
template <typename Unit>
std::string EncodeUpToZero(const std::basic_string<Unit>& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        auto cp = static_cast<char32_t>(static_cast<std::make_unsigned_t<Unit>>(text[i]));
        if (cp == 0)
            break;
        if constexpr (sizeof(Unit) == 2) {
            if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size()) {
                const auto next = static_cast<char32_t>(static_cast<std::make_unsigned_t<Unit>>(text[i + 1]));
                if (next >= 0xDC00 && next <= 0xDFFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (next - 0xDC00);
                    ++i;
                }
            }
        }
        EncodeUtf8(cp, out);
    }
    return out;
}

template <typename Str>
std::vector<Str> SplitImpl(const Str& source, const Str& delimiter)
{
    std::vector<Str> pieces;
    if (source.empty())
        return pieces;
    if (delimiter.empty()) {
        pieces.push_back(source);
        return pieces;
    }
    size_t start = 0;
    for (;;) {
        const size_t found = source.find(delimiter, start);
        if (found == Str::npos) {
            pieces.push_back(source.substr(start));
            return pieces;
        }
        pieces.push_back(source.substr(start, found - start));
        start = found + delimiter.size();
    }
}

template <typename Str>
Str ReplaceAllImpl(const Str& source, const Str& from, const Str& to)
{
    if (from.empty())
        return source;
    Str result;
    result.reserve(source.size());
    size_t start = 0;
    for (;;) {
        const size_t found = source.find(from, start);
        if (found == Str::npos) {
            result.append(source, start, Str::npos);
            return result;
        }
        result.append(source, start, found - start);
        result += to;
        start = found + from.size();
    }
}

template <typename Str>
int32_t FindImpl(const Str& haystack, const Str& needle)
{
    const size_t found = haystack.find(needle);
    if (found == Str::npos || found > static_cast<size_t>(INT32_MAX))
        return -1;
    return static_cast<int32_t>(found);
}

bool IsCSpace(unsigned char ch)
{
    return ch == ' ' || (ch >= '\t' && ch <= '\r');
}

// Base-10 parse in the manner of std::stoll: leading white space, optional
// sign, digits up to the first non-digit. False when no digit was found or
// the value leaves [minValue, maxValue].
bool ParseDecimal(const std::string& text, int64_t minValue, int64_t maxValue, int64_t& value)
{
    size_t pos = 0;
    while (pos < text.size() && IsCSpace(static_cast<unsigned char>(text[pos])))
        ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    // Accumulate as a negative number so that INT64_MIN is representable.
    int64_t accumulated = 0;
    bool anyDigit = false;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
        const int digit = text[pos] - '0';
        if (accumulated < (INT64_MIN + digit) / 10)
            return false;
        accumulated = accumulated * 10 - digit;
        anyDigit = true;
    }
    if (!anyDigit)
        return false;
    if (!negative) {
        if (accumulated == INT64_MIN)
            return false;
        accumulated = -accumulated;
    }
    if (accumulated < minValue || accumulated > maxValue)
        return false;
    value = accumulated;
    return true;
}

bool IsTrimmed(wchar_t ch)
{
    return ch == L' ' || ch == L'\r' || ch == L'\n';
}

// True when vswprintf's result says the text fit a buffer of `size`
// characters. A cut text is reported as -1 by some C libraries and as the
// length it needed by others.
bool FitsFormatBuffer(int written, size_t size)
{
    return written >= 0 && static_cast<size_t>(written) < size;
}

// Formats into heap buffers that grow until the text fits; used when the
// local buffer was too small. `needed` is the length vswprintf asked for, or
// 0 when it did not say.
std::wstring FormatGrowing(const wchar_t* format, va_list args, size_t needed)
{
    size_t size = needed > 0 ? needed + 1 : 2 * kLocalFormatBuffer;
    while (size <= kMaxWideFormatChars + 1) {
        std::wstring buffer(size, L'\0');
        va_list attempt;
        va_copy(attempt, args);
        errno = 0;
        const int written = vswprintf(buffer.data(), size, format, attempt);
        const int formatError = errno;
        va_end(attempt);
        if (FitsFormatBuffer(written, size)) {
            buffer.resize(static_cast<size_t>(written));
            return buffer;
        }
        if (written < 0 && formatError == EILSEQ)
            break;
        size = written > 0 ? static_cast<size_t>(written) + 1 : 2 * size;
    }
    return std::wstring();
}

}  // namespace

std::wstring Utf8ToWide(const std::string& text)
{
    return DecodeUpToZero<wchar_t>(text);
}

std::string WideToUtf8(const std::wstring& text)
{
    return EncodeUpToZero(text);
}

std::u16string Utf8ToUtf16(const std::string& text)
{
    return DecodeUpToZero<char16_t>(text);
}

std::string Utf16ToUtf8(const std::u16string& text)
{
    return EncodeUpToZero(text);
}

// Where the narrow system encoding is UTF-8 (always on Linux) the "ANSI"
// conversions never fail; only an empty input falls back to the single space.
std::string WideToAnsi(const std::wstring& text)
{
    if (text.empty())
        return " ";
    if (std::optional<std::string> converted = WideToSystemNarrow(text))
        return *converted;
    return EncodeUpToZero(text);
}

std::wstring AnsiToWide(const std::string& text)
{
    if (text.empty())
        return L" ";
    if (std::optional<std::wstring> converted = SystemNarrowToWide(text))
        return *converted;
    return DecodeUpToZero<wchar_t>(text);
}

std::string Utf8ToAnsi(const std::string& text)
{
    return WideToAnsi(Utf8ToWide(text));
}

std::string StrFormat(const char* format, ...)
{
    if (format == nullptr)
        return std::string();

    va_list args;
    va_start(args, format);
    va_list retry;
    va_copy(retry, args);
    char local[kLocalFormatBuffer];
    const int needed = vsnprintf(local, sizeof(local), format, args);
    va_end(args);

    std::string result;
    if (needed > 0 && static_cast<size_t>(needed) < sizeof(local)) {
        result.assign(local, static_cast<size_t>(needed));
    } else if (needed > 0) {
        result.resize(static_cast<size_t>(needed));
        // Writing the terminator at result[needed] is allowed since C++11.
        const int written = vsnprintf(result.data(), result.size() + 1, format, retry);
        if (written != needed)
            result.clear();
    }
    va_end(retry);
    return result;
}

std::wstring WStrFormat(const wchar_t* format, ...)
{
    if (format == nullptr)
        return std::wstring();

    va_list args;
    va_start(args, format);
    va_list retry;
    va_copy(retry, args);
    wchar_t local[kLocalFormatBuffer];
    errno = 0;
    const int written = vswprintf(local, kLocalFormatBuffer, format, args);
    const int formatError = errno;
    va_end(args);

    std::wstring result;
    if (FitsFormatBuffer(written, kLocalFormatBuffer))
        result.assign(local, static_cast<size_t>(written));
    else if (written > 0 || formatError != EILSEQ)
        result = FormatGrowing(format, retry, written > 0 ? static_cast<size_t>(written) : 0);
    va_end(retry);
    return result;
}

StrList StrSplit(const std::string& source, const std::string& delimiter)
{
    return SplitImpl(source, delimiter);
}

WStrList WStrSplit(const std::wstring& source, const std::wstring& delimiter)
{
    return SplitImpl(source, delimiter);
}

std::string StrReplaceAll(const std::string& source, const std::string& from, const std::string& to)
{
    return ReplaceAllImpl(source, from, to);
}

std::wstring WStrReplaceAll(const std::wstring& source, const std::wstring& from, const std::wstring& to)
{
    return ReplaceAllImpl(source, from, to);
}

std::wstring WStrTrimLeft(const std::wstring& source)
{
    size_t start = 0;
    while (start < source.size() && IsTrimmed(source[start]))
        ++start;
    return source.substr(start);
}

std::wstring WStrTrimRight(const std::wstring& source)
{
    size_t end = source.size();
    while (end > 0 && IsTrimmed(source[end - 1]))
        --end;
    return source.substr(0, end);
}

std::wstring WStrTrim(const std::wstring& source)
{
    return WStrTrimLeft(WStrTrimRight(source));
}

std::string StrToLower(const std::string& source)
{
    std::string result = source;
    for (char& ch : result) {
        if (ch >= 'A' && ch <= 'Z')
            ch = static_cast<char>(ch - 'A' + 'a');
    }
    return result;
}

std::string StrToUpper(const std::string& source)
{
    std::string result = source;
    for (char& ch : result) {
        if (ch >= 'a' && ch <= 'z')
            ch = static_cast<char>(ch - 'a' + 'A');
    }
    return result;
}

int32_t StrFind(const std::string& haystack, const std::string& needle)
{
    return FindImpl(haystack, needle);
}

int32_t WStrFind(const std::wstring& haystack, const std::wstring& needle)
{
    return FindImpl(haystack, needle);
}

int32_t StrToInt(const std::string& text)
{
    int64_t value = 0;
    if (!ParseDecimal(text, INT32_MIN, INT32_MAX, value))
        return 0;
    return static_cast<int32_t>(value);
}

int64_t StrToInt64(const std::string& text)
{
    int64_t value = 0;
    if (!ParseDecimal(text, INT64_MIN, INT64_MAX, value))
        return 0;
    return value;
}

int32_t WStrToInt(const std::wstring& text)
{
    if (text.empty())
        return -1;
    // One byte per unit; anything beyond Latin-1 becomes 0xFF, which is not
    // a digit, a sign or white space.
    std::string bytes;
    bytes.reserve(text.size());
    for (wchar_t ch : text) {
        const auto unit = static_cast<uint32_t>(ch);
        bytes += static_cast<char>(unit <= 0xFF ? unit : 0xFF);
    }
    int64_t value = 0;
    if (!ParseDecimal(bytes, INT32_MIN, INT32_MAX, value))
        return -1;
    return static_cast<int32_t>(value);
}

bool IsIPv4Address(const std::wstring& text)
{
    const WStrList pieces = WStrSplit(text, L".");
    if (pieces.size() != 4)
        return false;
    for (const std::wstring& piece : pieces) {
        if (static_cast<uint32_t>(WStrToInt(piece)) > 255)
            return false;
    }
    return true;
}

bool ParseDecimalDigits(const std::string& text, size_t maxDigits, uint64_t& value)
{
    if (text.empty() || text.size() > std::min<size_t>(maxDigits, 19)) {
        return false;
    }
    uint64_t number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        number = number * 10 + static_cast<uint64_t>(c - '0');
    }
    value = number;
    return true;
}
