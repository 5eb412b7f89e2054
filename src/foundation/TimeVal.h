#pragma once

#include <cstdint>
#include <string>

// The UTC time text of the FTP extensions: "YYYYMMDDHHMMSS", optionally
// followed by "." and fractions of a second (MDTM, MFMT, the modify fact of
// MLSD and MLST). Pure functions without state; any thread.

// "YYYYMMDDHHMMSS" of a moment in seconds since 1970-01-01 00:00 UTC. Years
// outside 0 to 9999 are clamped to the first or last second of that range.
std::string FormatTimeVal(int64_t unixSeconds);

// Reads fourteen digits and an optional "." with one to nine digits of a
// fraction of a second; nothing may follow. Each field must be in range
// (month 1-12, day within its month, hour 0-23, minute 0-59, second 0-60,
// a second of 60 counting as the next minute's first). False otherwise.
bool ParseTimeVal(const std::string& text, int64_t& unixSeconds, uint32_t& nanoseconds);
