/*
 * Reads an INI file through libinih and hands its keys and values to a callback, turning the
 * parser's result code into one error text. ReadConfigFile sets the parser's global options, then
 * runs ini_parse with OnKey, which forwards the keys and keeps the first error in ReadState.
 * Without ZENDRO_HOST_HAS_INIH the function just returns an error.
 */
#include "ConfigFile.h"

#if ZENDRO_HOST_HAS_INIH
#include <ini.h>
#endif

#include <cerrno>
#include <cstring>

namespace zendrohost
{
#if ZENDRO_HOST_HAS_INIH
namespace
{
constexpr int kLongestLine = 64 * 1024;

struct ReadState
{
    const std::function<std::string(const std::string&, const std::string&)>* apply;
    std::string error;  // the first handler error
};

int OnKey(void* user, const char* section, const char* name, const char* value)
{
    auto* state = static_cast<ReadState*>(user);
    if (!state->error.empty()) {
        return 1;  // only the first problem is told
    }
    const std::string sectionName = section != nullptr ? section : "";
    if (!sectionName.empty() && sectionName != "zendro-host") {
        state->error = "section [" + sectionName + "] is not [zendro-host]";
        // Zero marks the line as bad, so ini_parse returns its number for the message.
        return 0;
    }
    state->error = (*state->apply)(name != nullptr ? name : "", value != nullptr ? value : "");
    return state->error.empty() ? 1 : 0;
}

// Debian's libinih reads these at run time: whole values (no inline
// comments, so a ';' in a password stays), no continuation lines, and lines
// up to kLongestLine bytes instead of 200.
void ConfigureParser()
{
    ini_allow_inline_comments = false;
    ini_allow_multiline = false;
    // Growing the line buffer by realloc needs it on the heap, so the stack buffer is turned off.
    ini_use_stack = false;
    ini_allow_realloc = true;
    ini_max_line = kLongestLine;
    ini_stop_on_first_error = true;
}
}  // namespace

std::string ReadConfigFile(const std::string& path,
                           const std::function<std::string(const std::string& key, const std::string& value)>& apply)
{
    ConfigureParser();
    ReadState state{&apply, {}};
    // Cleared so that a failure that sets no errno is not described by an older one.
    errno = 0;
    const int result = ini_parse(path.c_str(), &OnKey, &state);
    if (result == 0) {
        return {};
    }
    if (result == -1) {
        return "--config '" + path + "': " + (errno != 0 ? std::strerror(errno) : "cannot be read");
    }
    if (result < 0) {
        return "--config '" + path + "': out of memory";
    }
    // A positive result is a line number. An empty state.error means OnKey refused nothing, so the
    // line itself did not parse.
    const std::string where = path + ":" + std::to_string(result) + ": ";
    return where + (state.error.empty() ? "expected KEY = VALUE" : state.error);
}
#else
std::string ReadConfigFile(const std::string& path,
                           const std::function<std::string(const std::string&, const std::string&)>&)
{
    return "--config '" + path + "': this zendro-host was built without libinih and reads no configuration files";
}
#endif

}  // namespace zendrohost
