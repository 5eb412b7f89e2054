#pragma once

#include <cstdint>
#include <string>

#include "platform/ScopedFileSystem.h"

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

// The same tests and actions confined to `scope` (an account's home folder,
// platform/ScopedFileSystem.h): `path` is absolute and begins with the
// scope's root; what a link would take out of the scope counts as missing
// and is never made, opened or deleted. Nothing is resolved against the
// executable folder.
bool FileExists(const xFolderScope& scope, const std::wstring& path);
bool DirectoryExists(const xFolderScope& scope, const std::wstring& path);
// The whole size of a regular file; -1 when there is none.
int64_t GetFileSize64(const xFolderScope& scope, const std::wstring& path);
// True when a link on the way to `path` leads out of the scope; `present`,
// when given, says whether something is there.
bool LeavesScope(const xFolderScope& scope, const std::wstring& path, bool* present = nullptr);
// Deletes a file or link (never a folder); false when nothing was deleted.
bool DeleteScopedFile(const xFolderScope& scope, const std::wstring& path);
// Opens `folder` (trailing "/" ignored) within the scope; false when it is
// not a folder there.
bool OpenScopedFolder(const xFolderScope& scope, const std::wstring& folder, xScopedFolder& opened);
// Makes the folder and its missing parents below the root, at most
// `maxNewFolders` of them: when more are missing nothing is made and the
// result is false. True when the folder exists afterwards.
bool MakeDirectoryTree(const xFolderScope& scope, const std::wstring& path, int maxNewFolders);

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
