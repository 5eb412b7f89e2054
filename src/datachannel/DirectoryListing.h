#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "datachannel/DirectoryReader.h"
#include "service/AccountPermissions.h"

// The listings of LIST, DIR, LS (long format), NLST (bare names) and MLSD
// (machine facts), built from the entries of one folder (DirectoryReader.h).
// A listing names what it lists with a tagListingRequest, which the command
// handler makes and the data channel's listing job carries.
// No state; runs on the data channel thread that asks for it.

enum class eListingFormat
{
    Long,   // "drwx------ 1 user group %14lld <date> <name>" CR LF
    Names,  // "<prefix><name>" CR LF
    Facts,  // "type=file;size=5;modify=20240101120000;perm=adfrw; <name>" CR LF
};

// The facts a machine listing line may carry, as bits; OPTS MLST chooses
// among them per session. They are written in this order.
enum : uint32_t
{
    kFactType = 1,
    kFactSize = 2,
    kFactModify = 4,
    kFactPerm = 8,
    kAllFacts = kFactType | kFactSize | kFactModify | kFactPerm,
};

// The facts' names, in the order of their bits.
inline constexpr const char* kFactNames[] = {"type", "size", "modify", "perm"};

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
    uint32_t nFacts = kAllFacts;    // Facts format: which facts
    uint32_t nRights = kRightsAll;  // Facts format: the account's rights, for the perm fact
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

// The facts of one entry, each "name=value;", in the order of the bits:
// type "dir" or "file", size (files only), modify (UTC, "YYYYMMDDHHMMSS"),
// perm (what an account with `rights` may do with it: PermFact).
std::string EntryFacts(const tagDirEntry& entry, uint32_t facts, uint32_t rights);
// One line of the machine format: the facts, a space, the raw name, CR LF.
std::string FactsListingLine(const tagDirEntry& entry, uint32_t facts, uint32_t rights);
// The letters of the perm fact for an account's rights (eAccountRight).
// A folder: c (upload), d and p (delete), e (always), f (rename), l (list),
// m (make folders). A file: a and w (overwrite), d (delete), f (rename),
// r (download). With every right "cdeflmp" and "adfrw".
std::string PermFact(bool folder, uint32_t rights);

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
