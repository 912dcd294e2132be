// Model stores made from "Params.csv", and the meta values of their rows.
#include <cctype>
#include <cfloat>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "CSVTable.h"
#include "LogUtils.h"
#include "Model.h"
#include "ParamsModel.h"
#include "PelmorGlobalsImpl.h"
#include "StringUtils.h"
#include "VqException.h"

namespace {

// Serves both as the resource name that createModel asks for and as the prefix of the traces and
// errors below.
const char* const kParamsFile = "Params.csv";

// Cell texts in traces are cut to this many characters.
#define PARAMS_CELL "\"%.80s\""

// Type numbers of the "Type" column.
enum : int32_t { kTypeFloat = 0, kTypeString = 1, kTypeBool = 2, kTypeInt = 3 };

// The type number of a "Type" cell, or -1 when it names none.
int32_t typeNumber(const char* cell) {
    // The index in this array is the type number, so its order must match the enum above and the
    // loop bound its length. The comparison is exact: "Float" or " int" gives -1, which
    // fillModelFromParams traces and reads as float.
    static const char* const kNames[] = {"float", "string", "bool", "int"};
    for (int32_t i = 0; i < 4; ++i)
        if (std::strcmp(cell, kNames[i]) == 0)
            return i;
    return -1;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The leading decimal number of a cell: blanks, a sign, digits with an optional fraction and
// an optional exponent (no hexadecimal, "inf" or "nan"), read in the C locale and clamped to
// the float range; 0 when the cell begins with none. whole tells whether only blanks follow.
float leadingNumber(const char* cell, bool& whole) {
    // For " -12.5e1x" the slice from start to p is "-12.5e1", the value -125, and whole is false
    // because of the "x".
    const char* p = cell;
    while (isBlank(*p))
        ++p;
    const char* start = p;
    if (*p == '+' || *p == '-')
        ++p;
    size_t digits = 0;
    while (isDigit(*p)) {
        ++p;
        ++digits;
    }
    // The dot is consumed only when a digit stands on one of its sides: "5." and ".5" are numbers,
    // while "." alone leaves digits at 0 and yields 0.
    if (*p == '.') {
        const char* q = p + 1;
        while (isDigit(*q)) {
            ++q;
            ++digits;
        }
        if (digits != 0)
            p = q;
    }
    if (digits == 0) {
        whole = false;
        return 0.0f;
    }
    // An exponent counts only with a digit after it. "3e+" is read as 3 and p stays on the "e", so
    // whole comes out false.
    if (*p == 'e' || *p == 'E') {
        const char* q = p + 1;
        if (*q == '+' || *q == '-')
            ++q;
        if (isDigit(*q)) {
            while (isDigit(*q))
                ++q;
            p = q;
        }
    }
    double value = 0.0;
    stringToDouble(std::string(start, p), value);
    while (isBlank(*p))
        ++p;
    whole = *p == 0;
    // The range is checked before the cast because converting a double outside the float range is
    // undefined. "1e39" gives FLT_MAX, and whole is cleared so that declareParameter traces the
    // changed value.
    if (value > FLT_MAX) {
        whole = false;
        return FLT_MAX;
    }
    if (value < -FLT_MAX) {
        whole = false;
        return -FLT_MAX;
    }
    return static_cast<float>(value);
}

// One "Set_" set: its columns (a header given twice makes one set) and members in file order.
struct sParamSet {
    // The full header, "Set_" included; it also becomes the name of the set's row in the store.
    std::string name;
    std::vector<int> columns;
    // Model row indexes, not file rows; a row appears at most once in a set.
    std::vector<int32_t> members;
};

// Tells a filler row, which is skipped silently, from a row that has content but no SymbolName,
// which is worth a trace.
bool rowIsBlank(const cCSVTable& table, int r) {
    for (int c = 0; c < table.getNumColumns(); ++c)
        if (*table.getCell(r, c) != 0)
            return false;
    return true;
}

// Resets a meta value that an earlier declaration of the same name wrote and the later one
// does not write.
void clearMetaFloat(Model::iStore& store, int32_t row, const char* key) {
    // Looks up without creating, so that clearing a value that was never written adds no row to
    // the store.
    const int32_t meta = findMetaParam(store, row, key, false, Model::kFloatRow);
    if (meta >= 0)
        store.setFloat(meta, 0.0f);
}

// Writes the value row first and its meta rows after it, since findMetaParam builds their names
// from an existing row. again means that this file declared the name before: meta values that this
// declaration leaves out must then be reset, or the earlier ones would show through.
void declareParameter(Model::iStore& store, const cCSVTable& table, int r, const char* name,
                      int32_t type, int defaultColumn, int styleColumn, bool again) {
    const char* defaultCell = defaultColumn >= 0 ? table.getCell(r, defaultColumn) : "";
    const int32_t row =
        store.findOrCreate(name, type == kTypeString ? Model::kObjectRow : Model::kFloatRow);
    if (type == kTypeString) {
        // The text goes both to the "Default" meta row and to the parameter itself, so the
        // parameter starts at its default. The size counts the closing zero: an empty cell stores
        // one byte.
        setModelMetaString(store, row, "Default", defaultCell);
        store.setData(row, defaultCell, static_cast<int32_t>(std::strlen(defaultCell) + 1));
    } else {
        bool whole = true;
        const float value = leadingNumber(defaultCell, whole);
        // leadingNumber reports an empty cell as not whole too, but an empty default is an
        // accepted way to write 0 and is not traced.
        if (!whole && *defaultCell != 0)
            tracePrintf("%s row %d: Default " PARAMS_CELL " of \"%s\" is not a number; read as %g",
                        kParamsFile, r, defaultCell, name, static_cast<double>(value));
        // A zero default gets no meta row on a first declaration, so readers receive the fallback
        // they pass in. After an earlier declaration with 5, a later 0 has to overwrite the stored
        // 5.
        if (value != 0.0f)
            setModelMetaFloat(store, row, "Default", value);
        else if (again)
            clearMetaFloat(store, row, "Default");
        store.setFloat(row, value);
    }
    if (type != kTypeFloat)
        setModelMetaFloat(store, row, "Type", static_cast<float>(type));
    else if (again)
        clearMetaFloat(store, row, "Type");
    const char* style = styleColumn >= 0 ? table.getCell(r, styleColumn) : "";
    // The existence test comes first because setModelMetaString would create the row just to hold
    // an empty text.
    if (*style != 0)
        setModelMetaString(store, row, "HostTextStyle", style);
    else if (again && findMetaParam(store, row, "HostTextStyle", false, Model::kObjectRow) >= 0)
        setModelMetaString(store, row, "HostTextStyle", std::string());
}

// The store's "full" error with the place in the file that needed the row.
[[noreturn]] void rethrowFull(const std::runtime_error& error, int r) {
    // Row 0 is the header and declares nothing, so r == 0 stands for an error that belongs to no
    // single row, as when the sets are written.
    const std::string where =
        r > 0 ? std::string(kParamsFile) + " row " + std::to_string(r) : std::string(kParamsFile);
    VEMORA_THROW(std::runtime_error(where + ": " + error.what()));
    throw std::logic_error("unreachable");
}

}  // namespace

// ---- Meta values ----

int32_t findMetaParam(Model::iStore& store, int32_t row, const std::string& key, bool create,
                      int32_t kind) {
    // This check is what makes the setters do nothing and the getters return their default for a
    // row outside the store.
    if (row < 0 || row >= store.getObjectCount())
        return -1;
    // A meta value is an ordinary row whose name is built from its owner's: key "Default" of the
    // row "Gain" is the row "Gain.Default". A parameter declared under that very name would share
    // the row.
    std::string name = store.getName(row);
    name += '.';
    name += key;
    // kind matters only when a row is created; a plain lookup goes by name alone and does not
    // check it.
    return create ? store.findOrCreate(name, kind) : store.find(name);
}

void setModelMetaFloat(Model::iStore& store, int32_t row, const std::string& key, float value) {
    const int32_t meta = findMetaParam(store, row, key, true, Model::kFloatRow);
    if (meta >= 0)
        store.setFloat(meta, value);
}

void setModelMetaString(Model::iStore& store, int32_t row, const std::string& key,
                        const std::string& text) {
    const int32_t meta = findMetaParam(store, row, key, true, Model::kObjectRow);
    if (meta >= 0)
        store.setData(meta, text.c_str(), static_cast<int32_t>(text.size() + 1));
}

// Reading never creates the meta row, so a missing value stays missing and each caller may choose
// its own fallback.
float getModelMetaFloat(Model::iStore& store, int32_t row, const std::string& key,
                        float defaultValue) {
    const int32_t meta = findMetaParam(store, row, key, false, Model::kFloatRow);
    return meta >= 0 ? store.getFloat(meta) : defaultValue;
}

// Returns the caller's own out, overwritten in the fallback case as well; a null defaultText
// counts as the empty text.
std::string& getModelMetaString(Model::iStore& store, int32_t row, const std::string& key,
                                std::string& out, const char* defaultText) {
    const int32_t meta = findMetaParam(store, row, key, false, Model::kObjectRow);
    if (meta >= 0)
        store.getString(meta, out);
    else
        out = defaultText != nullptr ? defaultText : "";
    return out;
}

// ---- Filling a store ----

void fillModelWithoutParams(Model::iStore& store) {
    // An empty set has the same form here as in fillModelFromParams: an object row with no data.
    store.setData(store.findOrCreate("Set_State", Model::kObjectRow), nullptr, 0);
    store.setFloat(store.findOrCreate("PlugWidth", Model::kFloatRow), 640.0f);
    store.setFloat(store.findOrCreate("PlugHeight", Model::kFloatRow), 480.0f);
}

void fillModelFromParams(Model::iStore& store, const std::string& text) {
    // Spreadsheets begin their files with a UTF-8 byte-order mark: no part of the first cell.
    const size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    const cCSVTable table(text.data() + start, static_cast<ptrdiff_t>(text.size() - start));
    const int symbolColumn = table.findColumn(0, "SymbolName");
    const int defaultColumn = table.findColumn(0, "Default");
    const int typeColumn = table.findColumn(0, "Type");
    const int styleColumn = table.findColumn(0, "HostTextStyle");

    // Set columns start at column 3; the first three hold the declaration itself.
    std::vector<sParamSet> sets;
    // A "Set_" header in columns 0 to 2 is therefore never taken as a set.
    for (int c = 3; c < table.getNumColumns(); ++c) {
        const char* header = table.getCell(0, c);
        if (std::strncmp(header, "Set_", 4) != 0)
            continue;
        bool known = false;
        for (sParamSet& set : sets) {
            if (set.name == header) {
                tracePrintf("%s: the set column \"%s\" appears again (column %d); its members "
                            "join the first one's",
                            kParamsFile, header, c);
                set.columns.push_back(c);
                known = true;
            }
        }
        if (!known)
            sets.push_back(sParamSet{header, {c}, {}});
    }

    std::map<int32_t, int> declaredIn;  // model row -> file row of its latest declaration
    if (symbolColumn < 0) {
        tracePrintf("%s: no \"SymbolName\" column; no parameter is declared", kParamsFile);
    } else {
        if (defaultColumn < 0)
            tracePrintf("%s: no \"Default\" column; every default is 0 or the empty text",
                        kParamsFile);
        if (typeColumn < 0)
            tracePrintf("%s: no \"Type\" column; every parameter is a float", kParamsFile);
        // Starts at 1 because row 0 holds the headers.
        for (int r = 1; r < table.getNumRows(); ++r) {
            const char* name = table.getCell(r, symbolColumn);
            if (*name == 0) {
                if (!rowIsBlank(table, r))
                    tracePrintf("%s row %d: empty SymbolName; row skipped", kParamsFile, r);
                continue;
            }
            int32_t type = kTypeFloat;
            if (typeColumn >= 0) {
                const char* typeCell = table.getCell(r, typeColumn);
                type = typeNumber(typeCell);
                if (type < 0) {
                    tracePrintf("%s row %d: unknown Type " PARAMS_CELL
                                " in column %d for \"%s\"; read as float",
                                kParamsFile, r, typeCell, typeColumn, name);
                    type = kTypeFloat;
                }
            }
            try {
                // A name can be in the store without having been declared: after "Gain" with
                // default 5, the row "Gain.Default" exists. Only rows in declaredIn count as
                // declared again.
                const int32_t existing = store.find(name);
                const auto earlier = existing >= 0 ? declaredIn.find(existing) : declaredIn.end();
                const bool again = earlier != declaredIn.end();
                if (again) {
                    tracePrintf("%s row %d: \"%s\" was declared in row %d; the later "
                                "declaration wins",
                                kParamsFile, r, name, earlier->second);
                    // The later declaration also decides membership alone, so the row leaves every
                    // set before its new cells are looked at. With A, B and A again in one set,
                    // the members end up as B, A.
                    for (sParamSet& set : sets)
                        for (size_t i = 0; i < set.members.size(); ++i)
                            if (set.members[i] == existing) {
                                set.members.erase(set.members.begin() + static_cast<ptrdiff_t>(i));
                                break;
                            }
                }
                declareParameter(store, table, r, name, type, defaultColumn, styleColumn, again);
                const int32_t row = store.find(name);
                declaredIn[row] = r;
                for (sParamSet& set : sets)
                    for (int c : set.columns)
                        if (*table.getCell(r, c) != 0) {
                            // Any non-empty cell makes a member, even "0". The break keeps the row
                            // from joining twice when the same set header has several columns.
                            set.members.push_back(row);
                            break;
                        }
            } catch (const std::runtime_error& error) {
                rethrowFull(error, r);
            }
        }
    }

    // Sets are written only after the last row, since a repeated declaration may still take
    // members out.
    for (const sParamSet& set : sets) {
        std::vector<uint8_t> bytes;
        bytes.reserve(set.members.size() * 4);
        for (int32_t member : set.members) {
            // Each member takes four bytes, lowest first, whatever the byte order of the machine:
            // row 258 becomes 2, 1, 0, 0.
            const uint32_t u = static_cast<uint32_t>(member);
            for (int shift = 0; shift < 32; shift += 8)
                bytes.push_back(static_cast<uint8_t>(u >> shift));
        }
        try {
            const int32_t row = store.findOrCreate(set.name, Model::kObjectRow);
            if (declaredIn.count(row) != 0)
                tracePrintf("%s: the set \"%s\" replaces the value of the parameter of that name",
                            kParamsFile, set.name.c_str());
            // A set without members still gets its row, with null data of size 0.
            store.setData(row, bytes.empty() ? nullptr : bytes.data(),
                          static_cast<int32_t>(bytes.size()));
        } catch (const std::runtime_error& error) {
            rethrowFull(error, 0);
        }
    }
}

// ---- The globals' operations ----

std::shared_ptr<Model::iStore> cPelmorGlobals::createModel(int32_t maxObjects) {
    cTraceScope scope(true);
    scope.enter("cPelmorGlobals::createModel");
    std::shared_ptr<Model::iStore> store = Model::createStore(maxObjects);
    // Asked first because getTextResource throws for a missing file, while here a missing file is
    // a normal case with its own small model.
    if (!resourceExists("app", kParamsFile, true)) {
        fillModelWithoutParams(*store);
        return store;
    }
    std::string text;
    getTextResource("app", kParamsFile, true, text);
    fillModelFromParams(*store, text);
    return store;
}

void cPelmorGlobals::setMetaFloat(Model::iStore& store, int32_t row, const std::string& key,
                                  float value) {
    setModelMetaFloat(store, row, key, value);
}

void cPelmorGlobals::setMetaString(Model::iStore& store, int32_t row, const std::string& key,
                                   const std::string& text) {
    setModelMetaString(store, row, key, text);
}

float cPelmorGlobals::getMetaFloat(Model::iStore& store, int32_t row, const std::string& key,
                                   float defaultValue) {
    return getModelMetaFloat(store, row, key, defaultValue);
}

std::string& cPelmorGlobals::getMetaString(Model::iStore& store, int32_t row,
                                           const std::string& key, std::string& out,
                                           const char* defaultText) {
    return getModelMetaString(store, row, key, out, defaultText);
}
