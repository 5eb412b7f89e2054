#include "ftp/RecvLineBuffer.h"

#include <algorithm>
#include <cstring>

#include "foundation/StrUtils.h"

RecvLineBuffer::RecvLineBuffer() = default;

bool RecvLineBuffer::EnsureSpace(int32_t count)
{
    if (nCapacity >= nDataLen + count) {
        return true;
    }
    if (nReadPos > 0) {
        const int32_t unread = nDataLen - nReadPos;
        if (unread > 0) {
            std::memmove(pData.data(), pData.data() + nReadPos, static_cast<size_t>(unread));
            nDataLen = unread;
        } else {
            nDataLen = 0;
        }
        nReadPos = 0;
        if (nCapacity >= nDataLen + count) {
            return true;
        }
    }
    // The first block gets the initial 500 bytes; a connection that never
    // sends anything costs nothing here.
    nCapacity = pData.empty() && nDataLen + count <= kInitialCapacity ? kInitialCapacity
                                                                       : count + nDataLen + 100;
    pData.resize(static_cast<size_t>(nCapacity));
    return true;
}

RecvLineBuffer::AppendResult RecvLineBuffer::Append(const char* bytes, int32_t length)
{
    if (length <= 0) {
        return AppendResult::Stored;
    }
    if (PendingBytes() + length > kMaxPendingBytes) {
        return AppendResult::TooLong;
    }
    EnsureSpace(length + 1);
    std::memcpy(pData.data() + nDataLen, bytes, static_cast<size_t>(length));
    nDataLen += length;
    return AppendResult::Stored;
}

void RecvLineBuffer::ExtractLines()
{
    for (;;) {
        const int32_t avail = nDataLen - nReadPos;
        if (avail <= 0) {
            nReadPos = nDataLen = 0;
            return;
        }
        const std::string_view held(pData.data() + nReadPos, static_cast<size_t>(avail));
        const size_t end = held.find("\r\n");
        if (end == std::string_view::npos) {
            return;  // the partial line waits for more bytes
        }
        lines.emplace_back(held.substr(0, end));
        nReadPos += static_cast<int32_t>(end + 2);
        if (nReadPos >= nDataLen) {
            nReadPos = nDataLen = 0;
            return;
        }
    }
}

bool RecvLineBuffer::PopCommand(std::string& verbOut, std::string& paramOut)
{
    if (nFirstLine >= lines.size()) {
        return false;
    }
    std::string line = std::move(lines[nFirstLine++]);
    if (nFirstLine == lines.size()) {
        lines.clear();
        nFirstLine = 0;
    }
    const size_t space = line.find(' ');
    if (space == std::string::npos) {
        verbOut = StrToUpper(line);
        paramOut.clear();
    } else {
        verbOut = StrToUpper(line.substr(0, space));
        paramOut = line.substr(space + 1);
    }
    return true;
}

bool RecvLineBuffer::HasControlCharacter(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 && byte != '\t';
    });
}

void RecvLineBuffer::Clear()
{
    nReadPos = nDataLen = 0;
    lines.clear();
    nFirstLine = 0;
}
