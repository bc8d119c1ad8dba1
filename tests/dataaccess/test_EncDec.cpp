/*
 * Checks the text cipher against fixed pairs of plain text and upper-case hex in both directions,
 * with the settings key and one other key. It also checks that deciphering and HexValue read
 * malformed hex by fixed rules rather than failing.
 */
#include "EncDec.h"

#include <gtest/gtest.h>

TEST(EncDec, EnciphersBytesUnderTheRepeatedKey)
{
    struct Case
    {
        const char* why;
        QString text;
        QString hex;
    };
    const Case cases[] = {
        {"the super user's account", "ADMIN", "103322391C"},
        {"three bytes give six upper-case digits", "abc", "30150C"},
        {"Chinese text goes as its code page 936 bytes", QStringLiteral("默认"), "95DBA7BF"},
        {"the key repeats from its start after 13 bytes", "ABCDEFGHIJKLMNOPQ", "10352C34172D72797D72727F7B1F383F21"},
        {"empty text, empty result", "", ""},
    };
    // Each pair must hold both ways; deciphering is also tried on the lower-cased hex.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(EncryptStr(c.text, SettingsCipherKey()), c.hex);
        EXPECT_EQ(DecryptStr(c.hex, SettingsCipherKey()), c.text);
        EXPECT_EQ(DecryptStr(c.hex.toLower(), SettingsCipherKey()), c.text) << "lower-case digits read too";
    }
    // Pins the settings key, so a change to it fails here directly and not only through the pairs.
    EXPECT_EQ(SettingsCipherKey(), "QwopRk5148936");
    EXPECT_EQ(EncryptStr("ADMIN", "KESTO4180"), "0A011E1D01") << "other stores bring their own keys";
}

TEST(EncDec, DecipheringToleratesBadInput)
{
    // Odd lengths and characters that are not hex digits must still decipher without throwing.
    EXPECT_EQ(DecryptStr("103322391C4", SettingsCipherKey()), "ADMIN") << "a trailing single character is ignored";
    EXPECT_EQ(DecryptStr("1", SettingsCipherKey()), "");
    EXPECT_EQ(DecryptStr("G1", SettingsCipherKey()), "P") << "G counts as 0: 0x01 ^ 'Q'";
    EXPECT_EQ(DecryptStr("1Z", SettingsCipherKey()), "A") << "Z counts as 0: 0x10 ^ 'Q'";
}

TEST(EncDec, HexValueCountsOtherCharactersAsZero)
{
    struct Case
    {
        const char* why;
        const char* text;
        int value;
    };
    const Case cases[] = {
        {"empty", "", 0},
        {"upper case", "FF", 255},
        {"lower case", "ff", 255},
        {"most significant digit first", "1A", 26},
        {"a bad low digit is 0", "1G", 16},
        {"a bad high digit is 0", "-F", 15},
        {"only bad digits", "zz", 0},
        {"longer texts", "7FFFFFFF", 0x7FFFFFFF},
    };
    // Each text is converted from Latin-1, so the bad characters reach HexValue unchanged.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(HexValue(QString::fromLatin1(c.text)), c.value);
    }
}
