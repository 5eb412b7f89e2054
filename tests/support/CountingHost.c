/* A host written in C, as many hosts are: loads the library at run time
 * (LoadLibraryW on Windows, dlopen elsewhere), adds one account, counts the
 * bytes its upload-data callback receives and reports every finished upload.
 *
 *   counting-host LIBRARY PORT HOME FIRST_PASSIVE LAST_PASSIVE
 *
 * Prints "ready" once the service was started, then one line per finished
 * upload: "finished result=R bytes=N" (N: the bytes the data callback got for
 * that upload). Stops the service when standard input ends, prints
 * "total bytes=N uploads=M" and exits 0. Account: device / secret. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zendro.h"

#if defined(_WIN32)
#include <windows.h>
typedef HMODULE LibraryHandle;
#else
#include <dlfcn.h>
typedef void* LibraryHandle;
#endif

#define MAX_UPLOADS 64

static struct
{
    uint64_t bytes[MAX_UPLOADS + 1]; /* by upload handle; 0 unused */
    uint64_t next;
    uint64_t total;
    unsigned finished;
} counts;

/* The callbacks of one upload run on one data channel thread, and uploads
 * run one at a time in this test host, so plain counters do. */
static int ZENDRO_CALL OnStart(uint64_t* uploadHandle, const char* guidText, unsigned int port, void* userData)
{
    (void)guidText;
    (void)port;
    (void)userData;
    if (counts.next < MAX_UPLOADS) {
        *uploadHandle = ++counts.next;
    }
    return 0;
}

static int ZENDRO_CALL OnData(uint64_t uploadHandle, const char* data, int length, unsigned int fileOffset,
                              void* userData)
{
    (void)data;
    (void)fileOffset;
    (void)userData;
    if (uploadHandle >= 1 && uploadHandle <= MAX_UPLOADS && length > 0) {
        counts.bytes[uploadHandle] += (uint64_t)length;
        counts.total += (uint64_t)length;
    }
    return 1;
}

static int ZENDRO_CALL OnFinished(uint64_t uploadHandle, int result, void* userData)
{
    (void)userData;
    ++counts.finished;
    printf("finished result=%d bytes=%llu\n", result,
           (unsigned long long)(uploadHandle >= 1 && uploadHandle <= MAX_UPLOADS ? counts.bytes[uploadHandle] : 0));
    fflush(stdout);
    return 0;
}

static LibraryHandle LoadZendro(const char* path)
{
#if defined(_WIN32)
    wchar_t widePath[MAX_PATH];
    if (MultiByteToWideChar(CP_UTF8, 0, path, -1, widePath, MAX_PATH) == 0) {
        return NULL;
    }
    return LoadLibraryW(widePath);
#else
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
#endif
}

static void* Find(LibraryHandle library, const char* name)
{
#if defined(_WIN32)
    void* address = (void*)GetProcAddress(library, name);
#else
    void* address = dlsym(library, name);
#endif
    if (address == NULL) {
        fprintf(stderr, "missing export %s\n", name);
        exit(3);
    }
    return address;
}

static void Unload(LibraryHandle library)
{
#if defined(_WIN32)
    FreeLibrary(library);
#else
    dlclose(library);
#endif
}

int main(int argc, char** argv)
{
    if (argc != 6) {
        fprintf(stderr, "usage: %s LIBRARY PORT HOME FIRST_PASSIVE LAST_PASSIVE\n", argv[0]);
        return 2;
    }
    LibraryHandle library = LoadZendro(argv[1]);
    if (library == NULL) {
        fprintf(stderr, "cannot load %s\n", argv[1]);
        return 3;
    }
    int(ZENDRO_CALL * initialize)(void) = (int(ZENDRO_CALL*)(void))Find(library, "ZENDRO_Initialize");
    int(ZENDRO_CALL * addUser)(char*, const char*, const char*, int) =
        (int(ZENDRO_CALL*)(char*, const char*, const char*, int))Find(library, "ZENDRO_AddUsr");
    int(ZENDRO_CALL * setPorts)(unsigned short, unsigned short) =
        (int(ZENDRO_CALL*)(unsigned short, unsigned short))Find(library, "ZENDRO_SetPassivePorts");
    int(ZENDRO_CALL * onStart)(void*, ZENDRO_OnFileUploadStart) =
        (int(ZENDRO_CALL*)(void*, ZENDRO_OnFileUploadStart))Find(library, "ZENDRO_RegisterOnFileUploadStartCallback");
    int(ZENDRO_CALL * onData)(void*, ZENDRO_OnFileUploadData) =
        (int(ZENDRO_CALL*)(void*, ZENDRO_OnFileUploadData))Find(library, "ZENDRO_RegisterOnFileUploadDataCallback");
    int(ZENDRO_CALL * onFinished)(void*, ZENDRO_OnFileUploadFinished) = (int(ZENDRO_CALL*)(
        void*, ZENDRO_OnFileUploadFinished))Find(library, "ZENDRO_RegisterOnFileUploadFinishedCallback");
    int(ZENDRO_CALL * start)(const char*, unsigned short) =
        (int(ZENDRO_CALL*)(const char*, unsigned short))Find(library, "ZENDRO_StartService");
    int(ZENDRO_CALL * close)(void) = (int(ZENDRO_CALL*)(void))Find(library, "ZENDRO_CloseService");
    int(ZENDRO_CALL * release)(void) = (int(ZENDRO_CALL*)(void))Find(library, "ZENDRO_Free");

    char user[] = "device";
    initialize();
    addUser(user, "secret", argv[3], 0);
    setPorts((unsigned short)atoi(argv[4]), (unsigned short)atoi(argv[5]));
    onStart(NULL, OnStart);
    onData(NULL, OnData);
    onFinished(NULL, OnFinished);
    start("127.0.0.1", (unsigned short)atoi(argv[2]));
    printf("ready\n");
    fflush(stdout);

    char line[256];
    while (fgets(line, sizeof(line), stdin) != NULL) {
    }
    close();
    printf("total bytes=%llu uploads=%u\n", (unsigned long long)counts.total, counts.finished);
    fflush(stdout);
    release();
    Unload(library);
    return 0;
}
