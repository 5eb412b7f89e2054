#include "service/FTPUserList.h"

#include "foundation/AutoLock.h"
#include "foundation/FileUtils.h"
#include "foundation/StrUtils.h"
#include "platform/PasswordHash.h"
#include "service/ServiceOptions.h"

namespace
{
std::string TextOrEmpty(const char* text)
{
    return text != nullptr ? std::string(text) : std::string();
}
}

CFTPUserList::~CFTPUserList()
{
    ClearAccounts();
}

void CFTPUserList::AddAccount(const char* user, const char* password, const char* homeDir, int flags)
{
    auto account = std::make_unique<CFTPUserAccount>();
    account->strUserName = TextOrEmpty(user);
    account->strPassword = TextOrEmpty(password);
    account->strHomeDir = TextOrEmpty(homeDir);
    AppendBackslashIfMissing(account->strHomeDir);
    account->nFlags = flags;
    xAutoLock hold(listLock);
    accounts.push_back(std::move(account));
}

bool CFTPUserList::Matches(const CFTPUserAccount& account, const std::string& user,
                           const std::string& password)
{
    if (user == account.strUserName && password == account.strPassword) {
        return true;
    }
    return user == "anonymous" && account.strUserName == "anonymous";
}

bool CFTPUserList::FindAccount(const std::string& user, const std::string& password,
                               std::wstring& homeOut)
{
    if (CServiceOptions::Instance().Active()->bHashedPasswords) {
        return FindHashedAccount(user, password, homeOut);
    }
    xAutoLock hold(listLock);
    for (const auto& account : accounts) {
        if (Matches(*account, user, password)) {
            homeOut = Utf8ToWide(account->strHomeDir);
            return true;
        }
    }
    return false;
}

// A hash takes tens of milliseconds to check: the candidates are copied out
// and checked without the lock, so other logins and AddAccount go on.
bool CFTPUserList::FindHashedAccount(const std::string& user, const std::string& password, std::wstring& homeOut)
{
    std::vector<CFTPUserAccount> candidates;
    {
        xAutoLock hold(listLock);
        for (const auto& account : accounts) {
            if (account->strUserName == user || (user == "anonymous" && account->strUserName == "anonymous")) {
                candidates.push_back(*account);
            }
        }
    }
    for (const CFTPUserAccount& account : candidates) {
        if (account.strUserName == "anonymous" || VerifyPasswordHash(password, account.strPassword)) {
            homeOut = Utf8ToWide(account.strHomeDir);
            return true;
        }
    }
    return false;
}

void CFTPUserList::ClearAccounts()
{
    xAutoLock hold(listLock);
    accounts.clear();
}

size_t CFTPUserList::Count()
{
    xAutoLock hold(listLock);
    return accounts.size();
}
