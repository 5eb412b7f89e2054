#include "log/LogText.h"

#include <gtest/gtest.h>

TEST(LogTextTest, ControlCharactersAreEscapedAndEverythingElseKept)
{
    struct Case
    {
        std::string text;
        std::string escaped;
    };
    const Case cases[] = {
        {"plain name.jpg", "plain name.jpg"},
        {"real.jpg\n-rwx FORGED.jpg", "real.jpg\\x0a-rwx FORGED.jpg"},
        {"a\rb\tc", "a\\x0db\\x09c"},
        {std::string("nul\0here", 8), "nul\\x00here"},
        {"\x1b[2Jclear", "\\x1b[2Jclear"},
        {"del\x7f", "del\\x7f"},
        {"caf\xc3\xa9 \xe4\xb8\xad", "caf\xc3\xa9 \xe4\xb8\xad"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EscapeControlCharacters(c.text), c.escaped);
        EXPECT_EQ(ClientText(c.text), c.escaped);
    }
}

TEST(LogTextTest, ClientTextIsCutAtTheBoundWithAMarkerAndNeverInsideACharacter)
{
    const std::string user(16 * 1024, 'u');
    EXPECT_EQ(ClientText(user), std::string(512, 'u') + "...[15872 more bytes]");
    EXPECT_EQ(ClientText(std::string(512, 'x')), std::string(512, 'x'));
    // A three-byte character across the cut is left out whole.
    const std::string wide = std::string(510, 'w') + "\xe4\xb8\xad" + "tail";
    EXPECT_EQ(ClientText(wide), std::string(510, 'w') + "...[7 more bytes]");
    // The bound counts the text before escaping.
    EXPECT_EQ(ClientText(std::string(10, '\n'), 4), "\\x0a\\x0a\\x0a\\x0a...[6 more bytes]");
}
