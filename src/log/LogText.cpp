#include "log/LogText.h"

#include <cstdio>

namespace
{
bool IsControl(unsigned char byte)
{
    return byte < 0x20 || byte == 0x7f;
}

bool IsUtf8Continuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}
}  // namespace

std::string EscapeControlCharacters(std::string_view text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (!IsControl(byte)) {
            escaped.push_back(c);
            continue;
        }
        char code[5];
        std::snprintf(code, sizeof(code), "\\x%02x", byte);
        escaped.append(code, 4);
    }
    return escaped;
}

std::string ClientText(std::string_view text, size_t maxBytes)
{
    if (text.size() <= maxBytes) {
        return EscapeControlCharacters(text);
    }
    size_t kept = maxBytes;
    // Back to the start of a character (at most three continuation bytes).
    for (int i = 0; i < 3 && kept > 0 && IsUtf8Continuation(static_cast<unsigned char>(text[kept])); ++i) {
        --kept;
    }
    return EscapeControlCharacters(text.substr(0, kept)) + "...[" + std::to_string(text.size() - kept) +
           " more bytes]";
}
