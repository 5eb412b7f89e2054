#include "datachannel/DataChannelJob.h"

std::string UploadGuidText(const std::string& virtualPath)
{
    const size_t open = virtualPath.find("/{");
    const size_t close = virtualPath.find("}/");
    const long long a = open == std::string::npos ? -1 : static_cast<long long>(open);
    const long long b = close == std::string::npos ? -1 : static_cast<long long>(close);
    const size_t start = static_cast<size_t>(a + 1);
    if (start > virtualPath.size()) {
        return {};
    }
    if (b - a < 0) {
        return virtualPath.substr(start);
    }
    return virtualPath.substr(start, static_cast<size_t>(b - a));
}
