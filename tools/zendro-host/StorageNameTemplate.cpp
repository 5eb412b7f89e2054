/*
 * Parses a template once into a list of text and field pieces, then builds a name from that list
 * for each upload. Check is the gate that explains what is wrong with a text, while the
 * constructor accepts anything and reports nothing, so Check comes first. The library calls the
 * static callback, which finds its template through the user data and answers 0 whenever it has no
 * name to give.
 */
#include "StorageNameTemplate.h"

#include <cstdio>
#include <cstring>

#include "FileNameText.h"

namespace zendrohost
{
namespace
{
// Index into the field list, or -1 for an unknown field name.
int FieldIndex(const std::string& name)
{
    // Same order as Field without its leading Text; the constructor relies on this when it adds 1
    // to the index, as in "date": 1 + 1 is Field::Date.
    static const char* const kNames[] = {"guid", "date", "time", "seq"};
    for (int i = 0; i < 4; ++i) {
        if (name == kNames[i]) {
            return i;
        }
    }
    return -1;
}
}  // namespace

std::string StorageNameTemplate::Check(const std::string& text)
{
    if (text.empty()) {
        return "the template is empty";
    }
    // This bounds the template, not the result: fields can expand to more than their own text, so
    // Expand measures again.
    if (text.size() > kMaxNameBytes) {
        return "the template is longer than 259 bytes";
    }
    for (size_t position = 0; position < text.size(); ++position) {
        if (text[position] == '}') {
            return "a '}' without its '{'";
        }
        if (text[position] != '{') {
            continue;
        }
        const size_t end = text.find('}', position);
        if (end == std::string::npos) {
            return "a '{' without its '}'";
        }
        const std::string name = text.substr(position + 1, end - position - 1);
        if (FieldIndex(name) < 0) {
            return "unknown field {" + name + "} (known: {guid} {date} {time} {seq})";
        }
        // The loop's increment then steps past the '}', which would otherwise be reported as
        // unmatched.
        position = end;
    }
    return {};
}

StorageNameTemplate::StorageNameTemplate(const std::string& text)
{
    size_t position = 0;
    // "{date}-{seq}" becomes three pieces: Date, the text "-", and Seq.
    while (position < text.size()) {
        const size_t open = text.find('{', position);
        if (open == std::string::npos) {
            pieces.push_back({Field::Text, text.substr(position)});
            break;
        }
        if (open > position) {
            pieces.push_back({Field::Text, text.substr(position, open - position)});
        }
        const size_t close = text.find('}', open);
        const int index = close == std::string::npos ? -1 : FieldIndex(text.substr(open + 1, close - open - 1));
        if (index < 0) {  // Check() refuses these; kept as text all the same
            pieces.push_back({Field::Text, text.substr(open)});
            break;
        }
        pieces.push_back({static_cast<Field>(index + 1), {}});
        position = close + 1;
    }
}

std::string StorageNameTemplate::Expand(const std::string& guidText, std::time_t now)
{
    std::string name;
    for (const Piece& piece : pieces) {
        switch (piece.field) {
        case Field::Text:
            name += piece.text;
            break;
        case Field::Guid:
            name += GuidForFileName(guidText);
            break;
        case Field::Date:
            name += DateStamp(now);
            break;
        case Field::Time:
            name += TimeStamp(now);
            break;
        case Field::Seq: {
            char number[24];
            // Six digits is a minimum width: 1 gives 000001, 1000000 keeps all seven. fetch_add
            // gives simultaneous uploads different numbers, and a number is used up even if the
            // name then proves too long.
            std::snprintf(number, sizeof(number), "%06lu", nextSequence.fetch_add(1));
            name += number;
            break;
        }
        }
    }
    return name.size() <= kMaxNameBytes ? name : std::string();
}

int ZENDRO_CALL StorageNameTemplate::OnGetFtpStoragedFileName(unsigned int kind, const char* guidText,
                                                              char* nameOut, void* userData)
{
    if (kind != 0 || guidText == nullptr || nameOut == nullptr) {
        return 0;
    }
    // The user data must be the template itself and must outlive the service's callbacks. One time
    // value serves the whole name, so {date} and {time} agree across midnight.
    const std::string name = static_cast<StorageNameTemplate*>(userData)->Expand(guidText, std::time(nullptr));
    if (name.empty()) {
        return 0;
    }
    std::memcpy(nameOut, name.c_str(), name.size() + 1);  // at most 259 bytes and the NUL
    return 1;
}

}  // namespace zendrohost
