#pragma once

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

// Fills `out` with the listing `request` asks for; false when its folder (or
// its single name) cannot be read. "." and ".." are never listed; entries
// come in the order the system returns them.
bool BuildListing(const tagListingRequest& request, std::string& out);
