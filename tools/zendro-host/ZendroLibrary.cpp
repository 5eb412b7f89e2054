#include "ZendroLibrary.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>

namespace zendrohost
{
namespace
{
template <class Function>
bool Find(void* handle, const char* name, Function& function, std::string& error)
{
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) {
        error = std::string("the library has no function ") + name;
        return false;
    }
    function = reinterpret_cast<Function>(symbol);
    return true;
}

std::filesystem::path ExecutableFolder()
{
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : self.parent_path();
}
}  // namespace

ZendroLibrary::~ZendroLibrary()
{
    if (handle != nullptr) {
        dlclose(handle);
    }
}

bool ZendroLibrary::Load(const std::string& path, std::string& error)
{
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        error = "cannot load the library: " + std::string(reason != nullptr ? reason : path);
        return false;
    }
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
           Find(handle, "ZENDRO_Free", Free, error);
}

std::string ZendroLibrary::DefaultPath()
{
    const std::filesystem::path installed =
        ExecutableFolder() / ".." / ZENDRO_HOST_INSTALL_LIBDIR / ZENDRO_HOST_LIBRARY_NAME;
    std::error_code error;
    if (std::filesystem::is_regular_file(installed, error)) {
        return installed.lexically_normal().string();
    }
    return ZENDRO_HOST_BUILD_LIBRARY;
}

}  // namespace zendrohost
