#include "foundation/ThreadPool.h"

#include <algorithm>
#include <system_error>

#include "foundation/TickCount.h"
#include "platform/Process.h"

xThreadPool::xThreadPool(size_t maxParked, int64_t parkLimitMs) : nMaxParked(maxParked), nParkLimitMs(parkLimitMs)
{
}

xThreadPool::~xThreadPool()
{
    Drain();
}

bool xThreadPool::Run(std::function<void()> task)
{
    JoinEnded();
    std::lock_guard<std::mutex> hold(poolLock);
    bDraining = false;
    if (!parked.empty()) {
        tagCarrier* carrier = parked.back();
        parked.pop_back();
        carrier->task = std::move(task);
        carrier->wake.notify_one();
        return true;
    }
    auto carrier = std::make_unique<tagCarrier>();
    carrier->task = std::move(task);
    try {
        carrier->thread = std::thread(&xThreadPool::CarrierLoop, this, carrier.get());
    } catch (const std::system_error&) {
        return false;
    }
    carriers.push_back(std::move(carrier));
    return true;
}

void xThreadPool::CarrierLoop(tagCarrier* carrier)
{
    std::unique_lock<std::mutex> hold(poolLock);
    if (carrier->bStarting) {
        carrier->bStarting = false;  // made by KeepParked: parks at once
        --nStarting;
    }
    for (;;) {
        std::function<void()> task = std::move(carrier->task);
        carrier->task = nullptr;
        if (task) {
            hold.unlock();
            task();
            // What the task holds goes before the next one comes.
            task = nullptr;
            hold.lock();
        }
        if (!Park(carrier, hold)) {
            MarkEnded(carrier);
            return;
        }
    }
}

bool xThreadPool::Park(tagCarrier* carrier, std::unique_lock<std::mutex>& hold)
{
    if (bDraining || parked.size() >= nMaxParked) {
        return false;
    }
    carrier->nParkedSince = xGetTickCount();
    parked.push_back(carrier);
    carrier->wake.wait(hold, [carrier] { return carrier->task != nullptr || carrier->bEnd; });
    // Whoever set bEnd took the carrier off the parked list already.
    return carrier->task != nullptr;
}

void xThreadPool::MarkEnded(tagCarrier* carrier)
{
    const auto found = std::find_if(carriers.begin(), carriers.end(),
                                    [carrier](const auto& listed) { return listed.get() == carrier; });
    if (found != carriers.end()) {
        ended.push_back(std::move(*found));
        carriers.erase(found);
    }
    endSignal.notify_all();
}

// Joining waits for a thread that has left its loop to end: moments.
void xThreadPool::JoinEnded()
{
    std::vector<std::unique_ptr<tagCarrier>> joining;
    {
        std::lock_guard<std::mutex> hold(poolLock);
        joining.swap(ended);
    }
    for (const auto& carrier : joining) {
        if (ProcessIsExiting()) {
            carrier->thread.detach();
        } else if (carrier->thread.joinable()) {
            carrier->thread.join();
        }
    }
}

void xThreadPool::KeepParked(size_t count)
{
    JoinEnded();
    std::lock_guard<std::mutex> hold(poolLock);
    bDraining = false;
    nKeptParked = std::min(count, nMaxParked);
    while (parked.size() + nStarting < nKeptParked) {
        auto carrier = std::make_unique<tagCarrier>();
        carrier->bStarting = true;
        try {
            carrier->thread = std::thread(&xThreadPool::CarrierLoop, this, carrier.get());
        } catch (const std::system_error&) {
            return;
        }
        ++nStarting;
        carriers.push_back(std::move(carrier));
    }
}

void xThreadPool::Trim()
{
    {
        std::lock_guard<std::mutex> hold(poolLock);
        const int64_t now = xGetTickCount();
        // Oldest first (the most recently parked are last).
        for (auto it = parked.begin(); it != parked.end() && parked.size() > nKeptParked;) {
            if (now - (*it)->nParkedSince >= nParkLimitMs) {
                (*it)->bEnd = true;
                (*it)->wake.notify_one();
                it = parked.erase(it);
            } else {
                ++it;
            }
        }
    }
    JoinEnded();
}

void xThreadPool::Drain()
{
    std::unique_lock<std::mutex> hold(poolLock);
    bDraining = true;
    for (tagCarrier* carrier : parked) {
        carrier->bEnd = true;
        carrier->wake.notify_one();
    }
    parked.clear();
    // A process that is ending has lost its other threads already (Windows):
    // nobody is left to wait for.
    if (!ProcessIsExiting()) {
        endSignal.wait(hold, [this] { return carriers.empty(); });
    }
    hold.unlock();
    JoinEnded();
}

size_t xThreadPool::ParkedCount()
{
    std::lock_guard<std::mutex> hold(poolLock);
    return parked.size();
}

size_t xThreadPool::BusyCount()
{
    std::lock_guard<std::mutex> hold(poolLock);
    return carriers.size() - parked.size();
}

size_t xThreadPool::ThreadCount()
{
    std::lock_guard<std::mutex> hold(poolLock);
    return carriers.size() + ended.size();
}

void xThreadPool::SetParkLimitMs(int64_t ms)
{
    std::lock_guard<std::mutex> hold(poolLock);
    nParkLimitMs = ms;
}
