#include "datachannel/DirectoryListing.h"

#include <span>

#include "foundation/DateTime.h"
#include "foundation/FileUtils.h"
#include "foundation/StrUtils.h"
#include "foundation/TimeVal.h"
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
    switch (request.format) {
    case eListingFormat::Names:
        out += request.strNamePrefix;
        out += entry.strName;
        out += "\r\n";
        break;
    case eListingFormat::Facts:
        out += FactsListingLine(entry, request.nFacts, request.nRights);
        break;
    case eListingFormat::Long:
        out += LongListingLine(entry);
        break;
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

std::string PermFact(bool folder, uint32_t rights)
{
    struct tagLetter
    {
        char letter;
        uint32_t right;
    };
    static constexpr tagLetter kFolderLetters[] = {{'c', kRightUpload}, {'d', kRightDelete}, {'e', 0},
                                                   {'f', kRightRename}, {'l', kRightList},   {'m', kRightMakeFolder},
                                                   {'p', kRightDelete}};
    static constexpr tagLetter kFileLetters[] = {{'a', kRightOverwrite}, {'d', kRightDelete}, {'f', kRightRename},
                                                 {'r', kRightDownload},  {'w', kRightOverwrite}};
    const std::span<const tagLetter> table = folder ? std::span<const tagLetter>(kFolderLetters)
                                                    : std::span<const tagLetter>(kFileLetters);
    std::string letters;
    for (const tagLetter& item : table) {
        if ((rights & item.right) == item.right) {
            letters += item.letter;
        }
    }
    return letters;
}

std::string EntryFacts(const tagDirEntry& entry, uint32_t facts, uint32_t rights)
{
    std::string text;
    if ((facts & kFactType) != 0) {
        text += entry.bFolder ? "type=dir;" : "type=file;";
    }
    if ((facts & kFactSize) != 0 && !entry.bFolder) {
        text += StrFormat("size=%lld;", static_cast<long long>(entry.nSize));
    }
    if ((facts & kFactModify) != 0) {
        text += "modify=" + FormatTimeVal(entry.nModifiedTime) + ";";
    }
    if ((facts & kFactPerm) != 0) {
        text += "perm=" + PermFact(entry.bFolder, rights) + ";";
    }
    return text;
}

std::string FactsListingLine(const tagDirEntry& entry, uint32_t facts, uint32_t rights)
{
    return EntryFacts(entry, facts, rights) + " " + entry.strName + "\r\n";
}

eListingResult WriteListing(const tagListingRequest& request, const ListingSink& sink)
{
    std::string piece;
    tagDirEntry entry;
    if (request.bSingleName) {
        std::wstring path = request.strFolder;
        AppendSlashIfMissing(path);
        if (!ReadDirEntry(request.scope, path + Utf8ToWide(request.strPattern), entry)) {
            return eListingResult::Unreadable;
        }
        AppendLine(request, entry, piece);
        return sink(piece) ? eListingResult::Done : eListingResult::Stopped;
    }
    CDirectoryReader reader(request.scope, request.strFolder);
    if (!reader.IsOpen()) {
        return eListingResult::Unreadable;
    }
    // One query of the system per entry; a piece goes out each time it is
    // full, so the folder's size never decides the memory held.
    piece.reserve(kListingPieceBytes + 1024);
    while (reader.Next(entry)) {
        if (request.strPattern.empty() || MatchNamePattern(request.strPattern, entry.strName)) {
            AppendLine(request, entry, piece);
        }
        if (piece.size() >= kListingPieceBytes) {
            if (!sink(piece)) {
                return eListingResult::Stopped;
            }
            piece.clear();
        }
    }
    if (!piece.empty() && !sink(piece)) {
        return eListingResult::Stopped;
    }
    return eListingResult::Done;
}

bool BuildListing(const tagListingRequest& request, std::string& out)
{
    out.clear();
    return WriteListing(request, [&out](const std::string& piece) {
               out += piece;
               return true;
           }) == eListingResult::Done;
}
