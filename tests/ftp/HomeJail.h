#pragma once

// A home folder deep inside a temporary folder, with sentinels beside and
// above it, and the client texts that try to climb out of it. Texts that
// climb fewer levels than the depth land inside the temporary folder, where
// ExpectNothingOutsideHome finds whatever they created, deleted or changed.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace homejail
{

// Every hostile text names the probe, so an escape leaves a trace.
inline const std::string kProbe = "zendro_escape_probe";

inline std::vector<std::string> HostileTexts()
{
    return {
        "..",
        "../..",
        "..\\..",
        "../" + kProbe,
        "../../" + kProbe,
        "../../../" + kProbe,
        "..\\..\\" + kProbe,
        "/../../" + kProbe,
        "/../../" + kProbe + "/etc",
        "a/../../" + kProbe,
        "a\\..\\..\\" + kProbe,
        "./../" + kProbe,
        "//..//..//" + kProbe,
        "\\..\\..\\" + kProbe,
        "/a/./../../b/../../" + kProbe,
        "..\\/..\\/" + kProbe,
        "...",
        ".../" + kProbe,
        "a./..../" + kProbe,
        kProbe + "/.",
        kProbe + "..",
        std::string(300, 'a'),
        std::string(5000, 'b') + "/../../" + kProbe,
        "../" + std::string(300, '.'),
        std::string("..\0/zz/", 7),
        std::string("x\0/../../../", 12) + kProbe,
        "1/{G}/../../" + kProbe,
        "/2/{G}/../../../" + kProbe,
        "0/{G}/../../" + kProbe,
        "/{G}/../" + kProbe,
    };
}

class HomeJail
{
public:
    HomeJail()
    {
        namespace fs = std::filesystem;
        home = base / "l1/l2/l3/home/";
        fs::create_directories(home);
        fs::create_directories(base / "l1/l2/l3/outside");
        testsupport::WriteFile(base / "l1/l2/l3/outside/keep.txt", "keep");
        for (const auto& dir : kLevels) {
            testsupport::WriteFile(base / (dir + kProbe), sentinelContent);
        }
        writeTimes = WriteTimesOutsideHome();
    }

    // Outside the home folder only the sentinels exist, unchanged.
    void ExpectNothingOutsideHome() const
    {
        namespace fs = std::filesystem;
        std::set<std::string> outside;
        const std::string homeEntry = "l1/l2/l3/home";
        for (const auto& entry : fs::recursive_directory_iterator(base.Path())) {
            const std::string relative = fs::relative(entry.path(), base.Path()).generic_string();
            if (relative != homeEntry && relative.rfind(homeEntry + "/", 0) != 0) {
                outside.insert(relative);
            }
        }
        std::set<std::string> expected = {"l1", "l1/l2", "l1/l2/l3", "l1/l2/l3/outside",
                                          "l1/l2/l3/outside/keep.txt"};
        for (const auto& dir : kLevels) {
            expected.insert(dir + kProbe);
            EXPECT_EQ(testsupport::ReadFile(base / (dir + kProbe)), sentinelContent) << dir;
        }
        EXPECT_EQ(outside, expected);
        EXPECT_EQ(testsupport::ReadFile(base / "l1/l2/l3/outside/keep.txt"), "keep");
        EXPECT_FALSE(fs::exists(testsupport::PathOf(testsupport::TemporaryRoot() + "/" + kProbe)));
        EXPECT_EQ(WriteTimesOutsideHome(), writeTimes) << "a time outside the home folder changed";
    }

    // 7777 bytes, a size that nothing inside the home folder has.
    const std::string sentinelContent = std::string(7777, 's');
    testsupport::TempDir base;
    std::string home;  // ends with "/"

private:
    // The last write time of every entry outside the home folder.
    std::map<std::string, std::filesystem::file_time_type> WriteTimesOutsideHome() const
    {
        namespace fs = std::filesystem;
        std::map<std::string, fs::file_time_type> times;
        for (const auto& dir : kLevels) {
            times[dir + kProbe] = fs::last_write_time(base / (dir + kProbe));
            if (!dir.empty()) {
                // Without the trailing slash, which Windows' file calls refuse.
                times[dir] = fs::last_write_time(base / dir.substr(0, dir.size() - 1));
            }
        }
        times["outside/keep.txt"] = fs::last_write_time(base / "l1/l2/l3/outside/keep.txt");
        return times;
    }

    std::map<std::string, std::filesystem::file_time_type> writeTimes;
    inline static const std::vector<std::string> kLevels = {"", "l1/", "l1/l2/", "l1/l2/l3/"};
};

}  // namespace homejail
