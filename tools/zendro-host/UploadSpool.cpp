#include "UploadSpool.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "FileNameText.h"
#include "HostConsole.h"

namespace zendrohost
{

UploadSpool::UploadSpool(std::string spoolDir, HostConsole& console)
    : spoolDir(std::move(spoolDir)), console(console)
{
}

UploadSpool::~UploadSpool() = default;

int ZENDRO_CALL UploadSpool::OnStart(uint64_t* uploadHandle, const char* guidText, unsigned int port,
                                     void* userData)
{
    static_cast<UploadSpool*>(userData)->Start(uploadHandle, guidText != nullptr ? guidText : "", port);
    return 0;
}

int ZENDRO_CALL UploadSpool::OnData(uint64_t uploadHandle, const char* data, int length, unsigned int,
                                    void* userData)
{
    return static_cast<UploadSpool*>(userData)->Write(uploadHandle, data, length) ? 1 : 0;
}

int ZENDRO_CALL UploadSpool::OnFinished(uint64_t uploadHandle, int result, void* userData)
{
    static_cast<UploadSpool*>(userData)->Finish(uploadHandle, result == 1 ? "ok" : "failed");
    return 0;
}

void ZENDRO_CALL UploadSpool::OnReport(const ZENDRO_UploadReport* report, void* userData)
{
    if (report != nullptr) {
        static_cast<UploadSpool*>(userData)->Report(*report);
    }
}

void UploadSpool::SetReportSink(std::function<void(const FinishedUpload&)> sink)
{
    reportSink = std::move(sink);
}

namespace
{
std::string Text(const char* text)
{
    return text != nullptr ? text : "";
}

uint64_t FileSize(const std::string& path)
{
    std::error_code error;
    const uintmax_t size = path.empty() ? 0 : std::filesystem::file_size(hostsystem::PathFromUtf8(path), error);
    return error ? 0 : static_cast<uint64_t>(size);
}
}  // namespace

// Runs on the upload's data channel thread right after its finished call.
void UploadSpool::Report(const ZENDRO_UploadReport& report)
{
    if (!reportSink) {
        return;
    }
    FinishedUpload upload;
    upload.id = report.uploadHandle;
    {
        std::lock_guard<std::mutex> hold(lock);
        const auto found = finishedSpoolPaths.find(report.uploadHandle);
        if (found != finishedSpoolPaths.end()) {
            upload.path = found->second;
            finishedSpoolPaths.erase(found);
        }
    }
    const std::string stored = Text(report.storedPath);
    if (!stored.empty()) {
        upload.path = stored;
    }
    upload.ok = report.result == 1;
    upload.storageMode = report.storageMode;
    upload.size = FileSize(upload.path);
    upload.bytes = report.bytesReceived;
    upload.seconds = static_cast<double>(report.durationMs) / 1000.0;
    upload.account = Text(report.userName);
    upload.clientAddress = Text(report.clientAddress);
    upload.guid = Text(report.guidText);
    upload.clientPath = Text(report.clientPath);
    reportSink(upload);
}

void UploadSpool::Start(uint64_t* uploadHandle, const std::string& guid, unsigned port)
{
    auto upload = std::make_unique<Upload>();
    upload->guid = guid;
    upload->port = port;
    upload->started = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> hold(lock);
        upload->id = ++lastId;
        *uploadHandle = upload->id;
        uploads.emplace(upload->id, std::move(upload));
    }
    console.Line("upload " + std::to_string(*uploadHandle) + " started: guid=" + (guid.empty() ? "-" : guid) +
                 " port=" + std::to_string(port));
}

bool UploadSpool::Write(uint64_t uploadHandle, const char* data, int length)
{
    Upload* upload = nullptr;
    {
        std::lock_guard<std::mutex> hold(lock);
        const auto found = uploads.find(uploadHandle);
        upload = found != uploads.end() ? found->second.get() : nullptr;
    }
    // Refusing a block the host cannot keep makes the device see a failed
    // upload instead of a silent loss.
    if (upload == nullptr || length < 0 || (!upload->file.IsOpen() && !OpenSpoolFile(*upload))) {
        return false;
    }
    int error = 0;
    if (!upload->file.Write(data, static_cast<size_t>(length), error)) {
        console.Error("upload " + std::to_string(upload->id) + ": cannot write " + upload->fileName + ": " +
                      hostsystem::ErrorText(error));
        return false;
    }
    upload->bytes += static_cast<size_t>(length);
    return true;
}

bool UploadSpool::OpenSpoolFile(Upload& upload)
{
    // The id keeps names apart when one device sends twice in a second.
    upload.fileName = GuidForFileName(upload.guid) + "_" + DateStamp(std::time(nullptr)) + "-" +
                      TimeStamp(std::time(nullptr)) + "_" + std::to_string(upload.id) + ".bin";
    const std::string path = spoolDir + "/" + upload.fileName;
    int error = 0;
    if (!upload.file.Create(path, error)) {
        console.Error("upload " + std::to_string(upload.id) + ": cannot create " + path + ": " +
                      hostsystem::ErrorText(error));
        return false;
    }
    return true;
}

void UploadSpool::Finish(uint64_t uploadHandle, const char* outcome)
{
    std::unique_ptr<Upload> upload;
    {
        std::lock_guard<std::mutex> hold(lock);
        const auto found = uploads.find(uploadHandle);
        if (found == uploads.end()) {
            return;
        }
        upload = std::move(found->second);
        uploads.erase(found);
        if (reportSink) {
            finishedSpoolPaths[uploadHandle] = upload->fileName.empty() ? "" : spoolDir + "/" + upload->fileName;
        }
    }
    console.Line(FinishedLine(*upload, outcome));
}

std::string UploadSpool::FinishedLine(const Upload& upload, const char* outcome) const
{
    // Whole milliseconds by hand: printf's floating-point path takes several
    // KiB of stack, and this runs on the upload's data channel thread, which
    // keeps every stack page it touched for as long as the channel lives.
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - upload.started)
                             .count();
    std::string fraction = std::to_string(ms % 1000);
    fraction.insert(0, 3 - fraction.size(), '0');
    const std::string duration = std::to_string(ms / 1000) + "." + fraction + "s";
    return "upload " + std::to_string(upload.id) + " finished: guid=" + (upload.guid.empty() ? "-" : upload.guid) +
           " result=" + outcome + " bytes=" + std::to_string(upload.bytes) + " duration=" + duration +
           " spool=" + (upload.fileName.empty() ? "-" : upload.fileName);
}

void UploadSpool::FinishLeftovers()
{
    std::map<uint64_t, std::unique_ptr<Upload>> left;
    {
        std::lock_guard<std::mutex> hold(lock);
        left.swap(uploads);
    }
    for (const auto& [id, upload] : left) {
        console.Line(FinishedLine(*upload, "interrupted"));
    }
}

}  // namespace zendrohost
