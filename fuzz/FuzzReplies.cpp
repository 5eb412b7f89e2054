// Reply building with hostile parameters: every reply form that puts client
// or disk text into a StrFormat pattern, fed arbitrary bytes (format
// directives, long text, zero bytes, invalid UTF-8). The client text must
// come back verbatim (up to its first zero byte) between the fixed parts,
// never read as a format; the wide formatter keeps the text of valid input,
// and the wide conversions give back every byte.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/StrUtils.h"

namespace
{
struct tagReplyForm
{
    const char* pattern;  // one %s
    const char* before;
    const char* after;
};

const tagReplyForm kForms[] = {
    {"501 Syntax error:Unsupported command or command not understood. [%s %s]",
     "501 Syntax error:Unsupported command or command not understood. [", "]"},
    {"200 %s OK", "200 ", " OK"},
    {"200 Type set to %s", "200 Type set to ", ""},
    {"501 Unknown command %s", "501 Unknown command ", ""},
    {"250 CWD command successful.\"%s\" is current directory.", "250 CWD command successful.\"",
     "\" is current directory."},
    {"257 \"%s\" is current directory.", "257 \"", "\" is current directory."},
    {"550 %s Failed. Permission denied or Invalid path name", "550 ",
     " Failed. Permission denied or Invalid path name"},
    {"550 Failed to delete file \"%s\"", "550 Failed to delete file \"", "\""},
    {"250  \"%s\" wsa deleted successfully", "250  \"", "\" wsa deleted successfully"},
};

void Expect(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "%s\n", what);
        std::abort();
    }
}

uint64_t Number(const std::string& text)
{
    uint64_t value = 0;
    std::memcpy(&value, text.data(), std::min(text.size(), sizeof(value)));
    return value;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string hostile(reinterpret_cast<const char*>(data), size);
    const std::string asText = hostile.substr(0, hostile.find('\0'));  // what %s reads

    for (const tagReplyForm& form : kForms) {
        std::string reply;
        std::string expected = std::string(form.before) + asText + form.after;
        if (std::strstr(form.pattern, "[%s %s]") != nullptr) {
            reply = StrFormat(form.pattern, asText.c_str(), asText.c_str());
            expected = std::string(form.before) + asText + " " + asText + form.after;
        } else {
            reply = StrFormat(form.pattern, hostile.c_str());
        }
        Expect(reply == expected, "reply differs from its parts");
    }

    // Number forms with values taken from the input.
    const uint64_t value = Number(hostile);
    const std::string size213 = StrFormat("213 %" PRId64, static_cast<int64_t>(value));
    Expect(size213 == "213 " + std::to_string(static_cast<int64_t>(value)), "213 reply differs");
    const std::string ip = StrReplaceAll(asText, ".", ",");
    const uint16_t port = static_cast<uint16_t>(value);
    const std::string passive = StrFormat("227 Entering Passive Mode(%s,%u,%u).", ip.c_str(),
                                          static_cast<unsigned>(port / 256), static_cast<unsigned>(port % 256));
    Expect(passive == "227 Entering Passive Mode(" + ip + "," + std::to_string(port / 256) + "," +
                          std::to_string(port % 256) + ").",
           "227 reply differs");
    const std::string done = StrFormat("226 Transfer complete %lld bytes recived.", static_cast<long long>(value));
    Expect(done == "226 Transfer complete " + std::to_string(static_cast<long long>(value)) + " bytes recived.",
           "226 reply differs");

    // Wide text: the conversion never fails and %ls copies it whole.
    const std::wstring wide = Utf8ToWide(asText);
    const std::wstring wideReply = WStrFormat(L"%ls.(%u)", wide.c_str(), 7u);
    Expect(wideReply == wide + L".(7)", "wide reply differs");
    Expect(Utf8ToWide(WideToUtf8(wide)) == wide, "UTF-8 round trip changed the text");
    // Every byte string, valid UTF-8 or not, comes back byte for byte.
    Expect(WideToUtf8(wide) == asText, "bytes lost on the way through wide text");
    Expect(Utf16ToUtf8(Utf8ToUtf16(asText)) == asText, "bytes lost on the way through UTF-16");
    return 0;
}
