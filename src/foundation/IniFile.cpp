#include "foundation/IniFile.h"

#include <climits>
#include <optional>
#include <utility>

#include "foundation/StrUtils.h"
#include "platform/FileSystem.h"

namespace
{

constexpr int32_t kMissingValue = 1;

bool IsBlank(wchar_t c)
{
    return c == L' ' || c == L'\t';
}

std::wstring TrimBlanks(const std::wstring& text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && IsBlank(text[begin])) {
        ++begin;
    }
    while (end > begin && IsBlank(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

// Names match without regard to ASCII letter case.
bool SameName(const std::wstring& a, const std::wstring& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](wchar_t c) { return (c >= L'A' && c <= L'Z') ? c - L'A' + L'a' : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Leading blanks skipped, then decimal digits up to the first other
// character; no digit (a sign included) gives 0. Clamped to INT32_MAX.
int32_t LeadingNumber(const std::wstring& value)
{
    size_t i = 0;
    while (i < value.size() && IsBlank(value[i])) {
        ++i;
    }
    int64_t number = 0;
    for (; i < value.size() && value[i] >= L'0' && value[i] <= L'9'; ++i) {
        number = number * 10 + (value[i] - L'0');
        if (number > INT32_MAX) {
            return INT32_MAX;
        }
    }
    return static_cast<int32_t>(number);
}

// Nothing when the file cannot be opened or read (a folder, for one).
std::optional<std::wstring> ReadFileText(const std::wstring& path)
{
    std::string bytes;
    if (!ReadWholeFile(WideToUtf8(path), bytes)) {
        return std::nullopt;
    }
    if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) {
        bytes.erase(0, 3);
    }
    return Utf8ToWide(bytes);
}

// The value of the first `key` line inside a `section` block, if any.
std::optional<std::wstring> FindValue(const std::wstring& text, const std::wstring& section,
                                      const std::wstring& key)
{
    bool inSection = false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(L'\n', start);
        if (end == std::wstring::npos) {
            end = text.size();
        }
        std::wstring line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == L'\r') {
            line.pop_back();
        }
        line = TrimBlanks(line);
        if (line.empty() || line.front() == L';') {
            continue;
        }
        if (line.front() == L'[') {
            const size_t close = line.find(L']');
            inSection = close != std::wstring::npos && SameName(TrimBlanks(line.substr(1, close - 1)), section);
            continue;
        }
        const size_t equals = line.find(L'=');
        if (inSection && equals != std::wstring::npos && SameName(TrimBlanks(line.substr(0, equals)), key)) {
            return line.substr(equals + 1);
        }
    }
    return std::nullopt;
}

}  // namespace

xIniFile::xIniFile(std::wstring iniPath) : path(std::move(iniPath)) {}

int32_t xIniFile::ReadInt(const std::wstring& section, const std::wstring& key) const
{
    const std::optional<std::wstring> text = ReadFileText(path);
    if (!text) {
        return kMissingValue;
    }
    const std::optional<std::wstring> value = FindValue(*text, section, key);
    return value ? LeadingNumber(*value) : kMissingValue;
}
