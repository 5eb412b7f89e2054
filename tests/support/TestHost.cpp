// A minimal host program for tests: loads the library at run time (dlopen,
// LoadLibraryW), as a host application does, and runs the steps named on its
// command line, in order:
//   init | start:PORT[:ADDRESS] | close | free | user:NAME:PASSWORD:HOME |
//   ports:FIRST:LAST | maxsession:N | wait:MILLISECONDS |
//   second (until the wall clock starts a new second, so that the steps
//   after it share one log file name however loaded the machine is) |
//   until:PATH:MILLISECONDS (until the file PATH exists, at most that long) |
//   option:NAME=VALUE (ZENDRO_SetOption; the step fails unless it is taken) |
//   state:N:MILLISECONDS (until ZENDRO_GetServiceState() is N; fails if it
//   is not within that long)
// Arguments that start with "/" (such as /instanceindex=3) are left for the
// library. Exit code 0 when every step ran.
#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "zendro.h"

namespace
{
std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        pieces.push_back(text.substr(start, end - start));
        if (end == std::string::npos) {
            return pieces;
        }
        start = end + 1;
    }
}

#if defined(_WIN32)
using LibraryHandle = HMODULE;

LibraryHandle Load(const std::string& path)
{
    return ::LoadLibraryW(std::filesystem::path(std::u8string(path.begin(), path.end())).c_str());
}

void* Lookup(LibraryHandle library, const char* name)
{
    return reinterpret_cast<void*>(::GetProcAddress(library, name));
}

void Unload(LibraryHandle library)
{
    ::FreeLibrary(library);
}
#else
using LibraryHandle = void*;

LibraryHandle Load(const std::string& path)
{
    LibraryHandle library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
    }
    return library;
}

void* Lookup(LibraryHandle library, const char* name)
{
    return dlsym(library, name);
}

void Unload(LibraryHandle library)
{
    dlclose(library);
}
#endif

bool Exists(const std::string& path)
{
    std::error_code error;
    return std::filesystem::exists(std::filesystem::path(std::u8string(path.begin(), path.end())), error);
}

template <class Function>
Function Symbol(LibraryHandle library, const char* name)
{
    void* address = Lookup(library, name);
    if (address == nullptr) {
        std::fprintf(stderr, "missing export %s\n", name);
        std::exit(3);
    }
    return reinterpret_cast<Function>(address);
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s LIBRARY STEP...\n", argv[0]);
        return 2;
    }
    LibraryHandle library = Load(argv[1]);
    if (library == nullptr) {
        std::fprintf(stderr, "cannot load %s\n", argv[1]);
        return 3;
    }
    auto initialize = Symbol<decltype(&ZENDRO_Initialize)>(library, "ZENDRO_Initialize");
    auto start = Symbol<decltype(&ZENDRO_StartService)>(library, "ZENDRO_StartService");
    auto close = Symbol<decltype(&ZENDRO_CloseService)>(library, "ZENDRO_CloseService");
    auto release = Symbol<decltype(&ZENDRO_Free)>(library, "ZENDRO_Free");
    auto addUser = Symbol<decltype(&ZENDRO_AddUsr)>(library, "ZENDRO_AddUsr");
    auto setPorts = Symbol<decltype(&ZENDRO_SetPassivePorts)>(library, "ZENDRO_SetPassivePorts");
    auto setMax = Symbol<decltype(&ZENDRO_SetMaxSession)>(library, "ZENDRO_SetMaxSession");
    auto setOption = Symbol<decltype(&ZENDRO_SetOption)>(library, "ZENDRO_SetOption");
    auto getState = Symbol<decltype(&ZENDRO_GetServiceState)>(library, "ZENDRO_GetServiceState");

    for (int i = 2; i < argc; ++i) {
        std::vector<std::string> step = Split(argv[i], ':');
        const std::string verb = step[0];
        // A home folder or file path may hold a drive's ':' ("C:/x"): it
        // takes the pieces it was cut into back.
        const size_t pathPiece = verb == "user" ? 3 : verb == "until" ? 1 : 0;
        const size_t piecesAfterPath = verb == "until" ? 1 : 0;
        while (pathPiece > 0 && step.size() > pathPiece + 1 + piecesAfterPath) {
            step[pathPiece] += ":" + step[pathPiece + 1];
            step.erase(step.begin() + static_cast<std::ptrdiff_t>(pathPiece) + 1);
        }
        int result = 0;
        if (verb.empty() || verb[0] == '/') {
            continue;
        } else if (verb == "init") {
            result = initialize();
        } else if (verb == "start" && step.size() >= 2) {
            const std::string address = step.size() >= 3 ? step[2] : "";
            result = start(address.c_str(), static_cast<unsigned short>(std::atoi(step[1].c_str())));
        } else if (verb == "close") {
            result = close();
        } else if (verb == "free") {
            result = release();
        } else if (verb == "user" && step.size() == 4) {
            result = addUser(const_cast<char*>(step[1].c_str()), step[2].c_str(), step[3].c_str(), 0);
        } else if (verb == "ports" && step.size() == 3) {
            result = setPorts(static_cast<unsigned short>(std::atoi(step[1].c_str())),
                              static_cast<unsigned short>(std::atoi(step[2].c_str())));
        } else if (verb == "maxsession" && step.size() == 2) {
            result = setMax(static_cast<unsigned short>(std::atoi(step[1].c_str())));
        } else if (verb == "wait" && step.size() == 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(step[1].c_str())));
        } else if (verb == "second") {
            const auto now = std::chrono::system_clock::now();
            std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now));
        } else if (verb == "until" && step.size() == 3) {
            for (int waited = 0; waited < std::atoi(step[2].c_str()) && !Exists(step[1]);
                 waited += 10) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        } else if (verb == "option" && step.size() >= 2) {
            // The value may hold ':' (a path); only the name ends at '='.
            const std::string setting = std::string(argv[i]).substr(verb.size() + 1);
            const size_t equals = setting.find('=');
            result = equals == std::string::npos
                         ? 2
                         : setOption(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str());
        } else if (verb == "state" && step.size() == 3) {
            const int wanted = std::atoi(step[1].c_str());
            int waited = 0;
            while (getState() != wanted && waited < std::atoi(step[2].c_str())) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                waited += 10;
            }
            result = getState() == wanted ? 0 : 100 + getState();
        } else {
            std::fprintf(stderr, "unknown step %s\n", argv[i]);
            return 2;
        }
        if (result != 0) {
            std::fprintf(stderr, "step %s returned %d\n", argv[i], result);
            return 1;
        }
    }
    Unload(library);
    return 0;
}
