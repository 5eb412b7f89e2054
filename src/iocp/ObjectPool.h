#pragma once

#include <cstddef>
#include <deque>
#include <new>
#include <unordered_map>

#include "foundation/AutoLock.h"
#include "foundation/CriticalSection.h"

// A pool of reusable objects. New objects are made with T's default
// constructor (which gives the object its pooled initial state) and are kept
// until the pool is destroyed; the free list is used first-in first-out.
// Free of none, of an object the pool did not hand out, or of one already
// given back does nothing.
//
// Every send and every accept takes an object and gives it back, from all
// workers at once, so the lock covers only a hash lookup and a list step:
// the pool remembers each object it made with a flag that says whether it is
// out, and allocates nothing once it has made enough objects.
//
// Threads: completion workers, the accept thread and any thread that sends.
// Locks: `lock` guards `freeList`, `made` and `nInUse`; it is held only for
// the container operations and the making of a new object.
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
        for (auto& [object, out] : made) {
            delete object;
        }
        made.clear();
        freeList.clear();
        nInUse = 0;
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
            made.find(object)->second = true;
        } else {
            object = new (std::nothrow) T();
            if (object == nullptr) {
                return nullptr;
            }
            if (!Remember(object)) {
                delete object;
                return nullptr;
            }
        }
        ++nInUse;
        return object;
    }

    void Free(T* object)
    {
        if (object == nullptr) {
            return;
        }
        xAutoLock hold(lock);
        const auto found = made.find(object);
        if (found == made.end() || !found->second) {
            return;
        }
        found->second = false;
        --nInUse;
        freeList.push_back(object);
    }

    size_t GetFreeCount()
    {
        xAutoLock hold(lock);
        return freeList.size();
    }

    size_t GetInUseCount()
    {
        xAutoLock hold(lock);
        return nInUse;
    }

private:
    // Records a new object as handed out; false when memory ran out.
    bool Remember(T* object)
    {
        try {
            made.emplace(object, true);
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }

    xCriticalSection lock;
    std::deque<T*> freeList;            // lock
    std::unordered_map<T*, bool> made;  // lock; true while handed out
    size_t nInUse = 0;                  // lock
};
