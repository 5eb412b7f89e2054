#pragma once

#include <cstdint>
#include <string>

// What an account may do, as a set of rights. Every account has all of them
// unless the host withholds some with the account.permissions setting, so
// that a drop box can be made upload-only.
//
// The text form is a list of words separated by commas: a right adds it,
// "all" adds every right, "none" adds nothing, and "-right" (or "-all")
// takes away. "upload" is upload-only; "all,-delete,-rename" everything but
// deleting and renaming. Words are lower case; spaces around them are
// allowed.
//
// Pure functions, any thread.

// Download: RETR. Upload: STOR and APPE of a new file. Overwrite: STOR, APPE
// or REST+STOR onto a file that exists. Delete: DELE (and removing folders).
// Rename: renaming files and folders. MakeFolder: MKD, a CWD into a folder
// that is not there yet, and the folders an upload's own name needs. List:
// LIST, NLST, DIR, LS, SIZE and the other commands that describe entries.
enum eAccountRight : uint32_t
{
    kRightDownload = 1u << 0,
    kRightUpload = 1u << 1,
    kRightOverwrite = 1u << 2,
    kRightDelete = 1u << 3,
    kRightRename = 1u << 4,
    kRightMakeFolder = 1u << 5,
    kRightList = 1u << 6,
    kRightsAll = (1u << 7) - 1,
};

// Reads the text form; false (with `rights` untouched) for an empty text,
// an unknown word or an empty item.
bool ParseAccountRights(const std::string& text, uint32_t& rights);

// The text form of a set: "all", "none", or the rights it holds in the
// order of the enumeration ("download,upload,list").
std::string AccountRightsText(uint32_t rights);

// An account.permissions value "NAME:RIGHTS": the name is everything before
// the last ':' (it may itself hold ':'), the rights follow it. False when
// the name is empty or the rights do not parse.
bool ParseAccountPermissionSetting(const std::string& value, std::string& account, uint32_t& rights);
