#include "platform/Console.h"

#include <iconv.h>

#include <cstdio>

namespace
{
// Terminals and the journal on Linux read UTF-8: text in another code page
// (the GBK traces) is converted with the C library's iconv. Text that does
// not convert goes out as it is.
std::string ToUtf8(const std::string& text, unsigned codePage)
{
    if (codePage != kGbkCodePage || text.empty()) {
        return text;
    }
    const iconv_t converter = ::iconv_open("UTF-8", "GBK");
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        return text;
    }
    std::string input = text;
    std::string output(text.size() * 2 + 4, '\0');
    char* in = input.data();
    size_t inLeft = input.size();
    char* out = output.data();
    size_t outLeft = output.size();
    const size_t result = ::iconv(converter, &in, &inLeft, &out, &outLeft);
    ::iconv_close(converter);
    if (result == static_cast<size_t>(-1)) {
        return text;
    }
    output.resize(output.size() - outLeft);
    return output;
}
}  // namespace

void WriteStandardOutput(const std::string& text, unsigned codePage)
{
    const std::string shown = ToUtf8(text, codePage);
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    std::fflush(stdout);
}
