#pragma once
// Comma-separated text parsed into a rectangular table of text cells. Parsing never
// fails: any text gives a table. One thread at a time per table.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class cCSVTable {
public:
    cCSVTable() = default;
    // An empty table, then parse(). length -1: up to the text's NUL.
    cCSVTable(const char* text, ptrdiff_t length = -1, char separator = ',', char quote = '"',
              char cr = '\r', char lf = '\n');

    // Appends the rows of the text (length -1: up to its NUL; a null text adds nothing).
    void parse(const char* text, ptrdiff_t length = -1, char separator = ',', char quote = '"',
               char cr = '\r', char lf = '\n');

    int getNumRows() const { return static_cast<int>(fRows.size()); }
    // Cells per row: every row reads as padded with empty cells to the widest row.
    int getNumColumns() const { return fNumColumns; }

    // The cell's text (valid until clear or destruction); "" outside the table.
    const char* getCell(int row, int column) const;
    // strtol base 10 of the cell in the C locale (leading spaces and a sign allowed,
    // stops at the first other character, 0 without digits, clamped to the int range);
    // 0 outside the table.
    int getInt(int row, int column) const;
    // The first column at or after firstColumn whose cell in that row equals name exactly
    // (case-sensitive); -1 when none or the row is outside the table.
    int findColumn(int row, const char* name, int firstColumn = 0) const;

    void clear();

private:
    friend ptrdiff_t csvParseChunk(cCSVTable& table, const char* text, ptrdiff_t length,
                                   char separator, char quote, char cr, char lf);
    // Appends one row of cells and makes the table rectangular again.
    void appendRow(const std::vector<std::string>& cells);

    // One allocation per row holding its cell texts back to back, each followed by a NUL,
    // so cell pointers stay valid while more rows are added. Padding cells are not
    // stored: a row's missing trailing cells read as "".
    struct cRow {
        std::unique_ptr<char[]> text;
        std::vector<size_t> starts;  // offset of each cell, then the total size
    };
    std::vector<cRow> fRows;
    int fNumColumns = 0;

    bool cellText(int row, int column, const char*& text, size_t& length) const;
};

// Reads one field into cell; returns the characters consumed (the closing quote of a
// quoted field is not counted).
ptrdiff_t csvExtractField(std::string& cell, const char* text, ptrdiff_t length, char separator,
                          char quote, char cr, char lf);

// Reads one row and appends it to the table; returns the characters consumed (at least 1
// for a non-empty text).
ptrdiff_t csvParseChunk(cCSVTable& table, const char* text, ptrdiff_t length, char separator,
                        char quote, char cr, char lf);
