/*
 * Splits separated text into rows of cells and reads those cells back as text or integers. Parsing
 * runs row by row: parse hands the remaining text to csvParseChunk, which pulls cells out with
 * csvExtractField, moves past each separator or row end, and stores the finished row through
 * appendRow. The readers all go through cellText, which checks the position and answers with an
 * empty text where a short row has no such cell.
 */
#include "CSVTable.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <locale.h>

namespace {

// Created on first use and kept, so number parsing doesn't depend on whatever locale the process
// has set.
locale_t cLocale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

bool isRowEnd(char c, char cr, char lf) { return c == cr || c == lf; }

}  // namespace

cCSVTable::cCSVTable(const char* text, ptrdiff_t length, char separator, char quote, char cr, char lf) {
    parse(text, length, separator, quote, cr, lf);
}

void cCSVTable::parse(const char* text, ptrdiff_t length, char separator, char quote, char cr, char lf) {
    if (!text)
        return;
    if (length < 0)
        length = static_cast<ptrdiff_t>(std::strlen(text));
    while (length > 0) {
        ptrdiff_t used = csvParseChunk(*this, text, length, separator, quote, cr, lf);
        // A chunk that consumed nothing would repeat forever, and one past the end would make
        // length negative, so either ends the parse.
        if (used <= 0 || used > length)
            break;
        text += used;
        length -= used;
    }
}

bool cCSVTable::cellText(int row, int column, const char*& text, size_t& length) const {
    if (row < 0 || column < 0 || row >= getNumRows() || column >= fNumColumns)
        return false;
    const cRow& r = fRows[static_cast<size_t>(row)];
    size_t c = static_cast<size_t>(column);
    // starts holds one entry more than the row has cells, so this is true just for stored cells.
    // Cells "ab" and "" give starts 0, 3, 4: lengths 3 - 0 - 1 = 2 and 4 - 3 - 1 = 0, the 1 being
    // the NUL.
    if (c + 1 < r.starts.size()) {
        text = r.text.get() + r.starts[c];
        length = r.starts[c + 1] - r.starts[c] - 1;
    } else {
        text = "";
        length = 0;
    }
    return true;
}

const char* cCSVTable::getCell(int row, int column) const {
    const char* text = "";
    size_t length = 0;
    // The result can be ignored: outside the table, text keeps its "" from above.
    cellText(row, column, text, length);
    return text;
}

int cCSVTable::getInt(int row, int column) const {
    const char* text = "";
    size_t length = 0;
    if (!cellText(row, column, text, length))
        return 0;
    // Relies on the NUL that appendRow puts after every cell; without it the digits of the next
    // cell could be read too.
    long v = strtol_l(text, nullptr, 10, cLocale());
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

int cCSVTable::findColumn(int row, const char* name, int firstColumn) const {
    if (row < 0 || row >= getNumRows() || !name)
        return -1;
    size_t nameLength = std::strlen(name);
    for (int c = firstColumn < 0 ? 0 : firstColumn; c < fNumColumns; ++c) {
        const char* text = "";
        size_t length = 0;
        cellText(row, c, text, length);
        // Comparing lengths first keeps memcmp inside both texts. An empty name also matches a
        // padding cell.
        if (length == nameLength && std::memcmp(text, name, length) == 0)
            return c;
    }
    return -1;
}

void cCSVTable::clear() {
    fRows.clear();
    fNumColumns = 0;
}

void cCSVTable::appendRow(const std::vector<std::string>& cells) {
    cRow row;
    size_t total = 0;
    for (const std::string& c : cells)
        total += c.size() + 1;
    row.text.reset(new char[total > 0 ? total : 1]);
    row.starts.reserve(cells.size() + 1);
    size_t at = 0;
    for (const std::string& c : cells) {
        row.starts.push_back(at);
        std::memcpy(row.text.get() + at, c.data(), c.size());
        at += c.size();
        row.text[at++] = 0;
    }
    row.starts.push_back(at);
    fRows.push_back(std::move(row));
    // A wider row widens every row; shorter rows read their missing cells as "".
    size_t width = cells.size() > static_cast<size_t>(INT_MAX) ? static_cast<size_t>(INT_MAX) : cells.size();
    if (static_cast<int>(width) > fNumColumns)
        fNumColumns = static_cast<int>(width);
}

ptrdiff_t csvExtractField(std::string& cell, const char* text, ptrdiff_t length, char separator,
                          char quote, char cr, char lf) {
    cell.clear();
    if (!text || length <= 0)
        return 0;
    ptrdiff_t i = 0;
    if (text[0] == quote) {
        // A doubled quote stands for one; without a closing quote the field runs to the end.
        i = 1;
        // Separators and row ends in here are plain text. For "a""b",c the cell becomes a"b and 5
        // is returned, the index of the closing quote, which csvParseChunk then skips.
        while (i < length) {
            char c = text[i];
            if (c == quote) {
                if (i + 1 < length && text[i + 1] == quote) {
                    cell.push_back(quote);
                    i += 2;
                    continue;
                }
                break;
            }
            cell.push_back(c);
            ++i;
        }
        return i;
    }
    // A quote that isn't the first character has no special meaning and stays in the cell.
    while (i < length && text[i] != separator && !isRowEnd(text[i], cr, lf))
        ++i;
    cell.assign(text, static_cast<size_t>(i));
    return i;
}

ptrdiff_t csvParseChunk(cCSVTable& table, const char* text, ptrdiff_t length, char separator,
                        char quote, char cr, char lf) {
    if (!text || length <= 0)
        return 0;
    std::vector<std::string> cells;
    std::string cell;
    ptrdiff_t pos = 0;
    for (;;) {
        pos += csvExtractField(cell, text + pos, length - pos, separator, quote, cr, lf);
        cells.push_back(cell);
        // Skips a closing quote and anything after it up to the next separator or row end.
        while (pos < length && text[pos] != separator && !isRowEnd(text[pos], cr, lf))
            ++pos;
        if (pos >= length)
            break;
        if (isRowEnd(text[pos], cr, lf)) {
            ++pos;
            // Two adjacent row-end characters count as one end, so \r\n doesn't produce an extra
            // empty row.
            if (pos < length && isRowEnd(text[pos], cr, lf))
                ++pos;
            break;
        }
        ++pos;  // the separator; at the very end of the text it adds no empty cell
        if (pos >= length)
            break;
    }
    table.appendRow(cells);
    return pos;
}
