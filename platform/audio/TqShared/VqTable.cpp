/*
 * Splits a text into rows of tab-separated cells and converts single cells to strings, integers or
 * doubles on request. Parsing keeps the cells as raw text, so a malformed number shows up only
 * when a reader asks for it. The readers all go through findCell, whose null result stands for a
 * cell outside the table; the optional ones then return their default, and the required ones leave
 * through throwCellError.
 */
#include "VqTable.h"

#include "StringUtils.h"
#include "VqException.h"

namespace {

// 0x1A, the old DOS end-of-file character, ends a line here but not the text.
inline bool isLineEnd(char c) { return c == '\r' || c == '\n' || c == 0x1A; }

inline bool startsWith(const char* p, char a, char b) { return p[0] == a && p[0] != 0 && p[1] == b; }

}  // namespace

void cVqTable::parse(const char* text) {
    if (!text)
        return;
    int depth = 0;
    const char* p = text;
    while (*p != 0) {
        fRows.emplace_back();
        std::vector<std::string>& row = fRows.back();
        // Comment marks count only at the start of a line, and blocks nest. depth cannot fall
        // below 0: a line starting with a closing mark enters the next branch only while depth is
        // above 0.
        if (startsWith(p, '/', '*')) {
            ++depth;
        } else if (depth > 0 || p[0] == ';' || startsWith(p, '/', '/')) {
            if (startsWith(p, '*', '/'))
                --depth;
        } else {
            // Two tabs in a row give an empty cell, but a tab at the end of the line adds none:
            // "a, tab, tab, b" has three cells and "a, tab" has one.
            while (*p != 0 && !isLineEnd(*p)) {
                const char* start = p;
                while (*p != 0 && *p != '\t' && !isLineEnd(*p))
                    ++p;
                row.emplace_back(start, p);
                if (*p == '\t')
                    ++p;
            }
        }
        // To the start of the next line; CR LF is one line end.
        while (*p != 0 && !isLineEnd(*p))
            ++p;
        if (*p == '\r' && p[1] == '\n')
            p += 2;
        else if (*p != 0)
            ++p;
    }
}

int cVqTable::getRowCount() const { return static_cast<int>(fRows.size()); }

int cVqTable::getColumnCount(int row) const {
    if (row < 0 || row >= getRowCount())
        return 0;
    return static_cast<int>(fRows[row].size());
}

bool cVqTable::hasCell(int row, int column) const { return findCell(row, column) != nullptr; }

const std::string* cVqTable::findCell(int row, int column) const {
    if (row < 0 || row >= getRowCount() || column < 0 ||
        column >= static_cast<int>(fRows[row].size()))
        return nullptr;
    return &fRows[row][column];
}

std::string cVqTable::getString(int row, int column, const std::string& defaultValue) const {
    const std::string* cell = findCell(row, column);
    return cell && !cell->empty() ? *cell : defaultValue;
}

int cVqTable::getInt(int row, int column, int defaultValue) const {
    const std::string* cell = findCell(row, column);
    int value = 0;
    return cell && stringToInt(*cell, value) ? value : defaultValue;
}

double cVqTable::getDouble(int row, int column, double defaultValue) const {
    const std::string* cell = findCell(row, column);
    double value = 0;
    return cell && stringToDouble(*cell, value) ? value : defaultValue;
}

std::string cVqTable::getRequiredString(int row, int column,
                                        const std::string& errorMessage) const {
    const std::string* cell = findCell(row, column);
    if (!cell || cell->empty())
        throwCellError(errorMessage, row, column);
    return *cell;
}

int cVqTable::getRequiredInt(int row, int column, const std::string& errorMessage) const {
    const std::string* cell = findCell(row, column);
    int value = 0;
    // An empty cell has no test of its own here, unlike in getRequiredString; the conversion has
    // to refuse it.
    if (!cell || !stringToInt(*cell, value))
        throwCellError(errorMessage, row, column);
    return value;
}

double cVqTable::getRequiredDouble(int row, int column, const std::string& errorMessage) const {
    const std::string* cell = findCell(row, column);
    double value = 0;
    if (!cell || !stringToDouble(*cell, value))
        throwCellError(errorMessage, row, column);
    return value;
}

std::string cVqTable::CalcRowColumnString(int row, int column) {
    // Callers pass indexes from 0: row 0, column 2 reads " (row 1, column 3)".
    return " (row " + intToString(row + 1) + ", column " + intToString(column + 1) + ")";
}

void cVqTable::throwCellError(const std::string& errorMessage, int row, int column) {
    VEMORA_THROW(xVqFormatException((errorMessage + CalcRowColumnString(row, column)).c_str()));
    __builtin_unreachable();  // the throw above always leaves
}
