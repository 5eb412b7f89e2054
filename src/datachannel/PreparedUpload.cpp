#include "datachannel/PreparedUpload.h"

#include "foundation/FileUtils.h"
#include "foundation/StrUtils.h"

std::unique_ptr<CPreparedUpload> CPreparedUpload::Make(const xFolderScope& scope, const std::wstring& targetPath,
                                                       bool& nameTaken)
{
    nameTaken = false;
    auto prepared = std::make_unique<CPreparedUpload>();
    prepared->strName = WideToUtf8(GetFileName(targetPath));
    if (prepared->strName.empty() || !OpenScopedFolder(scope, GetFileDir(targetPath), prepared->folder)) {
        return nullptr;
    }
    nameTaken = true;
    prepared->claim = std::make_unique<CUploadClaims::Claim>(prepared->folder.ClaimKey(prepared->strName));
    if (!prepared->claim->Held()) {
        return nullptr;
    }
    auto made = std::make_unique<xFile>();
    if (!prepared->folder.OpenFile(prepared->strName, eFileMode::CreateNew, *made)) {
        return nullptr;
    }
    nameTaken = false;
    prepared->file = std::move(made);
    return prepared;
}

CPreparedUpload::~CPreparedUpload()
{
    // Removed while the claim still keeps other uploads off it.
    if (file && file->Size() == 0) {
        folder.RemoveFileIfSame(strName, *file);
    }
}

bool CPreparedUpload::TakeOver(std::unique_ptr<xFile>& taken, std::unique_ptr<CUploadClaims::Claim>& takenClaim)
{
    if (!file) {
        return false;
    }
    taken = std::move(file);
    takenClaim = std::move(claim);
    return true;
}
