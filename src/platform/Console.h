#pragma once

#include <string>

// Standard output. Any thread; the C library's stream lock keeps one call's
// text whole.

// The code page of the console traces that are given as GBK bytes.
constexpr unsigned kGbkCodePage = 936;

// Writes `text` in one call and flushes it. `codePage` names the encoding of
// the bytes (0: the system's narrow code page). A Windows console shows them
// in that code page; anywhere else the bytes go out as they are.
void WriteStandardOutput(const std::string& text, unsigned codePage = 0);

// The bytes WriteStandardOutput writes for `text` when standard output is a
// file or a pipe: on Linux text in the GBK code page becomes UTF-8 (the two
// traces the library prints), on Windows the bytes stay as they are.
std::string ConsoleBytes(const std::string& text, unsigned codePage = 0);
