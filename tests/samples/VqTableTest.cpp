/*
 * Checks how cVqTable turns tab-separated text into rows of cells, and how its two families of
 * readers treat cells that are absent or malformed. The parsing tests compare getRows() with
 * literal expected rows, whereas the reader tests parse one short text and probe it by zero-based
 * row and column. Optional readers hand back the caller's default; required ones throw
 * xVqFormatException, which requiredError turns into a string for the last two tests. The final
 * test feeds in every prefix of one text and derives the expected row count itself, independently
 * of the parser.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VqException.h"
#include "VqTable.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

struct ParseCase {
    const char* label;
    // A std::string rather than a C string, so that a case can carry a NUL byte.
    std::string text;
    Rows rows;
};

TEST(VqTable, ParsesLinesCellsAndComments) {
    // Blank, comment and block lines still yield an empty row, which keeps row indexes equal to
    // line indexes: in the first case "c" is on the fourth line and lands in row 3. The NUL case
    // passes its length, 7, because the constructor would otherwise stop at the NUL itself. The
    // Ctrl-Z case joins two strings because "\x1ab" would be read as one longer hex escape.
    const std::vector<ParseCase> cases = {
        {"four lines", "a\tb\n\n;c\nc", {{"a", "b"}, {}, {}, {"c"}}},
        {"two tabs enclose an empty cell", "a\t\tb", {{"a", "", "b"}}},
        {"tab before line end adds nothing", "a\tb\t\nz", {{"a", "b"}, {"z"}}},
        {"leading tab", "\tx", {{"", "x"}}},
        {"LF CR is two line ends", "x\n\ry", {{"x"}, {}, {"y"}}},
        {"CR LF is one line end", "x\r\ny", {{"x"}, {"y"}}},
        {"Ctrl-Z ends a line", std::string("a\x1a") + "b", {{"a"}, {"b"}}},
        {"indented semicolon is text", "  ;x\tq", {{"  ;x", "q"}}},
        {"double slash comment", "//c\td\nd", {{}, {"d"}}},
        {"nested blocks", "/*\n/*\n*/\nx\n*/\ny", {{}, {}, {}, {}, {}, {"y"}}},
        {"block opened with text after it", "/* a */\nx\n*/\ny", {{}, {}, {}, {"y"}}},
        {"block close outside a block is text", "*/\tq", {{"*/", "q"}}},
        {"text ends at NUL", std::string("a\tb\0c\td", 7), {{"a", "b"}}},
        {"empty text", "", {}},
        {"single line end", "\n", {{}}},
        {"trailing CR", "a\r", {{"a"}}},
        {"cells keep spaces verbatim", " a \t\"b\" ", {{" a ", "\"b\" "}}},
    };
    for (const ParseCase& c : cases) {
        cVqTable table;
        table.parse(c.text);
        EXPECT_EQ(table.getRows(), c.rows) << c.label;
        EXPECT_EQ(table.getRowCount(), int(c.rows.size())) << c.label;
    }
}

// The first text ends without a line end, yet the second parse starts a new row instead of
// extending "b".
TEST(VqTable, ParseAppendsToExistingRows) {
    cVqTable table;
    table.parse("a\nb");
    table.parse("c");
    EXPECT_EQ(table.getRows(), (Rows{{"a"}, {"b"}, {"c"}}));
}

TEST(VqTable, OptionalReadersFallBackToDefaults) {
    cVqTable table;
    table.parse("12abc\t\t 7\t1e3\t1,5\t-3\t12\t99999999999");
    struct IntCase {
        int column;
        int expected;
    };
    // Leading space is accepted (" 7" gives 7), but trailing text ("12abc"), an empty cell, a
    // value too large for int and a column past the end all give the default.
    for (const IntCase& c : std::vector<IntCase>{{0, -1}, {1, -1}, {2, 7}, {5, -3}, {6, 12}, {7, -1}, {9, -1}})
        EXPECT_EQ(table.getInt(0, c.column, -1), c.expected) << "column " << c.column;
    EXPECT_EQ(table.getDouble(0, 3, 0.0), 1000.0);
    EXPECT_EQ(table.getDouble(0, 4, -2.0), -2.0);  // no locale decimal comma
    EXPECT_EQ(table.getDouble(0, 1, 4.5), 4.5);
    EXPECT_EQ(table.getString(0, 1, "dflt"), "dflt");
    EXPECT_EQ(table.getString(0, 0, "dflt"), "12abc");
    EXPECT_EQ(table.getString(3, 0, "dflt"), "dflt");
    EXPECT_TRUE(table.hasCell(0, 7));
    EXPECT_FALSE(table.hasCell(0, 8));
    EXPECT_FALSE(table.hasCell(1, 0));
    EXPECT_EQ(table.getColumnCount(0), 8);
    EXPECT_EQ(table.getColumnCount(5), 0);
}

// Returns the exception's text, or an empty string when the read succeeds. Other exception types
// are not caught here, so they fail the calling test.
std::string requiredError(const cVqTable& table, char kind, int row, int column) {
    try {
        switch (kind) {
            case 's': table.getRequiredString(row, column, "Invalid stack file (x"); break;
            case 'i': table.getRequiredInt(row, column, "Invalid stack file (x"); break;
            default: table.getRequiredDouble(row, column, "Invalid stack file (x"); break;
        }
    } catch (const xVqFormatException& e) {
        return e.what();
    }
    return "";
}

TEST(VqTable, RequiredReadersNameRowAndColumn) {
    cVqTable table;
    table.parse("a\tb\n\n;c\nc\t12abc\t\t42\t2.5");
    // Positions in messages count from 1, so indexes 2, 0 become row 3, column 1. That row is the
    // comment line, which has no cells.
    EXPECT_EQ(requiredError(table, 's', 2, 0), "Invalid stack file (x (row 3, column 1)");
    EXPECT_EQ(requiredError(table, 's', 3, 2), "Invalid stack file (x (row 4, column 3)");  // empty
    EXPECT_EQ(requiredError(table, 'i', 3, 1), "Invalid stack file (x (row 4, column 2)");  // 12abc
    EXPECT_EQ(requiredError(table, 'd', 3, 0), "Invalid stack file (x (row 4, column 1)");
    EXPECT_EQ(requiredError(table, 'i', 9, 9), "Invalid stack file (x (row 10, column 10)");
    EXPECT_EQ(table.getRequiredString(0, 1, "m"), "b");
    EXPECT_EQ(table.getRequiredInt(3, 3, "m"), 42);
    EXPECT_EQ(table.getRequiredDouble(3, 4, "m"), 2.5);
    EXPECT_EQ(table.getRequiredDouble(3, 3, "m"), 42.0);
    EXPECT_EQ(cVqTable::CalcRowColumnString(0, 0), " (row 1, column 1)");
    EXPECT_EQ(cVqTable::CalcRowColumnString(122, 9), " (row 123, column 10)");
}

// Every prefix of a realistic text parses, and every required read either succeeds or fails
// with exactly the caller's text and the cell's position: nothing else can come out.
TEST(VqTable, EveryPrefixOfATextReadsSafely) {
    const std::string text =
        "/* kit */\r\nKick\t36\t1.5\t\r\n;comment\n\nSnare\t38x\t\t-2\n*/\tHat\t42\t0.25\x1a"
        "Tom\t\t7\n//end";
    for (size_t length = 0; length <= text.size(); ++length) {
        cVqTable table;
        table.parse(text.substr(0, length));
        // One row per line begun.
        int lines = 0;
        // A line counts only once it has a character, so a line end closing the prefix adds no
        // row. CR followed by LF is one end: the prefixes of 10 and 11 characters, ending in CR
        // and CR LF, both count 1, and the "K" after them makes 2.
        for (size_t i = 0; i < length; ++i) {
            const bool start = i == 0 || (text[i - 1] == '\n' || text[i - 1] == '\x1a' ||
                                          (text[i - 1] == '\r' && text[i] != '\n'));
            lines += start ? 1 : 0;
        }
        ASSERT_EQ(table.getRowCount(), lines) << "prefix " << length;
        // Goes one row past the end, and the five columns exceed the four cells of the widest
        // line, so reads outside the table are covered too.
        for (int row = 0; row <= table.getRowCount(); ++row) {
            for (int column = 0; column < 5; ++column) {
                const std::string where = cVqTable::CalcRowColumnString(row, column);
                for (char kind : {'s', 'i', 'd'}) {
                    const std::string error = requiredError(table, kind, row, column);
                    if (!error.empty())
                        EXPECT_EQ(error, "Invalid stack file (x" + where);
                    else
                        EXPECT_TRUE(table.hasCell(row, column)) << "prefix " << length << where;
                }
            }
        }
    }
}

}  // namespace
