#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

// A fresh folder below /tmp, removed with everything in it at the end of the
// test.
class TempFolder
{
public:
    TempFolder()
    {
        std::string pattern = "/tmp/zendro_test_XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        root = pattern;
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    // Root without a trailing "/", or `relative` below it.
    std::string Path(const std::string& relative = {}) const
    {
        return relative.empty() ? root : root + "/" + relative;
    }
    std::wstring WPath(const std::string& relative = {}) const
    {
        const std::string narrow = Path(relative);
        return std::wstring(narrow.begin(), narrow.end());
    }

    // Writes `content` to `relative`, creating its folders.
    void WriteFile(const std::string& relative, const std::string& content = "x") const
    {
        const std::filesystem::path full = Path(relative);
        std::filesystem::create_directories(full.parent_path());
        std::ofstream(full, std::ios::binary) << content;
    }

private:
    std::string root;
};
