#pragma once
// The render tools' host parameters by name: the one a --param names (regardless of case), the
// nearest names when none is, and the table that --list-params prints.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace toolparams {

inline std::string folded(const std::string& text)
{
    std::string out = text;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The index of the parameter called name: the one of exactly that name, else the only one whose
// name differs from it in case alone; -1 when there is none (or two that differ only in case).
inline int findByName(const std::vector<std::string>& names, const std::string& name)
{
    int found = -1, matches = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name)
            return static_cast<int>(i);
        if (folded(names[i]) == folded(name)) {
            found = static_cast<int>(i);
            ++matches;
        }
    }
    return matches == 1 ? found : -1;
}

// Letters to insert, remove or replace to turn a into b, regardless of case.
inline size_t editDistance(const std::string& a, const std::string& b)
{
    const std::string x = folded(a), y = folded(b);
    std::vector<size_t> row(y.size() + 1);
    for (size_t j = 0; j <= y.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= x.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= y.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[y.size()];
}

// The refusal of a name no parameter has, with the (up to three) nearest names.
inline std::string noSuchParameter(const std::vector<std::string>& names, const std::string& name)
{
    std::vector<size_t> order;
    for (size_t i = 0; i < names.size(); ++i)
        if (!names[i].empty())
            order.push_back(i);
    std::vector<size_t> distance(names.size());
    for (size_t i : order)
        distance[i] = editDistance(names[i], name);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return distance[a] < distance[b]; });
    std::string text = "No such parameter (" + name + ")";
    if (order.empty())
        return text + ": the plug-in has none";
    text += "; the nearest:";
    for (size_t k = 0; k < order.size() && k < 3; ++k)
        text += std::string(k ? ", " : " ") + "\"" + names[order[k]] + "\"";
    return text + " (--list-params lists them all)";
}

// A parameter as --list-params shows it: what --param takes for it, its name, its default
// (normalised) with the plug-in's text for it, and the texts at 0 and at 1.
struct sParamRow {
    std::string key, name;
    double defaultValue = 0.0;
    std::string defaultText, atZero, atOne;
};

// One line a parameter, under a header line, in columns.
inline void printParams(FILE* out, const char* keyHeader, const std::vector<sParamRow>& rows)
{
    std::vector<std::vector<std::string>> lines = {{keyHeader, "name", "default", "at 0", "at 1"}};
    for (const sParamRow& r : rows) {
        char number[32];
        std::snprintf(number, sizeof number, "%.6g", r.defaultValue);
        lines.push_back({r.key, r.name, std::string(number) + " (" + r.defaultText + ")", r.atZero, r.atOne});
    }
    std::vector<size_t> widths(lines[0].size(), 0);
    for (const auto& line : lines)
        for (size_t c = 0; c < line.size(); ++c)
            widths[c] = std::max(widths[c], line[c].size());
    for (const auto& line : lines) {
        std::string text;
        for (size_t c = 0; c < line.size(); ++c)
            text += c + 1 < line.size() ? line[c] + std::string(widths[c] - line[c].size() + 2, ' ') : line[c];
        std::fprintf(out, "%s\n", text.c_str());
    }
}

}  // namespace toolparams
