#include "ftp/FTPSessionPool.h"

#include <new>

#include "ftp/FTPSession.h"

CFTPSessionPool::~CFTPSessionPool()
{
    Stop();
}

int32_t CFTPSessionPool::CreateSession(xIOCPSessionBase** session)
{
    *session = new (std::nothrow) CFTPSession();
    return *session != nullptr ? 1 : 0;
}

void CFTPSessionPool::DestroySession(xIOCPSessionBase*& session)
{
    delete session;
    session = nullptr;
}
