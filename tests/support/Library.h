#pragma once

// The real library (libzendro.so, zendro.dll) loaded at run time, as a host
// loads it, with its twelve functions looked up.
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/Sockets.h"
#include "support/TestSupport.h"
#include "zendro.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

namespace testsupport
{

// The library file loaded the way a host loads it (dlopen, LoadLibraryW);
// null when it cannot be.
inline void* OpenLibraryFile(const char* path)
{
#if defined(_WIN32)
    const std::string text(path);
    return reinterpret_cast<void*>(::LoadLibraryW(std::wstring(text.begin(), text.end()).c_str()));
#else
    return ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
#endif
}

inline void* LibrarySymbol(void* library, const char* name)
{
#if defined(_WIN32)
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
#else
    return ::dlsym(library, name);
#endif
}

// True when the system let the library go (dlclose, FreeLibrary).
inline bool CloseLibraryFile(void* library)
{
#if defined(_WIN32)
    return ::FreeLibrary(static_cast<HMODULE>(library)) != 0;
#else
    return ::dlclose(library) == 0;
#endif
}

class Library
{
public:
    explicit Library(const char* path = ZENDRO_LIBRARY_PATH)
    {
#if defined(_WIN32)
        const std::string text(path);
        handle = ::LoadLibraryW(std::wstring(text.begin(), text.end()).c_str());
        if (handle == nullptr) {
            throw std::runtime_error("LoadLibraryW failed: " + std::to_string(::GetLastError()));
        }
#else
        handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
        }
#endif
        Initialize = Get<decltype(Initialize)>("ZENDRO_Initialize");
        SetMaxSession = Get<decltype(SetMaxSession)>("ZENDRO_SetMaxSession");
        StartService = Get<decltype(StartService)>("ZENDRO_StartService");
        CloseService = Get<decltype(CloseService)>("ZENDRO_CloseService");
        AddUsr = Get<decltype(AddUsr)>("ZENDRO_AddUsr");
        SetPassivePorts = Get<decltype(SetPassivePorts)>("ZENDRO_SetPassivePorts");
        RegisterOnMsg = Get<decltype(RegisterOnMsg)>("ZENDRO_RegisterOnMsgCallback");
        RegisterOnUploadStart = Get<decltype(RegisterOnUploadStart)>("ZENDRO_RegisterOnFileUploadStartCallback");
        RegisterOnStorageName =
            Get<decltype(RegisterOnStorageName)>("ZENDRO_RegisterOnGetFtpStoragedFileNameCallback");
        RegisterOnUploadData = Get<decltype(RegisterOnUploadData)>("ZENDRO_RegisterOnFileUploadDataCallback");
        RegisterOnUploadFinished =
            Get<decltype(RegisterOnUploadFinished)>("ZENDRO_RegisterOnFileUploadFinishedCallback");
        Free = Get<decltype(Free)>("ZENDRO_Free");
    }
    ~Library()
    {
        CloseService();
#if defined(_WIN32)
        ::FreeLibrary(handle);
#else
        ::dlclose(handle);
#endif
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    decltype(&ZENDRO_Initialize) Initialize;
    decltype(&ZENDRO_SetMaxSession) SetMaxSession;
    decltype(&ZENDRO_StartService) StartService;
    decltype(&ZENDRO_CloseService) CloseService;
    decltype(&ZENDRO_AddUsr) AddUsr;
    decltype(&ZENDRO_SetPassivePorts) SetPassivePorts;
    decltype(&ZENDRO_RegisterOnMsgCallback) RegisterOnMsg;
    decltype(&ZENDRO_RegisterOnFileUploadStartCallback) RegisterOnUploadStart;
    decltype(&ZENDRO_RegisterOnGetFtpStoragedFileNameCallback) RegisterOnStorageName;
    decltype(&ZENDRO_RegisterOnFileUploadDataCallback) RegisterOnUploadData;
    decltype(&ZENDRO_RegisterOnFileUploadFinishedCallback) RegisterOnUploadFinished;
    decltype(&ZENDRO_Free) Free;

    // Any export by name, for the additions a test needs; null when absent.
    void* Symbol(const char* name) const
    {
#if defined(_WIN32)
        return reinterpret_cast<void*>(::GetProcAddress(handle, name));
#else
        return ::dlsym(handle, name);
#endif
    }

private:
    template <class Function>
    Function Get(const char* name)
    {
        void* symbol = Symbol(name);
        if (symbol == nullptr) {
            throw std::runtime_error(std::string("missing export ") + name);
        }
        return reinterpret_cast<Function>(symbol);
    }

#if defined(_WIN32)
    HMODULE handle = nullptr;
#else
    void* handle = nullptr;
#endif
};

// A TCP port on 127.0.0.1 that nothing listens on right now.
inline uint16_t FreeLoopbackPort()
{
    // A port of the ephemeral range (where every client's end lives) could
    // be taken by another test's connection between this choice and the
    // service's bind, and Windows also refuses its exclusive bind while any
    // connection's own end has the number: ports come from this program's
    // leased blocks instead.
    static uint16_t next = ReservePortBlock();
    static uint16_t blockEnd = static_cast<uint16_t>(next + kPortBlockSize);
    for (int blocks = 0; blocks < 4 && next != 0; ++blocks) {
        while (next < blockEnd) {
            const uint16_t candidate = next++;
            if (CanBind(candidate)) {
                return candidate;
            }
        }
        next = ReservePortBlock();
        blockEnd = static_cast<uint16_t>(next + kPortBlockSize);
    }
    uint16_t port = 0;
    CloseSocket(ListenOn(port));
    return port;
}

// True once something listens on `port`, polled for up to `limitMs`.
// Unlike a probe connection, this leaves no session behind on the server.
inline bool WaitForListening(uint16_t port, int limitMs = 5000)
{
    for (int waited = 0; waited < limitMs; waited += 10) {
        if (IsListening(port)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace testsupport
