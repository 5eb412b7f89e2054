#pragma once

// Helpers the fuzz targets share for reading their input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzzinput
{

// The input cut at its first `count - 1` zero bytes into `count` pieces
// (missing ones empty), each kept to its first `maxBytes` bytes.
inline std::vector<std::string> CutAtZeros(const uint8_t* data, size_t size, size_t count,
                                           size_t maxBytes = SIZE_MAX)
{
    std::vector<std::string> pieces(count);
    size_t piece = 0;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && piece + 1 < count) {
            ++piece;
        } else if (pieces[piece].size() < maxBytes) {
            pieces[piece] += static_cast<char>(data[i]);
        }
    }
    return pieces;
}

}  // namespace fuzzinput
