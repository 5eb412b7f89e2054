#pragma once

#include <string>

#include "datachannel/DirectoryListing.h"

// What LIST, NLST, DIR and LS list. Their parameter is read as options, then
// a path: leading words beginning with "-" (-a, -l, -la, -1, -R, ...) are
// skipped, and what remains names a folder (its entries are listed), a file
// (its one entry), or, with "*" or "?" in its last component, the entries of
// its folder whose names match. A listing never changes the session's folder
// and never creates anything.
//
// Threads: plain functions without state, run on the completion worker of
// the command (the session's commandLock held by the caller).

// The path part of a listing parameter: every leading word that begins with
// "-" is dropped with the spaces around it; the rest is returned as it
// stands. Pure.
std::string ListArgumentPath(const std::string& param);

// Fills the folder, pattern and name prefix of `request` for the client path
// `path` (below the home folder when it begins with "/", otherwise below the
// current folder; the containment rule applies), and its scope. False when
// there is nothing of that name within `scope`: no folder, no file, and no
// folder for a pattern. Reads the disk, changes nothing.
bool ResolveListingTarget(const xFolderScope& scope, const std::wstring& home, const std::wstring& currentDir,
                          const std::string& path, tagListingRequest& request);
