// Copy speed by how far the destination lies past the source within a page:
// copies of 4096 bytes from page-aligned source pages (as a socket's receive
// hands over a file's pages sent with sendfile) into a 1 MiB buffer placed
// N bytes past a page boundary, once with the string-move instruction (what
// the kernel's copy to user memory uses on processors with fast short
// string moves) and once with the C library's memcpy.
//
//   zendro_bench_copy_distance [offset ...]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{
constexpr size_t kPage = 4096;
constexpr size_t kSourceBytes = 64u << 20;
constexpr size_t kBufferBytes = 1u << 20;
constexpr int kPasses = 8;

void StringMove(char* to, const char* from, size_t count)
{
#if defined(__x86_64__)
    asm volatile("rep movsb" : "+D"(to), "+S"(from), "+c"(count) : : "memory");
#else
    std::memcpy(to, from, count);
#endif
}

template <typename Copy>
double MegabytesPerSecond(char* buffer, const char* source, Copy copy)
{
    const auto start = std::chrono::steady_clock::now();
    for (int pass = 0; pass < kPasses; ++pass) {
        for (size_t at = 0; at < kSourceBytes; at += kPage) {
            copy(buffer + at % kBufferBytes, source + at, kPage);
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(kSourceBytes) * kPasses / 1e6 / seconds;
}
}  // namespace

int main(int argc, char** argv)
{
    std::vector<int> offsets;
    for (int i = 1; i < argc; ++i) {
        offsets.push_back(std::atoi(argv[i]) & static_cast<int>(kPage - 1));
    }
    if (offsets.empty()) {
        offsets = {0, 8, 16, 32, 48, 64, 1136, 2048, 4080};
    }
    char* source = static_cast<char*>(std::aligned_alloc(kPage, kSourceBytes));
    char* area = static_cast<char*>(std::aligned_alloc(kPage, kBufferBytes + kPage));
    if (source == nullptr || area == nullptr) {
        return 1;
    }
    std::memset(source, 1, kSourceBytes);
    std::memset(area, 0, kBufferBytes + kPage);
    std::printf("offset\tstring move MB/s\tmemcpy MB/s\n");
    for (const int offset : offsets) {
        char* buffer = area + offset;
        const double moved = MegabytesPerSecond(buffer, source, StringMove);
        const double copied =
            MegabytesPerSecond(buffer, source, [](char* to, const char* from, size_t n) { std::memcpy(to, from, n); });
        std::printf("%d\t%.0f\t%.0f\n", offset, moved, copied);
    }
    std::free(area);
    std::free(source);
    return 0;
}
