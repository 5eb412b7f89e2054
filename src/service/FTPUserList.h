#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/CriticalSection.h"

// One account added by the host.
struct CFTPUserAccount
{
    std::string strUserName;
    std::string strPassword;
    std::string strHomeDir;  // UTF-8; ends with "/" unless empty
    int32_t nFlags = 0;      // stored, never read
};

// The accounts the host added, in order of addition, for the life of the
// library. Threads: AddAccount on host threads, FindAccount on completion
// workers (inside PASS), ClearAccounts at unload. `listLock` guards
// `accounts`; no other lock is taken while it is held.
class CFTPUserList
{
public:
    static CFTPUserList& Instance();

    CFTPUserList() = default;
    CFTPUserList(const CFTPUserList&) = delete;
    CFTPUserList& operator=(const CFTPUserList&) = delete;
    ~CFTPUserList();

    // Null texts are stored as empty ones.
    void AddAccount(const char* user, const char* password, const char* homeDir, int flags);
    // First account that matches; an account named "anonymous" takes any
    // password for the user name "anonymous". With accounts.hashed the
    // stored passwords are crypt(3) hashes the password is checked against.
    // homeOut is untouched on false.
    bool FindAccount(const std::string& user, const std::string& password, std::wstring& homeOut);
    void ClearAccounts();
    size_t Count();

private:
    bool FindHashedAccount(const std::string& user, const std::string& password, std::wstring& homeOut);
    static bool Matches(const CFTPUserAccount& account, const std::string& user,
                        const std::string& password);

    xCriticalSection listLock;
    std::vector<std::unique_ptr<CFTPUserAccount>> accounts;  // listLock
};
