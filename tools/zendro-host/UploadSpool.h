#pragma once

// The host's upload callbacks. Every upload gets a small record, found again
// through the handle the start callback hands back to the library; blocks
// handed to the host (storage modes 0 and 2) are written to a spool file
// named after the GUID and the start time.
//
// Threads: the callbacks run on data channel threads, many at once. `lock`
// guards the record table; a record itself is used only by the one thread
// that runs its upload (start, data and finished of one upload come in order
// on one thread), and by the main thread in FinishLeftovers once the service
// has stopped.
#include <cstdint>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "FinishedUpload.h"
#include "HostSystem.h"
#include "zendro.h"

namespace zendrohost
{

class HostConsole;

class UploadSpool
{
public:
    UploadSpool(std::string spoolDir, HostConsole& console);
    ~UploadSpool();
    UploadSpool(const UploadSpool&) = delete;
    UploadSpool& operator=(const UploadSpool&) = delete;

    // The callbacks as registered with the library (user data: this).
    static int ZENDRO_CALL OnStart(uint64_t* uploadHandle, const char* guidText, unsigned int port,
                                   void* userData);
    static int ZENDRO_CALL OnData(uint64_t uploadHandle, const char* data, int length, unsigned int fileOffset,
                                  void* userData);
    static int ZENDRO_CALL OnFinished(uint64_t uploadHandle, int result, void* userData);
    static void ZENDRO_CALL OnReport(const ZENDRO_UploadReport* report, void* userData);

    // Where every upload report goes, made whole with the spool file (a
    // storage mode 0 upload has no other). Set before the service starts,
    // with the report callback registered.
    void SetReportSink(std::function<void(const FinishedUpload&)> sink);

    // Closes and reports the uploads that never got their finished call.
    // Main thread, after the service has stopped.
    void FinishLeftovers();

private:
    struct Upload
    {
        uint64_t id = 0;
        std::string guid;
        unsigned port = 0;
        std::chrono::steady_clock::time_point started;
        std::string fileName;  // below the spool folder; empty until the first block
        hostsystem::NewFile file;
        uint64_t bytes = 0;
    };

    void Start(uint64_t* uploadHandle, const std::string& guid, unsigned port);
    bool Write(uint64_t uploadHandle, const char* data, int length);
    void Finish(uint64_t uploadHandle, const char* outcome);
    void Report(const ZENDRO_UploadReport& report);
    bool OpenSpoolFile(Upload& upload);
    std::string FinishedLine(const Upload& upload, const char* outcome) const;

    const std::string spoolDir;
    HostConsole& console;
    std::mutex lock;
    uint64_t lastId = 0;                                    // lock
    std::map<uint64_t, std::unique_ptr<Upload>> uploads;  // lock
    // Spool paths of finished uploads whose report is still to come; only
    // kept while a sink is set.
    std::map<uint64_t, std::string> finishedSpoolPaths;  // lock
    std::function<void(const FinishedUpload&)> reportSink;  // set before the service starts
};

}  // namespace zendrohost
