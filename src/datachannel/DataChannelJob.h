#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "datachannel/DirectoryListing.h"
#include "datachannel/PreparedUpload.h"
#include "platform/Tls.h"

// How a job's data connection is protected (PROT P on a TLS control
// connection): TLS with the control connection's context, so that the
// client may resume its session, and optionally must.
struct tagDataProtection
{
    std::shared_ptr<xTlsServerContext> context;  // null: the connection stays plain
    std::string strSessionTag;  // tag of the control connection's TLS session
    bool bRequireResume = false;  // a data connection that does not resume it is refused
    bool IsOn() const { return context != nullptr; }
};

// One request queued on a data channel by a transfer command: a listing, an
// upload or a download. A record owned by the channel's queue and then by
// the channel thread that runs it; fields a kind does not use stay empty or
// 0. It owns one resource, an upload's file when the STOR made it
// (`prepared`), which goes with the job if nothing takes it over.
struct DataChannelJob
{
    static constexpr int32_t kListing = 1;
    static constexpr int32_t kUpload = 2;
    static constexpr int32_t kDownload = 3;

    int32_t nKind = 0;
    xFolderScope scope;           // upload, download: what the disk access may reach
    tagListingRequest listing;    // listing: what to list and how (with its own scope)
    std::wstring strLocalDir;     // upload: target folder on disk, ending with "/"
    std::wstring strStoredName;   // upload: name the file is stored under
    std::wstring strVirtualPath;  // upload: the path as the client named it
    std::wstring strLocalFile;    // download: the file on disk
    int32_t bAppend = 0;          // upload: 1 for APPE
    int64_t nRestartOffset = 0;   // upload, download: the REST offset
    int32_t nStorageMode = 0;     // upload: mode of the GUID-tagged path
    int32_t nMaxNewFolders = INT32_MAX;  // upload: folders it may make for its stored name
    bool bMayOverwrite = true;    // upload: an existing file may be replaced or changed
    tagDataProtection protection;  // every kind: TLS on the data connection
    std::unique_ptr<CPreparedUpload> prepared;  // upload: its new file when STOR made it
};

// Where an upload of storage mode 1 or 2 lands: the stored name below the
// target folder, which in mode 2 (the device layout) drops a "/2/{G}/" step
// so that a session inside the device's own folder stores relative to the
// folder above it.
std::wstring UploadTargetPath(const DataChannelJob& job);

// The braced GUID an upload path carries, cut from the first "/{" to the
// first "}/" as the path parser cuts it: "2/{G}/sub/a.jpg" gives "{G}".
std::string UploadGuidText(const std::string& virtualPath);
