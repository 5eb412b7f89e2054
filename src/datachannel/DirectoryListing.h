#pragma once

#include <string>

// The long listing format of LIST, NLST, DIR and LS: one line per entry of a
// folder, "drwx------" or "-rwx------", " 1 user group ", the size in
// "%14lld ", the listing date and a space, the name, CR LF. "." and ".." are
// never listed; entries come in the order the system returns them.
// No state; runs on the data channel thread that asks for it.

// Fills `out` with the listing of `folder`; false when the folder cannot be
// read.
bool BuildListing(std::wstring folder, std::wstring& out);
