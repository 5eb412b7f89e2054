#pragma once

#include <cstdint>
#include <string>

class xDateTime;

// File-system helpers over "/"-separated paths held as wide (or narrow UTF-8)
// strings. Relative paths are resolved against the executable folder where a
// function says so. No state; any thread.

bool FileExists(const std::wstring& path);
bool FileExists(const std::string& path);
bool DirectoryExists(const std::wstring& path);
bool CreateOneDirectory(const std::wstring& path);
// Creates the folder and every missing parent; true when it exists afterwards.
bool MakeDirectoryTree(const std::wstring& path);

// Low 32 bits of the size; 0 when the file cannot be opened.
uint32_t GetFileSize32(const std::wstring& path);
// The whole size; -1 when the file cannot be opened.
int64_t GetFileSize64(const std::wstring& path);
// Last-write time as local time; `out` untouched on failure.
bool GetFileLastWriteTime(const std::wstring& path, xDateTime& out);

std::wstring GetFileDir(const std::wstring& path);
std::wstring GetFileName(const std::wstring& path);
std::string GetFileName(const std::string& path);
std::wstring GetFileExt(const std::wstring& path);
std::wstring ChangeFileExt(const std::wstring& path, const std::wstring& extension);

// Append the separator to the argument itself when it is not empty and does
// not end with one; return a copy. On disk the separator is "/".
std::wstring AppendBackslashIfMissing(std::wstring& path);
std::string AppendBackslashIfMissing(std::string& path);
std::wstring AppendSlashIfMissing(std::wstring& path);

// Deletes files below `folder` whose extension matches `pattern` ("*.txt",
// ".txt", "*.*"), whose name contains `nameFilter` and whose age in whole days
// is greater than `days`.
void DeleteOldFiles(std::wstring folder, int days, const std::wstring& pattern,
                    const std::wstring& nameFilter, bool recurse, bool removeEmptied);
