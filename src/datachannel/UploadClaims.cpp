#include "datachannel/UploadClaims.h"

#include "platform/FileSystem.h"

CUploadClaims& CUploadClaims::Instance()
{
    static CUploadClaims claims;
    return claims;
}

bool CUploadClaims::TryClaim(const std::string& key)
{
    std::lock_guard<std::mutex> hold(claimsLock);
    return paths.insert(key).second;
}

void CUploadClaims::Release(const std::string& key)
{
    std::lock_guard<std::mutex> hold(claimsLock);
    paths.erase(key);
}

// The key is the path with its folder resolved, so two homes that reach one
// folder through different texts (a link, "..") still meet here.
CUploadClaims::Claim::Claim(const std::string& path) : strKey(ResolvedPath(path))
{
    bHeld = Instance().TryClaim(strKey);
}

CUploadClaims::Claim::~Claim()
{
    if (bHeld) {
        Instance().Release(strKey);
    }
}
