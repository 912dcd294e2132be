/*
 * Checks the string helpers by comparing their results with fixed values, with the C library, or
 * with a plain recomputation inside the test. Many tests walk a local table of inputs and expected
 * outcomes, and SCOPED_TRACE or a streamed message names the failing row. Output variables and
 * buffers are often filled with a marker first, so that a missing write or a write too far shows
 * up. The tests share no data, but the locale test changes a process-wide setting and has to
 * restore it. The last test feeds damaged input and checks bounds and round trips instead of exact
 * results.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "StringUtils.h"
#include "VqException.h"

namespace {

// Taking ints lets a table list values from 0x80 to 0xFF without narrowing errors, and push_back
// keeps zero bytes that a C literal would end at.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list)
        s.push_back(static_cast<char>(b));
    return s;
}

// Reduces a comparison result to -1, 0 or 1, so tables fix the order and not the size of the
// difference: -25 gives 0 - 1 = -1.
int sign(int v) { return (v > 0) - (v < 0); }

}  // namespace

TEST(StringHash, ShortTextsUseEveryUnitLongTextsEveryEighth) {
    uint32_t expected = 0;
    // For "abc" this runs 97, then 97 * 37 + 98 = 3687, then 3687 * 37 + 99 = 136518; longer sums
    // wrap modulo 2^32.
    for (char16_t c : std::u16string(u"abc"))
        expected = expected * 37u + c;
    EXPECT_EQ(hashWideString(u"abc"), expected);
    EXPECT_EQ(hashWideString(u""), 0u);

    // 16 units: step 2, so the odd positions do not count.
    WideString sixteen = u"0123456789abcdef";
    expected = 0;
    // Only positions 0, 2, ... 14 enter the sum, eight units in all, and the multiplier is 39 here
    // instead of 37.
    for (size_t i = 0; i < 16; i += 2)
        expected = expected * 39u + sixteen[i];
    EXPECT_EQ(hashWideString(sixteen), expected);
    WideString changedOdd = sixteen;
    // Position 1 is stepped over, so two different texts share a hash; equal hashes do not prove
    // equal texts.
    changedOdd[1] = u'X';
    EXPECT_EQ(hashWideString(changedOdd), hashWideString(sixteen));

    // 15 units: every unit counts.
    WideString fifteen = sixteen.substr(0, 15);
    WideString changed15 = fifteen;
    // The same change at position 1 now alters the hash, which places the switch between the two
    // rules at exactly 16 units.
    changed15[1] = u'X';
    EXPECT_NE(hashWideString(changed15), hashWideString(fifteen));

    // Units are taken as unsigned 16-bit values.
    EXPECT_EQ(hashWideString(u"\xFFFF"), 0xFFFFu);
}

TEST(StringCompare, NoCaseFoldsOnlyAsciiLettersAndComparesSignedBytes) {
    struct Case {
        std::string a, b;
        int expectedSign;
    } cases[] = {
        {"abc", "ABC", 0},
        {"Kick", "kICK", 0},
        {"a", "b", -1},
        {"abc", "ab", 1},
        {"ab", "abc", -1},
        {"", "", 0},
        {"[", "{", -1},                  // not letters: no folding
        {bytes({0xE9}), "a", -1},        // 0xE9 is a negative signed char
        {bytes({0xC9}), bytes({0xE9}), -1},  // non-ASCII letters are not folded
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a + " vs " + c.b);
        EXPECT_EQ(sign(compareNoCase(c.a, c.b)), c.expectedSign);
        // The C-string overload has to agree with the std::string one; no row holds an embedded
        // NUL, so both see the same text.
        EXPECT_EQ(sign(compareNoCase(c.a.c_str(), c.b.c_str())), c.expectedSign);
    }
    // Here the exact value counts, not just its sign: 'D' folds to 'd', and 98 - 100 = -2.
    EXPECT_EQ(compareNoCase("ab", "aD"), 'b' - 'd');
    // A null pointer is accepted and compares equal to empty text.
    EXPECT_EQ(compareNoCase(nullptr, ""), 0);
}

TEST(StringCompare, NoCaseWideLowersEachUnitAndComparesUnsigned) {
    struct Case {
        WideString a, b;
        int expectedSign;
    } cases[] = {
        {u"Snare", u"sNARE", 0},
        {u"\u00C4rger", u"\u00E4RGER", 0},  // lower-casing goes beyond ASCII
        {u"ab", u"abc", -1},
        {u"abc", u"ab", 1},
        {u"\xFFFF", u"a", 1},  // unsigned 16-bit difference
        {u"a", u"b", -1},
    };
    // For 0xFFFF against 'a' the unsigned difference is 65535 - 97, which is positive; as a signed
    // 16-bit value the unit would be -1 and sort first.
    for (const Case& c : cases) {
        EXPECT_EQ(sign(compareNoCaseWide(c.a, c.b)), c.expectedSign);
        EXPECT_EQ(sign(compareNoCaseWide(c.a.c_str(), c.b.c_str())), c.expectedSign);
    }
}

TEST(StringNumbers, StringToIntNeedsTheWholeTextAndAFittingValue) {
    struct Case {
        const char* text;
        bool ok;
        // What the output holds after the call, also when ok is false: the number parsed so far, 0
        // if there was none, or the nearest int limit on overflow.
        int value;
    } cases[] = {
        {"12", true, 12},
        {"12 ", false, 12},  // trailing characters: false, value still written
        {"", false, 0},
        {" 12", true, 12},
        {"-7", true, -7},
        {"+3", true, 3},
        {"1a", false, 1},
        {"x", false, 0},
        {"2147483647", true, INT_MAX},
        {"-2147483648", true, INT_MIN},
        {"2147483648", false, INT_MAX},  // out of range is not success
        {"-99999999999999999999", false, INT_MIN},
        {"0x10", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // 555 is not an expected value in any row, so a call that leaves the output unwritten
        // fails.
        int v = 555;
        EXPECT_EQ(stringToInt(c.text, v), c.ok);
        EXPECT_EQ(v, c.value);
    }
    int v = 0;
    // The literal is split because "\02" would be read as one octal escape; the explicit length 3
    // keeps the NUL and the '2' in the string.
    EXPECT_FALSE(stringToInt(std::string("1\0" "2", 3), v));  // an embedded NUL is not whole
}

TEST(StringNumbers, StringToDoubleUsesTheWholeText) {
    struct Case {
        const char* text;
        bool ok;
        // Written on failure too: "1,5" stops at the comma and leaves 1.0, and an overflowing
        // exponent leaves HUGE_VAL.
        double value;
    } cases[] = {
        {"1.5", true, 1.5},    {" 2e3", true, 2000.0}, {"1,5", false, 1.0},
        {"", false, 0.0},      {"-0.25", true, -0.25}, {"3.", true, 3.0},
        {"1e999", false, HUGE_VAL}, {"abc", false, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        double v = 9.0;
        EXPECT_EQ(stringToDouble(c.text, v), c.ok);
        // Exact comparison works because the finite values in the table have exact binary forms.
        EXPECT_EQ(v, c.value);
    }
}

TEST(StringNumbers, FormattingIsPrintfStyle) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {0.1, "0.1"},     {100000.0, "100000"}, {1e6, "1e+06"}, {1.0 / 3.0, "0.333333"},
        {-2.5, "-2.5"},   {0.0, "0"},           {1e-5, "1e-05"}, {123456789.0, "1.23457e+08"},
    };
    for (const Case& c : cases) {
        char printed[64];
        // %g keeps six significant digits and drops trailing zeros, so 123456789 becomes
        // 1.23457e+08. Checking against both the literal and the C library also confirms the table
        // itself.
        std::snprintf(printed, sizeof(printed), "%g", c.value);
        EXPECT_EQ(floatToString(c.value), c.text);
        EXPECT_EQ(floatToString(c.value), printed);
    }
    // A sweep over magnitudes against the C library in the C locale.
    uint64_t seed = 12345;
    for (int i = 0; i < 20000; ++i) {
        // A linear congruential step from a fixed seed, so each run tests the same values;
        // unsigned overflow wraps and is well defined.
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        // The shift leaves 53 bits, which a double holds exactly, and dividing by 2^53 gives a
        // mantissa from 0 up to but not including 1.
        double mantissa = static_cast<double>(seed >> 11) / 9007199254740992.0;
        // The remainder 0 to 79 becomes an exponent from -40 to 39, which reaches both the fixed
        // and the exponent form of %g.
        int exponent = static_cast<int>((seed >> 3) % 80) - 40;
        double v = (seed & 1 ? -1 : 1) * mantissa * std::pow(10.0, exponent);
        char printed[64];
        std::snprintf(printed, sizeof(printed), "%g", v);
        // ASSERT stops at the first mismatch, where EXPECT could report thousands.
        ASSERT_EQ(floatToString(v), printed) << v;
    }
    EXPECT_EQ(intToString(-42), "-42");
    // INT_MIN has no positive counterpart in int, so plain negation before formatting would
    // overflow.
    EXPECT_EQ(intToString(INT_MIN), "-2147483648");
}

// A host may switch the process to a decimal-comma locale; texts must not follow it.
TEST(StringNumbers, IgnoreTheProcessLocale) {
    // Locale names differ between systems; the first one that setlocale accepts is used.
    const char* names[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "de_DE"};
    // A null name only queries the setting. The result is copied because later setlocale calls may
    // overwrite the returned text.
    std::string old = std::setlocale(LC_NUMERIC, nullptr);
    const char* set = nullptr;
    for (const char* n : names)
        if ((set = std::setlocale(LC_NUMERIC, n)) != nullptr)
            break;
    // A failed setlocale changes nothing, so there is nothing to restore before skipping.
    if (!set)
        GTEST_SKIP() << "no decimal-comma locale installed";
    // Both results are collected while the foreign locale is active and checked only after it is
    // restored, so the checks and later tests run under the old setting.
    double v = 0;
    bool ok = stringToDouble("0.5", v);
    std::string text = floatToString(0.25);
    std::setlocale(LC_NUMERIC, old.c_str());
    EXPECT_TRUE(ok);
    EXPECT_EQ(v, 0.5);
    EXPECT_EQ(text, "0.25");
}

TEST(StringNumbers, HexAndVersionTexts) {
    struct Case {
        int value, digits;
        const char* text;
    } cases[] = {
        {255, 2, "ff"},   {255, 4, "00ff"}, {-1, 4, "ffff"}, {0x12345678, 4, "5678"},
        {-1, 20, "ffffffffffffffffffff"},  {1, 18, "000000000000000001"}, {7, 0, ""}, {7, -3, ""},
    };
    // The low digits are kept, so 0x12345678 with 4 gives "5678". Past eight digits the sign fills
    // the front, 'f' for -1 and '0' for 1; a count of zero or less gives empty text.
    for (const Case& c : cases)
        EXPECT_EQ(toHexString(c.value, c.digits), c.text);

    EXPECT_EQ(versionToString(0x010203), "1.2.3");
    // Each byte becomes a single character counted up from '0', so 0x0A gives '0' + 10 = ':' and
    // not "10".
    EXPECT_EQ(versionToString(0x0A0000), ":.0.0");
    EXPECT_EQ(versionToString(0x7F020304), "2.3.4");  // bits above 23 are not part of it
}

TEST(StringConversions, NarrowAndWideByteRules) {
    // The byte is widened as a signed char: 0xE9 is -23, which is 0xFFE9 in 16 bits.
    EXPECT_EQ(narrowToWide(bytes({0xE9})), WideString(1, static_cast<WideChar>(0xFFE9)));
    EXPECT_EQ(narrowToWide("Ab"), u"Ab");
    // Only the low byte of each unit survives, so 0x1234 becomes 0x34.
    EXPECT_EQ(wideToNarrow(u"\x1234\x00E9z"), bytes({0x34, 0xE9, 'z'}));
    std::string all;
    // Covers all 256 byte values. Sign extension leaves the low byte intact, so the round trip
    // loses nothing, and the leading zero byte must not end the text.
    for (int b = 0; b < 256; ++b)
        all.push_back(static_cast<char>(b));
    EXPECT_EQ(wideToNarrow(narrowToWide(all)), all);
}

TEST(StringConversions, Utf8AndUtf16) {
    // Holds sequences of one to four bytes. The literal is broken before "e" because a hex escape
    // would take that letter as another digit.
    const char* utf8 = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80";
    WideString wide = u"Gr\u00FC\u00DFe \u20AC \U0001F600";
    EXPECT_EQ(utf8ToWideString(utf8), wide);
    EXPECT_EQ(wideToUtf8(wide), utf8);
    EXPECT_EQ(utf8ToWideString(nullptr), u"");
    // Bytes that start no legal sequence become U+FFFD, one each; the rest still decodes.
    struct Bad {
        std::string in;
        WideString out;
    } bad[] = {
        {bytes({0x80}), u"\uFFFD"},
        {bytes({'a', 0xF0, '4'}), u"a\uFFFD" u"4"},
        {bytes({0xC0, 0x80, 'z'}), u"\uFFFD\uFFFDz"},
        {bytes({0xE2, 0x82}), u"\uFFFD\uFFFD"},
        {bytes({0xED, 0xA0, 0x80}), u"\uFFFD"},
        {bytes({0xF8, 0x88, 0x80, 0x80, 0x80}), u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
    };
    // The surrogate form ED A0 80 counts as one unit and gives a single U+FFFD, while the cut E2
    // 82 gives two and the five-byte form gives five.
    for (const Bad& b : bad)
        EXPECT_EQ(utf8ToWideString(b.in.c_str()), b.out) << ::testing::PrintToString(b.in);
    // Unpaired surrogates never become invalid UTF-8.
    WideString lone = u"a";
    lone.push_back(static_cast<WideChar>(0xD800));
    lone.push_back(u'b');
    lone.push_back(static_cast<WideChar>(0xDC00));
    EXPECT_EQ(wideToUtf8(lone), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
    // 0xE000 lies just past the low surrogates, which end at 0xDFFF. The high surrogate is
    // therefore replaced alone, and the unit after it is still encoded normally.
    WideString badPair = {static_cast<WideChar>(0xD800), static_cast<WideChar>(0xE000)};
    EXPECT_EQ(wideToUtf8(badPair), "\xEF\xBF\xBD\xEE\x80\x80");
}

TEST(StringConversions, IntArraysStopAtNPlusOneAndAreTerminated) {
    struct Case {
        std::string text;
        // Limits the characters, not the ints: the terminating zero comes on top, so the array
        // needs n + 1 places. With -1 not even the terminator is written.
        int n;
        std::vector<int> expected;  // what is written, the rest stays untouched
    } cases[] = {
        {"abc", 5, {97, 98, 99, 0}},
        {"abc", 3, {97, 98, 99, 0}},
        {"abc", 2, {97, 98, 0}},  // always terminated, never more than n + 1 ints
        {"", 4, {0}},
        {bytes({0xE9}), 1, {-23, 0}},
        {"abc", 0, {0}},
        {"abc", -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " n=" + std::to_string(c.n));
        // 777 cannot come from a single byte, so any element that still holds it was not written.
        std::vector<int> array(8, 777);
        stringToIntArray(c.text, c.n, array.data());
        for (size_t i = 0; i < array.size(); ++i)
            EXPECT_EQ(array[i], i < c.expected.size() ? c.expected[i] : 777) << i;
    }
    std::vector<int> array(4, 777);
    // Two of the three units fit before the zero. Wide units stay unsigned, so 0xFFE9 arrives as
    // 65513, where the narrow form gave -23.
    wideStringToIntArray(WideString(1, static_cast<WideChar>(0xFFE9)) + u"AB", 2, array.data());
    EXPECT_EQ(array, (std::vector<int>{0xFFE9, 65, 0, 777}));

    // Each int is cut to 16 bits, so 0x10041 becomes 'A'; the zero ends the text and 67 is not
    // read.
    int ints[] = {0x10041, 66, 0xFFFF, 0, 67};
    EXPECT_EQ(intArrayToWide(ints), WideString(u"AB") + static_cast<WideChar>(0xFFFF));
    EXPECT_EQ(intArrayToWide(nullptr), u"");
}

TEST(StringUtilities, ReadTokenAndSkipToNextLine) {
    std::string token;
    const char* text = "abc,def";
    // The delimiters form a set, since ',' alone ends the token. The returned pointer stands on
    // the delimiter, so a caller has to step over it before reading on.
    const char* at = readToken(text, token, ",;");
    EXPECT_EQ(token, "abc");
    EXPECT_EQ(at, text + 3);
    at = readToken("abc", token, ",");
    EXPECT_EQ(token, "abc");
    // With no delimiter found, the pointer stops on the terminator.
    EXPECT_EQ(*at, 0);

    struct Case {
        const char* text;
        // Offset of the next line's start. CR LF counts as one break but LF CR as two, 0x1A also
        // ends a line, and text without a break leads to its terminator.
        ptrdiff_t next;
    } cases[] = {
        {"x\r\ny", 3}, {"x\n\ny", 2}, {"x\ry", 2}, {"x\x1Ay", 2},
        {"x\n\ry", 2}, {"xyz", 3},    {"", 0},     {"\r\n", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(skipToNextLine(c.text) - c.text, c.next);
    }
}

TEST(StringUtilities, ReplaceNeverSearchesInsertedText) {
    struct Case {
        const char *text, *search, *with, *result;
    } cases[] = {
        {"aaa", "a", "aa", "aaaaaa"},
        {"abcabc", "bc", "", "aa"},
        {"abc", "", "x", "abc"},
        {"abab", "ab", "ba", "baba"},
        {"", "a", "b", ""},
    };
    // In the "abab" row the result "baba" contains a new "ab" across the join, and it must stay.
    // An empty search text changes nothing.
    for (const Case& c : cases) {
        std::string s = c.text;
        replaceAll(s, c.search, c.with);
        EXPECT_EQ(s, c.result);
        EXPECT_EQ(replaceAllCopy(c.text, c.search, c.with), c.result);
    }
    // Only spaces and plus signs are rewritten; '%' is left as it is, so text that is already
    // encoded does not get encoded twice.
    EXPECT_EQ(urlEncodeSpaceAndPlus("a b+c%20"), "a%20b%2Bc%20");
}

TEST(StringUtilities, SplitKeepsEmptyPieces) {
    struct Case {
        const char *text, *delimiter;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a,,b", ",", {"a", "", "b"}},
        {"a,", ",", {"a", ""}},
        {"", ",", {""}},
        {"a::b::", "::", {"a", "b", ""}},
        {"abc", "", {"abc"}},  // an empty delimiter cannot split
    };
    // Each delimiter adds one piece, so two in "a::b::" give three, the last one empty; empty text
    // still yields one empty piece.
    for (const Case& c : cases) {
        std::vector<std::string> pieces;
        splitString(c.text, c.delimiter, pieces);
        EXPECT_EQ(pieces, c.pieces) << c.text;
    }
    // Pieces are appended and the vector is not cleared, so a caller that reuses one keeps its old
    // entries.
    std::vector<std::string> pieces{"keep"};
    splitString("x", ",", pieces);
    EXPECT_EQ(pieces, (std::vector<std::string>{"keep", "x"}));
}

TEST(StringUtilities, TrimSpacesInPlace) {
    struct Case {
        const char* text;
        const char* result;
    } cases[] = {
        {"  ab  ", "ab"}, {"ab", "ab"}, {"", ""}, {"   ", ""}, {" a", "a"}, {"\tab ", "\tab"},
    };
    for (const Case& c : cases) {
        char buf[32];
        // The function edits its argument, so each literal is copied into a writable buffer first.
        std::strcpy(buf, c.text);
        char* last = trimSpaces(buf);
        EXPECT_STREQ(buf, c.result);
        size_t n = std::strlen(c.result);
        // The result points to the last character kept, which is buf + 1 for "  ab  "; when
        // nothing remains it is buf itself. Tabs are not trimmed.
        EXPECT_EQ(last, n == 0 ? buf : buf + n - 1);
    }
}

TEST(StringBytes, ReadInt32AndReadInt64HighWordFirst) {
    // The low byte comes first, so 78 56 34 12 reads as 0x12345678. The returned position is just
    // past the bytes read, which lets calls be chained.
    const uint8_t data[] = {0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF};
    int32_t v = 0;
    EXPECT_EQ(readInt32(data, data + 8, v), data + 4);
    EXPECT_EQ(v, 0x12345678);
    EXPECT_EQ(readInt32(data + 4, data + 8, v), data + 8);
    EXPECT_EQ(v, -1);

    // The two words come high word first although the bytes within each are low byte first: 1
    // lands in the upper half and 2 in the lower.
    const uint8_t wide[] = {1, 0, 0, 0, 2, 0, 0, 0};
    int64_t w = 0;
    EXPECT_EQ(readInt64(wide, wide + 8, w), wide + 8);
    EXPECT_EQ(w, (int64_t(1) << 32) | 2);
    const uint8_t negLow[] = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(readInt64(negLow, negLow + 8, w), negLow + 8);
    EXPECT_EQ(w, int64_t(0xFFFFFFFF));  // the low word is not sign-extended

    const char* chars = reinterpret_cast<const char*>(data);
    EXPECT_EQ(readInt32(chars, chars + 4, v), chars + 4);
}

TEST(StringBytes, ShortDataThrowsEndOfFileAndWritesNothing) {
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (int left = 0; left < 8; ++left) {
        SCOPED_TRACE(left);
        int64_t w = 99;
        EXPECT_THROW(readInt64(data, data + left, w), xEOFException);
        EXPECT_EQ(w, 99);
        // Four bytes are enough for readInt32, so only 0 to 3 remaining bytes must make it throw.
        if (left < 4) {
            int32_t v = 99;
            try {
                readInt32(data, data + left, v);
                // Reached only when the call returns normally, which would otherwise skip the
                // message check unnoticed.
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "End of file error");
            }
            EXPECT_EQ(v, 99);
        }
    }
    int32_t v = 0;
    // The remaining length is negative here; taken as unsigned it would look huge and let the read
    // go on.
    EXPECT_THROW(readInt32(data + 4, data, v), xEOFException);  // end before the position
    EXPECT_THROW(readInt32(static_cast<const uint8_t*>(nullptr), nullptr, v), xEOFException);
}

TEST(StringUtf8, ConvertToUtf32LikeTheReferenceConverter) {
    struct Case {
        const char* name;
        std::string in;
        // Lenient mode only turns surrogates into U+FFFD; overlong forms and values above U+10FFFF
        // are still rejected.
        bool lenient;
        size_t targetSize;
        // In these rows 0 means all input converted, 1 a sequence cut off by the end, 2 a full
        // target and 3 an illegal sequence. F8 88 gives 1 and not 3, so the length is tested
        // before legality.
        int result;
        // Bytes before the sequence that stopped the conversion; that sequence itself is not
        // consumed.
        size_t consumed;
        std::vector<uint32_t> out;
    } cases[] = {
        {"ascii, 2, 3 and 4 bytes", "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", false, 8, 0, 10,
         {0x41, 0xE9, 0x20AC, 0x1F600}},
        {"overlong C0 80", bytes({0xC0, 0x80}), false, 8, 3, 0, {}},
        {"surrogate strict", bytes({0xED, 0xA0, 0x80}), false, 8, 3, 0, {}},
        {"surrogate lenient", bytes({0xED, 0xA0, 0x80}), true, 8, 0, 3, {0xFFFD}},
        {"ED 9F BF is legal", bytes({0xED, 0x9F, 0xBF}), false, 8, 0, 3, {0xD7FF}},
        {"cut sequence", bytes({0x61, 0xE2, 0x82}), false, 8, 1, 1, {0x61}},
        {"lone continuation", bytes({0x80}), false, 8, 3, 0, {}},
        {"bad continuation", bytes({0x61, 0xC3, 0x28}), false, 8, 3, 1, {0x61}},
        {"E0 overlong", bytes({0xE0, 0x80, 0x80}), true, 8, 3, 0, {}},
        {"F0 overlong", bytes({0xF0, 0x80, 0x80, 0x80}), false, 8, 3, 0, {}},
        {"above U+10FFFF", bytes({0xF4, 0x90, 0x80, 0x80}), true, 8, 3, 0, {}},
        {"lead F5", bytes({0xF5, 0x80, 0x80, 0x80}), false, 8, 3, 0, {}},
        {"five-byte form", bytes({0xF8, 0x88, 0x80, 0x80, 0x80}), false, 8, 3, 0, {}},
        {"five-byte form cut", bytes({0xF8, 0x88}), false, 8, 1, 0, {}},
        {"target full", "ab\xC3\xA9", false, 1, 2, 1, {0x61}},
        {"target full mid", "a\xC3\xA9" "b", false, 1, 2, 1, {0x61}},
        {"max code point", bytes({0xF4, 0x8F, 0xBF, 0xBF}), false, 8, 0, 4, {0x10FFFF}},
        {"empty", "", false, 8, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint8_t* src = reinterpret_cast<const uint8_t*>(c.in.data());
        const uint8_t* pos = src;
        // The extra element lies past the limit given to the converter and must keep its marker.
        std::vector<uint32_t> target(c.targetSize + 1, 0xDEADu);
        uint32_t* out = target.data();
        // pos and out are advanced by the call, so afterwards they show how much was read and
        // written.
        int r = convertUtf8ToUtf32(pos, src + c.in.size(), out, target.data() + c.targetSize, c.lenient);
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(static_cast<size_t>(pos - src), c.consumed);
        EXPECT_EQ(std::vector<uint32_t>(target.data(), out), c.out);
        EXPECT_EQ(target[c.targetSize], 0xDEADu);
    }
}

TEST(StringDigest, Crc32MatchesTheStandardCheckValueAndChains) {
    const char* digits = "123456789";
    const uint8_t* p = reinterpret_cast<const uint8_t*>(digits);
    EXPECT_EQ(crc32Update(p, p + 9, 0), 0xCBF43926u);
    // The result of one block is the start value for the next, and an empty block returns its
    // start value unchanged.
    uint32_t part = crc32Update(p, p + 4, 0);
    EXPECT_EQ(crc32Update(p + 4, p + 9, part), 0xCBF43926u);
    EXPECT_EQ(crc32Update(p, p, 0x1234u), 0x1234u);
    // Lengths that are not multiples of four, against a plain bitwise CRC.
    std::vector<uint8_t> data(37);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 73 + 5);
    // Lengths 0 to 37 include each remainder modulo four.
    for (size_t n = 0; n <= data.size(); ++n) {
        uint32_t c = 0xFFFFFFFFu;
        for (size_t i = 0; i < n; ++i) {
            c ^= data[i];
            // One step per bit: the mask 0 - (c & 1) is all ones when the low bit is set and zero
            // otherwise, so the polynomial is applied only then.
            for (int k = 0; k < 8; ++k)
                c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
        EXPECT_EQ(crc32Update(data.data(), data.data() + n, 0), ~c) << n;
    }
}

TEST(StringSystem, NoBrowserVersionOnThisPlatform) { EXPECT_EQ(getInternetExplorerVersion(), ""); }

// Every prefix of each seed text, and each seed with every byte flipped: the parsers
// answer with a result code or a default, stay inside their buffers and never grow the
// output beyond the input.
TEST(StringBadInput, ParsersSurviveTruncationAndFlippedBytes) {
    const std::string seeds[] = {
        "12345", " -2147483648", "1.5e-3", "0x1p4", "nan", "inf", "1e99999",
        "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", bytes({0xED, 0xA0, 0x80, 0xF4, 0x8F, 0xBF, 0xBF}),
        bytes({0xFC, 0x84, 0x80, 0x80, 0x80, 0x80, 0x41}),
    };
    std::vector<std::string> inputs;
    for (const std::string& s : seeds) {
        for (size_t n = 0; n <= s.size(); ++n)
            inputs.push_back(s.substr(0, n));
        // 0x80 swaps ASCII and non-ASCII bytes, 0x40 swaps continuation and lead bytes such as
        // 0x80 and 0xC0, and 0xFF inverts every bit.
        for (size_t i = 0; i < s.size(); ++i)
            for (int mask : {0x80, 0xFF, 0x40}) {
                std::string t = s;
                t[i] = static_cast<char>(t[i] ^ mask);
                inputs.push_back(t);
            }
    }
    for (const std::string& in : inputs) {
        SCOPED_TRACE(::testing::PrintToString(in));
        int iv = 0;
        double dv = 0;
        // The results are ignored, because the damaged text has no expected value here.
        stringToInt(in, iv);
        stringToDouble(in, dv);

        for (bool lenient : {false, true}) {
            const uint8_t* src = reinterpret_cast<const uint8_t*>(in.data());
            const uint8_t* end = src + in.size();
            // Each code point uses at least one byte, so as many elements as input bytes are
            // enough; the one added is the guard.
            std::vector<uint32_t> target(in.size() + 1, 0xDEADu);
            const uint8_t* pos = src;
            uint32_t* out = target.data();
            int r = convertUtf8ToUtf32(pos, end, out, target.data() + in.size(), lenient);
            EXPECT_GE(r, 0);
            EXPECT_LE(r, 3);
            EXPECT_GE(pos, src);
            EXPECT_LE(pos, end);
            EXPECT_LE(out, target.data() + in.size());
            EXPECT_EQ(target[in.size()], 0xDEADu);
            if (r == 0) {
                EXPECT_EQ(pos, end);
            }
        }
        // Flipping 0x80 with mask 0x80 gives such a NUL.
        std::string cstr(in.c_str());  // the C-text view ends at an embedded NUL
        WideString w = utf8ToWideString(cstr.c_str());
        // No byte yields more than one unit: a bad byte gives one, and four bytes give a surrogate
        // pair.
        EXPECT_LE(w.size(), cstr.size()) << ::testing::PrintToString(std::vector<int>(w.begin(), w.end()));
        std::string back = wideToUtf8(w);
        // A single unit needs at most three bytes, and a pair needs four for its two units.
        EXPECT_LE(back.size(), 3 * w.size());
        EXPECT_EQ(utf8ToWideString(back.c_str()), w);  // the decoded text is well-formed
    }
}
