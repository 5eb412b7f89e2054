#include "service/ServiceOptions.h"

#include <cstring>
#include <utility>

#include "foundation/StrUtils.h"
#include "log/FileLog.h"
#include "platform/FileSystem.h"
#include "platform/Network.h"
#include "platform/PasswordHash.h"
#include "platform/Tls.h"
#include "service/AccountPermissions.h"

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

// A number in [Min, Max], or 0 when ZeroAllowed (it then means "off").
template <uint32_t tagServiceSettings::*Field, uint32_t Min, uint32_t Max, bool ZeroAllowed>
bool ReadCount(const std::string& value, tagServiceSettings& settings)
{
    uint64_t number = 0;
    if (!ParseDecimalDigits(value, 10, number) || number > Max || (number < Min && !(ZeroAllowed && number == 0))) {
        return false;
    }
    settings.*Field = static_cast<uint32_t>(number);
    return true;
}

bool ReadPendingLogins(const std::string& value, tagServiceSettings& settings)
{
    if (value == "auto") {
        settings.nMaxPendingLogins = 0;
        return true;
    }
    return ReadCount<&tagServiceSettings::nMaxPendingLogins, 1, 1000000, false>(value, settings);
}

bool ReadLinksOutsideHome(const std::string& value, tagServiceSettings& settings)
{
    if (value == "refuse") {
        settings.bLinksMayLeaveHome = false;
        return true;
    }
    if (value == "follow") {
        settings.bLinksMayLeaveHome = true;
        return true;
    }
    return false;
}

bool ReadListenIPv6(const std::string& value, tagServiceSettings& settings)
{
    if (value == "on" || value == "off") {
        settings.bListenIPv6 = value == "on";
        return true;
    }
    return false;
}

// One account's rights; a later value for the same account replaces it.
bool ReadAccountPermissions(const std::string& value, tagServiceSettings& settings)
{
    std::string account;
    uint32_t rights = 0;
    if (!ParseAccountPermissionSetting(value, account, rights)) {
        return false;
    }
    settings.accountRights[account] = rights;
    return true;
}

// A file the service cannot read is refused now, with the reason logged,
// rather than at the first AUTH TLS.
bool ReadTlsFile(const std::string& value, bool isKey, std::string& field)
{
    std::string error;
    if (!value.empty() && !CheckTlsPemFile(value, isKey, error)) {
        xFileLog::Instance().Write("CServiceOptions::SetOption, %s: %s", isKey ? "tls.key" : "tls.certificate",
                                   error.c_str());
        return false;
    }
    field = value;
    return true;
}

bool ReadTlsCertificate(const std::string& value, tagServiceSettings& settings)
{
    return ReadTlsFile(value, false, settings.tlsCertificateFile);
}

bool ReadTlsKey(const std::string& value, tagServiceSettings& settings)
{
    return ReadTlsFile(value, true, settings.tlsKeyFile);
}

bool ReadTlsMode(const std::string& value, tagServiceSettings& settings)
{
    if (value == "off") {
        settings.tlsMode = eTlsMode::Off;
        return true;
    }
    if (!TlsSupported()) {
        xFileLog::Instance().Write("CServiceOptions::SetOption, tls.mode: TLS is not supported in this build");
        return false;
    }
    if (value == "allowed") {
        settings.tlsMode = eTlsMode::Allowed;
        return true;
    }
    if (value == "required") {
        settings.tlsMode = eTlsMode::Required;
        return true;
    }
    return false;
}

bool ReadTlsDataResume(const std::string& value, tagServiceSettings& settings)
{
    if (value == "optional") {
        settings.bTlsRequireResume = false;
        return true;
    }
    if (value == "required") {
        settings.bTlsRequireResume = true;
        return true;
    }
    return false;
}

bool ReadHashedPasswords(const std::string& value, tagServiceSettings& settings)
{
    if (value == "no") {
        settings.bHashedPasswords = false;
        return true;
    }
    if (value != "yes") {
        return false;
    }
    if (!PasswordHashSupported()) {
        xFileLog::Instance().Write("CServiceOptions::SetOption, accounts.hashed: password hashes are not supported "
                                   "in this build");
        return false;
    }
    settings.bHashedPasswords = true;
    return true;
}

// The TLS context of a run: loaded once per start, shared by every
// connection of the run.
void LoadTlsContext(tagServiceSettings& settings)
{
    settings.tlsContext.reset();
    if (settings.tlsMode == eTlsMode::Off) {
        return;
    }
    if (settings.tlsCertificateFile.empty() || settings.tlsKeyFile.empty()) {
        xFileLog::Instance().Write(
            "CServiceOptions::Activate, tls.mode is on but tls.certificate or tls.key is missing: AUTH TLS is refused");
        return;
    }
    std::string error;
    settings.tlsContext = LoadTlsServerContext(settings.tlsCertificateFile, settings.tlsKeyFile, error);
    if (!settings.tlsContext) {
        xFileLog::Instance().Write("CServiceOptions::Activate, TLS cannot start (%s): AUTH TLS is refused",
                                   error.c_str());
    }
}

using S = tagServiceSettings;

// The settings table. Names are matched exactly (lower case, dotted).
const tagSettingRow kSettings[] = {
    {{"replies", "classic | standard", "classic"}, ReadReplyStyle},
    {{"log.folder", "a folder path (empty: <executable folder>/Log)", ""}, ReadLogFolder},
    {{"listen.address", "dotted IPv4 address (empty or 0.0.0.0: every local address)", ""}, ReadListenAddress},
    {{"login.fail-delay-ms", "0..60000", "1000"}, ReadCount<&S::nLoginFailDelayMs, 0, 60000, true>},
    {{"login.attempts", "1..100", "3"}, ReadCount<&S::nLoginAttempts, 1, 100, false>},
    {{"login.timeout-s", "0 (none) | 1..86400", "30"}, ReadCount<&S::nLoginTimeoutS, 1, 86400, true>},
    {{"login.max-pending", "auto | 1..1000000", "auto"}, ReadPendingLogins},
    {{"connections.per-address", "0 (no limit) | 1..1000000", "0"},
     ReadCount<&S::nMaxPerAddress, 1, 1000000, true>},
    {{"lockout.failures", "0 (off) | 1..1000", "0"}, ReadCount<&S::nLockoutFailures, 1, 1000, true>},
    {{"lockout.window-s", "1..86400", "600"}, ReadCount<&S::nLockoutWindowS, 1, 86400, false>},
    {{"lockout.duration-s", "1..604800", "900"}, ReadCount<&S::nLockoutDurationS, 1, 604800, false>},
    {{"log.max-total-mb", "0 (no bound) | 30..1000000", "1024"}, ReadCount<&S::nLogMaxTotalMB, 30, 1000000, true>},
    {{"links.outside-home", "refuse | follow", "refuse"}, ReadLinksOutsideHome},
    {{"account.permissions", "NAME:RIGHTS | *:RIGHTS", "*:all"}, ReadAccountPermissions},
    {{"upload.idle-timeout-s", "0 (none) | 1..86400", "300"}, ReadCount<&S::nUploadIdleTimeoutS, 1, 86400, true>},
    {{"listen.ipv6", "on | off", "off"}, ReadListenIPv6},
    {{"accounts.hashed", "no | yes", "no"}, ReadHashedPasswords},
    {{"tls.certificate", "path of a PEM certificate chain", ""}, ReadTlsCertificate},
    {{"tls.key", "path of the PEM private key of tls.certificate", ""}, ReadTlsKey},
    {{"tls.mode", "off | allowed | required", "off"}, ReadTlsMode},
    {{"tls.data-resume", "optional | required", "optional"}, ReadTlsDataResume},
    {{"tls.handshake-timeout-s", "1..600", "30"}, ReadCount<&S::nTlsHandshakeTimeoutS, 1, 600, false>},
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
    tagServiceSettings next = Pending();
    // Outside the lock: loading reads files and writes log lines.
    LoadTlsContext(next);
    std::lock_guard<std::mutex> hold(optionsLock);
    active = std::make_shared<const tagServiceSettings>(std::move(next));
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

uint32_t PendingLoginLimit(const tagServiceSettings& settings, int32_t maxSessions)
{
    if (settings.nMaxPendingLogins != 0) {
        return settings.nMaxPendingLogins;
    }
    const int64_t automatic = 4 * static_cast<int64_t>(maxSessions < 1 ? 1 : maxSessions);
    return static_cast<uint32_t>(automatic < 16 ? 16 : automatic);
}

uint32_t AccountRightsOf(const tagServiceSettings& settings, const std::string& userName)
{
    auto found = settings.accountRights.find(userName);
    if (found == settings.accountRights.end()) {
        found = settings.accountRights.find(kEveryOtherAccount);
    }
    return found == settings.accountRights.end() ? kRightsAll : found->second;
}

bool UseStandardReplies()
{
    return CServiceOptions::Instance().Active()->replyStyle == eReplyStyle::Standard;
}
