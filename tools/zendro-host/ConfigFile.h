#pragma once

// The --config file of zendro-host: an INI file read with libinih (Debian's
// libinih), one "key = value" per line, where each key is a long option
// without its dashes ("port = 2121", "user = NAME:PASSWORD:HOME", repeatable).
// Keys stand before any section or in a [zendro-host] section; lines that
// start with '#' or ';' are comments. A value is taken whole, ';' and '#'
// included, so passwords may hold them. Main thread only, before the library
// is loaded.
#include <functional>
#include <string>

namespace zendrohost
{

// Hands every key and value of `path` to `apply`, in file order; `apply`
// answers an error text, or empty when it took the value. Returns empty, or
// "PATH:LINE: reason" for the first problem (a missing file, a line that is
// no "key = value", another section, or apply's error).
std::string ReadConfigFile(const std::string& path,
                           const std::function<std::string(const std::string& key, const std::string& value)>& apply);

}  // namespace zendrohost
