#pragma once

// The real libzendro.so loaded with dlopen, as a host loads it, with its
// twelve functions looked up.
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "zendro.h"

namespace testsupport
{

class Library
{
public:
    explicit Library(const char* path = ZENDRO_LIBRARY_PATH)
    {
        handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
        }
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
        ::dlclose(handle);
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
    void* Symbol(const char* name) const { return ::dlsym(handle, name); }

private:
    template <class Function>
    Function Get(const char* name)
    {
        void* symbol = ::dlsym(handle, name);
        if (symbol == nullptr) {
            throw std::runtime_error(std::string("missing export ") + name);
        }
        return reinterpret_cast<Function>(symbol);
    }

    void* handle = nullptr;
};

// A TCP port on 127.0.0.1 that nothing listens on right now.
inline uint16_t FreeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// True once something listens on `port` (a plain bind to it fails), polled
// for up to `limitMs`. Unlike a probe connection, this leaves no session
// behind on the server.
inline bool WaitForListening(uint16_t port, int limitMs = 5000)
{
    for (int waited = 0; waited < limitMs; waited += 10) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0;
        ::close(fd);
        if (taken) {
            return true;
        }
        ::usleep(10 * 1000);
    }
    return false;
}

}  // namespace testsupport
