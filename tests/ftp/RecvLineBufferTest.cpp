#include "ftp/RecvLineBuffer.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace
{
using Command = std::pair<std::string, std::string>;

// Feeds the blocks one after another, cutting lines after each, as the
// session does, and returns every command popped.
std::vector<Command> Feed(RecvLineBuffer& buffer, const std::vector<std::string>& blocks)
{
    std::vector<Command> commands;
    for (const auto& block : blocks) {
        EXPECT_EQ(buffer.Append(block.data(), static_cast<int32_t>(block.size())),
                  RecvLineBuffer::AppendResult::Stored);
        buffer.ExtractLines();
        Command command;
        while (buffer.PopCommand(command.first, command.second)) {
            commands.push_back(command);
        }
    }
    return commands;
}
}  // namespace

TEST(RecvLineBufferTest, CutsCommandLines)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> blocks;
        std::vector<Command> expected;
    };
    const std::string longVerb(2000, 'v');
    const std::vector<Case> cases = {
        {"split across blocks", {"USER b", "ob\r\n"}, {{"USER", "bob"}}},
        {"two in one block", {"NOOP\r\nSYST\r\n"}, {{"NOOP", ""}, {"SYST", ""}}},
        {"verb upper-cased, parameter kept", {"user Bob\r\n"}, {{"USER", "Bob"}}},
        {"second space stays in the parameter", {"CWD  docs\r\n"}, {{"CWD", " docs"}}},
        {"lone LF stays inside the line", {"USER bob\n", "NOOP\r\n"}, {{"USER", "bob\nNOOP"}}},
        {"a lone CR stays inside the line", {"NOOP\rUSER bob\r\n"}, {{"NOOP\rUSER", "bob"}}},
        {"CR at the end of a block waits", {"NOOP\r", "\n"}, {{"NOOP", ""}}},
        {"CR CR LF keeps the first CR", {"NOOP\r\r\n"}, {{"NOOP\r", ""}}},
        {"NUL stays inside the line", {std::string("USER bo\0b\r\n", 11)}, {{"USER", std::string("bo\0b", 4)}}},
        {"no line end yet", {"NOOP"}, {}},
        {"long verb stays whole", {longVerb + "\r\n"}, {{std::string(2000, 'V'), ""}}},
        {"empty line", {"\r\n"}, {{"", ""}}},
    };
    for (const auto& c : cases) {
        RecvLineBuffer buffer;
        EXPECT_EQ(Feed(buffer, c.blocks), c.expected) << c.name;
    }
}

TEST(RecvLineBufferTest, UnterminatedLineIsBoundedAndTerminatedTrafficIsNot)
{
    RecvLineBuffer buffer;
    const std::string chunk(100, 'x');
    int appended = 0;
    while (buffer.Append(chunk.data(), 100) == RecvLineBuffer::AppendResult::Stored) {
        buffer.ExtractLines();
        ASSERT_LT(++appended, 1000);
    }
    EXPECT_GE(appended * 100, 8192);
    EXPECT_LE(buffer.PendingBytes(), RecvLineBuffer::kMaxPendingBytes);

    // A long stream of complete lines never hits the bound, and the buffer
    // does not grow for it.
    RecvLineBuffer steady;
    for (int i = 0; i < 10000; ++i) {
        ASSERT_EQ(Feed(steady, {"NOOP\r\n"}).size(), 1u);
    }
    EXPECT_EQ(steady.Capacity(), RecvLineBuffer::kInitialCapacity);
}

TEST(RecvLineBufferTest, ClearDropsPartialAndPendingLines)
{
    RecvLineBuffer buffer;
    const std::string bytes = "NOOP\r\nPARTIAL";
    buffer.Append(bytes.data(), static_cast<int32_t>(bytes.size()));
    buffer.ExtractLines();
    buffer.Clear();
    std::string verb, param;
    EXPECT_FALSE(buffer.PopCommand(verb, param));
    EXPECT_EQ(buffer.PendingBytes(), 0);
}

TEST(RecvLineBufferTest, ControlCharactersAreEveryByteBelowSpaceButTab)
{
    for (int byte = 0; byte < 256; ++byte) {
        const std::string text = std::string("name") + static_cast<char>(byte) + "x";
        const bool control = byte < 0x20 && byte != '\t';
        EXPECT_EQ(RecvLineBuffer::HasControlCharacter(text), control) << "byte " << byte;
    }
    EXPECT_FALSE(RecvLineBuffer::HasControlCharacter(""));
    EXPECT_FALSE(RecvLineBuffer::HasControlCharacter("caf\xc3\xa9 \xe4\xb8\xad.jpg"));
}
