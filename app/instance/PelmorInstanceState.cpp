// Saving and restoring the instance's state: the rows of a parameter set as a map of texts.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <strings.h>
#include <vector>

#include "BryThreads.h"
#include "CSVTable.h"
#include "LogUtils.h"
#include "PelmorGlobals.h"
#include "PelmorInstance.h"
#include "StringUtils.h"

namespace {

// "%.9g" as in the C locale, whatever LC_NUMERIC the host set: nine significant digits read
// back to the same float.
std::string floatToStateText(float value) {
    char buffer[48];
    const std::to_chars_result end =
        std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(value), std::chars_format::general, 9);
    return std::string(buffer, end.ptr);
}

// Whether the text starts with a number as strtod reads one (after blanks): digits, a point
// and digits, "inf" or "nan", with a sign or not.
bool startsWithNumber(const std::string& text) {
    size_t at = text.find_first_not_of(" \t\n\v\f\r");
    if (at == std::string::npos)
        return false;
    if (text[at] == '+' || text[at] == '-')
        ++at;
    if (at < text.size() && text[at] == '.')
        ++at;
    if (at < text.size() && text[at] >= '0' && text[at] <= '9')
        return true;
    const std::string word = text.substr(at, 3);
    return strcasecmp(word.c_str(), "inf") == 0 || strcasecmp(word.c_str(), "nan") == 0;
}

// atof in the C locale: the longest number at the start of the text. False for a text that
// does not start with one: it was never written as a number, and reading it as 0 would
// silence what it stood for.
bool stateTextToFloat(const std::string& text, float& value) {
    double number = 0.0;
    (void)stringToDouble(text, number);
    value = static_cast<float>(number);
    return startsWithNumber(text);
}

// What an instance keeps of an applied state's values that it has no row for: the rows of a
// block its boot left out fit many times over (the demo's largest, the e-kit map, holds 263
// values in 6.4 KB; its whole state 306 values in 7.1 KB).
constexpr size_t kMaxStateRowsNotHeld = 4096;
constexpr size_t kMaxStateBytesNotHeld = 256 * 1024;

// The member rows of a parameter set; numbers that are no row of the store are left out.
void readMembers(Model::iStore& store, const std::string& setName, std::vector<int32_t>& rows) {
    const int32_t setRow = Model::requireRow(store, setName);
    std::vector<int32_t> members;
    Model::getRawDataInts(store, setRow, members);
    rows.clear();
    const int32_t count = store.getObjectCount();
    for (int32_t row : members) {
        if (row >= 0 && row < count)
            rows.push_back(row);
        else
            VEMORA_TRACE("%s: no row %d; skipped", setName.c_str(), static_cast<int>(row));
    }
}

bool isWatched(Model::iStore& store, int32_t row) { return isTraceEnabled() || store.isMonitored(row); }

// A state is applied when it comes from this product or from one that "StateCompatibleProducts"
// names in its first line. A state without a product name counts as the empty name.
bool isCompatibleState(Model::iStore& store, const PlugWrap::tStateMap& state) {
    const auto entry = state.find("StateProductName");
    const std::string stateProduct = entry != state.end() ? entry->second : std::string();
    std::string runningProduct;
    const int32_t productRow = store.find("StateProductName");
    if (productRow != -1)
        store.getString(productRow, runningProduct);
    if (stateProduct == runningProduct)
        return true;
    const int32_t listRow = store.find("StateCompatibleProducts");
    if (listRow == -1)
        return false;
    std::string list;
    store.getString(listRow, list);
    // Only the first line, as a row of its own: a wider line below must not pad it with
    // empty cells that an empty product name would match.
    cCSVTable table;
    csvParseChunk(table, list.c_str(), static_cast<ptrdiff_t>(list.size()), ',', '"', '\r', '\n');
    if (table.getNumRows() == 0)
        return false;
    for (int column = 0; column < table.getNumColumns(); ++column)
        if (stateProduct == table.getCell(0, column))
            return true;
    return false;
}

// The host-exposed rows: their values are normalised.
std::vector<int32_t> readHostExposedRows(Model::iStore& store) {
    std::vector<int32_t> rows;
    const int32_t setRow = store.find("Set_HostExposed");
    if (setRow != -1)
        Model::getRawDataInts(store, setRow, rows);
    return rows;
}

// A row that holds a normalised value (0..1): a host parameter, or a row whose ".meta" text
// maps 0..1 onto the engine's range. Other float rows have no range to hold them to.
bool isNormalisedRow(Model::iStore& store, int32_t row, const std::vector<int32_t>& hostRows) {
    for (int32_t hostRow : hostRows)
        if (hostRow == row)
            return true;
    return findMetaParam(store, row, "meta", false, Model::kObjectRow) != -1;
}

// The value a member row returns to when the state does not name it.
void setRowToDefault(Model::iStore& store, int32_t row, bool normalised) {
    const int32_t defaultRow = findMetaParam(store, row, "Default", false, Model::kFloatRow);
    const int32_t metaRow = defaultRow == -1 ? findMetaParam(store, row, "meta", false, Model::kObjectRow) : -1;
    Model::cMetaData meta;
    if (metaRow != -1) {
        std::string metaText;
        store.getString(metaRow, metaText);
        Model::cMetaData::parse(metaText, meta, store.isObject(row));
    }
    if (store.isObject(row)) {
        std::string text;
        if (defaultRow != -1)
            store.getString(defaultRow, text);
        else if (metaRow != -1 && meta.defaultText)
            text = *meta.defaultText;
        store.setData(row, text.c_str(), -1);
    } else {
        float value = 0.0f;
        if (defaultRow != -1)
            value = store.getFloat(defaultRow);
        else if (metaRow != -1)
            value = meta.defaultValue;
        // A default that a script wrote is held to the same rules as a restored value.
        if (!std::isfinite(value))
            value = 0.0f;
        store.setFloat(row, normalised ? cPelmorInstance::clampNormalised(value) : value);
    }
}

// A restored float: a value that is not finite leaves the row to its default, one outside the
// range of a normalised row is clamped to it. Both are traced with the row and the text.
void applyStateFloat(Model::iStore& store, int32_t row, const std::string& text, bool normalised) {
    float value = 0.0f;
    (void)stateTextToFloat(text, value);  // checkPlugState refused a state with a text that is no number
    const char* name = store.getName(row);
    if (!std::isfinite(value)) {
        tracePrintf("setPlugState: %s: \"%.64s\" is not a finite number; the row takes its default", name,
                    text.c_str());
        setRowToDefault(store, row, normalised);
        return;
    }
    if (normalised && !(value >= 0.0f && value <= 1.0f)) {
        const float clamped = cPelmorInstance::clampNormalised(value);
        tracePrintf("setPlugState: %s: \"%.64s\" is outside 0..1; clamped to %g", name, text.c_str(),
                    static_cast<double>(clamped));
        store.setFloat(row, clamped);
        return;
    }
    store.setFloat(row, value);
}

}  // namespace

void cPelmorInstance::getPlugState(Model::iStore& store, PlugWrap::tStateMap& state, const std::string& setName) {
    cTraceScope scope(true);
    scope.enter("getPlugState");
    std::vector<int32_t> rows;
    readMembers(store, setName, rows);
    for (size_t k = 0; k < rows.size(); ++k) {
        const int32_t row = rows[k];
        std::string value;
        if (store.isObject(row))
            store.getString(row, value);
        else
            value = floatToStateText(store.getFloat(row));
        const char* name = store.getName(row);
        cTraceScope rowScope(isWatched(store, row));
        rowScope.enter("%3d: %s = %s", static_cast<int>(k), name, value.c_str());
        state[name] = std::move(value);
    }
}

bool cPelmorInstance::checkPlugState(Model::iStore& store, const PlugWrap::tStateMap& state,
                                     const std::string& setName, std::string& error) {
    error.clear();
    if (!isCompatibleState(store, state))
        return true;  // ignored whole, as before
    std::vector<int32_t> rows;
    readMembers(store, setName, rows);
    for (int32_t row : rows) {
        if (store.isObject(row))
            continue;
        const auto entry = state.find(store.getName(row));
        float value = 0.0f;
        if (entry == state.end() || stateTextToFloat(entry->second, value))
            continue;
        std::string shown = entry->second.substr(0, 64);
        for (char& c : shown)
            if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126)
                c = '?';
        error = "setStateInformation Failed, \"" + entry->first + "\" is not a number: \"" + shown + "\"";
        return false;
    }
    return true;
}

bool cPelmorInstance::setPlugState(Model::iStore& store, const PlugWrap::tStateMap& state,
                                   const std::string& setName) {
    cTraceScope scope(true);
    scope.enter("setPlugState");
    if (!isCompatibleState(store, state)) {
        VEMORA_TRACE("Got incompatible state");
        return false;
    }
    std::string refused;
    if (!checkPlugState(store, state, setName, refused)) {
        // A damaged project: none of it is applied, so the settings stay as they were.
        tracePrintf("setPlugState: %s; the state is not applied", refused.c_str());
        return false;
    }
    std::vector<int32_t> rows;
    readMembers(store, setName, rows);
    const std::vector<int32_t> hostRows = readHostExposedRows(store);
    for (size_t k = 0; k < rows.size(); ++k) {
        const int32_t row = rows[k];
        const char* name = store.getName(row);
        // The running product keeps its name: a compatible other product's name would lock
        // out the product's own states from then on.
        if (std::strcmp(name, "StateProductName") == 0)
            continue;
        const auto entry = state.find(name);
        const bool normalised = !store.isObject(row) && isNormalisedRow(store, row, hostRows);
        if (entry == state.end()) {
            VEMORA_TRACE("not in state: %s (will be set to default)", name);
            setRowToDefault(store, row, normalised);
            continue;
        }
        cTraceScope rowScope(isWatched(store, row));
        rowScope.enter("%3d: %s = %s", static_cast<int>(k), name, entry->second.c_str());
        if (store.isObject(row))
            store.setData(row, entry->second.c_str(), -1);
        else
            applyStateFloat(store, row, entry->second, normalised);
    }
    const int32_t counter = Model::requireRow(store, "SetStateCounter");
    store.setFloat(counter, store.getFloat(counter) + 1.0f);
    return true;
}

// An instance whose boot did not end keeps the last state the host gave it, as given, and hands
// it back: its rows may be missing or hold defaults, and a project saved meanwhile must keep
// the user's settings. Given none, it saves the rows it has (none without a store), so a host
// that saves the project meanwhile keeps what the instance can give it.
void cPelmorInstance::getState(PlugWrap::tStateMap& state) {
    cTraceScope scope(true);
    scope.enter("cPelmorInstance::getState");
    if (!fBooted && fUnbootedState) {
        tracePrintf("cPelmorInstance::getState: the boot did not end; the host's state goes back as it came");
        state = *fUnbootedState;
        return;
    }
    if (!fStore || fStore->find("Set_State") == -1) {
        tracePrintf("cPelmorInstance::getState: the instance has no state (its boot failed)");
        return;
    }
    Model::iStore& s = *fStore;
    getPlugState(s, state, "Set_State");
    {
        // The instance's own rows first: a kept value never covers one of them.
        std::lock_guard<std::mutex> lock(fStateRowsNotHeldMutex);
        for (const auto& entry : fStateRowsNotHeld)
            state.emplace(entry);
    }
    // The lines below are written only with verbose tracing, and the parameter texts they
    // show cost a call each: skip the loop otherwise.
    if (!isTraceEnabled())
        return;
    for (size_t i = 0; i < fHostExposedParamIdToModelId.size(); ++i) {
        const int32_t row = fHostExposedParamIdToModelId[i];
        const int index = static_cast<int>(i);
        cTraceScope paramScope(true);
        paramScope.enter("getState() %3d = (%s) %f (%s)", index, fParamNames[i].c_str(),
                         static_cast<double>(s.getFloat(row)), getParamAsText(index, getParam(index)).c_str());
    }
}

void cPelmorInstance::setState(const PlugWrap::tStateMap& state) {
    cTraceScope scope(true);
    scope.enter("cPelmorInstance::setState");
    if (!fBooted) {
        fUnbootedState = state;
        tracePrintf("cPelmorInstance::setState: the instance did not boot; the state is kept as given (%d values)",
                    static_cast<int>(state.size()));
    }
    if (!fStore || !fGlobals || fStore->find("Set_State") == -1 || fStore->find("SetStateCounter") == -1) {
        tracePrintf("cPelmorInstance::setState: the instance has no state (its boot failed); ignored");
        return;
    }
    Model::iStore& s = *fStore;
    const float id = s.getFloat(Model::requireRow(s, "InstanceId"));
    char mutexName[32];
    std::snprintf(mutexName, sizeof mutexName, "SetState%d", std::isfinite(id) ? static_cast<int>(id) : 0);
    const std::shared_ptr<BryThreads::MutexLock> lock = fGlobals->lockMutex(mutexName);

    if (setPlugState(s, state, "Set_State"))
        keepStateRowsNotHeld(s, state);

    const int32_t mirrorRow = s.find("Set_AutomationMirror");
    if (mirrorRow == -1)
        return;
    std::vector<int32_t> members;
    Model::getRawDataInts(s, mirrorRow, members);
    const size_t count = fHostExposedParamIdToModelId.size();
    if (members.size() != count) {
        VEMORA_TRACE("WARNING Set_AutomationMirror: params.size() != fHostExposedParamIdToModelId.size()");
        return;
    }
    // Written in place: the mirror keeps one value per parameter all the time.
    fAutomationMirror.resize(count);
    for (size_t i = 0; i < count; ++i) {
        const int32_t row = fHostExposedParamIdToModelId[i];
        const float value = s.getFloat(row);
        cTraceScope mirrorScope(isWatched(s, row));
        mirrorScope.enter("Set_AutomationMirror: backup (%3d) %s = %f", static_cast<int>(i), fParamNames[i].c_str(),
                          static_cast<double>(value));
        fAutomationMirror[i] = value;
    }
}

void cPelmorInstance::keepStateRowsNotHeld(Model::iStore& store, const PlugWrap::tStateMap& state) {
    std::vector<int32_t> rows;
    readMembers(store, "Set_State", rows);
    std::set<std::string> held;
    for (int32_t row : rows)
        held.insert(store.getName(row));
    PlugWrap::tStateMap kept;
    const std::string* first = nullptr;
    size_t bytes = 0;
    bool overBound = false;
    for (const auto& entry : state) {
        if (held.count(entry.first) != 0)
            continue;
        if (!first)
            first = &entry.first;
        bytes += entry.first.size() + entry.second.size();
        if (kept.size() == kMaxStateRowsNotHeld || bytes > kMaxStateBytesNotHeld) {
            overBound = true;
            break;
        }
        kept.emplace_hint(kept.end(), entry);
    }
    if (overBound) {
        // More than any block left out holds: a damaged or hostile state, not carried into
        // every save the host makes.
        tracePrintf("cPelmorInstance::setState: the values of the state that have no row here pass %d values or "
                    "%d bytes (first: %.80s); none of them is kept",
                    static_cast<int>(kMaxStateRowsNotHeld), static_cast<int>(kMaxStateBytesNotHeld), first->c_str());
        kept.clear();
    } else if (!kept.empty()) {
        tracePrintf("cPelmorInstance::setState: %d values of the state have no row here (first: %.80s); kept as given",
                    static_cast<int>(kept.size()), kept.begin()->first.c_str());
    }
    std::lock_guard<std::mutex> lock(fStateRowsNotHeldMutex);
    fStateRowsNotHeld.swap(kept);
}

bool cPelmorInstance::checkState(const PlugWrap::tStateMap& state, std::string& error) {
    error.clear();
    // An instance that did not boot keeps the state as given; one without a state takes none.
    if (!fBooted || !fStore || fStore->find("Set_State") == -1)
        return true;
    return checkPlugState(*fStore, state, "Set_State", error);
}

bool cPelmorInstance::holdsNormalisedValue(Model::iStore& store, int32_t row) {
    return !store.isObject(row) && isNormalisedRow(store, row, readHostExposedRows(store));
}
