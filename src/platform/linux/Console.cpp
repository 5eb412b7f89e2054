#include "platform/Console.h"

#include <cstdio>

// A terminal shows the bytes as they are; the code page is the reader's.
void WriteStandardOutput(const std::string& text, unsigned /*codePage*/)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}
