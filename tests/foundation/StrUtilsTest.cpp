#include "foundation/StrUtils.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#if defined(_WIN32)
#include "support/Sockets.h"  // windows.h
#endif

namespace
{

using namespace std::string_literals;

TEST(StrUtilsConversionTest, EmptyInputFallbacks)
{
    EXPECT_EQ(Utf8ToWide(""), L"");
    EXPECT_EQ(WideToUtf8(L""), "");
    EXPECT_EQ(WideToAnsi(L""), " ");
    EXPECT_EQ(AnsiToWide(""), L" ");
    EXPECT_EQ(Utf8ToAnsi(""), " ");
}

TEST(StrUtilsConversionTest, RoundTripsEveryUtf8Length)
{
    // 1, 2, 3 and 4 byte sequences, including the largest code point.
    const std::string utf8 = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF";
    const std::wstring wide = L"a\u00E9\u4E2D\U0001F600\U0010FFFF";
    EXPECT_EQ(Utf8ToWide(utf8), wide);
    EXPECT_EQ(WideToUtf8(wide), utf8);
}

#if defined(_WIN32)
// On Windows the "ANSI" conversions use the system's code page (CP_ACP),
// UTF-8 only where the process runs with UTF-8 as that code page.
TEST(StrUtilsConversionTest, AnsiIsTheSystemCodePage)
{
    const std::string ascii = "Log/host.exe 2121";
    EXPECT_EQ(AnsiToWide(ascii), L"Log/host.exe 2121");
    EXPECT_EQ(WideToAnsi(L"Log/host.exe 2121"), ascii);
    if (::GetACP() == 1252) {
        EXPECT_EQ(AnsiToWide("caf\xE9"), L"caf\u00E9");
        EXPECT_EQ(WideToAnsi(L"caf\u00E9"), "caf\xE9");
        EXPECT_EQ(Utf8ToAnsi("caf\xC3\xA9"), "caf\xE9");
        EXPECT_EQ(WideToAnsi(L"\u4E2D"), "?");  // not in the code page: its default character
    }
    EXPECT_EQ(WideToAnsi(L"ab\0cd"s), "ab");
    EXPECT_EQ(AnsiToWide("ab\0cd"s), L"ab");
}
#else
// On Linux the system's narrow code page is UTF-8.
TEST(StrUtilsConversionTest, AnsiIsUtf8)
{
    const std::string utf8 = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF";
    const std::wstring wide = L"a\u00E9\u4E2D\U0001F600\U0010FFFF";
    EXPECT_EQ(AnsiToWide(utf8), wide);
    EXPECT_EQ(WideToAnsi(wide), utf8);
    EXPECT_EQ(Utf8ToAnsi(utf8), utf8);
}
#endif

// Each byte of `bytes` as the lone surrogate that carries it.
std::u32string Escaped(const std::string& bytes)
{
    std::u32string out;
    for (unsigned char byte : bytes) {
        out += static_cast<char32_t>(0xDC00 + byte);
    }
    return out;
}

TEST(StrUtilsConversionTest, BytesThatAreNotUtf8TravelAsLoneSurrogatesAndComeBack)
{
    struct Case
    {
        std::string input;
        std::u32string expected;
    };
    const Case cases[] = {
        {"a\x80" "b", U"a" + Escaped("\x80") + U"b"},            // stray continuation byte
        {"\xC0\xAF", Escaped("\xC0\xAF")},                        // overlong "/"
        {"\xE0\x80\xAF", Escaped("\xE0\x80\xAF")},                // overlong three-byte form
        {"\xED\xA0\x80", Escaped("\xED\xA0\x80")},                // encoded surrogate
        {"\xF4\x90\x80\x80", Escaped("\xF4\x90\x80\x80")},        // above U+10FFFF
        {"\xF5\x80", Escaped("\xF5\x80")},                        // lead byte never valid
        {"\xFF", Escaped("\xFF")},
        {"x\xE4\xB8", U"x" + Escaped("\xE4\xB8")},              // truncated at the end
        {"\xE4\xB8" "A", Escaped("\xE4\xB8") + U"A"},           // truncated before ASCII
        {"\xF0\x9F\x98" "\xC3\xA9", Escaped("\xF0\x9F\x98") + U"\u00E9"},  // before a good one
        {"caf\xe9.txt", U"caf" + Escaped("\xe9") + U".txt"},      // Latin-1
        {"\xc4\xe3\xba\xc3.jpg", Escaped("\xc4\xe3\xba\xc3") + U".jpg"},  // GBK
        {"\xd6\xd0\xce\xc4", Escaped("\xd6\xd0\xce\xc4")},          // GBK, none of it UTF-8
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("input size " + std::to_string(c.input.size()));
        const std::wstring wide = Utf8ToWide(c.input);
        EXPECT_EQ(std::u32string(wide.begin(), wide.end()), c.expected);
        EXPECT_EQ(WideToUtf8(wide), c.input);
#if !defined(_WIN32)  // where the ANSI code page is UTF-8
        EXPECT_EQ(AnsiToWide(c.input), wide);
        EXPECT_EQ(WideToAnsi(wide), c.input);
#endif
        EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(c.input)), c.input);
    }
    // Two names that used to become one stay two.
    EXPECT_NE(Utf8ToWide("caf\xe9.txt"), Utf8ToWide("caf\xff.txt"));
    EXPECT_NE(Utf8ToWide("caf\xe9.txt"), Utf8ToWide("caf\xef\xbf\xbd.txt"));
}

TEST(StrUtilsConversionTest, EveryByteStringRoundTripsInBothWideWidths)
{
    // All pairs of bytes and a sample of longer mixed strings.
    for (int first = 1; first < 256; ++first) {
        for (int second = 1; second < 256; ++second) {
            const std::string bytes{static_cast<char>(first), static_cast<char>(second)};
            ASSERT_EQ(WideToUtf8(Utf8ToWide(bytes)), bytes) << first << " " << second;
            ASSERT_EQ(Utf16ToUtf8(Utf8ToUtf16(bytes)), bytes) << first << " " << second;
        }
    }
    uint32_t state = 12345;
    for (int round = 0; round < 2000; ++round) {
        std::string bytes;
        for (int i = 0; i < 12; ++i) {
            state = state * 1103515245u + 12345u;
            bytes += static_cast<char>(((state >> 16) % 255) + 1);
        }
        bytes += "\xF0\x9F\x98\x80";  // a pair in UTF-16
        ASSERT_EQ(WideToUtf8(Utf8ToWide(bytes)), bytes);
        ASSERT_EQ(Utf16ToUtf8(Utf8ToUtf16(bytes)), bytes);
    }
}

TEST(StrUtilsConversionTest, Utf16UsesPairsAboveTheBasicPlane)
{
    const std::string utf8 = "a\xC3\xA9\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF";
    EXPECT_EQ(Utf8ToUtf16(utf8), u"a\u00E9\U0001F600\U0010FFFF");
    EXPECT_EQ(Utf8ToUtf16(utf8).size(), 6u);
    EXPECT_EQ(Utf16ToUtf8(u"a\u00E9\U0001F600\U0010FFFF"), utf8);
    // An escaped byte right after a pair stays a byte.
    EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x98\x80\xE9"), u"\U0001F600" + std::u16string(1, char16_t(0xDCE9)));
    EXPECT_EQ(Utf16ToUtf8(u"\U0001F600" + std::u16string(1, char16_t(0xDCE9))), "\xF0\x9F\x98\x80\xE9");
    // A lone high surrogate has no byte form.
    EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800)) + u"b"), "\xEF\xBF\xBD" "b");
}

TEST(StrUtilsConversionTest, InvalidCodePointsEncodeAsReplacementCharacter)
{
    std::wstring wide = L"a";
    if constexpr (sizeof(wchar_t) == 4) {
        wide += static_cast<wchar_t>(0xD800);
        wide += static_cast<wchar_t>(0x110000);
        wide += static_cast<wchar_t>(0xDC7F);  // a surrogate below the escapes
    } else {
        wide += static_cast<wchar_t>(0xDC7F);  // a low surrogate below the escapes, alone
        wide += static_cast<wchar_t>(0xD800);  // high surrogates without a low partner
        wide += static_cast<wchar_t>(0xD800);
    }
    wide += L'b';
    EXPECT_EQ(WideToUtf8(wide), "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b");
}

TEST(StrUtilsConversionTest, CodePointsBeyondTheBasicPlaneSurviveBothWays)
{
    const std::string utf8 = "\xF0\x9F\x98\x80-\xF4\x8F\xBF\xBF";
    const std::wstring wide = Utf8ToWide(utf8);
    EXPECT_EQ(wide.size(), sizeof(wchar_t) == 2 ? 5u : 3u);  // surrogate pairs where wchar_t is 16 bits
    EXPECT_EQ(WideToUtf8(wide), utf8);
}

TEST(StrUtilsConversionTest, ConversionsStopAtFirstZero)
{
    EXPECT_EQ(Utf8ToWide("ab\0cd"s), L"ab");
    EXPECT_EQ(WideToUtf8(L"ab\0cd"s), "ab");
    EXPECT_EQ(WideToAnsi(L"ab\0cd"s), "ab");
    EXPECT_EQ(AnsiToWide("ab\0cd"s), L"ab");
    // Non-empty input that converts to nothing is not the empty-input case.
    EXPECT_EQ(AnsiToWide("\0x"s), L"");
    EXPECT_EQ(Utf8ToAnsi("\0x"s), " ");
}

TEST(StrUtilsFormatTest, FormatsValues)
{
    EXPECT_EQ(StrFormat("%s=%d %05.1f", "n", -42, 3.14159), "n=-42 003.1");
    EXPECT_EQ(WStrFormat(L"%ls=%d %s", L"n\u00E9", 7, "ascii"), L"n\u00E9=7 ascii");
    EXPECT_EQ(StrFormat(nullptr), "");
    EXPECT_EQ(WStrFormat(nullptr), L"");
    EXPECT_EQ(StrFormat("%s", ""), "");
    EXPECT_EQ(WStrFormat(L"%ls", L""), L"");
}

TEST(StrUtilsFormatTest, LongOutputAroundTheLocalBufferSize)
{
    for (size_t length : {1022u, 1023u, 1024u, 1025u, 5000u, 100000u}) {
        const std::string text(length, 'x');
        const std::wstring wtext(length, L'y');
        EXPECT_EQ(StrFormat("%s", text.c_str()), text) << length;
        EXPECT_EQ(StrFormat("<%s>", text.c_str()), "<" + text + ">") << length;
        EXPECT_EQ(WStrFormat(L"%ls", wtext.c_str()), wtext) << length;
        EXPECT_EQ(WStrFormat(L"<%ls>", wtext.c_str()), L"<" + wtext + L">") << length;
    }
}

// glibc refuses a narrow argument that is not text in the C locale; the
// Windows C library widens such bytes one by one instead.
#if !defined(_WIN32)
TEST(StrUtilsFormatTest, WideFormatErrorGivesEmpty)
{
    // A narrow argument that is not text in the C locale cannot be widened.
    EXPECT_EQ(WStrFormat(L"%s", "\xFF\xFE"), L"");
    const std::string longBad = std::string(3000, 'a') + "\xFF";
    EXPECT_EQ(WStrFormat(L"%s", longBad.c_str()), L"");
}
#endif

TEST(StrUtilsSplitTest, KeepsEmptyPieces)
{
    struct Case
    {
        std::string source;
        std::string delimiter;
        StrList expected;
    };
    const Case cases[] = {
        {"a,,b", ",", {"a", "", "b"}},
        {",a,", ",", {"", "a", ""}},
        {"", ",", {}},
        {",", ",", {"", ""}},
        {"abc", ",", {"abc"}},
        {"a::b:c", "::", {"a", "b:c"}},  // whole delimiter, not a character set
        {"a:::b", "::", {"a", ":b"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StrSplit(c.source, c.delimiter), c.expected) << c.source;

    EXPECT_EQ(WStrSplit(L"1..2", L"."), (WStrList{L"1", L"", L"2"}));
    EXPECT_TRUE(WStrSplit(L"", L".").empty());
}

TEST(StrUtilsReplaceTest, OnePassLeftToRight)
{
    struct Case
    {
        std::string source, from, to, expected;
    };
    const Case cases[] = {
        {"a///b", "//", "/", "a//b"},
        {"aaa", "a", "aa", "aaaaaa"},  // inserted text is not scanned again
        {"abcabc", "abc", "", ""},
        {"xyz", "q", "r", "xyz"},
        {"", "a", "b", ""},
        {"a\\b\\c", "\\", "/", "a/b/c"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StrReplaceAll(c.source, c.from, c.to), c.expected) << c.source;

    EXPECT_EQ(WStrReplaceAll(L"mmmm", L"mm", L"m"), L"mm");
}

TEST(StrUtilsTrimTest, SpacesAndLineEndsButNotTabs)
{
    EXPECT_EQ(WStrTrimLeft(L" \r\n a b \r\n"), L"a b \r\n");
    EXPECT_EQ(WStrTrimRight(L" \r\n a b \r\n"), L" \r\n a b");
    EXPECT_EQ(WStrTrim(L" \r\n a b \r\n"), L"a b");
    EXPECT_EQ(WStrTrim(L"\ta\t"), L"\ta\t");
    EXPECT_EQ(WStrTrim(L" \r\n "), L"");
}

TEST(StrUtilsCaseTest, OnlyAsciiLettersChange)
{
    const std::string mixed = "aZ09_\xC3\xA9\xC3\x89";
    EXPECT_EQ(StrToUpper(mixed), "AZ09_\xC3\xA9\xC3\x89");
    EXPECT_EQ(StrToLower(mixed), "az09_\xC3\xA9\xC3\x89");
    EXPECT_EQ(StrToUpper("stor"), "STOR");
}

TEST(StrUtilsFindTest, FirstOccurrenceOrMinusOne)
{
    EXPECT_EQ(StrFind("abcabc", "ca"), 2);
    EXPECT_EQ(StrFind("abc", "abcd"), -1);
    EXPECT_EQ(StrFind("", "a"), -1);
    EXPECT_EQ(WStrFind(L"/{x}/{y}", L"}/"), 3);
    EXPECT_EQ(WStrFind(L"abc", L"d"), -1);
}

TEST(StrUtilsNumberTest, NarrowParsing)
{
    struct Case
    {
        std::string text;
        int32_t expected;
    };
    const Case cases[] = {
        {"", 0},
        {"abc", 0},
        {" 12abc", 12},
        {"\t\n-42", -42},
        {"+7", 7},
        {"-", 0},
        {"+ 5", 0},
        {"2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"2147483648", 0},
        {"-2147483649", 0},
        {"99999999999999999999999", 0},
        {"007", 7},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StrToInt(c.text), c.expected) << '"' << c.text << '"';
}

TEST(StrUtilsNumberTest, Narrow64BitParsing)
{
    struct Case
    {
        std::string text;
        int64_t expected;
    };
    const Case cases[] = {
        {"", 0},
        {"x1", 0},
        {"4294967296 bytes", 4294967296LL},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", 0},
        {"-9223372036854775809", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StrToInt64(c.text), c.expected) << '"' << c.text << '"';
}

TEST(StrUtilsNumberTest, WideParsing)
{
    struct Case
    {
        std::wstring text;
        int32_t expected;
    };
    const Case cases[] = {
        {L"", -1},
        {L"abc", -1},
        {L" 12abc", 12},
        {L"-5", -5},
        {L"2147483648", -1},
        {L"255", 255},
        {L"\u0131" L"5", -1},  // beyond Latin-1: becomes 0xFF, not a digit
        {L"\u0100", -1},
        {L"3\u0663", 3},       // Arabic-Indic digit stops the number
    };
    for (const Case& c : cases)
        EXPECT_EQ(WStrToInt(c.text), c.expected) << c.text.size();

    // Units above 255 must not wrap onto ASCII digits or white space.
    std::wstring wrapped;
    wrapped += static_cast<wchar_t>(0x120);  // 0x20 after truncation: a space
    wrapped += static_cast<wchar_t>(0x131);  // 0x31 after truncation: "1"
    EXPECT_EQ(WStrToInt(wrapped), -1);
}

TEST(StrUtilsAddressTest, IsIPv4Address)
{
    struct Case
    {
        std::wstring text;
        bool expected;
    };
    const Case cases[] = {
        {L"1.2.3.4", true},
        {L"255.255.255.255", true},
        {L"0.0.0.0", true},
        {L"127.0.0.1", true},
        {L"1a.2.3.4", true},
        {L"1.2.3", false},
        {L"1.2.3.4.5", false},
        {L"256.1.1.1", false},
        {L"1..2.3", false},
        {L"-1.2.3.4", false},
        {L"", false},
        {L"a.b.c.d", false},
        {L"1.2.3.4294967296", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsIPv4Address(c.text), c.expected) << WideToUtf8(c.text);
}

}  // namespace

TEST(StrUtilsTest, ParseDecimalDigitsTakesPlainDigitsOnly)
{
    const struct
    {
        const char* text;
        size_t maxDigits;
        bool parsed;
        uint64_t value;
    } cases[] = {
        {"0", 3, true, 0},       {"255", 3, true, 255},   {"007", 3, true, 7},  {"1000", 3, false, 0},
        {"", 3, false, 0},       {"-1", 3, false, 0},     {"+1", 3, false, 0},  {" 1", 3, false, 0},
        {"1 ", 3, false, 0},     {"1e3", 5, false, 0},    {"18446744073709551615", 20, false, 0},
        {"9999999999999999999", 20, true, 9999999999999999999ull},
    };
    for (const auto& c : cases) {
        uint64_t value = 42;
        EXPECT_EQ(ParseDecimalDigits(c.text, c.maxDigits, value), c.parsed) << c.text;
        EXPECT_EQ(value, c.parsed ? c.value : 42u) << c.text;
    }
}
