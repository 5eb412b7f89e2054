#pragma once

#include <mutex>
#include <set>
#include <string>

// The disk files that uploads are writing right now. An upload claims its
// file before it opens it and keeps the claim until it has closed it, so a
// second upload to the same file (from any session) is refused instead of
// truncating or mixing into the first. Uploads to different files never
// wait for each other.
//
// Threads: data channel threads and the command path (a STOR that makes its
// new file, CPreparedUpload) claim and release. `claimsLock` guards
// `paths` and is held only for one look-up or removal; no other lock is
// taken while it is held.
class CUploadClaims
{
public:
    static CUploadClaims& Instance();

    // One upload's claim on one file, released when it goes.
    class Claim
    {
    public:
        // Claims the file named by `key`, which must name it the same way
        // however it was reached (a link, another home: xScopedFolder's
        // ClaimKey); Held() says whether that worked.
        explicit Claim(const std::string& key);
        ~Claim();
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;

        bool Held() const { return bHeld; }

    private:
        std::string strKey;
        bool bHeld = false;
    };

private:
    bool TryClaim(const std::string& key);
    void Release(const std::string& key);

    std::mutex claimsLock;
    std::set<std::string> paths;  // claimsLock
};
