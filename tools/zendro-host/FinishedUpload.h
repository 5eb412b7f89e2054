#pragma once

// One finished upload as zendro-host hands it to its metrics and its upload
// hook: the library's upload report with the host's own spool file filled in
// where the server wrote none (storage mode 0). A plain value.
#include <cstdint>
#include <string>

namespace zendrohost
{

struct FinishedUpload
{
    uint64_t id = 0;         // the host's upload number, as its console lines show it
    bool ok = false;         // 226 sent
    int storageMode = 0;
    std::string path;        // the file that holds the upload; empty when none does
    uint64_t size = 0;       // that file's size now
    uint64_t bytes = 0;      // bytes received in this upload
    double seconds = 0;      // from the start of the upload to its end
    std::string account;
    std::string clientAddress;
    std::string guid;        // empty when the path carried none
    std::string clientPath;  // as the client named it
};

}  // namespace zendrohost
