// Float-parameter meta data: the meta text, the 29 taper kinds and the display text.
#include "Model.h"
#include "StringUtils.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <locale.h>

#include "CSVTable.h"
#include "LogUtils.h"

namespace Model {

namespace {

// The static is created once, on first use, and kept for the life of the process. It fixes the
// decimal separator to a point whatever locale the host has set.
locale_t cLocale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

// atof in the C locale.
float atofC(const char* text) { return static_cast<float>(strtod_l(text, nullptr, cLocale())); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// x limited to 0...1; a NaN counts as 0.
float clamp01(float x) {
    if (!(x > 0.0f))
        return 0.0f;
    return x < 1.0f ? x : 1.0f;
}

// An index into a list of count entries for a normalised value.
size_t listIndex(float x, size_t count) {
    // Adding 0.5 before the cut rounds to the nearest entry: with 5 entries, x = 0.6 gives 2.4 +
    // 0.5 = 2.9, so index 2. The count must be at least 1, as count - 1 would wrap at 0.
    const float f = static_cast<float>(count - 1) * clamp01(x) + 0.5f;
    const size_t i = static_cast<size_t>(f);
    return std::min(i, count - 1);
}

// A data format is used only when it has at most one floating conversion (with
// flags, width and precision but no '*' and no length other than 'l') and
// otherwise only "%%"; anything else would read arguments that are not there.
bool isSafeFormat(const std::string& format) {
    int conversions = 0;
    const size_t n = format.size();
    for (size_t i = 0; i < n; ++i) {
        if (format[i] != '%')
            continue;
        ++i;
        if (i < n && format[i] == '%')
            continue;
        // strchr also finds the terminating NUL of its search set, so a NUL in the format has to
        // be excluded separately here and in the conversion test below.
        while (i < n && std::strchr("-+ #0'", format[i]) != nullptr && format[i] != 0)
            ++i;
        int width = 0;
        while (i < n && isDigit(format[i])) {
            width = width * 10 + (format[i] - '0');
            // Checking after each digit bounds the output length and also keeps the int from
            // overflowing on a long run of digits.
            if (width > 100)
                return false;
            ++i;
        }
        if (i < n && format[i] == '.') {
            ++i;
            int precision = 0;
            while (i < n && isDigit(format[i])) {
                precision = precision * 10 + (format[i] - '0');
                if (precision > 100)
                    return false;
                ++i;
            }
        }
        if (i < n && format[i] == 'l')
            ++i;
        if (i >= n || format[i] == 0 || std::strchr("fFeEgGaA", format[i]) == nullptr)
            return false;
        if (++conversions > 1)
            return false;
    }
    // A NUL inside the text would hide the rest from printf but not from this check.
    return format.find('\0') == std::string::npos;
}

// ---- taper kinds ----

float linear(float x, const cTaper& t) { return t.min + (t.max - t.min) * x; }
// Computes min * (max / min)^x, so equal steps of x multiply the value equally: 20 to 20000 gives
// about 632 at x = 0.5. Both limits must be non-zero and of the same sign, otherwise the logarithm
// is infinite or NaN.
float expo(float x, const cTaper& t) { return t.min * std::exp(std::log(t.max / t.min) * x); }

float sgn(float v) { return v > 0.0f ? 1.0f : (v < 0.0f ? -1.0f : 0.0f); }

float kind0(float x, const cTaper& t) { return linear(x, t); }
float kind1(float x, const cTaper& t) { return expo(x, t); }
// An exponential curve with a linear weight that pulls the end of smaller magnitude to exactly 0.
// For 0.01 to 1 the weight is x, so x = 0.5 gives 0.1 * 0.5 = 0.05. The result is then held
// between 0 and the outer limit, and the negated comparisons turn a NaN into 0.
float kind2(float x, const cTaper& t) {
    const float w = std::fabs(t.min) >= std::fabs(t.max) ? 1.0f - x : x;
    const float v = expo(x, t) * w;
    if (t.max >= 0.0f) {
        const float top = std::max(t.min, t.max);
        if (!(v > 0.0f))
            return 0.0f;
        return v > top ? top : v;
    }
    const float bottom = std::min(t.min, t.max);
    if (!(v < 0.0f))
        return 0.0f;
    return v < bottom ? bottom : v;
}
// Interpolates between signed square roots and squares back with the sign kept, so the range may
// cross zero. For -4 to 16 the roots are -2 and 4, and x = 0.5 gives y = 1 and the value 1.
float kind3(float x, const cTaper& t) {
    const float a = sgn(t.min) * std::sqrt(std::fabs(t.min));
    const float b = sgn(t.max) * std::sqrt(std::fabs(t.max));
    const float y = a + (b - a) * x;
    return std::fabs(y) * y;
}
// Zero is fine here: the log is minus infinity, exp turns that into 0, and the result is 0.
float cubeRoot(float v) { return sgn(v) * std::exp(std::log(std::fabs(v)) / 3.0f); }
float kind4(float x, const cTaper& t) {
    const float a = cubeRoot(t.min);
    const float b = cubeRoot(t.max);
    const float y = a + (b - a) * x;
    return y * y * y;
}
// Here mid is a fraction of the range, reached at x = 0.5: with 0 to 10 and mid 0.2 the centre
// gives 2. A mid of 0.5 makes the curve a straight line.
float kind5(float x, const cTaper& t) {
    const float s = t.mid;
    return s * x / ((2.0f * s - 1.0f) * x + 1.0f - s) * (t.max - t.min) + t.min;
}
// Stretches x near both ends before the exponential curve. The pieces join at 0.04 and 0.96, but x
// = 0 becomes -0.184 and x = 1 becomes 1.092, so results go beyond min and max.
float kind6(float x, const cTaper& t) {
    float xp = x;
    if (x <= 0.04f)
        xp = (x - 0.04f) * 5.6f + 0.04f;
    else if (x >= 0.96f)
        xp = (x - 0.96f) * 3.3f + 0.96f;
    return expo(xp, t);
}
// The fraction is 0 at x = 0 and 0.35 / 0.35 = 1 at x = 1, so both limits are met. At x = 0.5 it
// is only about 0.15.
float kind7(float x, const cTaper& t) {
    const float x2 = x * x;
    return 0.35f * x2 / (1.0f - 0.3f * x2 - 0.35f) * (t.max - t.min) + t.min;
}
float kind8(float x, const cTaper&) { return taperGain8(x); }
float kind9(float x, const cTaper&) { return taperGain9(x); }
float kind10(float x, const cTaper&) { return taperGain10(x); }
// The same curve as kind5, but mid is given in value units and converted to a fraction first, so x
// = 0.5 yields mid itself. min and max must differ, or c divides by zero.
float kind11(float x, const cTaper& t) {
    const float c = (t.mid - t.min) / (t.max - t.min);
    return c * x / ((2.0f * c - 1.0f) * x + 1.0f - c) * (t.max - t.min) + t.min;
}
float identity(float x, const cTaper&) { return x; }
float valueListTo(float x, const cTaper& t) {
    const tValueList* list = t.valueList.get();
    if (list == nullptr || list->size() < 2)
        return x;
    return (*list)[listIndex(x, list->size())].value;
}
// Inverse of valueListTo. The first entry within 0.0001 wins, so of several entries with equal
// values only the first can come back. Entry 2 of 5 returns 2 / 4 = 0.5, which listIndex maps to 2
// again. A value with no match returns 0, the position of the first entry.
float valueListFrom(float value, const cTaper& t) {
    const tValueList* list = t.valueList.get();
    if (list != nullptr && list->size() >= 2) {
        for (size_t i = 0; i < list->size(); ++i) {
            if (std::fabs((*list)[i].value - value) < 0.0001f)
                return static_cast<float>(i) / static_cast<float>(list->size() - 1);
        }
    }
    VEMORA_TRACE("MSOR not found!");
    return 0.0f;
}

// Kinds 12 to 23: kinds 0 to 11 over lo + (hi - lo) x.
template <tTaperFunction F>
float shifted(float x, const cTaper& t) {
    return F(t.lo + (t.hi - t.lo) * x, t);
}

// The position is the kind number used in the meta text, so the order must not change. Kinds 24
// and 26 pass x through, and 25 and 27 depend on selectTaper setting their range to -1...1.
const tTaperFunction kTapers[29] = {
    kind0, kind1, kind2, kind3, kind4, kind5, kind6, kind7, kind8, kind9, kind10, kind11,
    shifted<kind0>, shifted<kind1>, shifted<kind2>, shifted<kind3>, shifted<kind4>, shifted<kind5>,
    shifted<kind6>, shifted<kind7>, shifted<kind8>, shifted<kind9>, shifted<kind10>, shifted<kind11>,
    identity, linear, identity, linear, valueListTo,
};

}  // namespace

// The bracket is a level in dB, turned into a gain: x = 1 gives 25 - 24 - 1 = 0 dB, a gain of 1.
// The 1 / x term falls steeply towards 0, and below 0.02, where the level is -73.5 dB, the gain is
// cut to 0. A NaN also gives 0.
float taperGain8(float x) {
    if (!(x >= 0.02f))
        return 0.0f;
    return std::exp(std::log(10.0f) * 0.05f * (25.0f * x - 24.0f - 1.0f / x));
}

float taperGain9(float x) {
    if (!(x >= 0.01f))
        return 0.0f;
    // Bounds the gain for large x: at 4 the level is 160 - 29 - 0.25 = 130.75 dB, while x = 1
    // gives 10 dB.
    x = std::min(x, 4.0f);
    return std::pow(10.0f, 0.05f * (40.0f * x - 29.0f - 1.0f / x));
}

float taperGain10(float x) {
    if (!(x >= 0.005f))
        return 0.0f;
    x = std::min(x, 4.0f);
    return std::pow(10.0f, 0.05f * (18.0f * x - 7.0f - 1.0f / x));
}

// ---------------------------------------------------------------------------

int32_t parseMetaNumbers(const char* text, float* numbers, int32_t maxCount, int32_t* endPosition) {
    return parseMetaNumbers(text != nullptr ? std::string_view(text) : std::string_view(), numbers, maxCount,
                            endPosition);
}

// Reads numbers separated by a comma and a space after an opening "{ ", and reports where reading
// stopped. For { 0.5, 1, "a" } it returns 2 and position 10, the quote, because the separator
// after a number is consumed too. Text without the opening gives 0 numbers and position 0.
int32_t parseMetaNumbers(std::string_view text, float* numbers, int32_t maxCount, int32_t* endPosition) {
    const size_t n = text.size();
    int32_t end = 0;
    int32_t count = 0;
    if (n >= 2 && text[0] == '{' && text[1] == ' ') {
        size_t p = 2;
        for (;;) {
            if (count >= maxCount || p >= n || !(isDigit(text[p]) || text[p] == '-')) {
                end = static_cast<int32_t>(p);
                break;
            }
            bool negative = false;
            if (text[p] == '-') {
                negative = true;
                ++p;
            }
            float value = 0.0f;
            int64_t exponent = 0;
            while (p < n && isDigit(text[p]))
                value = value * 10.0f + static_cast<float>(text[p++] - '0');
            if (p < n && text[p] == '.') {
                ++p;
                while (p < n && isDigit(text[p])) {
                    // Fraction digits join the same integer-like value and the exponent counts
                    // them: 1.25 is gathered as 125 with exponent -2.
                    value = value * 10.0f + static_cast<float>(text[p++] - '0');
                    --exponent;
                }
            }
            if (p < n && (text[p] == 'e' || text[p] == 'E')) {
                ++p;
                bool negativeExponent = false;
                if (p < n && (text[p] == '-' || text[p] == '+')) {
                    negativeExponent = text[p] == '-';
                    ++p;
                }
                int64_t e = 0;
                while (p < n && isDigit(text[p])) {
                    // The cap prevents overflow, while the loop still steps over all the digits so
                    // that p ends behind the number.
                    e = std::min<int64_t>(e * 10 + (text[p++] - '0'), 100000);
                }
                exponent += negativeExponent ? -e : e;
            }
            // Far beyond the float range either way; keeps the scaling loop short.
            exponent = std::max<int64_t>(-1000, std::min<int64_t>(1000, exponent));
            if (exponent >= 0) {
                while (exponent >= 8) {
                    value *= 1e8f;
                    exponent -= 8;
                }
                for (; exponent > 0; --exponent)
                    value *= 10.0f;
            } else {
                int64_t e = -exponent;
                while (e >= 8) {
                    value *= 1e-8f;
                    e -= 8;
                }
                for (; e > 0; --e)
                    value *= 0.1f;
            }
            numbers[count++] = negative ? -value : value;
            if (p + 1 < n && text[p] == ',' && text[p + 1] == ' ') {
                p += 2;
                continue;
            }
            end = static_cast<int32_t>(p);
            break;
        }
    }
    if (endPosition != nullptr)
        *endPosition = end;
    return count;
}

void cMetaData::parse(const char* text, cMetaData& meta, bool parseStrings) {
    parse(text != nullptr ? std::string_view(text) : std::string_view(), meta, parseStrings);
}

// Reads up to seven numbers, then an optional quoted CSV part with the default text, the format
// and the value list. A string part that is absent, or skipped through parseStrings, leaves that
// member of meta as it was.
void cMetaData::parse(std::string_view text, cMetaData& meta, bool parseStrings) {
    float numbers[7];
    int32_t end = 0;
    const int32_t count = parseMetaNumbers(text, numbers, 7, &end);
    const size_t n = text.size();
    if (parseStrings && static_cast<size_t>(end) < n && text[static_cast<size_t>(end)] == '"') {
        std::string quoted;
        size_t p = static_cast<size_t>(end) + 1;
        const size_t limit = std::min(n, p + 4095);
        while (p < limit) {
            char c = text[p];
            if (c == '"')
                break;
            // A backslash is dropped and the next character taken literally, so an escaped quote
            // does not end the string. This must happen before the CSV parser applies its own
            // quoting.
            if (c == '\\') {
                if (++p >= limit)
                    break;
                c = text[p];
            }
            quoted.push_back(c);
            ++p;
        }
        cCSVTable table(quoted.data(), static_cast<ptrdiff_t>(quoted.size()), ',', '"', '\r', '\n');
        const int rows = table.getNumRows();
        int row = 0;
        // Order matters: "@def" is recognised only in the first row and "@format" only directly
        // after it or first. All remaining rows become list entries, whatever they contain.
        if (row < rows && std::strcmp(table.getCell(row, 0), "@def") == 0) {
            meta.defaultText = std::make_shared<const std::string>(table.getCell(row, 1));
            ++row;
        }
        if (row < rows && std::strcmp(table.getCell(row, 0), "@format") == 0) {
            meta.format = std::make_shared<const std::string>(table.getCell(row, 1));
            ++row;
        }
        if (row < rows) {
            auto list = std::make_shared<tValueList>();
            list->reserve(static_cast<size_t>(rows - row));
            const bool hasValues = table.getNumColumns() > 1;
            for (; row < rows; ++row) {
                cValueListEntry entry;
                entry.label = table.getCell(row, 0);
                entry.value = hasValues ? atofC(table.getCell(row, 1)) : 0.0f;
                list->push_back(std::move(entry));
            }
            meta.taper.valueList = std::move(list);
        }
    }
    meta.defaultValue = count >= 1 ? numbers[0] : 0.0f;
    const float kind = count >= 2 ? numbers[1] : -1.0f;
    // A missing kind (-1), a fraction such as 1.5, a NaN or a number above 28 fails this test and
    // selects kind 24, which passes x through. The range members are then left untouched.
    if (kind >= 0.0f && kind <= 28.0f && kind == std::floor(kind)) {
        meta.taper.kind = static_cast<int32_t>(kind);
        meta.taper.min = count > 2 ? numbers[2] : 0.0f;
        meta.taper.max = count > 3 ? numbers[3] : 1.0f;
        meta.taper.mid = count > 4 ? numbers[4] : 0.5f;
        meta.taper.lo = count > 5 ? numbers[5] : 0.25f;
        meta.taper.hi = count > 6 ? numbers[6] : 0.75f;
    } else {
        meta.taper.kind = 24;
    }
    meta.selectTaper();
}

// Derives the function pointers from the kind, so it has to run again after a change of kind. Only
// kind 28 gets an inverse function; for the others fromValue is null.
void cMetaData::selectTaper() {
    if (taper.kind < 0 || taper.kind > 28)
        taper.kind = 24;
    if (taper.kind == 25 || taper.kind == 27) {
        taper.min = -1.0f;
        taper.max = 1.0f;
    }
    taper.toValue = kTapers[taper.kind];
    taper.fromValue = taper.kind == 28 ? valueListFrom : nullptr;
}

void cMetaData::formatValue(const cMetaData& meta, std::string& out, float x) {
    const std::string* format = meta.format.get();
    const tValueList* list = meta.taper.valueList.get();
    float v = meta.toValue(x);
    const char* fallback = "%0.2f dB";
    // These two kinds yield gains, so the text shows 20 * log10 of them: kind 9 at x = 1 displays
    // 10 dB. Below 0.005 the fallback has no conversion and the number does not appear in it.
    if (meta.taper.kind == 9 || meta.taper.kind == 10) {
        if (x >= 0.005f)
            v = 20.0f * std::log10(v);
        else
            fallback = "-oo dB";
    }
    // A format takes precedence over the list, so labels appear only when no format was set.
    if (format == nullptr && list != nullptr && !list->empty()) {
        // A label is shown as it stands; it is never used as a format.
        out = (*list)[listIndex(x, list->size())].label;
        return;
    }
    if (format != nullptr && isSafeFormat(*format))
        out = formatNumberC(format->c_str(), static_cast<double>(v));
    else
        out = formatNumberC(fallback, static_cast<double>(v));
}

std::string makeMetaString(float defaultValue, int32_t taperKind, float min, float max, float mid,
                           const char* format) {
    std::string cell = format != nullptr ? format : "%f";
    // Ordinary formats pass unchanged; a comma, quote or line break is quoted for
    // the CSV part and quotes and backslashes are escaped for the quoted part, so
    // the text parses back to the same format.
    if (cell.find_first_of(",\"\r\n") != std::string::npos) {
        std::string quoted = "\"";
        for (char c : cell) {
            if (c == '"')
                quoted += '"';
            quoted += c;
        }
        quoted += '"';
        cell = quoted;
    }
    // Escaping comes after the CSV quoting because parse undoes the two in reverse: backslashes
    // first, CSV quotes second.
    std::string escaped;
    for (char c : cell) {
        if (c == '"' || c == '\\')
            escaped += '\\';
        escaped += c;
    }
    char buf[512];
    // uselocale affects only the calling thread. It keeps %f from printing a decimal comma, which
    // parseMetaNumbers would take as the end of the number, and the previous locale is restored
    // below.
    locale_t old = uselocale(cLocale());
    int len = std::snprintf(buf, sizeof buf, "{ %f, %d, %f, %f, %f, ", static_cast<double>(defaultValue),
                            static_cast<int>(taperKind), static_cast<double>(min), static_cast<double>(max),
                            static_cast<double>(mid));
    std::string numbers;
    if (len >= static_cast<int>(sizeof buf)) {
        numbers.resize(static_cast<size_t>(len) + 1);
        std::snprintf(&numbers[0], numbers.size(), "{ %f, %d, %f, %f, %f, ", static_cast<double>(defaultValue),
                      static_cast<int>(taperKind), static_cast<double>(min), static_cast<double>(max),
                      static_cast<double>(mid));
        numbers.resize(static_cast<size_t>(len));
    } else {
        numbers.assign(buf, static_cast<size_t>(std::max(len, 0)));
    }
    uselocale(old);
    return numbers + "\"@format," + escaped + "\" }";
}

// Kind 11 places mid at x = 0.5. Mind the argument order: mid stands between min and max here, but
// after max in makeMetaString.
std::string makeMidMetaString(float min, float mid, float max, float defaultValue, const char* format) {
    return makeMetaString(defaultValue, 11, min, max, mid, format);
}

}  // namespace Model
