#include "datachannel/DataChannelManager.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <new>
#include <thread>

#include "datachannel/DataChannelThread.h"
#include "foundation/TickCount.h"
#include "ftp/FTPSession.h"
#include "log/FileLog.h"
#include "platform/ServerSocket.h"

namespace
{
unsigned long long Identity(const CDataChannelThread* channel)
{
    return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(channel));
}
}  // namespace

CDataChannelManager::CDataChannelManager() = default;

CDataChannelManager::~CDataChannelManager()
{
    Stop();
    StopAll();
    channelThreads.Drain();
}

CDataChannelThread* CDataChannelManager::GreateDataChannel(CFTPSession* session, int32_t passive,
                                                           const std::string& ip, uint16_t port)
{
    std::unique_ptr<CDataChannelThread> created;
    try {
        created = std::make_unique<CDataChannelThread>(session, passive, ip, port);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    CDataChannelThread* channel = created.get();
    // Current before the thread runs, so that a channel that fails at once
    // can already clear the session's reference to itself.
    CDataChannelThread* previous = session != nullptr ? session->pDataChannel.exchange(channel) : nullptr;
    channel->StartOn(channelThreads);
    {
        std::lock_guard<std::shared_mutex> hold(managerLock);
        ConsoleTrace("CDataChannelManager::GreateDataChannel, %llX Data channel create, ip=%s, port=%u.\n",
                     Identity(channel), ip.c_str(), static_cast<unsigned>(port));
        registered.insert(channel);
        activeChannels.push_back(std::move(created));
    }
    if (previous != nullptr) {
        ReleaseDataChannel(previous);
    }
    return channel;
}

void CDataChannelManager::RetireActive(size_t index, bool stop, bool serviceStopping)
{
    if (stop) {
        activeChannels[index]->RequestStop(serviceStopping);
    }
    deleteList.push_back(std::move(activeChannels[index]));
    activeChannels.erase(activeChannels.begin() + static_cast<std::ptrdiff_t>(index));
}

void CDataChannelManager::ReleaseDataChannel(CDataChannelThread* channel)
{
    if (channel == nullptr) {
        return;
    }
    std::lock_guard<std::shared_mutex> hold(managerLock);
    for (size_t index = 0; index < activeChannels.size(); ++index) {
        if (activeChannels[index].get() == channel) {
            RetireActive(index, true);
            return;
        }
    }
}

void CDataChannelManager::ReleaseSessionChannels(CFTPSession* session)
{
    if (session == nullptr) {
        return;
    }
    std::lock_guard<std::shared_mutex> hold(managerLock);
    session->pDataChannel = nullptr;
    for (size_t index = 0; index < activeChannels.size();) {
        if (activeChannels[index]->ServesSession(session)) {
            activeChannels[index]->DetachSession(session);
            RetireActive(index, true);
        } else {
            ++index;
        }
    }
    // Released channels may still be finishing a job for this session.
    for (const auto& channel : deleteList) {
        channel->DetachSession(session);
    }
}

void CDataChannelManager::ReleaseAllChannels()
{
    std::lock_guard<std::shared_mutex> hold(managerLock);
    while (!activeChannels.empty()) {
        RetireActive(0, true, true);
    }
    for (const auto& channel : deleteList) {
        channel->RequestStop(true);
        channel->DetachSession();
    }
}

bool CDataChannelManager::UseChannel(CDataChannelThread* channel,
                                     const std::function<void(CDataChannelThread&)>& use)
{
    std::shared_lock<std::shared_mutex> hold(managerLock);
    if (channel == nullptr || registered.count(channel) == 0) {
        return false;
    }
    use(*channel);
    return true;
}

void CDataChannelManager::CheckTimeoutThread()
{
    std::lock_guard<std::shared_mutex> hold(managerLock);
    const int64_t now = xGetTickCount();
    for (size_t index = 0; index < activeChannels.size();) {
        CDataChannelThread* channel = activeChannels[index].get();
        if (!channel->IsRunning()) {
            RetireActive(index, false);
        } else if (now - channel->GetLastActivityTick() > nIdleLimitMs.load()) {
            ConsoleTrace("CDataChannelManager::CheckTimeoutThread, Data channel [%llX] is idle more than 2 "
                         "minutes, close it. \n",
                         Identity(channel));
            RetireActive(index, true);
        } else {
            ++index;
        }
    }
}

void CDataChannelManager::DeleteThreadInList(bool wait)
{
    // Only this pass removes channels from deleteList, so the pointers stay
    // valid while the lock is not held.
    std::vector<CDataChannelThread*> pending;
    {
        std::lock_guard<std::shared_mutex> hold(managerLock);
        for (const auto& channel : deleteList) {
            pending.push_back(channel.get());
        }
    }
    for (CDataChannelThread* channel : pending) {
        // The pause after a wait lets an ending thread leave its last
        // instructions; a channel whose thread had already ended needs none.
        // Pausing for every channel would cap the pass at about 1000
        // channels a second, below what busy devices make.
        if (wait && channel->IsRunning()) {
            channel->Stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::unique_ptr<CDataChannelThread> ended;
        {
            std::lock_guard<std::shared_mutex> hold(managerLock);
            if (channel->IsRunning()) {
                continue;
            }
            auto found = std::find_if(deleteList.begin(), deleteList.end(),
                                      [channel](const auto& listed) { return listed.get() == channel; });
            if (found == deleteList.end()) {
                continue;
            }
            ConsoleTrace("CDataChannelManager::DeleteThreadInList, %llX thread deleted.\n", Identity(channel));
            ended = TakeFromDeleteList(found);
        }
    }
}

std::unique_ptr<CDataChannelThread> CDataChannelManager::TakeFromDeleteList(
    std::vector<std::unique_ptr<CDataChannelThread>>::iterator found)
{
    std::unique_ptr<CDataChannelThread> taken = std::move(*found);
    deleteList.erase(found);
    registered.erase(taken.get());
    return taken;
}

void CDataChannelManager::StopAll()
{
    {
        std::lock_guard<std::shared_mutex> hold(managerLock);
        while (!activeChannels.empty()) {
            RetireActive(0, true);
        }
        for (const auto& channel : deleteList) {
            channel->RequestStop();
        }
    }
    // Every channel's sockets are shut down, so each thread ends promptly;
    // none is freed while it still runs.
    DeleteThreadInList(true);
}

size_t CDataChannelManager::ActiveCount()
{
    std::shared_lock<std::shared_mutex> hold(managerLock);
    return activeChannels.size();
}

size_t CDataChannelManager::DeleteListCount()
{
    std::shared_lock<std::shared_mutex> hold(managerLock);
    return deleteList.size();
}

void CDataChannelManager::Execute()
{
    while (!IsTerminated()) {
        IdleSleep(kSweepPauseMs);
        CheckTimeoutThread();
        IdleSleep(kDeletePauseMs);
        DeleteThreadInList(true);
        channelThreads.Trim();
    }
}

void CDataChannelManager::EndParkedThreads()
{
    channelThreads.Drain();
}

void CDataChannelManager::StartWaitingThreads()
{
    channelThreads.KeepParked(kWaitingThreadsPerProcessor * static_cast<size_t>(ProcessorCount()));
}
