#include "service/FTPUserList.h"

#include "foundation/AutoLock.h"
#include "foundation/FileUtils.h"
#include "foundation/StrUtils.h"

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
    xAutoLock hold(listLock);
    for (const auto& account : accounts) {
        if (Matches(*account, user, password)) {
            homeOut = Utf8ToWide(account->strHomeDir);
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
