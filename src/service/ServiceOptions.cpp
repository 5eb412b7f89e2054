#include "service/ServiceOptions.h"

#include <cstring>
#include <utility>

#include "log/FileLog.h"
#include "platform/FileSystem.h"
#include "platform/Network.h"

namespace
{
// Checks a value and stores it; false refuses it and leaves the settings
// as they were.
using SettingReader = bool (*)(const std::string& value, tagServiceSettings& settings);

struct tagSettingRow
{
    CServiceOptions::tagSettingInfo info;
    SettingReader read;
};

bool ReadReplyStyle(const std::string& value, tagServiceSettings& settings)
{
    if (value == "classic") {
        settings.replyStyle = eReplyStyle::Classic;
        return true;
    }
    if (value == "standard") {
        settings.replyStyle = eReplyStyle::Standard;
        return true;
    }
    return false;
}

// Empty keeps the default root. A relative folder is made absolute now, so
// that a later change of the working directory does not move the log.
bool ReadLogFolder(const std::string& value, tagServiceSettings& settings)
{
    if (value.empty()) {
        settings.logFolder.clear();
        return true;
    }
    std::string folder = AbsolutePath(value);
    if (folder.empty()) {
        return false;
    }
    settings.logFolder = std::move(folder);
    return true;
}

// Empty or 0.0.0.0: every local address.
bool ReadListenAddress(const std::string& value, tagServiceSettings& settings)
{
    if (value.empty() || value == "0.0.0.0") {
        settings.listenAddress.clear();
        return true;
    }
    if (!IsDottedIPv4(value)) {
        return false;
    }
    settings.listenAddress = value;
    return true;
}

// The settings table. Names are matched exactly (lower case, dotted).
const tagSettingRow kSettings[] = {
    {{"replies", "classic | standard", "classic"}, ReadReplyStyle},
    {{"log.folder", "a folder path (empty: <executable folder>/Log)", ""}, ReadLogFolder},
    {{"listen.address", "dotted IPv4 address (empty or 0.0.0.0: every local address)", ""}, ReadListenAddress},
};

const tagSettingRow* FindSetting(const std::string& name)
{
    for (const tagSettingRow& row : kSettings) {
        if (name == row.info.szName) {
            return &row;
        }
    }
    return nullptr;
}
}  // namespace

CServiceOptions::CServiceOptions() : active(std::make_shared<const tagServiceSettings>()) {}

int CServiceOptions::SetOption(const char* name, const char* value)
{
    const std::string nameText = name != nullptr ? name : "";
    const tagSettingRow* row = FindSetting(nameText);
    if (row == nullptr) {
        xFileLog::Instance().Write("CServiceOptions::SetOption, unknown setting \"%s\", ignored.\n",
                                   nameText.c_str());
        return kUnknownName;
    }
    bool taken = false;
    if (value != nullptr) {
        std::lock_guard<std::mutex> hold(optionsLock);
        tagServiceSettings changed = pending;
        taken = row->read(value, changed);
        if (taken) {
            pending = changed;
        }
    }
    if (!taken) {
        xFileLog::Instance().Write("CServiceOptions::SetOption, refused value \"%s\" for %s (takes %s).\n",
                                   value != nullptr ? value : "(null)", row->info.szName, row->info.szValues);
        return kRefusedValue;
    }
    return kTaken;
}

void CServiceOptions::Activate()
{
    std::lock_guard<std::mutex> hold(optionsLock);
    active = std::make_shared<const tagServiceSettings>(pending);
}

std::shared_ptr<const tagServiceSettings> CServiceOptions::Active() const
{
    std::lock_guard<std::mutex> hold(optionsLock);
    return active;
}

tagServiceSettings CServiceOptions::Pending() const
{
    std::lock_guard<std::mutex> hold(optionsLock);
    return pending;
}

void CServiceOptions::ResetToDefaults()
{
    std::lock_guard<std::mutex> hold(optionsLock);
    pending = tagServiceSettings();
    active = std::make_shared<const tagServiceSettings>();
}

std::vector<CServiceOptions::tagSettingInfo> CServiceOptions::Describe()
{
    std::vector<tagSettingInfo> rows;
    for (const tagSettingRow& row : kSettings) {
        rows.push_back(row.info);
    }
    return rows;
}

bool UseStandardReplies()
{
    return CServiceOptions::Instance().Active()->replyStyle == eReplyStyle::Standard;
}
