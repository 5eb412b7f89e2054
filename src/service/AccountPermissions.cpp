#include "service/AccountPermissions.h"

namespace
{
struct tagRightName
{
    const char* szName;
    uint32_t nRight;
};

const tagRightName kRightNames[] = {
    {"download", kRightDownload}, {"upload", kRightUpload}, {"overwrite", kRightOverwrite},
    {"delete", kRightDelete},     {"rename", kRightRename}, {"mkdir", kRightMakeFolder},
    {"list", kRightList},         {"all", kRightsAll},      {"none", 0},
};

std::string Trim(const std::string& text)
{
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
        return {};
    }
    const size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

bool RightOfWord(const std::string& word, uint32_t& right)
{
    for (const tagRightName& entry : kRightNames) {
        if (word == entry.szName) {
            right = entry.nRight;
            return true;
        }
    }
    return false;
}
}  // namespace

bool ParseAccountRights(const std::string& text, uint32_t& rights)
{
    uint32_t result = 0;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        std::string item = Trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        const bool remove = !item.empty() && item.front() == '-';
        if (remove) {
            item.erase(0, 1);
        }
        uint32_t right = 0;
        if (item.empty() || !RightOfWord(item, right) || (remove && item == "none")) {
            return false;
        }
        result = remove ? (result & ~right) : (result | right);
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    rights = result;
    return true;
}

std::string AccountRightsText(uint32_t rights)
{
    rights &= kRightsAll;
    if (rights == kRightsAll) {
        return "all";
    }
    if (rights == 0) {
        return "none";
    }
    std::string text;
    for (const tagRightName& entry : kRightNames) {
        const bool single = entry.nRight != 0 && (entry.nRight & (entry.nRight - 1)) == 0;
        if (single && (rights & entry.nRight) != 0) {
            text += text.empty() ? "" : ",";
            text += entry.szName;
        }
    }
    return text;
}

bool ParseAccountPermissionSetting(const std::string& value, std::string& account, uint32_t& rights)
{
    const size_t colon = value.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        return false;
    }
    uint32_t parsed = 0;
    if (!ParseAccountRights(value.substr(colon + 1), parsed)) {
        return false;
    }
    account = value.substr(0, colon);
    rights = parsed;
    return true;
}
