/*
 * Reads a key map written as a Lua table of literals without running any script. readKeyMapText
 * starts a cKeyMapParser, whose parse, readTable and readValue descend through the text with one
 * shared cursor, fPos; each reader begins at its first character and leaves the cursor just behind
 * what it consumed. The first false ends the whole parse. Entries of the outermost table pass
 * through take, which sorts them into notes, reported names and ignored keys, and the results
 * reach the caller only after the complete text was accepted.
 */
#include "KeyMapText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>

#include "StringUtils.h"

namespace {

// These tests are plain ASCII and reject '\0', the character peek gives past the end, so the
// scanning loops stop there by themselves.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || isDigit(c); }

// Words that cannot stand as a bare key: { end = 1 } is refused, while { ["end"] = 1 } is read.
bool isReserved(const std::string& name)
{
    static const char* const kWords[] = {"and",   "break", "do",  "else", "elseif", "end",    "false",
                                         "for",   "function", "goto", "if", "in",   "local",  "nil",
                                         "not",   "or",    "repeat", "return", "then", "true", "until",
                                         "while"};
    for (const char* w : kWords)
        if (name == w)
            return true;
    return false;
}

// A value as far as the key map cares: tables are checked but not kept.
struct sLiteral {
    enum eKind { kNil, kBoolean, kNumber, kString, kTable } kind = kNil;
    double number = 0.0;
    std::string text;
};

// The note of a key "MAP_KeyMap_NNN", or -1.
int32_t keyMapNote(const std::string& key)
{
    static const std::string kPrefix = "MAP_KeyMap_";
    // Exactly three digits are required: "MAP_KeyMap_036" is note 36, while "MAP_KeyMap_36" and
    // "MAP_KeyMap_128" both give -1.
    if (key.size() != kPrefix.size() + 3 || key.compare(0, kPrefix.size(), kPrefix) != 0)
        return -1;
    int32_t note = 0;
    for (size_t i = kPrefix.size(); i < key.size(); ++i) {
        if (!isDigit(key[i]))
            return -1;
        note = note * 10 + (key[i] - '0');
    }
    return note <= 127 ? note : -1;
}

// The value a key-map parameter receives: truncated to an integer (held to int32), as a float.
float keyMapValue(double v)
{
    const double t = std::trunc(v);
    const double lo = static_cast<double>(std::numeric_limits<int32_t>::min());
    const double hi = static_cast<double>(std::numeric_limits<int32_t>::max());
    // The clamp has to come before the cast, which is undefined outside int32. The caller must
    // rule out NaN, which would pass through the clamp; 3.9 becomes 3 and -3.9 becomes -3.
    return static_cast<float>(static_cast<int32_t>(std::clamp(t, lo, hi)));
}

// Holds references to the text and the note map and a pointer to the name list, so all of them
// must outlive it. The cursor is not reset, so one object serves one parse.
class cKeyMapParser {
public:
    cKeyMapParser(const std::string& text, std::map<int32_t, float>& notes, std::vector<std::string>* skipped)
        : fText(text), fNotes(notes), fSkipped(skipped)
    {
    }

    bool parse()
    {
        if (!skipBlanks())
            return false;
        // The character after the word is checked so that a longer name such as "returned" is not
        // taken for the keyword; "return{" is fine.
        if (fText.compare(fPos, 6, "return") == 0 && !isNameChar(peek(6))) {
            fPos += 6;
            if (!skipBlanks())
                return false;
        }
        if (peek() != '{' || !readTable(1))
            return false;
        if (!skipBlanks())
            return false;
        if (peek() == ';') {
            ++fPos;
            if (!skipBlanks())
                return false;
        }
        // After the table and one optional semicolon only blanks and comments may remain; anything
        // else rejects the text.
        return fPos == fText.size();
    }

private:
    // A NUL byte inside the text looks the same as the end here, which is why atEnd tests the
    // position instead.
    char peek(size_t ahead = 0) const { return fPos + ahead < fText.size() ? fText[fPos + ahead] : '\0'; }
    bool atEnd() const { return fPos >= fText.size(); }

    // Whitespace and comments; false for an unfinished long comment.
    bool skipBlanks()
    {
        while (!atEnd()) {
            const char c = fText[fPos];
            if (isBlank(c)) {
                ++fPos;
            } else if (c == '-' && peek(1) == '-') {
                fPos += 2;
                // "--[[" and "--[==[" open a long comment that may span lines. Something like
                // "--[=x" has no second bracket, gets -1 and ends with its line.
                const int level = peek() == '[' ? longBracketLevel() : -1;
                if (level >= 0) {
                    if (!readLongBracket(level, nullptr))
                        return false;
                } else {
                    while (!atEnd() && fText[fPos] != '\n' && fText[fPos] != '\r')
                        ++fPos;
                }
            } else {
                break;
            }
        }
        return true;
    }

    // At '[': the level of an opening long bracket "[==[", or -1.
    int longBracketLevel() const
    {
        // Only looks ahead and leaves the cursor in place: "[[" is level 0, "[==[" level 2, and
        // "[=x" is -1.
        size_t i = fPos + 1;
        while (i < fText.size() && fText[i] == '=')
            ++i;
        return i < fText.size() && fText[i] == '[' ? static_cast<int>(i - fPos - 1) : -1;
    }

    // From the opening bracket past the closing one of the same level; false when unfinished.
    bool readLongBracket(int level, std::string* out)
    {
        fPos += static_cast<size_t>(level) + 2;
        // A newline right after the opening bracket is not part of the text.
        if (peek() == '\r' || peek() == '\n') {
            const char first = fText[fPos++];
            // A "\r\n" or "\n\r" pair counts as one newline, but of "\n\n" only the first is
            // dropped, because the second begins the content.
            if ((peek() == '\r' || peek() == '\n') && peek() != first)
                ++fPos;
        }
        const size_t start = fPos;
        while (fPos < fText.size()) {
            if (fText[fPos] != ']') {
                ++fPos;
                continue;
            }
            size_t i = fPos + 1;
            while (i < fText.size() && fText[i] == '=')
                ++i;
            // The run of '=' must have the opening length, so "]]" inside a level 1 text is
            // content and only "]=]" ends it. Escapes are not interpreted here.
            if (i < fText.size() && fText[i] == ']' && static_cast<int>(i - fPos - 1) == level) {
                if (out != nullptr)
                    out->assign(fText, start, fPos - start);
                fPos = i + 1;
                return true;
            }
            // The '=' run cannot start a closing bracket; the next ']' may.
            fPos = i;
        }
        return false;
    }

    // Appends to out, so the caller passes an empty string. A bare line break or the end of the
    // text before the matching quote is a failure.
    bool readQuoted(std::string& out)
    {
        const char quote = fText[fPos++];
        while (!atEnd()) {
            const char c = fText[fPos];
            if (c == quote) {
                ++fPos;
                return true;
            }
            if (c == '\n' || c == '\r')
                return false;
            if (c != '\\') {
                out += c;
                ++fPos;
                continue;
            }
            ++fPos;
            if (atEnd())
                return false;
            const char e = fText[fPos++];
            switch (e) {
            case 'a': out += '\a'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'v': out += '\v'; break;
            case '\\':
            case '"':
            case '\'': out += e; break;
            case '\n':
            case '\r':
                out += '\n';
                // An escaped line break gives a single '\n', even when it is stored as a pair.
                if ((peek() == '\n' || peek() == '\r') && peek() != e)
                    ++fPos;
                break;
            case 'x': {
                const int hi = hexDigitValue(peek());
                const int lo = hexDigitValue(peek(1));
                if (hi < 0 || lo < 0)
                    return false;
                out += static_cast<char>(hi * 16 + lo);
                fPos += 2;
                break;
            }
            // Skips all the blanks that follow, line breaks included, so a literal can continue on
            // the next line.
            case 'z':
                while (!atEnd() && isBlank(fText[fPos]))
                    ++fPos;
                break;
            default: {
                if (!isDigit(e))
                    return false;
                int value = e - '0';
                // Takes up to three digits, the first being already in e: "\65B" gives "AB",
                // "\0651" gives "A1", and "\256" fails because it exceeds a byte.
                for (int n = 1; n < 3 && isDigit(peek()); ++n)
                    value = value * 10 + (fText[fPos++] - '0');
                if (value > 255)
                    return false;
                out += static_cast<char>(value);
                break;
            }
            }
        }
        return false;
    }

    // Decimal (with fraction and exponent) or hexadecimal integer, not followed by a name
    // character or a further '.'.
    bool readNumber(double& out)
    {
        if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
            fPos += 2;
            double v = 0.0;
            size_t digits = 0;
            // Summing in a double avoids integer overflow for long hexadecimal numbers, at the
            // cost of exactness beyond 53 bits.
            for (int d; (d = hexDigitValue(peek())) >= 0; ++fPos, ++digits)
                v = v * 16.0 + d;
            if (digits == 0 || isNameChar(peek()) || peek() == '.')
                return false;
            out = v;
            return true;
        }
        const size_t start = fPos;
        // These two place the first nonzero digit and serve only the out-of-range case below:
        // "0012" has 2 integer digits that count, "0.004" has 2 zeros in front.
        size_t intDigits = 0, fractionZeros = 0;
        bool significant = false;
        for (; isDigit(peek()); ++fPos) {
            significant = significant || peek() != '0';
            if (significant)
                ++intDigits;
        }
        size_t digits = fPos - start;
        if (peek() == '.') {
            ++fPos;
            for (; isDigit(peek()); ++fPos, ++digits) {
                if (!significant && peek() == '0')
                    ++fractionZeros;
                significant = significant || peek() != '0';
            }
        }
        if (digits == 0)
            return false;
        long exponent = 0;
        if (peek() == 'e' || peek() == 'E') {
            ++fPos;
            const bool negative = peek() == '-';
            if (peek() == '+' || peek() == '-')
                ++fPos;
            if (!isDigit(peek()))
                return false;
            // Holding the exponent at 100000 keeps a long run of digits from overflowing the long,
            // while staying far beyond what a double can hold.
            for (; isDigit(peek()); ++fPos)
                exponent = std::min(exponent * 10 + (peek() - '0'), 100000L);
            if (negative)
                exponent = -exponent;
        }
        if (isNameChar(peek()) || peek() == '.')
            return false;
        double v = 0.0;
        // from_chars ignores the locale, so the point is the decimal sign on every system.
        const auto result = std::from_chars(fText.data() + start, fText.data() + fPos, v);
        if (result.ec == std::errc::result_out_of_range) {
            // Too large becomes infinite, too small 0, as the script state reads them.
            const long magnitude = intDigits > 0 ? static_cast<long>(intDigits) : -static_cast<long>(fractionZeros);
            v = magnitude + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
        } else if (result.ec != std::errc() || result.ptr != fText.data() + fPos) {
            return false;
        }
        out = v;
        return true;
    }

    // Also accepts a leading digit, so callers test isNameStart first.
    bool readName(std::string& out)
    {
        const size_t start = fPos;
        while (isNameChar(peek()))
            ++fPos;
        out.assign(fText, start, fPos - start);
        return fPos > start;
    }

    bool readValue(int depth, sLiteral& out)
    {
        if (!skipBlanks())
            return false;
        const char c = peek();
        if (c == '{') {
            out.kind = sLiteral::kTable;
            // Nested tables go one level deeper, which enforces the depth limit and keeps their
            // entries away from take.
            return readTable(depth + 1);
        }
        if (c == '"' || c == '\'') {
            out.kind = sLiteral::kString;
            return readQuoted(out.text);
        }
        if (c == '[') {
            const int level = longBracketLevel();
            out.kind = sLiteral::kString;
            return level >= 0 && readLongBracket(level, &out.text);
        }
        bool negative = false;
        // One minus is allowed, with blanks or comments before the number. "- -5" fails, and so
        // does a minus in front of a name, a string or a table.
        if (c == '-') {
            ++fPos;
            if (!skipBlanks())
                return false;
            negative = true;
        }
        if (isDigit(peek()) || (peek() == '.' && isDigit(peek(1)))) {
            out.kind = sLiteral::kNumber;
            if (!readNumber(out.number))
                return false;
            if (negative)
                out.number = -out.number;
            return true;
        }
        if (negative || !isNameStart(peek()))
            return false;
        std::string name;
        readName(name);
        if (name == "nil")
            out.kind = sLiteral::kNil;
        else if (name == "true" || name == "false")
            out.kind = sLiteral::kBoolean;
        else
            return false;  // a variable, a call or any other expression
        return true;
    }

    // At '{': the whole constructor. Only the top-level table's entries are kept.
    bool readTable(int depth)
    {
        // Each nesting level is a recursive call, so this limit bounds the stack that a text can
        // demand.
        if (depth > kKeyMapMaxDepth)
            return false;
        ++fPos;
        for (;;) {
            if (!skipBlanks())
                return false;
            if (peek() == '}') {
                ++fPos;
                return true;
            }
            if (atEnd())
                return false;
            sLiteral key, value;
            bool keyed = false;
            // A bracket here opens either a key, as in ["a"] = 1, or a long string without a key,
            // as in [[a]]; the bracket level tells them apart.
            if (peek() == '[' && longBracketLevel() < 0) {
                ++fPos;
                if (!readValue(depth, key) || !skipBlanks() || peek() != ']')
                    return false;
                ++fPos;
                if (!skipBlanks() || peek() != '=')
                    return false;
                ++fPos;
                keyed = true;
            } else if (isNameStart(peek())) {
                const size_t start = fPos;
                std::string name;
                readName(name);
                if (!skipBlanks())
                    return false;
                if (peek() == '=' && peek(1) != '=') {
                    if (isReserved(name))
                        return false;
                    ++fPos;
                    key.kind = sLiteral::kString;
                    key.text = std::move(name);
                    keyed = true;
                } else {
                    // No key after all: the cursor goes back so that readValue can read the word
                    // again as nil, true or false and refuse any other.
                    fPos = start;
                }
            }
            if (!readValue(depth, value))
                return false;
            // A nil key is an error of the constructor itself.
            if (keyed && key.kind == sLiteral::kNil)
                return false;
            // Values without a key and those under number, boolean or table keys are still checked
            // for syntax, then dropped.
            if (keyed && depth == 1 && key.kind == sLiteral::kString)
                take(key.text, value);
            if (!skipBlanks())
                return false;
            // A separator may also follow the last entry, but an empty entry such as "{,}" fails
            // in readValue.
            if (peek() == ',' || peek() == ';') {
                ++fPos;
                continue;
            }
            if (peek() != '}')
                return false;
        }
    }

    void take(const std::string& key, const sLiteral& value)
    {
        const int32_t note = keyMapNote(key);
        if (note >= 0) {
            // A later entry of the same key replaces the earlier one.
            fNotes.erase(note);
            if (value.kind == sLiteral::kNil)
                return;
            if (value.kind == sLiteral::kNumber && std::isfinite(value.number)) {
                fNotes[note] = keyMapValue(value.number);
                return;
            }
        } else if (key.find("MAP_KeyMap") == std::string::npos || value.kind == sLiteral::kNil) {
            return;
        }
        if (fSkipped != nullptr)
            fSkipped->push_back(key);
    }

    const std::string& fText;
    size_t fPos = 0;
    std::map<int32_t, float>& fNotes;
    std::vector<std::string>* fSkipped;
};

}  // namespace

// On failure entries is left empty and skipped unchanged. On success entries holds each note once
// in ascending order, as the map keeps them, and the skipped names are appended in text order,
// with repeats possible.
bool readKeyMapText(const std::string& text, std::vector<std::pair<int32_t, float>>& entries,
                    std::vector<std::string>* skipped)
{
    entries.clear();
    std::map<int32_t, float> notes;
    std::vector<std::string> names;
    cKeyMapParser parser(text, notes, &names);
    if (!parser.parse())
        return false;
    entries.assign(notes.begin(), notes.end());
    if (skipped != nullptr)
        skipped->insert(skipped->end(), names.begin(), names.end());
    return true;
}
