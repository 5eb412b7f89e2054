#pragma once

// libzendro.so (zendro.dll) loaded at run time, its functions looked up, and
// the additions of later versions where the library has them. Loaded and
// unloaded by the main thread; the functions are called from the main thread
// and, for CloseService, from the stopping thread.
#include <string>

#include "zendro.h"

namespace zendrohost
{

class ZendroLibrary
{
public:
    ZendroLibrary() = default;
    ~ZendroLibrary();
    ZendroLibrary(const ZendroLibrary&) = delete;
    ZendroLibrary& operator=(const ZendroLibrary&) = delete;

    // Loads the library and finds every export; on failure returns false with
    // a one-line reason in `error`.
    bool Load(const std::string& path, std::string& error);

    // The library file to load when none is named: the installed one beside
    // this program (../lib...), else the one this program was built with.
    static std::string DefaultPath();

    decltype(&ZENDRO_Initialize) Initialize = nullptr;
    decltype(&ZENDRO_SetMaxSession) SetMaxSession = nullptr;
    decltype(&ZENDRO_StartService) StartService = nullptr;
    decltype(&ZENDRO_CloseService) CloseService = nullptr;
    decltype(&ZENDRO_AddUsr) AddUsr = nullptr;
    decltype(&ZENDRO_SetPassivePorts) SetPassivePorts = nullptr;
    decltype(&ZENDRO_RegisterOnFileUploadStartCallback) RegisterOnFileUploadStart = nullptr;
    decltype(&ZENDRO_RegisterOnGetFtpStoragedFileNameCallback) RegisterOnGetFtpStoragedFileName = nullptr;
    decltype(&ZENDRO_RegisterOnFileUploadDataCallback) RegisterOnFileUploadData = nullptr;
    decltype(&ZENDRO_RegisterOnFileUploadFinishedCallback) RegisterOnFileUploadFinished = nullptr;
    decltype(&ZENDRO_Free) Free = nullptr;
    // Additions of later library versions: null when the library is older.
    decltype(&ZENDRO_SetOption) SetOption = nullptr;
    decltype(&ZENDRO_GetServiceState) GetServiceState = nullptr;
    decltype(&ZENDRO_GetStatistics) GetStatistics = nullptr;
    decltype(&ZENDRO_RegisterOnUploadReportCallback) RegisterOnUploadReport = nullptr;

private:
    void* handle = nullptr;
};

}  // namespace zendrohost
