#pragma once

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "support/TestSupport.h"

// A fresh folder below the temporary root, removed with everything in it at
// the end of the test.
class TempFolder
{
public:
    TempFolder()
    {
        if (folder.Path().empty()) {
            throw std::runtime_error("no temporary folder could be made");
        }
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // Root without a trailing "/", or `relative` below it.
    std::string Path(const std::string& relative = {}) const
    {
        return relative.empty() ? folder.Path() : folder / relative;
    }
    std::wstring WPath(const std::string& relative = {}) const
    {
        const std::string narrow = Path(relative);
        return std::wstring(narrow.begin(), narrow.end());
    }

    // Writes `content` to `relative`, creating its folders.
    void WriteFile(const std::string& relative, const std::string& content = "x") const
    {
        const std::filesystem::path full = testsupport::PathOf(Path(relative));
        std::filesystem::create_directories(full.parent_path());
        std::ofstream(full, std::ios::binary) << content;
    }

private:
    testsupport::TempDir folder;
};
