#include "datachannel/UploadClaims.h"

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

CUploadClaims::Claim::Claim(const std::string& key) : strKey(key)
{
    bHeld = Instance().TryClaim(strKey);
}

CUploadClaims::Claim::~Claim()
{
    if (bHeld) {
        Instance().Release(strKey);
    }
}
