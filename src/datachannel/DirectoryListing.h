#pragma once

#include <functional>
#include <string>

#include "datachannel/DirectoryReader.h"

// The listings of LIST, DIR, LS (long format) and NLST (bare names), built
// from the entries of one folder (DirectoryReader.h). A listing names what it
// lists with a tagListingRequest, which the LIST family's command handler
// makes and the data channel's listing job carries.
// No state; runs on the data channel thread that asks for it.

enum class eListingFormat
{
    Long,   // "drwx------ 1 user group %14lld <date> <name>" CR LF
    Names,  // "<prefix><name>" CR LF
};

// What one listing lists: the entries of `strFolder`, or those whose names
// match `strPattern`.
struct tagListingRequest
{
    xFolderScope scope;             // what the listing may reach (the home folder)
    std::wstring strFolder;         // the folder on disk
    std::string strPattern;         // raw name bytes; empty: every entry
    bool bSingleName = false;       // strPattern is one name taken as it stands
    std::string strNamePrefix;      // Names format: put before every name
    eListingFormat format = eListingFormat::Long;
};

// True when `name` matches `pattern`, where "*" stands for any run of bytes
// (none included) and "?" for one byte; every other byte stands for itself.
bool MatchNamePattern(const std::string& pattern, const std::string& name);
// True when `text` holds "*" or "?".
bool HasNamePattern(const std::string& text);

// One line of the long format: "drwx------" for a folder, "-rwx------"
// otherwise, " 1 user group ", the size in "%14lld ", the listing date of
// the last write in local time and a space, the raw name, CR LF.
std::string LongListingLine(const tagDirEntry& entry);

// Size a listing is produced and sent in: a piece is handed on once it
// holds this many bytes (or at the end), so a listing of any folder holds
// about this much memory, whatever the number of entries.
constexpr size_t kListingPieceBytes = 64 * 1024;

// Takes one piece of a listing; false stops the listing (the data
// connection failed).
using ListingSink = std::function<bool(const std::string& piece)>;

enum class eListingResult
{
    Done,        // every piece handed on (none for an empty listing)
    Unreadable,  // the folder (or the single name) cannot be read; nothing handed on
    Stopped,     // the sink answered false
};

// Produces the listing `request` asks for, within its scope, in pieces of
// about kListingPieceBytes. "." and ".." are never listed; entries come in
// the order the system returns them.
eListingResult WriteListing(const tagListingRequest& request, const ListingSink& sink);

// The whole listing in `out`; false when its folder (or its single name)
// cannot be read.
bool BuildListing(const tagListingRequest& request, std::string& out);
