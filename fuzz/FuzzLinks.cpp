// Symbolic links with hostile targets inside a home folder, and hostile
// paths through them. The input is cut at its first two zero bytes into the
// targets of two links (home/l1 and home/sub/l2) and a client path. Each
// path is resolved twice, by the kernel (openat2) and by the component walk
// that stands in for it on older kernels: both must agree, neither may reach
// the folder beside the home, and nothing may be made there.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "ftp/FTPPath.h"
#include "platform/ScopedFileSystem.h"

namespace
{
namespace fs = std::filesystem;

constexpr size_t kMaxPiece = 200;
// The one file outside has this size, which nothing inside has.
constexpr size_t kSecretSize = 777;

struct Tree
{
    fs::path root;
    fs::path home;
    fs::path outside;
};

Tree& Folders()
{
    static Tree tree;
    return tree;
}

void RemoveTree()
{
    std::error_code ignored;
    fs::remove_all(Folders().root, ignored);
}

void Fail(const char* what, const std::string& path)
{
    std::fprintf(stderr, "%s: [%s]\n", what, path.c_str());
    std::abort();
}

bool SameInfo(const xPathInfo& a, const xPathInfo& b)
{
    return a.bFolder == b.bFolder && a.bRegularFile == b.bRegularFile && a.nSize == b.nSize &&
           a.nWriteSeconds == b.nWriteSeconds && a.nWriteNanoseconds == b.nWriteNanoseconds;
}

size_t EntriesOutside()
{
    size_t count = 0;
    std::error_code error;
    for (fs::directory_iterator it(Folders().outside, error), end; !error && it != end; it.increment(error)) {
        ++count;
    }
    return count;
}

// Everything below home but the fixed tree goes.
void ResetHome()
{
    std::error_code ignored;
    for (fs::directory_iterator it(Folders().home, ignored), end; it != end; it.increment(ignored)) {
        if (it->path().filename() != "sub") {
            fs::remove_all(it->path(), ignored);
        }
    }
    for (fs::directory_iterator it(Folders().home / "sub", ignored), end; it != end; it.increment(ignored)) {
        if (it->path().filename() != "f") {
            fs::remove_all(it->path(), ignored);
        }
    }
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char pattern[] = "/tmp/zendro-fuzz-links-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::abort();
    }
    Tree& tree = Folders();
    tree.root = pattern;
    tree.home = tree.root / "home";
    tree.outside = tree.root / "outside";
    fs::create_directories(tree.home / "sub");
    fs::create_directories(tree.outside);
    std::FILE* inside = std::fopen((tree.home / "sub/f").c_str(), "w");
    std::FILE* secret = std::fopen((tree.outside / "secret").c_str(), "w");
    if (inside == nullptr || secret == nullptr) {
        std::abort();
    }
    std::fputs("f", inside);
    std::fclose(inside);
    std::fputs(std::string(kSecretSize, 's').c_str(), secret);
    std::fclose(secret);
    std::atexit(RemoveTree);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<std::string> pieces = fuzzinput::CutAtZeros(data, size, 3, kMaxPiece);
    const Tree& tree = Folders();
    if (!pieces[0].empty() && pieces[0].find('\0') == std::string::npos) {
        ::symlink(pieces[0].c_str(), (tree.home / "l1").c_str());
    }
    if (!pieces[1].empty()) {
        ::symlink(pieces[1].c_str(), (tree.home / "sub/l2").c_str());
    }
    const xFolderScope scope{tree.home.string(), false};
    const std::string path = JoinHomePath(tree.home.string() + "/", pieces[2]);
    const size_t outsideBefore = EntriesOutside();

    xPathInfo byKernel;
    xPathInfo byWalk;
    ForceScopedWalkForTests(false);
    const bool kernelFound = ScopedQueryPath(scope, path, byKernel);
    const bool kernelLeaves = ScopedPathLeaves(scope, path);
    ForceScopedWalkForTests(true);
    const bool walkFound = ScopedQueryPath(scope, path, byWalk);
    const bool walkLeaves = ScopedPathLeaves(scope, path);
    if (kernelFound != walkFound || (kernelFound && !SameInfo(byKernel, byWalk))) {
        Fail("the walk and the kernel disagree", path);
    }
    if (kernelLeaves != walkLeaves) {
        Fail("the walk and the kernel disagree on leaving", path);
    }
    if (kernelFound && byKernel.bRegularFile && byKernel.nSize == static_cast<int64_t>(kSecretSize)) {
        Fail("the file outside was reached", path);
    }
    for (const bool walk : {false, true}) {
        ForceScopedWalkForTests(walk);
        xFile file;
        ScopedOpenFile(scope, path, eFileMode::CreateNew, file);
        file.Close();
        ScopedCreateFolder(scope, path + "_d");
        ScopedDeleteFile(scope, path);
    }
    ForceScopedWalkForTests(false);
    if (EntriesOutside() != outsideBefore || !fs::exists(tree.outside / "secret")) {
        Fail("something outside was made or deleted", path);
    }
    ResetHome();
    return 0;
}
