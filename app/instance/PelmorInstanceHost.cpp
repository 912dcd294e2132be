// The instance as the host and the GUI script see it: host-exposed parameters and their display
// texts, automation in both directions, channels, size, latency and the model trace monitor.
// Every operation answers safely on an instance whose boot stopped early: no store means
// defaults, no host means nobody to tell.
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <locale.h>
#include <stdexcept>
#include <string>
#include <vector>

#include "BlockInterfaces.h"
#include "DspRecords.h"
#include "GGUI.h"
#include "LogUtils.h"
#include "PelmorAudio.h"
#include "PelmorGlobals.h"
#include "PelmorInstance.h"
#include "StringUtils.h"

namespace {

// The integer part of a row value; NaN gives 0, values beyond int are clamped.
int integerPart(float value) {
    // Only NaN differs from itself. It has to be caught here because it would fail both
    // comparisons below and reach the cast, which is undefined for it.
    if (!(value == value))
        return 0;
    // As a float this limit rounds up to 2147483648, so the test catches each value that does not
    // fit. The largest float below it, 2147483520, still casts correctly.
    if (value >= 2147483647.0f)
        return std::numeric_limits<int>::max();
    if (value <= -2147483648.0f)
        return std::numeric_limits<int>::min();
    // The cast drops the fraction towards zero: 1.9 gives 1 and -1.9 gives -1.
    return static_cast<int>(value);
}

// A case-sensitive search anywhere in the name. getParamNumSteps and getParamAsText both use it,
// so the two-step switches and their "On"/"Off" texts follow the same name rule.
bool containsSoloOrMute(const std::string& name) {
    return name.find("Solo") != std::string::npos || name.find("Mute") != std::string::npos;
}

// The current value of a view bound without a handle, read from the store (the view's own cache
// is not shared between the threads that ask); fallback while it is unbound.
float readView(const Model::cFloatWrap& view, float fallback) {
    const Model::tStorePtr& store = view.getStore();
    if (!store || view.getRow() < 0)
        return fallback;
    return store->getFloat(view.getRow());
}

}  // namespace

// ---------------------------------------------------------------------------
// iPelmorInstance

void* cPelmorInstance::getHostObject() { return fHost ? fHost->getHostObject() : nullptr; }

// Without a host the type is an empty text, so the comparison with "AAX" in getParamAsText fails
// and the normal text styles apply.
std::string cPelmorInstance::getWrapperType() { return fHost ? fHost->getWrapperType() : std::string(); }

std::shared_ptr<Block::iBlockFactory> cPelmorInstance::getBlockFactory() {
    // An engine whose init threw is held in another member, so its factory is not handed out here.
    return fEngine ? fEngine->getBlockFactory() : nullptr;
}

// A gesture runs begin, set any number of times, end. fGestureFlags holds one open flag per
// parameter: a second begin is ignored while the gesture is open, and set and end do nothing
// without it. Rows that are not host-exposed get -1 from findParamIndex and are ignored by all
// three.
void cPelmorInstance::beginEditAutomationParam(int32_t row) {
    const int32_t i = findParamIndex(row);
    if (i < 0 || fGestureFlags[static_cast<size_t>(i)])
        return;
    // Raised before the host is called, so a change of the row that arrives from inside
    // beginEditParam already counts as part of the gesture.
    fGestureFlags[static_cast<size_t>(i)] = true;
    // NaN equals nothing, so the first value of each gesture passes the duplicate test in
    // setEditAutomationParam, even when it equals the last value of the gesture before.
    fGestureSent[static_cast<size_t>(i)] = std::numeric_limits<float>::quiet_NaN();
    // Tracing is on either globally or for this row alone through the store's monitor. The trace
    // text is built only when one of them holds.
    const bool active = isTraceEnabled() || fStore->isMonitored(row);
    cTraceScope scope(active);
    if (active)
        scope.enter("beginEditAutomationParam %d %s", i, fParamNames[static_cast<size_t>(i)].c_str());
    if (fHost)
        fHost->beginEditParam(i);
}

void cPelmorInstance::setEditAutomationParam(int32_t row, float value) {
    const int32_t i = findParamIndex(row);
    if (i < 0 || !fGestureFlags[static_cast<size_t>(i)])
        return;
    const bool active = isTraceEnabled() || fStore->isMonitored(row);
    cTraceScope scope(active);
    if (active)
        scope.enter("setEditAutomationParam %d %s to %f", i, fParamNames[static_cast<size_t>(i)].c_str(),
                    static_cast<double>(value));
    // The duplicate test works on the held value, not the raw one. Within one gesture 1.2 followed
    // by 1.3 becomes 1.0 twice, and the host hears it once.
    const float sent = clampNormalised(value);
    // The row's listener told the host of this value already.
    if (sent == fGestureSent[static_cast<size_t>(i)])
        return;
    // Noted before the host call, so the same value coming back from inside setEditParam stops at
    // the test above.
    fGestureSent[static_cast<size_t>(i)] = sent;
    if (fHost)
        fHost->setEditParam(i, sent);
}

void cPelmorInstance::endEditAutomationParam(int32_t row) {
    const int32_t i = findParamIndex(row);
    if (i < 0 || !fGestureFlags[static_cast<size_t>(i)])
        return;
    {
        const bool active = isTraceEnabled() || fStore->isMonitored(row);
        cTraceScope scope(active);
        if (active)
            scope.enter("endEditAutomationParam %d %s", i, fParamNames[static_cast<size_t>(i)].c_str());
        if (fHost)
            fHost->endEditParam(i);
    }
    // Cleared only after the host call has returned, so a begin for the same row from inside
    // endEditParam is still ignored and cannot open a gesture that this line would then wipe out.
    fGestureFlags[static_cast<size_t>(i)] = false;
}

// Restores the rows from fAutomationMirror and tells the host about each one. The mirror, the row
// list and the names are parallel: index i means the same parameter in all of them, so they must
// keep the same length.
void cPelmorInstance::pushAutomationToHost() {
    if (!fStore)
        return;
    const int32_t count = static_cast<int32_t>(fHostExposedParamIdToModelId.size());
    for (int32_t i = 0; i < count; ++i) {
        const int32_t row = fHostExposedParamIdToModelId[static_cast<size_t>(i)];
        fStore->setFloat(row, fAutomationMirror[static_cast<size_t>(i)]);
        // Read back from the row instead of taken from the mirror, so the host is told what the
        // store holds after the write, within 0..1.
        const float value = clampNormalised(fStore->getFloat(row));
        const bool active = isTraceEnabled() || fStore->isMonitored(row);
        cTraceScope scope(active);
        if (active)
            scope.enter("pushAutomationToHost: (%3d) %s = %f", i, fParamNames[static_cast<size_t>(i)].c_str(),
                        static_cast<double>(value));
        if (fHost) {
            // Each value goes out as a complete gesture of its own, because the host expects a set
            // to lie between a begin and an end.
            fHost->beginEditParam(i);
            fHost->setEditParam(i, value);
            fHost->endEditParam(i);
        }
    }
}

// ---------------------------------------------------------------------------
// A model change of a host-exposed parameter (direct handle: on the writer's thread)

void cPelmorInstance::onHostExposedParamChanged(int32_t index) {
    // The index comes from an observer's user id, so it is checked against the list before it is
    // used for the parallel vectors.
    if (!fStore || index < 0 || index >= static_cast<int32_t>(fHostExposedParamIdToModelId.size()))
        return;
    const size_t i = static_cast<size_t>(index);
    const int32_t row = fHostExposedParamIdToModelId[i];
    // What a script or the GUI wrote, as the host may read it.
    const float value = clampNormalised(fStore->getFloat(row));
    // The trace comes before the test for the host's own write, so changes made through setParam
    // show up in it too.
    const bool active = isTraceEnabled() || fStore->isMonitored(row);
    cTraceScope scope(active);
    if (active)
        scope.enter("cPelmorInstance::objectChanged %d %s to %f", index, fParamNames[i].c_str(),
                    static_cast<double>(value));
    // The host's own write: telling it back would echo its automation.
    if (fApplyingHostAutomation)
        return;
    const bool editing = fGestureFlags[i];
    cTraceScope editScope(active);
    if (active)
        editScope.enter("setEditParam %d %s to %f (is editing: %s)", index, fParamNames[i].c_str(),
                        static_cast<double>(value), editing ? "Yes" : "No");
    if (!fHost)
        return;
    // Inside a gesture the host already had its begin, so only the value is sent. Noting it first
    // avoids a double report: the window writes 0.5 to the row, this sends 0.5, and the
    // setEditAutomationParam(0.5) that follows finds it equal and returns. Outside a gesture the
    // host hears of the change only while fAlwaysPushAutomation is not 0, and then as a short
    // gesture of its own.
    if (editing) {
        fGestureSent[i] = value;
        fHost->setEditParam(index, value);
    } else if (readView(fAlwaysPushAutomation, 0.0f) != 0.0f) {
        fHost->beginEditParam(index);
        fHost->setEditParam(index, value);
        fHost->endEditParam(index);
    }
}

// ---------------------------------------------------------------------------
// PlugWrap::iPlug: editor, size, names

bool cPelmorInstance::hasEditor() {
    // Without the GUI object there is no window to show.
    if (!fStore || !fGUI)
        return false;
    const int32_t row = fStore->find("HasEditor");
    // A missing row means there is an editor. Only a row that exists and holds exactly 0 switches
    // it off.
    return !(row >= 0 && fStore->getFloat(row) == 0.0f);
}

PlugWrap::iGUI* cPelmorInstance::createGUI(PlugWrap::iHostGUI* host) {
    if (!fGUI)
        return nullptr;
    // The window gets the plug-in host, its own GUI host and this instance, through whose
    // iPelmorInstance side its edits come back as gestures.
    return fGUI->openWindow(fHost, host, this);
}

std::string cPelmorInstance::getName() {
    cTraceScope scope(isTraceEnabled());
    scope.enter("cPelmorInstance::getName");
    return "testPlug??";
}

namespace {

// The editor size: the plain size, or with big debug on the size with its extra room and at
// least the minimum. The rows must exist.
int editorSize(Model::iStore& store, const char* sizeKey, const char* extraKey, const char* minKey) {
    const int size = integerPart(store.getFloat(Model::requireRow(store, sizeKey)));
    // The integer part decides, so a value such as 0.5 still counts as off. The extra and minimum
    // rows are read only when big debug is on, so a missing one matters only then.
    if (integerPart(store.getFloat(Model::requireRow(store, "big_debug"))) == 0)
        return size;
    const long long extra = integerPart(store.getFloat(Model::requireRow(store, extraKey)));
    const long long minimum = integerPart(store.getFloat(Model::requireRow(store, minKey)));
    // Added in 64 bits, since two clamped ints can exceed int. With size 800, extra 400 and
    // minimum 1000 the result is 1200; with extra 100 the sum is 900 and the minimum of 1000 wins.
    const long long grown = size + extra;
    const long long result = grown > minimum ? grown : minimum;
    if (result > std::numeric_limits<int>::max())
        return std::numeric_limits<int>::max();
    if (result < std::numeric_limits<int>::min())
        return std::numeric_limits<int>::min();
    return static_cast<int>(result);
}

}  // namespace

int cPelmorInstance::getWidth() {
    cTraceScope scope(isTraceEnabled());
    scope.enter("cPelmorInstance::getWidth");
    if (!fStore)
        return 0;
    return editorSize(*fStore, "PlugWidth", "BigDebugExtraWidth", "BigDebugMinWidth");
}

int cPelmorInstance::getHeight() {
    cTraceScope scope(isTraceEnabled());
    scope.enter("cPelmorInstance::getHeight");
    if (!fStore)
        return 0;
    return editorSize(*fStore, "PlugHeight", "BigDebugExtraHeight", "BigDebugMinHeight");
}

float cPelmorInstance::getZoom() {
    cTraceScope scope(isTraceEnabled());
    scope.enter("cPelmorInstance::getZoom");
    return readView(fZoom, 1.0f);
}

float cPelmorInstance::getIdleRate() {
    cTraceScope scope(isTraceEnabled());
    scope.enter("cPelmorInstance::getIdleRate");
    if (!fStore)
        return 30.0f;
    // A missing row is created with 30, the same rate that an instance without a store reports, so
    // this getter can add a row to the store.
    return fStore->getFloat(Model::findOrCreateFloat(*fStore, "PelmorIdleRate", 30.0f));
}

int cPelmorInstance::getNumInChannels() {
    const int32_t row = fStore ? fStore->find("NumInChannels") : -1;
    // Without the row the plug-in has no inputs, while getNumOutChannels falls back to 2 outputs.
    return row >= 0 ? integerPart(fStore->getFloat(row)) : 0;
}

int cPelmorInstance::getNumOutChannels() {
    const int32_t row = fStore ? fStore->find("NumOutChannels") : -1;
    return row >= 0 ? integerPart(fStore->getFloat(row)) : 2;
}

std::string cPelmorInstance::getInChannelName(int channel) {
    cTraceScope scope(isTraceEnabled());
    scope.enter("cPelmorInstance::getInChannelName");
    const std::string number = std::to_string(channel);
    // The channel number is appended as the host passes it: channel 0 looks up "InChannelName0"
    // and falls back to "InChannel0". A row that exists but holds an empty text gives an empty
    // name, not the fallback.
    const int32_t row = fStore ? fStore->find("InChannelName" + number) : -1;
    if (row < 0)
        return "InChannel" + number;
    std::string text;
    fStore->getString(row, text);
    return text;
}

std::string cPelmorInstance::getOutChannelName(int channel) {
    cTraceScope scope(isTraceEnabled());
    scope.enter("cPelmorInstance::getOutChannelName");
    const std::string number = std::to_string(channel);
    const int32_t row = fStore ? fStore->find("OutChannelName" + number) : -1;
    if (row < 0)
        return "OutChannel" + number;
    std::string text;
    fStore->getString(row, text);
    return text;
}

// Adds up the latencies that the store's rows declare, plus the engine's own batch, and writes the
// sum back to "PluginLatencySamples" for readers of the store. The query therefore changes the
// store and may create rows in it.
int cPelmorInstance::getLatencySamples(float sampleRate) {
    // The engine's batch: every buffer is delayed by one.
    constexpr int64_t kBatchDelay = Block::kBatchFrames;
    if (!fStore)
        return 0;
    Model::iStore& store = *fStore;
    auto samplesOf = [&](int32_t row) -> int64_t {
        return latencyToSamples(store.getFloat(row), sampleRate, Block::kBatchFrames);
    };
    // Summed in 64 bits so that several large latencies cannot overflow before the total is
    // clamped to int below.
    int64_t total = samplesOf(Model::findOrCreateFloat(store, "PluginLatency", 0.0f));
    // The numbered rows must be consecutive from 2. The first gap ends the search, so with 2 and 4
    // present but 3 missing, 4 is not counted.
    for (int k = 2; k <= 9; ++k) {
        const int32_t row = store.find("PluginLatency" + std::to_string(k));
        if (row < 0)
            break;
        total += samplesOf(row);
    }
    total += kBatchDelay;
    if (total > std::numeric_limits<int>::max())
        total = std::numeric_limits<int>::max();
    const int result = static_cast<int>(total);
    // The row holds a float, which is exact for whole numbers up to 16777216. The caller gets the
    // int itself.
    store.setFloat(Model::findOrCreateFloat(store, "PluginLatencySamples", 0.0f), static_cast<float>(result));
    VEMORA_TRACE("PluginLatencySamples %d", result);
    return result;
}

// ---------------------------------------------------------------------------
// PlugWrap::iPlug: host-exposed parameters

int32_t cPelmorInstance::findParamIndex(int32_t row) const {
    // A linear search; if a row were listed twice, the first index would win.
    for (size_t i = 0; i < fHostExposedParamIdToModelId.size(); ++i)
        if (fHostExposedParamIdToModelId[i] == row)
            return static_cast<int32_t>(i);
    return -1;
}

// The 0 is a valid index only when the list has entries, so callers test for an empty list before
// they use the result.
int32_t cPelmorInstance::clampIndex(int index) const {
    if (index < 0 || index >= static_cast<int>(fHostExposedParamIdToModelId.size()))
        return 0;
    return index;
}

int cPelmorInstance::getParamCount() {
    cTraceScope scope(isTraceEnabled());
    scope.enter("cPelmorInstance::getParamCount");
    return static_cast<int>(fHostExposedParamIdToModelId.size());
}

const char* cPelmorInstance::getParamName(int index) {
    cTraceScope scope(isTraceEnabled());
    scope.enter("cPelmorInstance::getParamName");
    if (fParamNames.empty())
        return "";
    // The pointer refers to the string inside fParamNames and holds only while that entry stays
    // unchanged.
    return fParamNames[static_cast<size_t>(clampIndex(index))].c_str();
}

float cPelmorInstance::getParam(int index) {
    // Hot path: nothing but the flag test while verbose tracing is off.
    const bool verbose = isTraceEnabled();
    cTraceScope scope(verbose);
    if (verbose)
        scope.enter("cPelmorInstance::getParam");
    if (!fStore || fHostExposedParamIdToModelId.empty())
        return 0.0f;
    const size_t i = static_cast<size_t>(clampIndex(index));
    const int32_t row = fHostExposedParamIdToModelId[i];
    const float value = clampNormalised(fStore->getFloat(row));
    const bool active = isTraceEnabled() || fStore->isMonitored(row);
    cTraceScope paramScope(active);
    if (active)
        paramScope.enter("getParam %d: %s (%f)", static_cast<int>(i), fParamNames[i].c_str(),
                         static_cast<double>(value));
    return value;
}

float cPelmorInstance::getParamDefault(int index) {
    // The range test guards the trace, which indexes the vectors directly. The value comes from
    // getParam on either path, with that method's index rule.
    if (fStore && index >= 0 && index < static_cast<int>(fHostExposedParamIdToModelId.size())) {
        const size_t i = static_cast<size_t>(index);
        const bool active = isTraceEnabled() || fStore->isMonitored(fHostExposedParamIdToModelId[i]);
        cTraceScope scope(active);
        if (active)
            scope.enter("getParamDefault %d: %s", index, fParamNames[i].c_str());
        return getParam(index);
    }
    return getParam(index);
}

int cPelmorInstance::getParamNumSteps(int index) {
    // An index out of range counts as continuous here; it is not mapped to parameter 0 as in
    // getParam.
    if (!fStore || index < 0 || index >= static_cast<int>(fParamNames.size()))
        return PlugWrap::kContinuousParamSteps;
    const size_t i = static_cast<size_t>(index);
    if (fBinaryTypeRow >= 0 && containsSoloOrMute(fParamNames[i])) {
        // One byte more than is read, so the text stays terminated even when the row fills all 32
        // bytes; the length search is bounded for the same reason.
        char type[33] = {};
        fStore->getData(fBinaryTypeRow, type, 32);
        if (std::string(type, strnlen(type, 32)).find("AAX") != std::string::npos)
            return 2;
    }
    // A parameter with a list of named values has one step per entry, so a list of 5 gives 5
    // steps. The list may be null as well as empty, and both mean continuous.
    const auto& list = fParamTextStyles[i]->fMeta.taper.valueList;
    if (list && !list->empty())
        return static_cast<int>(list->size());
    return PlugWrap::kContinuousParamSteps;
}

std::string cPelmorInstance::getParamAsText(int index, float value) {
    // Hot path: nothing but the flag test while verbose tracing is off.
    const bool verbose = isTraceEnabled();
    cTraceScope scope(verbose);
    if (verbose)
        scope.enter("cPelmorInstance::getParamAsText");
    // No parameter 0 rule here either: an unknown index gives an empty text.
    if (index < 0 || index >= static_cast<int>(fParamTextStyles.size()))
        return std::string();
    const size_t i = static_cast<size_t>(index);
    // Exactly 0.5 reads "Off" here, whereas the "swi" style below shows "on" from 0.5 upwards.
    // This test comes before the style, so it overrides whatever the parameter was given.
    if (getWrapperType() == "AAX" && containsSoloOrMute(fParamNames[i]))
        return value > 0.5f ? "On" : "Off";
    const cHostExposedParamTextStyle& style = *fParamTextStyles[i];
    if (!style.fUseTextStyle)
        return style.fMeta.formatValue(value);
    return formatTextStyle(style.fTextStyle, value);
}

std::string cPelmorInstance::formatTextStyle(const std::string& style, float v) const {
    // Single-precision arithmetic; the number is formatted as a double.
    auto text = [](const char* format, float x) { return formatNumberC(format, static_cast<double>(x)); };
    if (style == "%")
        return text("%.0f%%", v * 100.0f);
    // Centred on 0.5: 0.25 gives "-50%" and 0.75 gives "50%".
    if (style == "+-%")
        return text("%.0f%%", (v - 0.5f) * 200.0f);
    // The 1/v term pulls the curve down steeply near zero: 1 gives "10.00 dB" and 0.5 gives 20 -
    // 29 - 2, "-11.00 dB". The test for v above 0 prevents the division by zero and also sends NaN
    // to "-inf".
    if (style == "sdb")
        return v > 0.0f ? text("%.2f dB", 40.0f * v - 29.0f - 1.0f / v) : std::string("-inf");
    // The same shape with other constants: 1 gives "10.00 dB" and 0.5 gives 9 - 7 - 2, "0.00 dB".
    if (style == "kdb")
        return v > 0.0f ? text("%.2f dB", 18.0f * v - 7.0f - 1.0f / v) : std::string("-inf");
    // Logarithmic from 20 Hz at 0 to 20000 Hz at 1, with 632 Hz at 0.5.
    if (style == "lhz")
        return text("%.0f Hz", 20.0f * std::pow(1000.0f, v));
    if (style == "swi")
        return v >= 0.5f ? "on" : "off";
    if (style == "pan") {
        // The side is shown by the sign in front: 0.25 gives "<50" and 0.75 gives ">50". Only
        // exactly 0.5 is a bare "0"; 0.499 rounds to "<0".
        if (v < 0.5f)
            return text("<%.0f", (0.5f - v) * 200.0f);
        if (v > 0.5f)
            return text(">%.0f", (v - 0.5f) * 200.0f);
        if (v == 0.5f)
            return "0";
        return text("%.2f", v);  // NaN: neither side of the centre
    }
    if (style == "st")
        return text("%.2f st", (0.5f - v) * 24.0f);
    if (style == "eqg")
        return text("%.2f dB", (0.5f - v) * 48.0f);
    // Logarithmic around the middle: 0 gives 0.10, 0.5 gives 1.00 and 1 gives 10.00.
    if (style == "eqq")
        return text("%.2f", 0.1f * std::pow(100.0f, v));
    if (style == "idb")
        return text("%.1f dB", (v - 0.5f) * 24.0f);
    if (style == "rdb")
        return text("%.2f dB", (v - 0.5f) * 36.0f);
    // Runs from -50 dB at 0 up to 0 dB at 1, so it never shows a positive level for a normalised
    // value.
    if (style == "tdb")
        return text("%.0f dB", (v - 1.0f) * 50.0f);
    // Linear from 10 ms at 0 to 100 ms at 1.
    if (style == "hms")
        return text("%.0f ms", v * 90.0f + 10.0f);
    // A keyword that matches none of the above still gives a readable number with two decimals.
    return text("%.2f", v);
}

void cPelmorInstance::setParam(int index, float value) {
    // Hot path: nothing but the flag test while verbose tracing is off.
    const bool verbose = isTraceEnabled();
    cTraceScope scope(verbose);
    if (verbose)
        scope.enter("cPelmorInstance::setParam");
    if (!fStore || fHostExposedParamIdToModelId.empty())
        return;
    const size_t i = static_cast<size_t>(clampIndex(index));
    // Raised around the write because the row's listener, onHostExposedParamChanged, runs on the
    // writer's thread inside setFloat and uses this flag to recognise the host's own change.
    fApplyingHostAutomation = true;
    try {
        const int32_t row = fHostExposedParamIdToModelId[i];
        const bool blocked = readView(fBlockAutomation, 0.0f) != 0.0f;
        const bool active = isTraceEnabled() || fStore->isMonitored(row);
        cTraceScope paramScope(active);
        if (active)
            paramScope.enter("setParam %d: %s to %f (was %f) %s", static_cast<int>(i), fParamNames[i].c_str(),
                             static_cast<double>(value), static_cast<double>(fStore->getFloat(row)),
                             blocked ? "BLOCKED" : "");
        // Automation that is not a number keeps the value; any other is held to 0..1.
        if (!blocked && std::isfinite(value))
            fStore->setFloat(row, clampNormalised(value));
    } catch (...) {
        // The exception ends here, so the host's call returns normally and the flag is lowered on
        // this path as well.
        tracePrintf("cPelmorInstance::setParam unknown exception");
    }
    fApplyingHostAutomation = false;
}

// ---------------------------------------------------------------------------
// The model trace monitor

void cPelmorInstance::restartModelTraceMonitor(bool save) {
    if (!fStore)
        return;
    std::string text;
    fStore->getString(Model::requireRow(*fStore, "model_trace_monitor"), text);
    // An empty text switches the monitor off and "*" watches everything, which is what a null
    // filter list stands for. Any other text is a list of names separated by bars.
    if (text.empty()) {
        fStore->setMonitor(false, nullptr);
    } else if (text == "*") {
        fStore->setMonitor(true, nullptr);
    } else {
        std::vector<std::string> filters;
        size_t start = 0;
        // For "a|b" the first pass finds the bar at 1, adds "a" and moves start to 2; the second
        // finds no bar, adds the rest, "b", and leaves the loop. For "a|" the second pass has
        // start equal to the size, so nothing is added.
        for (;;) {
            const size_t bar = text.find('|', start);
            // An empty piece ("a|") would match every name; it names nothing.
            const size_t length = bar == std::string::npos ? std::string::npos : bar - start;
            if (length != 0 && start < text.size())
                filters.push_back(text.substr(start, length));
            if (bar == std::string::npos)
                break;
            start = bar + 1;
        }
        fStore->setMonitor(true, &filters);
    }
    // Saves the text as it was entered, not the split filters, so "*" and the empty text survive
    // as well.
    if (save && fGlobals)
        fGlobals->saveTextResource("user", "Settings/model_trace_monitor.txt", false, text, false);
}
