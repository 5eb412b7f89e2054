// The GUID-tagged path parsers and the containment rule on hostile text. The
// input is cut at its first two zero bytes into a client path, a current
// folder and the host's storage-name answer. Property: every disk path built
// from any of them lies at or below the home folder and holds no "." or ".."
// component.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "foundation/StrUtils.h"
#include "ftp/FTPPath.h"

namespace
{
const std::string kHome = "/srv/zendro/home/";

void Fail(const char* what, const std::string& path)
{
    std::fprintf(stderr, "%s: [%s]\n", what, path.c_str());
    std::abort();
}

// At or below the home folder, with no dot component after it.
void ExpectContained(const std::string& path)
{
    if (path.compare(0, kHome.size(), kHome) != 0) {
        Fail("disk path outside the home folder", path);
    }
    size_t start = kHome.size();
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::string component = path.substr(start, end - start);
        if (component == "." || component == "..") {
            Fail("dot component in a disk path", path);
        }
        start = end + 1;
    }
}

void ExpectContained(const std::wstring& path)
{
    ExpectContained(WideToUtf8(path));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<std::string> pieces = fuzzinput::CutAtZeros(data, size, 3);
    const std::string& clientPath = pieces[0];
    const std::string& currentDir = pieces[1];
    const std::string& hostAnswer = pieces[2];

    ExpectContained(JoinHomePath(kHome, clientPath));
    ExpectContained(ResolveClientPath(kHome, currentDir, clientPath));
    const std::wstring home = Utf8ToWide(kHome);
    const std::wstring wideClient = Utf8ToWide(clientPath);
    std::wstring current = Utf8ToWide(currentDir);
    ExpectContained(ResolveClientPath(home, current, wideClient));
    ExpectContained(CurrentDiskDir(home, current));
    ExpectContained(CurrentDiskDir(home, ParentVirtualDir(current)));

    // A host that answers with whatever the input says, cut and reduced the
    // way the service's own callback path reduces it.
    const StorageNameAsker ask = [&hostAnswer](unsigned, const std::string&) {
        return RemoveDotSegments(hostAnswer.substr(0, kMaxStorageNameBytes));
    };
    for (int directory = 0; directory < 2; ++directory) {
        tagGuidPathParts parts;
        const bool parsed = directory == 0 ? ParseGuidFilePath(clientPath, ask, parts)
                                           : ParseGuidDirPath(clientPath, ask, parts);
        if (!parsed) {
            continue;
        }
        ExpectContained(JoinHomePath(kHome, parts.strStorageName));
        ExpectContained(JoinHomePath(kHome, parts.strFileName));
        ExpectContained(ResolveClientPath(kHome, currentDir, parts.strStorageName));
        ExpectContained(ResolveClientPath(kHome, currentDir, parts.strFileName));
    }
    (void)IsGuidPath(clientPath);
    (void)IsBareGuid(clientPath);
    return 0;
}
