#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/ScopedFileSystem.h"
#include "zendro.h"

// Virtual folders, disk paths and GUID-tagged paths of the FTP control
// channel. This is the one place where client or host text becomes a disk
// path: every such path is built with JoinHomePath, which keeps it at or
// below the account's home folder.
//
// Threads: plain functions without state; they run on the completion worker
// of the command that calls them. The GUID parsers call the storage-name
// asker on that thread (with the session's commandLock held) and write log
// lines through xFileLog, which takes its own lock.

// Longest storage name taken from the host: its buffer is this + 1 bytes.
constexpr size_t kStorageNameBufferBytes = 260;
constexpr size_t kMaxStorageNameBytes = kStorageNameBufferBytes - 1;

// Most folders one command of a client may create at once (CWD, MKD, an
// upload's folders). Beyond it the command fails and creates nothing: one
// command can no longer make thousands of nested folders.
constexpr int kMaxFoldersPerCommand = 16;

// Kinds of name the host is asked for.
constexpr unsigned kStorageKindFile = 0;
constexpr unsigned kStorageKindDirectory = 1;

// "\" becomes "/", then each "//" becomes "/" in one pass.
std::wstring NormalizeDiskPath(const std::wstring& path);
std::string NormalizeDiskPath(const std::string& path);

// The containment rule. Cuts the text at its first NUL, then, with "/" and
// "\" both separating components, drops every "." component and every ".."
// component together with the component before it (a ".." with nothing
// before it goes alone). The result has no "." or ".." component, so it can
// never climb above whatever it is appended to. Text without such components
// comes back unchanged.
std::wstring RemoveDotSegments(const std::wstring& text);
std::string RemoveDotSegments(const std::string& text);

// home + the reduced client text, normalised: the only way to turn client or
// host text into a disk path. A separator is put between the two when the
// home folder does not end with one.
std::wstring JoinHomePath(const std::wstring& home, const std::wstring& clientText);
std::string JoinHomePath(const std::string& home, const std::string& clientText);

// The disk path of a client's file or folder name: below the home folder when
// `name` begins with "/", otherwise below the current folder. The current
// folder and the name are reduced each on its own, so ".." in the name never
// leaves the current folder.
std::wstring ResolveClientPath(const std::wstring& home, const std::wstring& currentDir,
                               const std::wstring& name);
std::string ResolveClientPath(const std::string& home, const std::string& currentDir,
                              const std::string& name);

// True when the disk path `path` names `folder` itself or something below
// it. Both are compared as text with every run of separators read as one
// and trailing separators ignored; pass paths built by JoinHomePath.
bool IsAtOrBelow(const std::wstring& path, const std::wstring& folder);
// `path` with every run of separators made one "/" and no trailing one
// (but "/" itself), so that it can name a file to the system.
std::wstring TrimmedDiskPath(const std::wstring& path);

// Parent of a virtual folder: ignoring one trailing "/", everything up to and
// including the last "/"; the parent of "/" (or of text without "/") is "/".
std::wstring ParentVirtualDir(const std::wstring& dir);

// The disk folder of a virtual folder: JoinHomePath(home, currentDir).
std::wstring CurrentDiskDir(const std::wstring& home, const std::wstring& currentDir);

// The folder change of CWD and CDUP on the two path fields of a session:
// "." changes nothing, ".." moves to the parent, anything else is made
// (with its missing parents, at most `maxNewFolders` of them) below the home
// folder and becomes the current folder when it is a folder afterwards. A
// relative `path` first gets a "/" appended to `currentDir`, which stays
// even when the change fails. Disk access stays within `scope` (the home
// folder, links included).
bool ChangeVirtualDir(const xFolderScope& scope, const std::wstring& home, std::wstring& currentDir,
                      const std::wstring& path, int maxNewFolders);

// Contains "/{" or "}/".
bool IsGuidPath(const std::string& text);
// Not empty, no "/", begins with "{" and ends with "}".
bool IsBareGuid(const std::string& text);

// Asks the host for a storage name: (kind, GUID text) -> name, empty when the
// host has none.
using StorageNameAsker = std::function<std::string(unsigned kind, const std::string& guidText)>;

// Calls the host's callback with a zeroed buffer of kStorageNameBufferBytes.
// The answer is untrusted: only a non-zero result counts, at most
// kMaxStorageNameBytes up to the first NUL are read, and the text is reduced
// by the containment rule. Empty without a callback.
std::string CallStorageNameCallback(ZENDRO_OnGetFtpStoragedFileName callback, void* userData,
                                    unsigned kind, const std::string& guidText);
// The same through the callback the host registered with the service.
std::string AskHostStorageName(unsigned kind, const std::string& guidText);

// What a GUID-tagged path says.
struct tagGuidPathParts
{
    int32_t nMode = 0;
    std::string strStorageName;
    std::string strFileName;
    bool bHostNamed = false;  // the storage name is the host's answer
};

// The GUID path parsers. False (with `parts` untouched) only for a tagged
// path of fewer than three "/"-separated pieces. The names come back as raw
// text: they must go through JoinHomePath before they touch the disk.
bool ParseGuidFilePath(const std::string& path, const StorageNameAsker& ask, tagGuidPathParts& parts);
// Also reads a path that ends right after the closing brace; asks for a
// folder name.
bool ParseGuidDirPath(const std::string& path, const StorageNameAsker& ask, tagGuidPathParts& parts);
