#pragma once

#include <cstddef>
#include <deque>
#include <new>
#include <set>

#include "foundation/AutoLock.h"
#include "foundation/CriticalSection.h"

// A pool of reusable objects. New objects are made with T's default
// constructor (which gives the object its pooled initial state) and are kept
// until the pool is destroyed; the free list is used first-in first-out.
// Free of none, of an object the pool did not hand out, or of one already
// given back does nothing.
//
// Threads: completion workers, the accept thread and any thread that sends.
// Locks: `lock` guards `freeList` and `inUse`; it is held only for the
// container operations and the making of a new object.
template <class T>
class xObjectPool
{
public:
    xObjectPool() = default;
    xObjectPool(const xObjectPool&) = delete;
    xObjectPool& operator=(const xObjectPool&) = delete;

    // Destroys every object, free or still in use.
    virtual ~xObjectPool()
    {
        xAutoLock hold(lock);
        for (T* object : freeList) {
            delete object;
        }
        freeList.clear();
        for (T* object : inUse) {
            delete object;
        }
        inUse.clear();
    }

    // An object as it was given back (not cleared), a new one when none is
    // free, or none when a new one cannot be made.
    T* Alloc()
    {
        xAutoLock hold(lock);
        T* object = nullptr;
        if (!freeList.empty()) {
            object = freeList.front();
            freeList.pop_front();
        } else {
            object = new (std::nothrow) T();
        }
        if (object != nullptr) {
            inUse.insert(object);
        }
        return object;
    }

    void Free(T* object)
    {
        if (object == nullptr) {
            return;
        }
        xAutoLock hold(lock);
        if (inUse.erase(object) != 0) {
            freeList.push_back(object);
        }
    }

    size_t GetFreeCount()
    {
        xAutoLock hold(lock);
        return freeList.size();
    }

    size_t GetInUseCount()
    {
        xAutoLock hold(lock);
        return inUse.size();
    }

private:
    xCriticalSection lock;
    std::deque<T*> freeList;  // lock
    std::set<T*> inUse;       // lock
};
