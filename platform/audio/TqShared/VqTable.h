#pragma once
// A tab-separated configuration text as rows of text cells, with strict cell conversions
// whose errors name the row and column. Every line is one row (comment and empty lines are
// rows without cells), so row index = line number - 1. The table knows no column meanings.
#include <string>
#include <vector>

class cVqTable {
public:
    // Appends one row per line of the text; never fails. The text ends at its first NUL.
    void parse(const char* text);
    void parse(const std::string& text) { parse(text.c_str()); }

    int getRowCount() const;
    int getColumnCount(int row) const;  // 0 for a row that does not exist
    bool hasCell(int row, int column) const;

    // Optional readers: the default for a missing, empty or unconvertible cell.
    std::string getString(int row, int column, const std::string& defaultValue) const;
    int getInt(int row, int column, int defaultValue) const;
    double getDouble(int row, int column, double defaultValue) const;

    // Required readers: throw xVqFormatException(errorMessage + CalcRowColumnString(row,
    // column)) for a missing, empty or unconvertible cell.
    std::string getRequiredString(int row, int column, const std::string& errorMessage) const;
    int getRequiredInt(int row, int column, const std::string& errorMessage) const;
    double getRequiredDouble(int row, int column, const std::string& errorMessage) const;

    // " (row R, column C)" with 1-based numbers.
    static std::string CalcRowColumnString(int row, int column);

    const std::vector<std::vector<std::string>>& getRows() const { return fRows; }

private:
    // The cell, or null when it is missing.
    const std::string* findCell(int row, int column) const;
    [[noreturn]] static void throwCellError(const std::string& errorMessage, int row, int column);

    std::vector<std::vector<std::string>> fRows;
};
