#include "log/FileLog.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <tuple>
#include <vector>

#include "foundation/Application.h"
#include "foundation/AutoLock.h"
#include "foundation/DateTime.h"
#include "foundation/FileUtils.h"
#include "foundation/IniFile.h"
#include "foundation/StrUtils.h"
#include "log/LogBatch.h"
#include "log/LogText.h"
#include "platform/Console.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"

namespace
{
constexpr int64_t kMaxFileBytes = xFileLog::kMaxFileBytes;

// Set at every Open when standard output is the null device: a host that
// silenced the echo that way does not pay a system call per line for it.
std::atomic<bool> echoDiscarded{false};

// One write, flushed at once, so a line of one thread is never cut by
// another's and keeps its place among the host's own output.
void Echo(const std::string& text, unsigned codePage = 0)
{
    if (echoDiscarded.load(std::memory_order_relaxed)) {
        return;
    }
    WriteStandardOutput(text, codePage);
}

// `value` in decimal, zero-padded to at least `width` digits.
void AppendDigits(std::string& text, unsigned value, size_t width)
{
    char digits[10];
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && count < sizeof(digits));
    for (size_t pad = count; pad < width; ++pad) {
        text.push_back('0');
    }
    while (count > 0) {
        text.push_back(digits[--count]);
    }
}

// "[" + now as "yyyy-mm-dd hh:mi:ss" (then " ms" for log lines) + "][%05u] "
// with the thread id: the same text as the pattern formatter gives, without
// its replace passes and wide strings on every line. Digits are appended by
// hand, not with snprintf: this runs under the message's own formatting
// frame, and on a data channel's thread the stack pages the deepest line
// reaches stay resident as long as the channel lives.
std::string StampPrefix(bool withMilliseconds)
{
    const xDateTime now;
    std::string prefix;
    prefix.reserve(40);
    const struct
    {
        unsigned value;
        size_t width;
        const char* after;
    } fields[] = {{now.year, 4, "-"},   {now.month, 2, "-"},  {now.day, 2, " "},
                  {now.hour, 2, ":"},   {now.minute, 2, ":"}, {now.second, 2, ""}};
    prefix.push_back('[');
    for (const auto& field : fields) {
        AppendDigits(prefix, field.value, field.width);
        prefix.append(field.after);
    }
    if (withMilliseconds) {
        prefix.push_back(' ');
        AppendDigits(prefix, now.milliseconds, 3);
    }
    prefix.append("][");
    AppendDigits(prefix, CurrentThreadId(), 5);
    prefix.append("] ");
    return prefix;
}

// A log line on the console: the file's line with one line end, the
// console's own ("\n"), in place of the message's line feed and the file's
// CR LF, so that no line is followed by an empty one.
std::string ConsoleLine(const std::string& fileLine)
{
    size_t end = fileLine.size();
    while (end > 0 && (fileLine[end - 1] == '\n' || fileLine[end - 1] == '\r')) {
        --end;
    }
    std::string line = fileLine.substr(0, end);
    line.push_back('\n');
    return line;
}

// The log is the only record of what the library does: when its file
// cannot be opened, say so where a host's operator will see it.
// Runs right after the failed open, whose error it reports.
void ReportUnopenedLog(const std::wstring& path)
{
    const std::string reason = WideToUtf8(GetLastErrorText());
    std::fprintf(stderr, "zendro: cannot open the log file %s: %s; the log stays closed\n",
                 WideToUtf8(path).c_str(), reason.c_str());
    std::fflush(stderr);
}

// The message with its control characters escaped, so that no text in it
// (a client's name, a file name) can start a line of its own; a line feed
// that ends the message is the caller's format and stays.
void AppendEscaped(std::string& line, const std::string& message)
{
    const bool endsInLineFeed = !message.empty() && message.back() == '\n';
    const std::string_view body(message.data(), message.size() - (endsInLineFeed ? 1 : 0));
    if (std::any_of(body.begin(), body.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
        line += EscapeControlCharacters(body);
    } else {
        line += body;
    }
    if (endsInLineFeed) {
        line += '\n';
    }
}

std::wstring WorkingDirectoryLogRoot()
{
    const std::string folder = CurrentFolder();
    if (folder.empty()) {
        return L"Log/";
    }
    std::wstring root = Utf8ToWide(folder);
    AppendSlashIfMissing(root);
    return root + L"Log/";
}
}  // namespace

xFileLog::xFileLog() : instanceIndex(GetInstanceIndex()) {}

xFileLog::~xFileLog()
{
    WriteW(L"---------------Application [%ls] Ends----------------", fileName.c_str());
    xAutoLock hold(lock);
    CloseStream();
}

void xFileLog::Open(const std::wstring& directoryArg, const std::wstring& fileNameArg)
{
    echoDiscarded = StandardOutputIsDiscarded();
    {
        xAutoLock hold(lock);
        std::wstring defaultRoot = WorkingDirectoryLogRoot();
        const std::wstring modulePath = xApplication::Instance().GetModulePath();
        if (!modulePath.empty()) {
            const std::wstring moduleDir = GetFileDir(modulePath);
            defaultRoot = moduleDir + L"Log/";
            applicationName = WideToAnsi(GetFileName(modulePath));
            level = xIniFile(moduleDir + L"LOG.INI").ReadInt(L"LOG", L"LEVEL");
        }
        std::wstring folder = directoryArg.empty() ? defaultRoot : directoryArg;
        AppendSlashIfMissing(folder);
        // The same log opened again before anything but its banner was
        // written (the host's initialisation, then the service's start a
        // second later) stays one file, with a second banner, as when both
        // fall within the same second: a new name would leave a file of one
        // line behind for every run.
        const bool keepFile = file.IsOpen() && folder == directory && fileNameArg == fileName &&
                              nLinesWritten.load() == nLinesAtOpen;
        if (!keepFile && !OpenNewFile(folder, fileNameArg)) {
            return;
        }
    }
    const uint64_t before = nLinesWritten.load();
    WriteW(L"---------------Application [%ls] Begins [Level=%d][%d]----------------",
           fileName.c_str(), level.load(), instanceIndex);
    // Counted as if the banner were alone: a line another thread wrote
    // meanwhile makes the next Open start a new file, as it should.
    nLinesAtOpen = before + 1;
}

bool xFileLog::OpenNewFile(const std::wstring& folder, const std::wstring& fileNameArg)
{
    if (!DirectoryExists(folder)) {
        MakeDirectoryTree(folder);
    }
    const std::wstring purgeFilter = AnsiToWide(applicationName) + L"-" + ChangeFileExt(fileNameArg, L"");
    DeleteOldFiles(folder, kPurgeAgeDays, L"*.txt", purgeFilter, true, false);

    directory = folder;
    fileName = fileNameArg;
    currentPath = MakeFileName();
    OpenCurrentPath(false);
    if (file.IsOpen() && file.Size() > RotationBytes()) {
        // Only a file of the same name made within the same second can
        // already be this large: it stays, the lines go to a new one.
        currentPath = MakeUnusedFileName();
        OpenCurrentPath(true);
    }
    if (!file.IsOpen()) {
        return false;
    }
    DeleteOldestBeyondTotalSize();
    return true;
}

std::wstring xFileLog::MakeFileName()
{
    xAutoLock hold(lock);
    std::wstring base = ChangeFileExt(AnsiToWide(applicationName), L"");
    if (instanceIndex != 0) {
        base = WStrFormat(L"%ls_%d", base.c_str(), instanceIndex);
    }
    const std::wstring applicationFolder = directory + base + L"/";
    if (!DirectoryExists(applicationFolder)) {
        MakeDirectoryTree(applicationFolder);
    }
    return ChangeFileExt(applicationFolder + fileName, L"") + L"_" +
           xDateTime().Format(L"yyyy-mm-dd_hh_mi_ss") + L".txt";
}

std::wstring xFileLog::MakeUnusedFileName()
{
    const std::wstring first = MakeFileName();
    std::wstring path = first;
    for (int suffix = 1; FileExists(path); ++suffix) {
        path = WStrFormat(L"%ls_%d.txt", ChangeFileExt(first, L"").c_str(), suffix);
    }
    return path;
}

int64_t xFileLog::RotationBytes() const
{
    const int64_t total = nTotalSizeLimit.load();
    return total > 0 ? std::min(kMaxFileBytes, total / 3) : kMaxFileBytes;
}

// One listing of the application folder per new file, so at most one per
// 10 MB of log; a failure to list or delete leaves the files as they are.
void xFileLog::DeleteOldestBeyondTotalSize()
{
    const int64_t limit = nTotalSizeLimit.load();
    if (limit <= 0 || currentPath.empty()) {
        return;
    }
    const std::string current = WideToUtf8(currentPath);
    const std::string folder = WideToUtf8(GetFileDir(currentPath));
    const std::string prefix = WideToUtf8(ChangeFileExt(fileName, L"")) + "_";
    struct tagLogFile
    {
        int64_t nWriteSeconds;
        uint32_t nWriteNanoseconds;
        std::string path;
        int64_t nSize;
    };
    std::vector<tagLogFile> files;
    int64_t total = file.Size();
    std::vector<std::string> names;
    ListFolderNames(folder, names);
    for (const std::string& name : names) {
        const std::string path = folder + name;
        xPathInfo info;
        if (path == current || name.rfind(prefix, 0) != 0 || name.size() < 4 ||
            name.compare(name.size() - 4, 4, ".txt") != 0 || !QueryLink(path, info) || !info.bRegularFile) {
            continue;
        }
        files.push_back({info.nWriteSeconds, info.nWriteNanoseconds, path, info.nSize});
        total += info.nSize;
    }
    std::sort(files.begin(), files.end(), [](const tagLogFile& a, const tagLogFile& b) {
        return std::tie(a.nWriteSeconds, a.nWriteNanoseconds, a.path) <
               std::tie(b.nWriteSeconds, b.nWriteNanoseconds, b.path);
    });
    for (const tagLogFile& old : files) {
        if (total <= limit) {
            break;
        }
        if (DeleteFileEntry(old.path)) {
            total -= old.nSize;
        }
    }
}

void xFileLog::Write(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    WriteFormatted(format, args);
    va_end(args);
}

void xFileLog::WriteLevel(int lineLevel, const char* /*sourceFile*/, const char* format, ...)
{
    if (lineLevel < level.load()) {
        return;
    }
    va_list args;
    va_start(args, format);
    WriteFormatted(format, args);
    va_end(args);
}

// Most messages fit a small buffer on the stack; a longer one is formatted
// again into the heap. Every data channel has a thread of its own, so what
// this call leaves touched on a stack is paid once per channel.
void xFileLog::WriteFormatted(const char* format, va_list args)
{
    if (format == nullptr) {
        return;
    }
    char small[kStackMessageChars];
    va_list again;
    va_copy(again, args);
    const int needed = vsnprintf(small, sizeof(small), format, args);
    if (needed < 0) {
        va_end(again);
        WriteLine(std::string());
        return;
    }
    if (static_cast<size_t>(needed) < sizeof(small)) {
        va_end(again);
        WriteLine(std::string(small, static_cast<size_t>(needed)));
        return;
    }
    std::string large(std::min(static_cast<size_t>(needed), kMaxMessageChars) + 1, '\0');
    vsnprintf(large.data(), large.size(), format, again);
    va_end(again);
    large.pop_back();
    WriteLine(large);
}

void xFileLog::WriteW(const wchar_t* format, ...)
{
    if (format == nullptr) {
        return;
    }
    wchar_t small[kStackMessageChars];
    small[0] = L'\0';
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int written = vswprintf(small, kStackMessageChars, format, args);
    va_end(args);
    // A message that does not fit is reported as -1 by some C libraries and
    // by the length it needed by others.
    if (written >= 0 && static_cast<size_t>(written) < kStackMessageChars) {
        va_end(again);
        WriteLine(WideToAnsi(small));
        return;
    }
    // Too long for the small buffer: a message that does not fit the large
    // one either is cut.
    std::wstring large(kMaxMessageChars + 1, L'\0');
    written = vswprintf(large.data(), kMaxMessageChars + 1, format, again);
    va_end(again);
    large[kMaxMessageChars] = L'\0';
    if (written < 0 && large[0] == L'\0') {
        return;
    }
    WriteLine(WideToAnsi(large.c_str()));
}

// The line goes to the file in one write(2), so it is in the file when this
// returns, as a flush would have it, unless the thread has a batch open
// (xLogBatch), which writes its lines together before the thread's next
// reply or hand-over.
void xFileLog::WriteLine(const std::string& message)
{
    std::string line = StampPrefix(true);
    AppendEscaped(line, message);
    line.append("\r\n");
    const std::string echo = echoDiscarded.load(std::memory_order_relaxed) ? std::string() : ConsoleLine(line);
    if (xLogBatch::Keep(*this, line, echo)) {
        return;
    }
    AppendLines(line, echo, 1);
}

// The echo is one write through stdout after the file's (stdout's own lock
// keeps the lines whole), flushed at once so it keeps its place among the
// host's own output. The size is counted, not asked for.
void xFileLog::AppendLines(const std::string& lines, const std::string& echo, uint64_t count)
{
    bool full = false;
    {
        std::shared_lock<std::shared_mutex> appending(fileLock);
        if (!file.IsOpen()) {
            return;
        }
        file.Write(lines.data(), lines.size());
        nLinesWritten += count;
        full = file.Size() > RotationBytes();
    }
    if (full) {
        xAutoLock hold(lock);
        RotateIfFull();
    }
    Echo(echo);
}

void xFileLog::RotateIfFull()
{
    if (!file.IsOpen() || file.Size() <= RotationBytes()) {
        return;
    }
    currentPath = MakeUnusedFileName();
    OpenCurrentPath(true);
    DeleteOldestBeyondTotalSize();
}

void xFileLog::OpenCurrentPath(bool truncate)
{
    bool opened = false;
    {
        std::unique_lock<std::shared_mutex> switching(fileLock);
        opened = file.Open(WideToUtf8(currentPath), truncate);
    }
    if (!opened) {
        ReportUnopenedLog(currentPath);
    }
}

void xFileLog::CloseStream()
{
    std::unique_lock<std::shared_mutex> switching(fileLock);
    file.Close();
}

bool xFileLog::IsOpen()
{
    xAutoLock hold(lock);
    return file.IsOpen();
}

std::wstring xFileLog::CurrentFilePath()
{
    xAutoLock hold(lock);
    return file.IsOpen() ? currentPath : std::wstring();
}

void ConsoleTrace(const char* format, ...)
{
    // Nothing to format for an output that throws it away.
    if (format == nullptr || echoDiscarded.load(std::memory_order_relaxed)) {
        return;
    }
    // "yyyy-mm-dd hh:mm:ss": after "hh" the pattern's "mm" is the minutes.
    std::string text = StampPrefix(false);
    va_list args;
    va_start(args, format);
    char buffer[xFileLog::kStackMessageChars];
    va_list copy;
    va_copy(copy, args);
    const int needed = vsnprintf(buffer, sizeof(buffer), format, args);
    if (needed >= static_cast<int>(sizeof(buffer))) {
        std::string large(static_cast<size_t>(needed) + 1, '\0');
        vsnprintf(large.data(), large.size(), format, copy);
        large.resize(static_cast<size_t>(needed));
        text += large;
    } else if (needed > 0) {
        text.append(buffer, static_cast<size_t>(needed));
    }
    va_end(copy);
    va_end(args);
    Echo(text);
}

void ConsoleTraceGbk(const char* gbkText)
{
    if (gbkText != nullptr) {
        Echo(StampPrefix(false) + gbkText, kGbkCodePage);
    }
}
