#include "foundation/Application.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "foundation/StrUtils.h"
#include "support/TestSupport.h"

namespace
{
// This program's own file as the system names it.
std::string RunningExecutable()
{
#if defined(_WIN32)
    wchar_t path[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    return testsupport::TextOf(std::filesystem::path(path));
#else
    return std::filesystem::read_symlink("/proc/self/exe").string();
#endif
}
}  // namespace

TEST(ApplicationTest, ModulePathIsTheRunningExecutable)
{
    xApplication& application = xApplication::Instance();
    const std::wstring path = application.GetModulePath();
    EXPECT_EQ(WideToUtf8(path), RunningExecutable());
    EXPECT_EQ(application.GetModulePath(), path);

    const std::wstring dir = application.GetModuleDir();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), L'/');
    EXPECT_EQ(path.rfind(dir, 0), 0u);
    EXPECT_EQ(path.find(L'/', dir.size()), std::wstring::npos);
}

TEST(ApplicationTest, ParseInstanceIndexCases)
{
    const struct
    {
        const char* name;
        std::vector<std::string> arguments;
        int32_t expected;
    } cases[] = {
        {"no arguments at all", {}, 0},
        {"program path alone", {"/instanceindex=5"}, 0},
        {"plain index", {"/usr/bin/host", "/instanceindex=5"}, 5},
        {"among other arguments", {"/usr/bin/host", "-v", "/instanceindex=12", "x"}, 12},
        {"trailing text ignored", {"/usr/bin/host", "/instanceindex=7abc"}, 7},
        {"negative", {"/usr/bin/host", "/instanceindex=-5"}, 0},
        {"not a number", {"/usr/bin/host", "/instanceindex=abc"}, 0},
        {"nothing after the text", {"/usr/bin/host", "/instanceindex="}, 0},
        {"contained but not at the start stops the search",
         {"/usr/bin/host", "x/instanceindex=5", "/instanceindex=6"}, 0},
        {"only the first carrier counts", {"/usr/bin/host", "/instanceindex=3", "/instanceindex=4"}, 3},
        {"letter case matters", {"/usr/bin/host", "/InstanceIndex=5"}, 0},
        {"program path is looked at too", {"/opt/instanceindex=9/host", "/instanceindex=2"}, 0},
        {"out of range is clamped", {"/usr/bin/host", "/instanceindex=99999999999"}, 2147483647},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseInstanceIndex(c.arguments), c.expected) << c.name;
    }
}

TEST(ApplicationTest, InstanceIndexOfThisProcessIsZero)
{
    EXPECT_EQ(GetInstanceIndex(), 0);
}

TEST(ApplicationTest, ErrorTexts)
{
#if defined(_WIN32)
    // FormatMessageW's text of the code (worded by the system's language).
    const std::wstring text = GetErrorText(ERROR_FILE_NOT_FOUND);
    ASSERT_GT(text.size(), 4u);
    EXPECT_EQ(text.substr(text.size() - 4), L".(2)") << WideToUtf8(text);
    EXPECT_EQ(text.find(L"\r"), std::wstring::npos);
    EXPECT_EQ(GetErrorText(0x7FFFFFF0), L"");
    // Socket errors always have a text, even where the system's message
    // table lacks them: a port in use must be named as the reason.
    for (const int code : {WSAEADDRINUSE, WSAEADDRNOTAVAIL, WSAECONNABORTED, WSAENOTSOCK, WSAETIMEDOUT}) {
        const std::wstring socketText = GetErrorText(code);
        const std::wstring suffix = L".(" + std::to_wstring(code) + L")";
        ASSERT_GT(socketText.size(), suffix.size() + 3) << code;
        EXPECT_EQ(socketText.substr(socketText.size() - suffix.size()), suffix) << WideToUtf8(socketText);
    }

    ::SetLastError(ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetLastErrorText(), text);
#else
    const std::wstring text = GetErrorText(98);
    EXPECT_EQ(text, L"Address already in use.(98)");
    EXPECT_EQ(GetErrorText(99999), L"");

    errno = ENOENT;
    EXPECT_EQ(GetLastErrorText(), L"No such file or directory.(2)");
#endif
}
