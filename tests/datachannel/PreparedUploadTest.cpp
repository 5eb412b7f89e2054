#include "datachannel/PreparedUpload.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "foundation/StrUtils.h"
#include "support/TestSupport.h"

// The file a plain STOR makes before its upload runs: only a new name, only
// with the claim, kept once the upload takes it over, and removed again
// while still empty when nothing ever did.
namespace
{
namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

class PreparedUploadTest : public testing::Test
{
protected:
    std::unique_ptr<CPreparedUpload> Make(const std::string& name)
    {
        bool taken = false;
        auto made = CPreparedUpload::Make(scope, Utf8ToWide(home.Path() + "/" + name), taken);
        EXPECT_EQ(taken, made == nullptr && fs::exists(fs::symlink_status(At(name)))) << name;
        return made;
    }
    fs::path At(const std::string& name) const { return testsupport::PathOf(home.Path() + "/" + name); }

    TempDir home;
    xFolderScope scope{home.Path()};
};

TEST_F(PreparedUploadTest, MakesOnlyANewClaimedFileAndRemovesItUnlessTakenOver)
{
    auto made = Make("new.bin");
    ASSERT_NE(made, nullptr);
    ASSERT_TRUE(fs::exists(At("new.bin")));
    EXPECT_EQ(fs::file_size(At("new.bin")), 0u);
    EXPECT_EQ(Make("new.bin"), nullptr) << "claimed and taken";
    made.reset();
    EXPECT_FALSE(fs::exists(At("new.bin")));

    WriteFile(home.Path() + "/old.bin", "old");
    EXPECT_EQ(Make("old.bin"), nullptr);
    EXPECT_EQ(ReadFile(home.Path() + "/old.bin"), "old");
    EXPECT_EQ(Make("missing/x.bin"), nullptr);
    EXPECT_FALSE(fs::exists(At("missing")));

    auto kept = Make("kept.bin");
    ASSERT_NE(kept, nullptr);
    std::unique_ptr<xFile> file;
    std::unique_ptr<CUploadClaims::Claim> claim;
    ASSERT_TRUE(kept->TakeOver(file, claim));
    EXPECT_TRUE(file->IsOpen());
    EXPECT_TRUE(claim->Held());
    EXPECT_EQ(Make("kept.bin"), nullptr) << "the claim went with the file";
    kept.reset();
    file.reset();
    claim.reset();
    EXPECT_TRUE(fs::exists(At("kept.bin"))) << "an upload of no bytes keeps its file";

    // What was written into it, or put in its place, meanwhile stays.
    auto written = Make("written.bin");
    ASSERT_NE(written, nullptr);
    WriteFile(home.Path() + "/written.bin", "data");
    written.reset();
    EXPECT_EQ(ReadFile(home.Path() + "/written.bin"), "data");
    // Another file renamed into its place stays (Windows refuses the rename
    // over a file that is open, and the made file then goes as usual).
    auto replaced = Make("replaced.bin");
    ASSERT_NE(replaced, nullptr);
    WriteFile(home.Path() + "/other.bin", "");
    std::error_code renameError;
    fs::rename(At("other.bin"), At("replaced.bin"), renameError);
    replaced.reset();
    EXPECT_EQ(fs::exists(At("replaced.bin")), !renameError);
}

TEST_F(PreparedUploadTest, ANameThatIsALinkIsNeverMade)
{
    if (!testsupport::CanMakeSymlinks()) {
        GTEST_SKIP() << testsupport::kNoSymlinks;
    }
    TempDir outside;
    fs::create_symlink(testsupport::PathOf(outside.Path() + "/planted.txt"), At("out"));  // dangling, outside
    fs::create_symlink(At("in.txt"), At("in"));                                            // dangling, inside
    EXPECT_EQ(Make("out"), nullptr);
    EXPECT_EQ(Make("in"), nullptr);
    EXPECT_FALSE(fs::exists(testsupport::PathOf(outside.Path() + "/planted.txt")));
    EXPECT_FALSE(fs::exists(At("in.txt")));
}
}  // namespace
