#include "foundation/Thread.h"

#include <chrono>
#include <system_error>

#include "foundation/AutoLock.h"
#include "foundation/ThreadPool.h"
#include "foundation/TickCount.h"
#include "platform/Process.h"

namespace
{
constexpr unsigned kIdleStepMs = 20;
constexpr unsigned kStopGraceMs = 10;
}

xThread::xThread() : nLastActiveTick(xGetTickCount()) {}

xThread::~xThread()
{
    {
        xAutoLock hold(lock);
        bTerminated = true;
    }
    stopSignal.notify_all();
    std::lock_guard<std::mutex> handle(handleLock);
    if (hThread.joinable()) {
        // A thread the ending process has already ended is not waited for.
        if (hThread.get_id() == std::this_thread::get_id() || ProcessIsExiting()) {
            hThread.detach();
        } else {
            hThread.join();
        }
    } else if (bPooled && !ProcessIsExiting() && GetThreadId() != CurrentThreadId()) {
        WaitExitEvent();
    }
}

bool xThread::PrepareRun()
{
    if (IsRunning()) {
        return false;
    }
    if (hThread.joinable()) {
        hThread.join();
    }
    SetExitEvent(false);
    {
        xAutoLock hold(lock);
        bTerminated = false;
    }
    dwThreadId = 0;
    return true;
}

void xThread::RunFailed()
{
    {
        xAutoLock hold(lock);
        bTerminated = true;
    }
    SetExitEvent(true);
}

void xThread::Start()
{
    std::lock_guard<std::mutex> handle(handleLock);
    if (!PrepareRun()) {
        return;
    }
    bPooled = false;
    try {
        hThread = std::thread(&xThread::ThreadProc, this);
    } catch (const std::system_error&) {
        RunFailed();
    }
    nLastActiveTick = xGetTickCount();
}

void xThread::StartOn(xThreadPool& pool)
{
    std::lock_guard<std::mutex> handle(handleLock);
    if (!PrepareRun()) {
        return;
    }
    bPooled = true;
    if (!pool.Run([this] { ThreadProc(this); })) {
        RunFailed();
    }
    nLastActiveTick = xGetTickCount();
}

void xThread::ThreadProc(xThread* self)
{
    if (self == nullptr) {
        return;
    }
    self->dwThreadId = CurrentThreadId();
    self->Execute();
    {
        xAutoLock hold(self->lock);
        self->bTerminated = true;
    }
    self->dwThreadId = 0;
    const bool releaseLibrary = self->bHoldsLibrary.exchange(false);
    // Last touch of the object: an owner waiting in Stop() may delete it as
    // soon as the event is seen.
    self->SetExitEvent(true);
    if (releaseLibrary) {
        EndThreadReleasingLibrary();
    }
}

void xThread::HoldLibraryWhileRunning()
{
    bool pooled = false;
    {
        std::lock_guard<std::mutex> handle(handleLock);
        pooled = bPooled;
    }
    if (!pooled && !bHoldsLibrary.load() && HoldLibraryLoaded()) {
        bHoldsLibrary = true;
    }
}

void xThread::Stop()
{
    {
        xAutoLock hold(lock);
        bTerminated = true;
    }
    stopSignal.notify_all();
    bool pooled = false;
    {
        std::lock_guard<std::mutex> handle(handleLock);
        pooled = bPooled;
        const bool waitable = hThread.joinable() ? hThread.get_id() != std::this_thread::get_id()
                                                 : bPooled && GetThreadId() != CurrentThreadId();
        if (!waitable || ProcessIsExiting()) {
            return;
        }
    }
    // A thread that had ended before this call needs no grace pause: the
    // join below waits for its last instructions. Owners that delete
    // thousands of ended threads (the data channel manager) would otherwise
    // spend the pause on each. A pool's thread touches the object no more
    // once the exit event is set.
    const bool endedBefore = !IsRunning();
    WaitExitEvent();
    if (!endedBefore && !pooled) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kStopGraceMs));
    }
    JoinIfFinished();
}

void xThread::JoinIfFinished()
{
    std::lock_guard<std::mutex> handle(handleLock);
    if (hThread.joinable() && !IsRunning()) {
        hThread.join();
    }
}

bool xThread::IsTerminated()
{
    xAutoLock hold(lock);
    nLastActiveTick = xGetTickCount();
    return bTerminated;
}

void xThread::IdleSleep(unsigned ms)
{
    const auto step = std::chrono::milliseconds(ms < kIdleStepMs ? kIdleStepMs : ms);
    const auto deadline = std::chrono::steady_clock::now() + step;
    xAutoLock hold(lock);
    nLastActiveTick = xGetTickCount();
    while (!bTerminated) {
        if (stopSignal.wait_until(lock, deadline) == std::cv_status::timeout) {
            break;
        }
    }
    nLastActiveTick = xGetTickCount();
}

bool xThread::IsRunning()
{
    std::lock_guard<std::mutex> hold(exitMutex);
    return !bExitSignalled;
}

void xThread::SetExitEvent(bool signalled)
{
    std::lock_guard<std::mutex> hold(exitMutex);
    bExitSignalled = signalled;
    if (signalled) {
        exitEvent.notify_all();
    }
}

void xThread::WaitExitEvent()
{
    std::unique_lock<std::mutex> hold(exitMutex);
    exitEvent.wait(hold, [this] { return bExitSignalled; });
}
