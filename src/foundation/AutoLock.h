#pragma once

#include "foundation/CriticalSection.h"

// Scoped holder of an xCriticalSection; a null pointer gives a holder that
// locks nothing. Released on every way out of its scope.
class xAutoLock
{
public:
    explicit xAutoLock(xCriticalSection* lockToHold) : pLock(lockToHold)
    {
        if (pLock != nullptr) {
            pLock->Lock();
            bLocked = true;
        }
    }
    explicit xAutoLock(xCriticalSection& lockToHold) : xAutoLock(&lockToHold) {}
    xAutoLock(const xAutoLock&) = delete;
    xAutoLock& operator=(const xAutoLock&) = delete;

    virtual ~xAutoLock()
    {
        if (bLocked) {
            bLocked = false;
            if (pLock != nullptr) {
                pLock->Unlock();
                pLock = nullptr;
            }
        }
    }

private:
    xCriticalSection* pLock = nullptr;
    bool bLocked = false;
};
