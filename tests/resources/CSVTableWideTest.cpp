/*
 * Parses short UTF-16 texts into a table and compares its rows, padding and inconsistency flag
 * with what is expected. Most checks parse into a fresh table through one helper; the append test
 * keeps one table through several parses, so their order matters there. Reads outside the table
 * and odd raw bytes are covered as well.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CSVTableWide.h"

namespace {

using Rows = std::vector<std::vector<std::u16string>>;

// The rows are the table after padding, while inconsistent tells whether the rows had different
// lengths as read. Padding evens out the widths, so the flag is the only trace of the difference.
struct Case {
    const char* what;
    std::u16string text;
    Rows rows;
    bool inconsistent;
};

// The length is signed because -1 means text that ends at a zero. Every text given here must parse
// with success, the empty one included.
cCSVTableWide parseText(const std::u16string& text) {
    cCSVTableWide table;
    EXPECT_TRUE(table.parse(text.data(), static_cast<ptrdiff_t>(text.size()), u',', u'"', u'\r',
                            u'\n'));
    return table;
}

// Row ends are taken in pairs: LF LF and LF CR each end one row, but CR LF CR LF is two pairs and
// leaves a row between them. At the end of the text, "a,b," has two cells, while "a,b," and a row
// end has three.
TEST(CSVTableWide, RowsCellsQuotesAndRowEnds) {
    const std::vector<Case> cases = {
        {"CR LF ends one row", u"a,b\r\nc,d", {{u"a", u"b"}, {u"c", u"d"}}, false},
        {"doubled quote inside a quoted cell", u"\"x\"\"y\"", {{u"x\"y"}}, false},
        {"quoted separator and row end", u"\"a,b\r\nc\",d", {{u"a,b\r\nc", u"d"}}, false},
        {"LF LF swallows the blank line", u"a,b\n\nc", {{u"a", u"b"}, {u"c", u""}}, true},
        {"LF CR is one row end", u"a\n\rb", {{u"a"}, {u"b"}}, false},
        {"CR LF CR LF leaves a row with one empty cell", u"a\r\n\r\nb",
         {{u"a"}, {u""}, {u"b"}}, false},
        {"separator at the very end opens no cell", u"a,b,", {{u"a", u"b"}}, false},
        {"separator before a row end gives an empty cell", u"a,b,\n", {{u"a", u"b", u""}}, false},
        {"longer later row widens earlier rows", u"a,b\nc,d,e",
         {{u"a", u"b", u""}, {u"c", u"d", u"e"}}, true},
        {"unclosed quote takes the rest", u"a,\"b,c\nd", {{u"a", u"b,c\nd"}}, false},
        {"text after a closing quote is dropped", u"\"a\"xyz,b", {{u"a", u"b"}}, false},
        {"quote inside an unquoted cell is literal", u"a\"b,c", {{u"a\"b", u"c"}}, false},
        {"empty cells between separators", u",,x", {{u"", u"", u"x"}}, false},
        {"empty text adds no row", u"", {}, false},
        {"a lone row end gives one empty cell", u"\n", {{u""}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cCSVTableWide table = parseText(c.text);
        EXPECT_EQ(table.rows, c.rows);
        EXPECT_EQ(table.isInconsistent(), c.inconsistent);
    }
}

TEST(CSVTableWide, CellsOutsideTheTableGiveTheDefaultText) {
    cCSVTableWide table = parseText(u"a,b\nc,d,e");
    // A text other than the empty one tells a cell outside the table from a padding cell.
    table.defaultText.assign(1, u'?');
    EXPECT_EQ(table.getCell(0, 2), u"");  // a padding cell, not outside
    EXPECT_EQ(table.getCell(1, 2), u"e");
    // The table has 2 rows of 3 cells, so these are the nearest places outside on each side.
    for (auto rc : std::vector<std::pair<int, int>>{{-1, 0}, {0, -1}, {2, 0}, {0, 3}})
        EXPECT_EQ(table.getCell(rc.first, rc.second), u"?") << rc.first << "," << rc.second;
}

TEST(CSVTableWide, LengthMinusOneStopsAtTheZeroAndParsesAppend) {
    cCSVTableWide table;
    // The zero sits inside the array, so c,d must not be read.
    const char16_t text[] = u"a,b\0c,d";
    table.parse(text, -1, u',', u'"', u'\r', u'\n');
    EXPECT_EQ(table.rows, (Rows{{u"a", u"b"}}));
    // The new row has one cell and is padded to two, which also turns the flag on.
    table.parse(u"x", -1, u',', u'"', u'\r', u'\n');
    EXPECT_EQ(table.rows, (Rows{{u"a", u"b"}, {u"x", u""}}));
    EXPECT_TRUE(table.isInconsistent());
    // A null text adds no row and leaves the earlier ones in place.
    table.parse(nullptr, -1, u',', u'"', u'\r', u'\n');
    EXPECT_EQ(table.getNumRows(), 2);
}

// The lengths are spelled out because the inputs hold zeros, at which a plain string would stop.
// Those of 15 and 1 bytes end in half a UTF-16 unit. Nothing is compared here; each call just has
// to return.
TEST(CSVTableWide, FuzzEntryHoldsOnOddInput) {
    // Separator, quote and both row ends the same unit, odd byte counts, lone quotes.
    const std::vector<std::string> inputs = {
        std::string("\x2c\0\x2c\0\x2c\0\x2c\0a\0,\0\"\0", 14),
        std::string("\"\0\"\0\n\0\n\0\"\0\"\0\"\0x", 15),
        std::string("\x01", 1),
        std::string(),
    };
    for (const std::string& bytes : inputs)
        fuzzCSVTableWide(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace
