#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Received control-connection bytes not yet turned into commands, and the
// command lines cut from them. A line ends only at CR LF; every other byte,
// a lone CR, a lone LF or a NUL included, stays in the line (the session
// refuses such lines, see HasControlCharacter).
//
// Threads: owned by one session. Append runs on the worker that delivered the
// bytes; ExtractLines/PopCommand run under the session's commandLock right
// after, on the same worker (one receive is in flight per session, so they
// never overlap).
class RecvLineBuffer
{
public:
    static constexpr int32_t kInitialCapacity = 500;
    // Longest unterminated line a client may send; past it the connection is
    // closed rather than the buffer grown without bound.
    static constexpr int32_t kMaxPendingBytes = 16384;

    enum class AppendResult { Stored, TooLong };

    RecvLineBuffer();

    AppendResult Append(const char* bytes, int32_t length);
    void ExtractLines();
    // The first pending line as an upper-cased verb and the text after the
    // first space, unchanged. False when no line is pending.
    bool PopCommand(std::string& verbOut, std::string& paramOut);
    void Clear();

    // True when the text holds a byte below 0x20 other than tab: CR, LF and
    // NUL included. Commands holding one are refused.
    static bool HasControlCharacter(std::string_view text);

    int32_t PendingBytes() const { return nDataLen - nReadPos; }
    size_t PendingLines() const { return lines.size() - nFirstLine; }
    int32_t Capacity() const { return nCapacity; }

private:
    bool EnsureSpace(int32_t count);

    int32_t nReadPos = 0;
    int32_t nDataLen = 0;
    int32_t nCapacity = 0;
    std::vector<char> pData;  // allocated by the first Append
    // Lines not yet popped are lines[nFirstLine..]. A vector rather than a
    // deque: an empty deque already allocates about 600 bytes, which every
    // idle connection would pay.
    std::vector<std::string> lines;
    size_t nFirstLine = 0;
};
