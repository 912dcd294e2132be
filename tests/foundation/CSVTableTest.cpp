/*
 * Checks a CSV table through its cells, its column search and the counts its parsing functions
 * return. Text is parsed row by row and appended to the table, which then reads as a rectangle as
 * wide as its widest row, with empty texts where a row is shorter. Two helpers turn a table into
 * nested vectors, so that most small cases compare whole tables at once. The later tests cover
 * pointer stability, very wide tables and damaged input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CSVTable.h"

namespace {

typedef std::vector<std::vector<std::string>> tCells;

// Reads through getCell up to the common width, so padding shows up as empty strings and the
// expected tables have to spell it out.
tCells cellsOf(const cCSVTable& t) {
    tCells out;
    for (int r = 0; r < t.getNumRows(); ++r) {
        out.emplace_back();
        for (int c = 0; c < t.getNumColumns(); ++c)
            out.back().push_back(t.getCell(r, c));
    }
    return out;
}

// Passes the length explicitly, so the parser is told where the text ends instead of searching for
// a terminator.
tCells parsed(const std::string& text) {
    cCSVTable t(text.data(), static_cast<ptrdiff_t>(text.size()), ',', '"', '\r', '\n');
    return cellsOf(t);
}

}  // namespace

// Two line break characters in a row, in whatever mix, end a row once. So "a\n\n\nb" reads as a,
// then a break of two characters, then an empty row ended by the third, then b. A separator before
// a break opens one more empty cell, but at the very end of the text it does not.
TEST(CSVTable, RowsFieldsAndLineBreaks) {
    struct Case {
        const char* name;
        std::string text;
        tCells cells;
    } cases[] = {
        {"no final line break pads the last row", "a,b\r\nc", {{"a", "b"}, {"c", ""}}},
        {"a wider row widens the earlier rows", "a,b,c\nd,e,f,g", {{"a", "b", "c", ""}, {"d", "e", "f", "g"}}},
        {"quoted comma, doubled quote and line break", "\"x,\"\"y\nz\",w", {{"x,\"y\nz", "w"}}},
        {"separator before a line break gives an empty cell", "a,b,\nc", {{"a", "b", ""}, {"c", "", ""}}},
        {"separator at the very end adds no cell", "a,b,", {{"a", "b"}}},
        {"one empty line adds no row", "a\n\nb", {{"a"}, {"b"}}},
        {"two empty lines add one empty row", "a\n\n\nb", {{"a"}, {""}, {"b"}}},
        {"LF CR and CR CR end a row once", "a\n\rb\r\rc", {{"a"}, {"b"}, {"c"}}},
        {"stray characters after a closing quote are skipped", "\"ab\"xy,c", {{"ab", "c"}}},
        {"an unterminated quote runs to the end", "\"abc,d\ne", {{"abc,d\ne"}}},
        {"empty quoted field", "\"\",x", {{"", "x"}}},
        {"a quote inside an unquoted field is text", "a\"b,c", {{"a\"b", "c"}}},
        {"only a line break", "\n", {{""}}},
        {"empty text", "", {}},
        {"leading spaces are kept", " a , b", {{" a ", " b"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parsed(c.text), c.cells);
    }
}

TEST(CSVTable, OtherSeparatorsAndLengths) {
    // Length -1 means up to the terminating zero. Both line break characters may be the same one.
    cCSVTable semi("a;b|c;d", -1, ';', '\'', '|', '|');
    EXPECT_EQ(cellsOf(semi), (tCells{{"a", "b"}, {"c", "d"}}));
    cCSVTable part("a,b,c", 3);  // only "a,b"
    EXPECT_EQ(cellsOf(part), (tCells{{"a", "b"}}));
    // A null text gives an empty table.
    cCSVTable none(nullptr);
    EXPECT_EQ(none.getNumRows(), 0);
    EXPECT_EQ(none.getNumColumns(), 0);
    // Parsing appends rows to what is there.
    part.parse("x\ny,z");
    EXPECT_EQ(cellsOf(part), (tCells{{"a", "b"}, {"x", ""}, {"y", "z"}}));
}

TEST(CSVTable, FieldAndChunkConsumedCounts) {
    std::string cell;
    const char* quoted = "\"ab\"\"c\",d";
    // The count covers the opening quote, a, b, the doubled quote as two characters, and c: 1 + 2
    // + 2 + 1 = 6. The caller still has to step over the closing quote.
    EXPECT_EQ(csvExtractField(cell, quoted, 9, ',', '"', '\r', '\n'), 6);  // not the closing quote
    EXPECT_EQ(cell, "ab\"c");
    // Stops in front of the separator, which is not counted.
    EXPECT_EQ(csvExtractField(cell, "abc,d", 5, ',', '"', '\r', '\n'), 3);
    EXPECT_EQ(cell, "abc");
    // Without a closing quote the field takes everything up to the given length.
    EXPECT_EQ(csvExtractField(cell, "\"abc", 4, ',', '"', '\r', '\n'), 4);
    EXPECT_EQ(cell, "abc");
    EXPECT_EQ(csvExtractField(cell, "", 0, ',', '"', '\r', '\n'), 0);

    cCSVTable t;
    const char* text = "a,b\r\nc\n\n\nd,";
    ptrdiff_t len = 11;
    std::vector<ptrdiff_t> used;
    while (len > 0) {
        // One call takes one row together with its line break and returns how far to advance.
        ptrdiff_t n = csvParseChunk(t, text, len, ',', '"', '\r', '\n');
        ASSERT_GT(n, 0);
        used.push_back(n);
        text += n;
        len -= n;
    }
    // "a,b\r\n" is 5, "c\n\n" is 3 as the second break joins the first, the lone "\n" is 1 and
    // makes an empty row, and "d," is 2: together the 11 bytes.
    EXPECT_EQ(used, (std::vector<ptrdiff_t>{5, 3, 1, 2}));
    EXPECT_EQ(cellsOf(t), (tCells{{"a", "b"}, {"c", ""}, {"", ""}, {"d", ""}}));
    // Zero length consumes nothing and adds no row, as the row count below confirms.
    EXPECT_EQ(csvParseChunk(t, "x", 0, ',', '"', '\r', '\n'), 0);
    EXPECT_EQ(t.getNumRows(), 4);
}

TEST(CSVTable, CellReadsOutsideTheTable) {
    cCSVTable t("MasterMapNoteNr,KitPieceSlot,kitpieceslot\n 42x,x,-17\n2147483648,-9999999999,+5");
    // Indexes outside the table, negative ones included, read as an empty text and not as null.
    EXPECT_STREQ(t.getCell(-1, 0), "");
    EXPECT_STREQ(t.getCell(0, -1), "");
    EXPECT_STREQ(t.getCell(3, 0), "");
    EXPECT_STREQ(t.getCell(0, 3), "");

    // Leading spaces are skipped and reading stops at the first character that is not a digit. A
    // cell without digits gives 0, and values outside the int range are held at its ends.
    EXPECT_EQ(t.getInt(1, 0), 42);
    EXPECT_EQ(t.getInt(1, 1), 0);
    EXPECT_EQ(t.getInt(1, 2), -17);
    EXPECT_EQ(t.getInt(2, 0), 2147483647);
    EXPECT_EQ(t.getInt(2, 1), -2147483647 - 1);
    EXPECT_EQ(t.getInt(2, 2), 5);
    EXPECT_EQ(t.getInt(5, 0), 0);
    EXPECT_EQ(t.getInt(0, -2), 0);

    // The last argument is the column to start from; a negative one starts at 0. A missing name, a
    // row outside the table or a null name gives -1.
    EXPECT_EQ(t.findColumn(0, "KitPieceSlot", 0), 1);
    EXPECT_EQ(t.findColumn(0, "kitpieceslot", 0), 2);  // case-sensitive
    EXPECT_EQ(t.findColumn(0, "KitPieceSlot", 2), -1);
    EXPECT_EQ(t.findColumn(0, "KitPiece", 0), -1);      // same length required
    EXPECT_EQ(t.findColumn(0, "MasterMapNoteNr", -5), 0);
    EXPECT_EQ(t.findColumn(3, "KitPieceSlot", 0), -1);
    EXPECT_EQ(t.findColumn(-1, "KitPieceSlot", 0), -1);
    EXPECT_EQ(t.findColumn(0, nullptr, 0), -1);

    cCSVTable padded("a,b\nc");
    EXPECT_EQ(padded.findColumn(1, "", 0), 1);  // a padding cell is an empty text

    t.clear();
    EXPECT_EQ(t.getNumRows(), 0);
    EXPECT_EQ(t.getNumColumns(), 0);
    EXPECT_STREQ(t.getCell(0, 0), "");
}

// Cell texts of earlier rows stay where they are while rows are added.
TEST(CSVTable, CellPointersSurviveLaterRows) {
    cCSVTable t("first,second");
    const char* first = t.getCell(0, 0);
    const char* second = t.getCell(0, 1);
    // These rows are wider than the first, so the table also grows from 2 to 4 columns while the
    // two pointers are held.
    for (int i = 0; i < 1000; ++i)
        t.parse("p,q,r,s\n");
    EXPECT_STREQ(first, "first");
    EXPECT_STREQ(second, "second");
    EXPECT_EQ(t.getNumColumns(), 4);
    EXPECT_STREQ(t.getCell(0, 3), "");
}

// A very wide first row followed by many short rows: the table reads as rectangular
// without storing the padding, so memory follows the input size.
TEST(CSVTable, WideTablesDoNotStorePadding) {
    const size_t width = 200000;
    // 199999 separators and a last text make 200000 cells.
    std::string text(width - 1, ',');
    text += "end";
    // The first line break takes the next one with it; then every two make a row.
    text += std::string(2 + 2 * 100000, '\n');
    cCSVTable t(text.data(), static_cast<ptrdiff_t>(text.size()));
    // Stored in full, this rectangle would be about 20 billion cells, from a text of some 400 KB.
    EXPECT_EQ(t.getNumColumns(), static_cast<int>(width));
    EXPECT_EQ(t.getNumRows(), 100001);
    EXPECT_STREQ(t.getCell(0, static_cast<int>(width) - 1), "end");
    EXPECT_STREQ(t.getCell(100000, static_cast<int>(width) - 1), "");
    EXPECT_EQ(t.findColumn(100000, "end", 0), -1);
}

// Every prefix and every single flipped byte of a few tables: any text gives a table
// whose size is bounded by the input, and every in-range cell reads.
TEST(CSVTable, BadInputGivesBoundedTables) {
    const std::string seeds[] = {
        "a,b\r\nc,\"d,\"\"e\"\"\nf\"\n\n\ng,h,i,j\r",
        "\"unterminated,x\ny",
        ",,,\n,,\r\r\n\"\"\"\",\"",
    };
    std::vector<std::string> inputs;
    for (const std::string& s : seeds) {
        // The bound is inclusive, so both the empty text and the whole seed are among the inputs.
        for (size_t n = 0; n <= s.size(); ++n)
            inputs.push_back(s.substr(0, n));
        // The last mask, 0x2C ^ 0x22 = 0x0E, turns a comma into a quote and a quote into a comma,
        // which moves the field borders.
        for (size_t i = 0; i < s.size(); ++i)
            for (int mask : {0x01, 0x80, 0xFF, 0x2C ^ 0x22}) {
                std::string t = s;
                t[i] = static_cast<char>(t[i] ^ mask);
                inputs.push_back(t);
            }
    }
    for (const std::string& in : inputs) {
        SCOPED_TRACE(::testing::PrintToString(in));
        cCSVTable t(in.data(), static_cast<ptrdiff_t>(in.size()));
        // A row takes at least one byte of input, and a further column takes a separator.
        EXPECT_LE(static_cast<size_t>(t.getNumRows()), in.size());
        EXPECT_LE(static_cast<size_t>(t.getNumColumns()), in.size() + 1);
        size_t textBytes = 0;
        for (int r = 0; r < t.getNumRows(); ++r)
            for (int c = 0; c < t.getNumColumns(); ++c) {
                const char* cell = t.getCell(r, c);
                ASSERT_NE(cell, nullptr);
                textBytes += std::string(cell).size();
                // The value does not matter here; the call just has to cope with whatever text the
                // cell holds.
                t.getInt(r, c);
            }
        // Cell text is taken from the input and padding is empty, so the sum over the whole
        // rectangle cannot exceed the input.
        EXPECT_LE(textBytes, in.size());
        // Parsing by chunks always moves on.
        cCSVTable byChunks;
        ptrdiff_t left = static_cast<ptrdiff_t>(in.size());
        const char* p = in.data();
        int chunks = 0;
        while (left > 0) {
            ptrdiff_t n = csvParseChunk(byChunks, p, left, ',', '"', '\r', '\n');
            // Zero would keep this loop from ending, and more than what is left would move p past
            // the text.
            ASSERT_GT(n, 0);
            ASSERT_LE(n, left);
            p += n;
            left -= n;
            ++chunks;
        }
        // One chunk is one row, so stepping through by hand must agree with the parse done by the
        // constructor.
        EXPECT_EQ(chunks, t.getNumRows());
    }
}
