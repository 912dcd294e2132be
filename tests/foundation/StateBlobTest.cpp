// The state blob that hosts store: layout, round trip, refusals and damaged input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/PlugWrap/StateBlob.h"

namespace {

using namespace std::string_literals;
using PlugWrap::makeStateBlob;
using PlugWrap::parseStateBlob;
using PlugWrap::tStateMap;

// Takes a std::string because blobs contain zero bytes. Callers build it with an explicit length
// or the s suffix; a plain literal would end at the first zero.
std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// What one call of parseStateBlob gave: its result and its two output arguments, both empty before
// the call.
struct sParsed {
    bool ok;
    tStateMap state;
    std::string error;
};

// The size is passed separately so that a test can offer a cut blob without copying it. It must
// not be larger than the blob.
sParsed parse(const std::vector<uint8_t>& blob, size_t size) {
    sParsed p;
    p.ok = parseStateBlob(blob.data(), size, p.state, p.error);
    return p;
}
sParsed parse(const std::vector<uint8_t>& blob) { return parse(blob, blob.size()); }

// Covers the awkward texts: an empty value, an empty key and bytes outside ASCII. The map iterates
// in key order, so the empty key comes first, then Empty, Kit, StateProductName and Volume.
const tStateMap kSample = {
    {"Volume", "0.100000001"},
    {"StateProductName", "Pelmor"},
    {"Kit", "Studio \xC3\xA9 kit"},
    {"Empty", ""},
    {"", "no name"},
};

// A blob as written before the pair count: the magic, then the pairs.
std::vector<uint8_t> legacyBlob(const tStateMap& state) {
    // The pair a = 1 becomes the bytes PELM, a, 0, 1, 0. Each text has its own zero byte, so an
    // empty one is a zero byte alone.
    std::string b = "PELM";
    for (const auto& entry : state)
        b += entry.first + std::string(1, '\0') + entry.second + std::string(1, '\0');
    return bytesOf(b);
}

TEST(StateBlobTest, WritesMagicThenThePairCountThenPairsInKeyOrder) {
    // An empty map gets no pair count, only the four bytes of the magic.
    EXPECT_EQ(makeStateBlob({}), bytesOf("PELM"));
    const tStateMap state = {{"b", "2"}, {"a", "1"}, {"B", ""}};
    // Keys are ordered by byte value, so B comes before a. The literal is split because \0
    // directly followed by a digit would be read as one octal escape. The length is 4 for the
    // magic, 9 for the count pair and 11 for the three pairs, 24 in all.
    EXPECT_EQ(makeStateBlob(state), bytesOf(std::string("PELM#pairs\0" "3\0B\0\0a\0" "1\0b\0" "2\0", 24)));
}

TEST(StateBlobTest, CutsTextsAtAZeroByte) {
    // A zero byte ends a text in the blob, so writing one from inside a text would add a string
    // and shift every pair after it.
    const tStateMap state = {{std::string("ke\0y", 4), std::string("va\0lue", 6)}};
    EXPECT_EQ(makeStateBlob(state), bytesOf(std::string("PELM#pairs\0" "1\0ke\0va\0", 19)));
}

TEST(StateBlobTest, RoundTrip) {
    const sParsed p = parse(makeStateBlob(kSample));
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.state, kSample);
    EXPECT_EQ(p.error, "");
}

// One row of a parse table: the blob, whether it is accepted, and the exact error text, which is
// empty for an accepted blob.
struct sCase {
    const char* what;
    std::string blob;
    bool ok;
    tStateMap state;  // when ok
    std::string error;
};

template <size_t N>
void expectParsed(const sCase (&cases)[N]) {
    for (const sCase& c : cases) {
        // Adds the name of the case to a failure message, since all rows share the same checks.
        SCOPED_TRACE(c.what);
        const sParsed p = parse(bytesOf(c.blob));
        EXPECT_EQ(p.ok, c.ok);
        EXPECT_EQ(p.error, c.error);
        if (c.ok) {
            EXPECT_EQ(p.state, c.state);
        }
    }
}

TEST(StateBlobTest, AcceptsAndRefusesAsTheLayoutSays) {
    // Six bytes are the minimum: the magic and the two zero bytes of one empty pair. The size is
    // checked before the magic, so the blob of an empty map is refused as too small although its
    // magic is right.
    const std::string tooSmall = "setStateInformation Failed, to small";
    const std::string notMagic = "setStateInformation Failed, not magic PELM";
    // The count in the messages is the number of texts ended by a zero byte after the magic. An
    // even count with bytes left over means a cut key, as in a, b, tail with count 2. An odd count
    // means a key without a finished value, and then that key is named even if part of its value
    // is there, as in a, b, c, d with count 3.
    const sCase cases[] = {
        {"nothing", "", false, {}, tooSmall},
        {"an empty map's blob", "PELM", false, {}, tooSmall},
        {"five bytes", std::string("PELM\0", 5), false, {}, tooSmall},
        {"other magic", std::string("PELX\0\0", 6), false, {}, notMagic},
        {"lower-case magic", std::string("pelm\0\0", 6), false, {}, notMagic},
        {"empty key and value", std::string("PELM\0\0", 6), true, {{"", ""}}, ""},
        // A blob cut short inside a key: none of it is taken.
        {"no zero byte after the magic", "PELMab", false, {},
         "setStateInformation Failed, odd ending, count = 0, unterminated key: ab"},
        {"bytes after the last zero byte", std::string("PELMa\0b\0tail", 12), false, {},
         "setStateInformation Failed, odd ending, count = 2, unterminated key: tail"},
        {"unprintable bytes of a cut key are shown as ?", std::string("PELMa\0b\0t\x01\xFF", 11), false, {},
         "setStateInformation Failed, odd ending, count = 2, unterminated key: t??"},
        {"a repeated key takes the later value", std::string("PELMk\0" "1\0k\0" "2\0", 12), true, {{"k", "2"}}, ""},
        {"key without value", std::string("PELMkey\0", 8), false, {},
         "setStateInformation Failed, odd ending, count = 1, missing value: key"},
        {"third string without value", std::string("PELMa\0b\0c\0", 10), false, {},
         "setStateInformation Failed, odd ending, count = 3, missing value: c"},
        {"value cut short", std::string("PELMa\0b\0c\0d", 11), false, {},
         "setStateInformation Failed, odd ending, count = 3, missing value: c"},
    };
    expectParsed(cases);
}

// The pair count: checked when it comes first; a blob without it (written before it was
// added) reads as before.
TEST(StateBlobTest, ThePairCountIsChecked) {
    // The count pair does not count itself: a 2 is followed by two pairs, and a cut right after it
    // reports 0 of 2. The s suffix keeps the zero bytes inside the literals.
    const sCase cases[] = {
        {"as many pairs as counted", "PELM#pairs\0" "2\0a\0" "1\0b\0" "2\0"s, true,
         {{"a", "1"}, {"b", "2"}}, ""},
        {"cut after a pair", "PELM#pairs\0" "2\0a\0" "1\0"s, false, {},
         "setStateInformation Failed, cut short: 1 of 2 pairs"},
        {"cut right after the count", "PELM#pairs\0" "2\0"s, false, {},
         "setStateInformation Failed, cut short: 0 of 2 pairs"},
        {"more pairs than counted", "PELM#pairs\0" "1\0a\0" "1\0b\0" "2\0"s, false, {},
         "setStateInformation Failed, 2 pairs where the count says 1"},
        {"a count that is no number", "PELM#pairs\0" "2x\0a\0" "1\0b\0" "2\0"s, false, {},
         "setStateInformation Failed, the pair count is not a number"},
        {"an empty count", "PELM#pairs\0\0"s, false, {},
         "setStateInformation Failed, the pair count is not a number"},
        {"a count with a sign", "PELM#pairs\0+0\0"s, false, {},
         "setStateInformation Failed, the pair count is not a number"},
        {"the count key later is a setting", "PELMa\0" "1\0#pairs\0" "7\0"s, true,
         {{"a", "1"}, {"#pairs", "7"}}, ""},
        {"a blob without a count, as stored before", "PELMa\0" "1\0b\0" "2\0"s, true,
         {{"a", "1"}, {"b", "2"}}, ""},
    };
    expectParsed(cases);
    // A map that holds the count's own key keeps it.
    const tStateMap withKey = {{"#pairs", "x"}, {"a", "1"}};
    // The writer puts its own count pair first, so the map's "#pairs" comes second and is read as
    // an ordinary setting.
    const sParsed p = parse(makeStateBlob(withKey));
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.state, withKey);
}

// Every cut of a blob written now is refused, at a pair boundary as well as inside a text.
TEST(StateBlobTest, EveryPrefixOfACountedBlobIsRefused) {
    const std::vector<uint8_t> blob = makeStateBlob(kSample);
    size_t pairsEnded = 0;
    // Starts at 6 because shorter blobs fail as too small, and stops before the full size, which
    // is accepted.
    for (size_t n = 6; n < blob.size(); ++n) {
        SCOPED_TRACE(n);
        const sParsed p = parse(blob, n);
        EXPECT_FALSE(p.ok);
        // rfind with position 0 can match only at the start, so this tests for the prefix.
        EXPECT_EQ(p.error.rfind("setStateInformation Failed, ", 0), 0u) << p.error;
        size_t strings = 0;
        // Counts the finished texts in the prefix, starting after the magic.
        for (size_t i = 4; i < n; ++i)
            strings += blob[i] == 0;
        // Ends in a zero byte with an even number of texts: the cut lies between two pairs.
        // Without the count such a blob would look complete.
        if (blob[n - 1] == 0 && strings % 2 == 0 && strings >= 2) {
            // The count pair is itself one of the finished pairs, hence the - 1: four texts are
            // the count and one setting, reported as 1 of 5.
            EXPECT_EQ(p.error, "setStateInformation Failed, cut short: " + std::to_string(strings / 2 - 1) + " of " +
                                   std::to_string(kSample.size()) + " pairs");
            ++pairsEnded;
        }
    }
    EXPECT_EQ(pairsEnded, kSample.size());  // right after the count and after every pair but the last
    EXPECT_TRUE(parse(blob).ok);
}

TEST(StateBlobTest, NullBytesAreTooSmall) {
    tStateMap state = {{"kept", "1"}};
    std::string error;
    // The pointer is tested whatever the size says, and the caller's map keeps its content.
    EXPECT_FALSE(parseStateBlob(nullptr, 100, state, error));
    EXPECT_EQ(error, "setStateInformation Failed, to small");
    EXPECT_EQ(state.size(), 1u);
}

TEST(StateBlobTest, RefusedBlobLeavesTheMapAndAcceptedOneReplacesIt) {
    const tStateMap before = {{"kept", "1"}};
    // One blob for each kind of refusal: too small, wrong magic, a missing value and a cut key.
    // The last two hold a complete pair before the damage, so a parser that filled the caller's
    // map as it went would fail here.
    for (const std::string& bad : {std::string("PELM"), std::string("XELM\0\0", 6), std::string("PELMa\0b\0c\0", 10),
                                   std::string("PELMa\0b\0cut", 11)}) {
        tStateMap state = before;
        std::string error;
        EXPECT_FALSE(parseStateBlob(reinterpret_cast<const uint8_t*>(bad.data()), bad.size(), state, error));
        EXPECT_EQ(state, before);
    }
    tStateMap state = before;
    std::string error = "old";
    const std::vector<uint8_t> blob = makeStateBlob({{"new", "2"}});
    ASSERT_TRUE(parseStateBlob(blob.data(), blob.size(), state, error));
    // The old key is gone: an accepted blob replaces the map and does not merge into it. The old
    // error text is cleared as well.
    EXPECT_EQ(state, (tStateMap{{"new", "2"}}));
    EXPECT_EQ(error, "");
}

// A host that hands back a truncated blob written before the pair count: every prefix is
// refused unless it ends right after a value (then it is read as the complete pairs it holds).
TEST(StateBlobTest, EveryPrefixOfALegacyBlob) {
    const std::vector<uint8_t> blob = legacyBlob(kSample);
    // The same order as in the blob, but with access by index, so that the key belonging to a cut
    // can be looked up.
    std::vector<std::pair<std::string, std::string>> pairs(kSample.begin(), kSample.end());
    for (size_t n = 0; n <= blob.size(); ++n) {
        SCOPED_TRACE(n);
        const sParsed p = parse(blob, n);
        if (n < 6) {
            EXPECT_FALSE(p.ok);
            EXPECT_EQ(p.error, "setStateInformation Failed, to small");
            continue;
        }
        size_t strings = 0;
        for (size_t i = 4; i < n; ++i)
            strings += blob[i] == 0;
        const bool cutInsideAText = blob[n - 1] != 0;
        // An even number of finished texts means that the cut text is a key.
        if (cutInsideAText && strings % 2 == 0) {
            EXPECT_FALSE(p.ok);
            size_t start = n;
            // Goes back to the byte after the last zero byte, or to the end of the magic if there
            // is none.
            while (start > 4 && blob[start - 1] != 0)
                --start;
            // The message shows at most 64 bytes of the key. The sample keys are shorter and
            // printable, so they appear unchanged.
            const std::string cut(blob.begin() + static_cast<std::ptrdiff_t>(start),
                                  blob.begin() + static_cast<std::ptrdiff_t>(std::min(n, start + 64)));
            EXPECT_EQ(p.error, "setStateInformation Failed, odd ending, count = " + std::to_string(strings) +
                                   ", unterminated key: " + cut);
            continue;
        }
        // The key is finished but its value is missing or cut. With three texts, 3 / 2 = 1 picks
        // the second pair, whose key is the third text.
        if (strings % 2 == 1) {
            EXPECT_FALSE(p.ok);
            const std::string& key = pairs[strings / 2].first;
            EXPECT_EQ(p.error, "setStateInformation Failed, odd ending, count = " + std::to_string(strings) +
                                   ", missing value: " + key);
            continue;
        }
        ASSERT_TRUE(p.ok) << p.error;
        // The cut falls right after a value, so the first strings / 2 pairs are expected: four
        // texts give two pairs.
        EXPECT_EQ(p.state, tStateMap(pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(strings / 2)));
    }
}

// Damaged bytes never crash; the magic is checked, and whatever is accepted writes back to a
// blob that reads the same again.
TEST(StateBlobTest, FlippedBytes) {
    const std::vector<uint8_t> blob = makeStateBlob(kSample);
    for (size_t at = 0; at < blob.size(); ++at) {
        // Flips the lowest bit, the highest bit or all bits. None of the masks is zero, so the
        // byte does change, and damage in the first four always breaks the magic.
        for (uint8_t mask : {uint8_t(0x01), uint8_t(0x80), uint8_t(0xFF)}) {
            SCOPED_TRACE(testing::Message() << "byte " << at << " ^ " << int(mask));
            std::vector<uint8_t> damaged = blob;
            damaged[at] ^= mask;
            const sParsed p = parse(damaged);
            if (at < 4) {
                EXPECT_FALSE(p.ok);
                EXPECT_EQ(p.error, "setStateInformation Failed, not magic PELM");
                continue;
            }
            // Past the magic both outcomes are possible. A changed letter in a value is just
            // another text, while a lost zero byte joins two texts and upsets the pairs.
            if (!p.ok) {
                EXPECT_EQ(p.error.rfind("setStateInformation Failed, ", 0), 0u) << p.error;
                continue;
            }
            // Accepted data must survive being written and read again, even if it differs from the
            // sample.
            const sParsed again = parse(makeStateBlob(p.state));
            if (p.state.empty())
                continue;  // an empty map writes the 4-byte blob, which is refused
            ASSERT_TRUE(again.ok) << again.error;
            EXPECT_EQ(again.state, p.state);
        }
    }
}

}  // namespace
