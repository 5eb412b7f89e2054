#include "datachannel/DirectoryListing.h"

#include "foundation/DateTime.h"
#include "foundation/FileUtils.h"
#include "foundation/StrUtils.h"
#include "platform/Clock.h"

namespace
{
// Local time of a moment in seconds since 1970 UTC, with the floor rule;
// the current time when it cannot be converted.
xDateTime LocalDateTime(int64_t seconds)
{
    xLocalTime local;
    if (!LocalTimeOf(seconds, 0, local)) {
        return xDateTime();
    }
    xDateTime result(local.year, local.month, local.day, local.hour, local.minute, local.second);
    result.ApplyFloor();
    return result;
}

void AppendLine(const tagListingRequest& request, const tagDirEntry& entry, std::string& out)
{
    if (request.format == eListingFormat::Names) {
        out += request.strNamePrefix;
        out += entry.strName;
        out += "\r\n";
    } else {
        out += LongListingLine(entry);
    }
}
}  // namespace

bool MatchNamePattern(const std::string& pattern, const std::string& name)
{
    // Greedy match with one backtrack point: the last "*" seen.
    size_t p = 0;
    size_t n = 0;
    size_t starAt = std::string::npos;
    size_t resumeAt = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            starAt = p++;
            resumeAt = n;
        } else if (starAt != std::string::npos) {
            p = starAt + 1;
            n = ++resumeAt;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

bool HasNamePattern(const std::string& text)
{
    return text.find_first_of("*?") != std::string::npos;
}

std::string LongListingLine(const tagDirEntry& entry)
{
    std::string line = entry.bFolder ? "drwx------" : "-rwx------";
    line += " 1 user group ";
    line += StrFormat("%14lld ", static_cast<long long>(entry.nSize));
    line += LocalDateTime(entry.nModifiedTime).ToListingDate();
    line += " ";
    line += entry.strName;
    line += "\r\n";
    return line;
}

bool BuildListing(const tagListingRequest& request, std::string& out)
{
    out.clear();
    tagDirEntry entry;
    if (request.bSingleName) {
        std::wstring path = request.strFolder;
        AppendSlashIfMissing(path);
        if (!ReadDirEntry(path + Utf8ToWide(request.strPattern), entry)) {
            return false;
        }
        AppendLine(request, entry, out);
        return true;
    }
    CDirectoryReader reader(request.strFolder);
    if (!reader.IsOpen()) {
        return false;
    }
    // The whole listing is built in memory: one stat per entry.
    while (reader.Next(entry)) {
        if (request.strPattern.empty() || MatchNamePattern(request.strPattern, entry.strName)) {
            AppendLine(request, entry, out);
        }
    }
    return true;
}
