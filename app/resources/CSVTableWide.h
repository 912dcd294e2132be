#pragma once
// A table of wide-text cells split at a separator, with a quote character and two row-end
// characters. Parsing never fails and always leaves every row with the same cell count. One
// thread at a time per table.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "WideString.h"

class cCSVTableWide {
public:
    cCSVTableWide() = default;

    // Appends the text's rows. length -1: up to the text's terminating zero (a null text adds
    // nothing). Always true.
    bool parse(const WideChar* text, ptrdiff_t length, WideChar separator, WideChar quote,
               WideChar rowEnd1, WideChar rowEnd2);

    int getNumRows() const { return static_cast<int>(rows.size()); }
    int getNumColumns() const { return rows.empty() ? 0 : static_cast<int>(rows[0].size()); }
    // The cell, or defaultText outside the table.
    const WideString& getCell(int row, int column) const;
    // Set once some row's cell count differed from the first row's.
    bool isInconsistent() const { return inconsistent; }

    std::vector<std::vector<WideString>> rows;
    bool inconsistent = false;
    WideString defaultText;

private:
    // Parses one row starting at text[0] and returns the units it used (at least 1).
    ptrdiff_t parseRow(const WideChar* text, ptrdiff_t length, WideChar separator,
                       WideChar quote, WideChar rowEnd1, WideChar rowEnd2);
};

// Entry for a fuzz target: takes arbitrary bytes as 16-bit units (little-endian; the first
// four units, when present, choose separator, quote and the two row ends), parses them and
// aborts when the table breaks its own invariants.
void fuzzCSVTableWide(const uint8_t* data, size_t size);
