#pragma once

// Answers the library's storage-name question from a template given with
// --storage-name. Fields: {guid} (the device GUID, braces dropped, other
// characters than letters, digits, '-' and '_' turned into '_'), {date}
// (yyyymmdd), {time} (hhmmss, local time) and {seq} (a counter, one per
// answer). Built by the main thread before the service starts; Expand is then
// called from control-connection workers at the same time and touches only
// the atomic counter.
#include <atomic>
#include <ctime>
#include <string>
#include <vector>

#include "zendro.h"

namespace zendrohost
{

class StorageNameTemplate
{
public:
    // The longest answer the library accepts (its buffer has 260 bytes).
    static constexpr size_t kMaxNameBytes = 259;

    // Empty when the text is a valid template, else why not.
    static std::string Check(const std::string& text);

    explicit StorageNameTemplate(const std::string& text);

    // The stored file name for one upload, or empty when the expansion would
    // be longer than kMaxNameBytes (the device's own name is then used).
    std::string Expand(const std::string& guidText, std::time_t now);

    // The library's storage-name callback (user data: the template). Answers
    // file names (kind 0) only; folder names stay the device's own.
    static int ZENDRO_CALL OnGetFtpStoragedFileName(unsigned int kind, const char* guidText, char* nameOut,
                                                    void* userData);

private:
    enum class Field { Text, Guid, Date, Time, Seq };
    struct Piece
    {
        Field field = Field::Text;
        std::string text;
    };

    std::vector<Piece> pieces;  // fixed after construction
    std::atomic<unsigned long> nextSequence{1};
};

}  // namespace zendrohost
