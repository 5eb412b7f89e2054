#include "platform/Console.h"

#include <cstdio>

namespace
{
// The GBK texts the library prints, as Linux terminals and the journal read
// them (UTF-8). A table, not iconv: converting at run time loads the C
// library's GBK module with dlopen, which blocks for good when it happens
// while the library itself is being unloaded (the loader's lock is held then
// and the unloading thread waits for the printing one).
struct tagKnownText
{
    const char* szGbk;
    const char* szUtf8;
};
const tagKnownText kKnownTexts[] = {
    // "service thread started! "
    {"\xB7\xFE\xCE\xF1\xCF\xDF\xB3\xCC\xBF\xAA\xC6\xF4",
     "\xE6\x9C\x8D\xE5\x8A\xA1\xE7\xBA\xBF\xE7\xA8\x8B\xE5\xBC\x80\xE5\x90\xAF"},
    // "posting failed"
    {"\xCD\xB6\xB5\xDD\xCA\xA7\xB0\xDC", "\xE6\x8A\x95\xE9\x80\x92\xE5\xA4\xB1\xE8\xB4\xA5"},
};

}  // namespace

std::string ConsoleBytes(const std::string& original, unsigned codePage)
{
    std::string text = original;
    if (codePage != kGbkCodePage) {
        return text;
    }
    for (const tagKnownText& known : kKnownTexts) {
        const std::string gbk = known.szGbk;
        const std::string utf8 = known.szUtf8;
        for (size_t at = text.find(gbk); at != std::string::npos; at = text.find(gbk, at + utf8.size())) {
            text.replace(at, gbk.size(), utf8);
        }
    }
    return text;
}

void WriteStandardOutput(const std::string& text, unsigned codePage)
{
    const std::string shown = ConsoleBytes(text, codePage);
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    std::fflush(stdout);
}
