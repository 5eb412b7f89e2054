#pragma once

#include <memory>
#include <string>

#include "datachannel/UploadClaims.h"
#include "platform/File.h"
#include "platform/ScopedFileSystem.h"

// The new file of a plain STOR (no REST, not APPE) to a name that is not
// there yet, made by the command that queues the upload. Making it within
// the home folder is also the check that the name stays inside the home, so
// a new name costs one creation, where a look-up of the missing name (which
// waits for the folder while other uploads create their files in it) and a
// creation later cost two. The file is claimed from the start, so no other
// upload writes it in between, and the channel's upload takes the open file
// and the claim over. A job dropped before that (its channel stopped or
// replaced before the client connected, or a failure before the file was
// wanted) removes the file again while it is still empty, so a client
// without the right to overwrite can send it again.
//
// Threads: made on the command path, then owned by its job: taken over and
// destroyed on the channel's thread, or destroyed on the command path when
// the job was never queued.
class CPreparedUpload
{
public:
    CPreparedUpload() = default;
    ~CPreparedUpload();
    CPreparedUpload(const CPreparedUpload&) = delete;
    CPreparedUpload& operator=(const CPreparedUpload&) = delete;

    // Null, with nothing made, when the target's folder does not exist
    // within the scope, another upload holds the file, or the name is taken
    // or cannot be made there; `nameTaken` for the last two.
    static std::unique_ptr<CPreparedUpload> Make(const xFolderScope& scope, const std::wstring& targetPath,
                                                 bool& nameTaken);

    // The open, empty file and its claim, once; false when taken already.
    bool TakeOver(std::unique_ptr<xFile>& taken, std::unique_ptr<CUploadClaims::Claim>& takenClaim);

private:
    xScopedFolder folder;
    std::string strName;
    std::unique_ptr<CUploadClaims::Claim> claim;
    std::unique_ptr<xFile> file;
};
