// The key-map text reader: which texts are table literals, which entries give key-map values,
// and which keys are named as left out. Anything that is not pure data must be unreadable.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "KeyMapText.h"

namespace {

using tEntries = std::vector<std::pair<int32_t, float>>;

// One text that must be read, with the entries expected from its top level and the skipped keys in
// the order they stand in the text.
struct sReadable {
    const char* name;
    std::string text;
    tEntries entries;
    std::vector<std::string> skipped;
};

TEST(KeyMapText, ReadsTableLiterals) {
    // Values are cut towards zero: 2.9 gives 2 and -3.7 gives -3. The finite 1e300 is held at
    // 2147483647, but 1e999 is too large for a double and its key is skipped. In the escaped key
    // \x30 is '0' and \051 is decimal 51, '3'; with the 6 after it the note is 036. Keys such as
    // Other are passed over silently, while near misses like MAP_KeyMap_42, with two digits, are
    // named.
    const sReadable cases[] = {
        {"keys bracketed and named, others ignored",
         "{ [\"MAP_KeyMap_036\"] = 38, MAP_KeyMap_037 = 40.0, [\"Other\"] = \"x\", nested = { 1, 2 } }",
         {{36, 38.0f}, {37, 40.0f}}, {}},
        {"return, ';' separators, range ends, truncation", "return { MAP_KeyMap_000 = 1; MAP_KeyMap_127 = 2.9; }",
         {{0, 1.0f}, {127, 2.0f}}, {}},
        {"negative towards zero, no blanks, final ';'", "return{MAP_KeyMap_001=-3.7,MAP_KeyMap_002=- 4};",
         {{1, -3.0f}, {2, -4.0f}}, {}},
        {"number forms",
         "{ MAP_KeyMap_005 = 1.5e1, MAP_KeyMap_006 = .5, MAP_KeyMap_007 = 5., MAP_KeyMap_008 = 0x1F,"
         " MAP_KeyMap_009 = 2E+1, MAP_KeyMap_010 = 1e300, MAP_KeyMap_011 = 1e-999 }",
         {{5, 15.0f}, {6, 0.0f}, {7, 5.0f}, {8, 31.0f}, {9, 20.0f}, {10, 2147483647.0f}, {11, 0.0f}}, {}},
        {"comments anywhere",
         "-- head\n{ --[[ a ]] MAP_KeyMap_010 = --[==[ ]] ]==] 3 -- tail\n } -- end",
         {{10, 3.0f}}, {}},
        {"long strings, with \"]]\" inside a deeper one",
         "{ a = [[x]], b = [==[\n]] ]=] ]==], MAP_KeyMap_002 = 5, c = [[\n]] }", {{2, 5.0f}}, {}},
        {"escapes build the key",
         "{ [\"MAP_KeyMap_\\x30\\0516\"] = 7, ['\\a\\b\\f\\n\\r\\t\\v\\\\\\\"\\'\\z   '] = 1 }", {{36, 7.0f}}, {}},
        {"last of a repeated key holds; nil removes",
         "{ MAP_KeyMap_036 = 1, MAP_KeyMap_036 = 2, MAP_KeyMap_037 = 3, MAP_KeyMap_037 = nil }", {{36, 2.0f}}, {}},
        {"keys that are no exact note key are named",
         "{ MAP_KeyMap_999 = 1, xMAP_KeyMap_036 = 2, MAP_KeyMap_036 = '38', MAP_KeyMap_040 = {},"
         " MAP_KeyMap_041 = true, MAP_KeyMap_42 = 1, MAP_KeyMap_043 = 1e999, MAP_KeyMap_128 = 5 }",
         {},
         {"MAP_KeyMap_999", "xMAP_KeyMap_036", "MAP_KeyMap_036", "MAP_KeyMap_040", "MAP_KeyMap_041",
          "MAP_KeyMap_42", "MAP_KeyMap_043", "MAP_KeyMap_128"}},
        {"only the top level counts; values and other keys are no entries",
         "{ inner = { MAP_KeyMap_036 = 1 }, 'MAP_KeyMap_037', [1] = 2, [true] = 3, [{}] = 4 }", {}, {}},
        {"empty table", "{}", {}, {}},
        {"deepest nesting allowed", std::string(64, '{') + std::string(64, '}'), {}, {}},
    };
    for (const sReadable& c : cases) {
        SCOPED_TRACE(c.name);
        tEntries entries;
        std::vector<std::string> skipped;
        // Asserted, because entries and skipped keys mean nothing for a text that was refused.
        ASSERT_TRUE(readKeyMapText(c.text, entries, &skipped));
        EXPECT_EQ(entries, c.entries);
        EXPECT_EQ(skipped, c.skipped);
    }
}

TEST(KeyMapText, RefusesAnythingButData) {
    // Some texts sit right at a limit. 65 nested braces are one more than the deepest readable
    // table, and 100000 open ones must be refused without using up the stack. The escape \300 is
    // above 255, the largest byte. The last text is given the length 10 to include the zero byte
    // after its nine visible characters, so a reader that stopped at the zero would wrongly accept
    // it.
    const std::string texts[] = {
        "",
        "return",
        "nil",
        "5",
        "'x'",
        "{ os.execute('touch /tmp/x') }",
        "{ a = os.exit() }",
        "{ a = b }",
        "{ a = function() end }",
        "]]..os.exit()..[[",
        "{ MAP_KeyMap_036 = 1 }]]..os.execute('x')..[[",
        "{ a = 1 + 2 }",
        "{ a = -'x' }",
        "{ a == 1 }",
        "{ a = 1 } x",
        "{ a = 1 } }",
        "return {} return {}",
        "{};;",
        "; {}",
        "{ a = 1",
        "{ a = 1,, b = 2 }",
        "{ a = 'open }",
        "{ a = \"line\nbreak\" }",
        "{ a = [[ open }",
        "{ --[[ open comment }",
        "{ [[x]] = 1 }",
        "{ [nil] = 1 }",
        "{ nil = 1 }",
        "{ return = 1 }",
        "{ a = 0x }",
        "{ a = 0x1p4 }",
        "{ a = 1e }",
        "{ a = 1.2.3 }",
        "{ a = 3abc }",
        "{ a = '\\q' }",
        "{ a = '\\300' }",
        "{ a = '\\x4' }",
        "{ a = [=[ x ]] }",
        std::string(65, '{') + std::string(65, '}'),
        std::string(100000, '{'),
        std::string("{ a = 1 }\0", 10),
    };
    for (const std::string& text : texts) {
        // Shortened, since one of the texts is 100000 characters long.
        SCOPED_TRACE(text.substr(0, 60));
        // Starts with an entry in it, so the check below proves that a refused text clears what
        // the caller passed in. Texts that begin with a complete table and go wrong after it must
        // not leave that table's entries behind either.
        tEntries entries = {{1, 1.0f}};
        std::vector<std::string> skipped;
        EXPECT_FALSE(readKeyMapText(text, entries, &skipped));
        EXPECT_TRUE(entries.empty());
        EXPECT_TRUE(skipped.empty());
    }
}

}  // namespace
