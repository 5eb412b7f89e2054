#include "ZendroLibrary.h"

#include <filesystem>

#include "HostSystem.h"

namespace zendrohost
{
namespace
{
template <class Function>
bool Find(void* handle, const char* name, Function& function, std::string& error)
{
    void* symbol = hostsystem::LibraryFunction(handle, name);
    if (symbol == nullptr) {
        error = std::string("the library has no function ") + name;
        return false;
    }
    function = reinterpret_cast<Function>(symbol);
    return true;
}

template <class Function>
void FindOptional(void* handle, const char* name, Function& function)
{
    function = reinterpret_cast<Function>(hostsystem::LibraryFunction(handle, name));
}
}  // namespace

ZendroLibrary::~ZendroLibrary()
{
    if (handle != nullptr) {
        hostsystem::CloseLibrary(handle);
    }
}

bool ZendroLibrary::Load(const std::string& path, std::string& error)
{
    handle = hostsystem::OpenLibrary(path, error);
    if (handle == nullptr) {
        return false;
    }
    FindOptional(handle, "ZENDRO_SetOption", SetOption);
    FindOptional(handle, "ZENDRO_GetServiceState", GetServiceState);
    FindOptional(handle, "ZENDRO_GetStatistics", GetStatistics);
    FindOptional(handle, "ZENDRO_RegisterOnUploadReportCallback", RegisterOnUploadReport);
    // The message callback is never called by the library, so it is not
    // looked up.
    return Find(handle, "ZENDRO_Initialize", Initialize, error) &&
           Find(handle, "ZENDRO_SetMaxSession", SetMaxSession, error) &&
           Find(handle, "ZENDRO_StartService", StartService, error) &&
           Find(handle, "ZENDRO_CloseService", CloseService, error) &&
           Find(handle, "ZENDRO_AddUsr", AddUsr, error) &&
           Find(handle, "ZENDRO_SetPassivePorts", SetPassivePorts, error) &&
           Find(handle, "ZENDRO_RegisterOnFileUploadStartCallback", RegisterOnFileUploadStart, error) &&
           Find(handle, "ZENDRO_RegisterOnGetFtpStoragedFileNameCallback", RegisterOnGetFtpStoragedFileName,
                error) &&
           Find(handle, "ZENDRO_RegisterOnFileUploadDataCallback", RegisterOnFileUploadData, error) &&
           Find(handle, "ZENDRO_RegisterOnFileUploadFinishedCallback", RegisterOnFileUploadFinished, error) &&
           Find(handle, "ZENDRO_Free", Free, error) && Find(handle, "ZENDRO_SetOption", SetOption, error);
}

std::string ZendroLibrary::DefaultPath()
{
    const std::filesystem::path installed =
        hostsystem::PathFromUtf8(hostsystem::ExecutableFolder()) / ".." / ZENDRO_HOST_INSTALL_LIBDIR /
        ZENDRO_HOST_LIBRARY_NAME;
    std::error_code error;
    if (std::filesystem::is_regular_file(installed, error)) {
        return hostsystem::PathToUtf8(installed.lexically_normal());
    }
    return ZENDRO_HOST_BUILD_LIBRARY;
}

}  // namespace zendrohost
