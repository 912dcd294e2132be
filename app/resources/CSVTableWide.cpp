/*
 * Splits wide text into rows of cells and keeps the table rectangular. parse calls parseRow
 * repeatedly, moving on by the number of units each call reports, and parseRow appends one row and
 * evens out the widths. Because of that, getCell can check a column against the first row alone.
 * fuzzCSVTableWide runs the same path on arbitrary input and checks the result.
 */
#include "CSVTableWide.h"

#include <cstdlib>

namespace {

ptrdiff_t lengthOf(const WideChar* text) {
    ptrdiff_t n = 0;
    while (text[n] != 0)
        ++n;
    return n;
}

}  // namespace

bool cCSVTableWide::parse(const WideChar* text, ptrdiff_t length, WideChar separator,
                          WideChar quote, WideChar rowEnd1, WideChar rowEnd2) {
    if (text == nullptr)
        return true;
    if (length < 0)
        length = lengthOf(text);
    ptrdiff_t position = 0;
    // Ends because parseRow reports at least one unit. Rows from an earlier call stay, and new
    // ones are fitted to their width.
    while (position < length)
        position += parseRow(text + position, length - position, separator, quote, rowEnd1,
                             rowEnd2);
    return true;
}

ptrdiff_t cCSVTableWide::parseRow(const WideChar* text, ptrdiff_t length, WideChar separator,
                                  WideChar quote, WideChar rowEnd1, WideChar rowEnd2) {
    auto isStop = [&](WideChar c) { return c == separator || c == rowEnd1 || c == rowEnd2; };
    auto isRowEnd = [&](WideChar c) { return c == rowEnd1 || c == rowEnd2; };

    std::vector<WideString> cells;
    ptrdiff_t p = 0;
    for (;;) {
        WideString cell;
        // A quote matters only as the first unit of a cell; in a"b it is plain text. Inside
        // quotes, separators and row ends are content, and without a closing quote the cell runs
        // to the end of the text.
        if (p < length && text[p] == quote) {
            ++p;
            while (p < length) {
                if (text[p] == quote) {
                    // A doubled quote stands for one: "a""b" gives a"b.
                    if (p + 1 < length && text[p + 1] == quote) {
                        cell.push_back(quote);
                        p += 2;
                        continue;
                    }
                    ++p;  // the closing quote
                    break;
                }
                cell.push_back(text[p++]);
            }
        } else {
            while (p < length && !isStop(text[p]))
                cell.push_back(text[p++]);
        }
        cells.push_back(std::move(cell));

        // Whatever follows a closing quote up to the next stop is dropped.
        while (p < length && !isStop(text[p]))
            ++p;
        if (p >= length)
            break;
        if (text[p] == separator) {
            ++p;
            // So "a,b," has two cells, but with a row end after the last comma it has three, the
            // last one empty.
            if (p >= length)
                break;  // a separator at the very end opens no cell
            continue;
        }
        ++p;  // a row end; a second one right after it belongs to it
        // The two need not differ: "a\n\nb" gives two rows, with no empty one between.
        if (p < length && isRowEnd(text[p]))
            ++p;
        break;
    }

    if (!rows.empty() && cells.size() != rows[0].size()) {
        inconsistent = true;
        // A longer row widens all earlier ones, a shorter one is padded with empty cells, so the
        // first row holds the greatest width so far.
        if (cells.size() > rows[0].size()) {
            for (auto& row : rows)
                row.resize(cells.size());
        } else {
            cells.resize(rows[0].size());
        }
    }
    rows.push_back(std::move(cells));
    return p > 0 ? p : 1;
}

const WideString& cCSVTableWide::getCell(int row, int column) const {
    if (row < 0 || row >= getNumRows() || column < 0 || column >= getNumColumns())
        return defaultText;
    return rows[static_cast<size_t>(row)][static_cast<size_t>(column)];
}

void fuzzCSVTableWide(const uint8_t* data, size_t size) {
    std::vector<WideChar> units(size / 2);
    // An odd last byte is left out.
    for (size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<WideChar>(data[2 * i] | (data[2 * i + 1] << 8));
    WideChar config[4] = {u',', u'"', u'\r', u'\n'};
    size_t start = 0;
    if (units.size() >= 4) {
        for (int i = 0; i < 4; ++i)
            config[i] = units[static_cast<size_t>(i)];
        // The four configuring units are not parsed as text.
        start = 4;
    }
    cCSVTableWide table;
    table.parse(units.data() + start, static_cast<ptrdiff_t>(units.size() - start), config[0],
                config[1], config[2], config[3]);
    const size_t width = table.rows.empty() ? 0 : table.rows[0].size();
    size_t cellUnits = 0;
    for (const auto& row : table.rows) {
        // Each row gets at least one cell, so a width of 0 with rows present is an error too.
        if (row.size() != width || width == 0)
            std::abort();
        for (const auto& cell : row)
            cellUnits += cell.size();
    }
    // Each unit of text adds at most one unit to a cell.
    if (cellUnits > units.size())
        std::abort();
    if (!table.getCell(-1, 0).empty() || !table.getCell(table.getNumRows(), 0).empty())
        std::abort();
}
