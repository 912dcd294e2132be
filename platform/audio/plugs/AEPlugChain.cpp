/*
 * Builds a chain of effect plugs from a text table and runs audio through it. read makes the plugs
 * and turns table rows into constant settings, meter bindings or bindings to rows of the model
 * store, on which the chain then listens. Later changes reach objectChanged and applyModelValue,
 * which scales the value with mapValue and sets the parameter, or counts a switch as on or off.
 * process runs the plugs in order and in place, bypassing those with an off switch. A one-channel
 * plug in a stereo chain has a twin for the right side; otherwise both plug lists share one
 * object.
 */
#include "AEPlugChain.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "BlockParams.h"
#include "StringUtils.h"
#include "VqException.h"
#include "VqTable.h"

namespace {

[[noreturn]] void failAt(const std::string& errorPrefix, const std::string& message, int row, int column)
{
    VEMORA_THROW(xVqFormatException((errorPrefix + message + cVqTable::CalcRowColumnString(row, column)).c_str()));
    __builtin_unreachable();
}

// The scale checks name only the row.
[[noreturn]] void failRow(const std::string& errorPrefix, const std::string& message, int row)
{
    VEMORA_THROW(xVqFormatException((errorPrefix + message + intToString(row + 1) + ")").c_str()));
    __builtin_unreachable();
}

// Keeps the sign, so -100 gives -10; mapValue undoes it with |u| * u.
double signedSqrt(double v) { return v < 0.0 ? -std::sqrt(-v) : std::sqrt(v); }

// NaN passes through, so the caller can drop it.
double clampTo(double v, double lo, double hi)
{
    if (v < lo)
        v = lo;
    if (v > hi)
        v = hi;
    return v;
}

// A max with a fraction is exclusive.
bool inSwitchRange(double x, double min, double max)
{
    // Written so that NaN counts as outside. As 0.5 has a fraction and 1 has none, the ranges
    // 0..0.5 and 0.5..1 give the value 0.5 to the second only.
    if (!(x >= min))
        return false;
    return max == std::floor(max) ? x <= max : x < max;
}

// Matching is exact. An empty cell means linear, and -1 tells read to refuse the row.
int scaleCode(const std::string& text)
{
    if (text.empty() || text == "-" || text == "lin")
        return scAEPlugChain::kLinear;
    if (text == "log")
        return scAEPlugChain::kLog;
    if (text == "plog")
        return scAEPlugChain::kPLog;
    if (text == "sqr")
        return scAEPlugChain::kSqr;
    if (text == "cube")
        return scAEPlugChain::kCube;
    if (text == "sym")
        return scAEPlugChain::kSym;
    if (text == "logcut")
        return scAEPlugChain::kLogCut;
    return -1;
}

}  // namespace

std::shared_ptr<scAEPlugChain> scAEPlugChain::create(const WideString& name, const std::string& text, bool stereo,
                                                     const std::string& prefix,
                                                     const std::shared_ptr<Model::iStore>& store,
                                                     const std::shared_ptr<Model::iObserverHandle>& handle,
                                                     bool addToPrefixSet, bool addToStateSet)
{
    return create(name, text, stereo, prefix, store, handle, addToPrefixSet, addToStateSet,
                  [](const std::string& keyword, const std::shared_ptr<Model::iStore>& s) {
                      return createAEPlug(keyword, s);
                  });
}

std::shared_ptr<scAEPlugChain> scAEPlugChain::create(const WideString& name, const std::string& text, bool stereo,
                                                     const std::string& prefix,
                                                     const std::shared_ptr<Model::iStore>& store,
                                                     const std::shared_ptr<Model::iObserverHandle>& handle,
                                                     bool addToPrefixSet, bool addToStateSet, const tPlugMaker& maker)
{
    // A chain that throws half way is destroyed here, and its destructor takes back the
    // listener registrations it made so far.
    std::shared_ptr<scAEPlugChain> chain(new scAEPlugChain(store, handle));
    chain->read("Invalid plug-chain file: " + wideToUtf8(name) + " ", text, stereo, prefix, addToPrefixSet,
                addToStateSet, maker);
    return chain;
}

scAEPlugChain::scAEPlugChain(const std::shared_ptr<Model::iStore>& store,
                             const std::shared_ptr<Model::iObserverHandle>& handle)
    : fObserverHandle(handle), fStore(store)
{
}

scAEPlugChain::~scAEPlugChain()
{
    // The handle belongs to the host and may outlive the chain: nothing may reach us after this.
    for (const int row : fListenedRows) {
        // Each removal has its own try, so one failure neither keeps the other rows registered nor
        // lets an exception leave the destructor.
        try {
            fStore->removeListener(fObserverHandle, row, 0, this);
        } catch (...) {
        }
    }
}

// A row is checked and applied before the next is looked at, so a bad row throws with earlier
// plugs and listeners already in place; create then drops the whole chain.
void scAEPlugChain::read(const std::string& errorPrefix, const std::string& text, bool stereo,
                         const std::string& prefix, bool addToPrefixSet, bool addToStateSet, const tPlugMaker& maker)
{
    cVqTable table;
    table.parse(text);
    int plugIndex = -1;
    const std::string setName = Block::blockSetName(prefix);

    for (int r = 1; r < table.getRowCount(); ++r) {
        if (table.getColumnCount(r) == 0)
            continue;
        const std::string plugName = table.getRequiredString(r, 0, errorPrefix + "(missing plug column)");
        const std::string param = table.getRequiredString(r, 1, errorPrefix + "(missing param column)");
        const std::string value = table.getRequiredString(r, 2, errorPrefix + "(missing value column)");

        // A non-finite bound or curve would turn every mapped value into NaN.
        double min = 0.0, max = 1.0;
        const std::string minText = table.getString(r, 3, "");
        const bool hasMin = !minText.empty();
        if (hasMin && (!stringToDouble(minText, min) || !std::isfinite(min)))
            failAt(errorPrefix, "(invalid min value)", r, 3);
        const std::string maxText = table.getString(r, 4, "");
        const bool hasMax = !maxText.empty();
        if (hasMax && (!stringToDouble(maxText, max) || !std::isfinite(max)))
            failAt(errorPrefix, "(invalid max value)", r, 4);

        const int scale = scaleCode(table.getString(r, 5, ""));
        double curve = 0.0;
        if (scale == kLog || scale == kLogCut || scale == kPLog) {
            const char* kind = scale == kPLog ? "plog" : "log";
            // The scale takes the logarithm of max / min, so the ratio must be positive. The
            // plug's own range is not filled in yet: an empty min is still 0 here and is refused,
            // so these scales need it written out.
            if (min == 0.0 || max == 0.0)
                failRow(errorPrefix, std::string("(") + kind + " scale min or max cannot be 0) (row ", r);
            if ((min < 0.0) != (max < 0.0))
                failRow(errorPrefix, std::string("(") + kind + " scale min and max must have same sign) (row ", r);
        } else if (scale == kSym) {
            if (!stringToDouble(table.getString(r, 6, ""), curve) || !std::isfinite(curve))
                failAt(errorPrefix, "(expected curve value)", r, 6);
        } else if (scale < 0) {
            failAt(errorPrefix, "(unknown scale)", r, 5);
        }

        // "-" carries on with the plug of the rows above. Otherwise both sides get the same
        // object, unless a stereo chain meets a one-channel plug; elsewhere comparing the two
        // pointers tells whether there is a twin to serve.
        if (plugName != "-") {
            std::shared_ptr<iAEPlug> left = maker(plugName, fStore);
            if (!left)
                failAt(errorPrefix, "(cannot find plug: " + plugName + ")", r, 0);
            std::shared_ptr<iAEPlug> right = left;
            if (stereo && !left->isStereo()) {
                right = maker(plugName, fStore);
                if (!right)
                    failAt(errorPrefix, "(cannot find plug: " + plugName + ")", r, 0);
            }
            ++plugIndex;
            fBypassCounts.push_back(0);
            fLeftPlugs.push_back(left);
            fRightPlugs.push_back(right);
        } else if (plugIndex < 0) {
            failAt(errorPrefix, "(missing first plug-name)", r, 0);
        }
        iAEPlug& plug = *fLeftPlugs[static_cast<size_t>(plugIndex)];
        iAEPlug& twin = *fRightPlugs[static_cast<size_t>(plugIndex)];

        // A meter row, such as <0 for the first feedback value. It is only recorded for
        // getFeedback: no listener is registered and nothing is set on the plug.
        if (param[0] == '<') {
            if (scale != kLinear)
                failAt(errorPrefix, "(scale on feedback not supported)", r, 5);
            int feedback = -1;
            if (!stringToInt(param.substr(1), feedback) || feedback < 0 || feedback >= plug.getNumFeedbacks())
                failAt(errorPrefix, "(invalid feedback number: " + param + ")", r, 1);
            const bool global = value[0] == '^';
            const std::string rowName = global ? value.substr(1) : prefix + value;
            int row = -1;
            if (!(global && rowName.empty())) {
                try {
                    row = Model::findOrCreateFloat(*fStore, rowName, 0.0f, true);
                } catch (const std::runtime_error&) {
                    // A failed global lookup leaves row at -1 and is reported below with its place
                    // in the table; for a local name the store's exception goes on to the caller.
                    if (!global)
                        throw;
                }
            }
            if (global && row < 0)
                failAt(errorPrefix, "('^' feedback not a global feedback: " + rowName + ")", r, 1);
            cPlugFeedbackBinding binding;
            binding.row = row;
            binding.plugIndex = plugIndex;
            binding.feedbackIndex = feedback;
            binding.min = static_cast<float>(min);
            binding.max = static_cast<float>(max);
            fFeedbacks.push_back(binding);
            continue;
        }

        // -1 stands for the [enabled] switch, so an ordinary parameter must not keep a negative
        // index; the range check below sees to that.
        int paramIndex = -1;
        float plugMin = 0.0f, plugMax = 1.0f;
        if (param == "[enabled]") {
            if (!hasMin)
                min = 0.5;
            if (!hasMax)
                max = 1.0;
        } else {
            if (!stringToInt(param, paramIndex))
                paramIndex = plug.findParam(param);
            if (paramIndex < 0 || paramIndex >= plug.getNumParams())
                failAt(errorPrefix, "(unknown param: " + param + ")", r, 1);
            // The presets 0..1 matter, as getParamRange may leave them untouched. Bounds left
            // empty in the table take the plug's range.
            plug.getParamRange(paramIndex, &plugMin, &plugMax);
            if (!hasMin)
                min = plugMin;
            if (!hasMax)
                max = plugMax;
        }

        double constant = 0.0;
        if (stringToDouble(value, constant)) {
            if (paramIndex < 0) {
                // A constant outside the range bypasses the plug for good: no binding is stored,
                // so nothing lowers this count again.
                if (!inSwitchRange(constant, min, max))
                    ++fBypassCounts[static_cast<size_t>(plugIndex)];
            } else {
                // A NaN would pass both bound tests; it is out of any range.
                if (!std::isfinite(constant) || constant < std::min(min, max) || constant > std::max(min, max))
                    failAt(errorPrefix, "(constant value out of range: " + formatNumberC("%g", constant) + ")", r, 2);
                plug.setParam(paramIndex, static_cast<float>(constant));
                if (&twin != &plug)
                    twin.setParam(paramIndex, static_cast<float>(constant));
            }
            continue;
        }

        std::string name = value;
        if (name.size() > 1 && name.front() == '(' && name.back() == ')')
            name = name.substr(1, name.size() - 2);
        const bool global = !name.empty() && name[0] == '^';
        const std::string rowName = global ? name.substr(1) : prefix + name;
        int row = -1;
        if (!(global && rowName.empty())) {
            row = fStore->find(rowName);
            if (row < 0) {
                try {
                    row = fStore->findOrCreate(rowName, 0);
                } catch (const std::runtime_error&) {
                    if (!global)
                        throw;
                }
            }
        }
        if (global && row < 0)
            failAt(errorPrefix, "('^' parameter not a global parameter: " + rowName + ")", r, 3);

        cPlugParamBinding binding;
        binding.plugIndex = plugIndex;
        binding.paramIndex = paramIndex;
        binding.plugMin = paramIndex < 0 ? 0.0f : plugMin;
        binding.plugMax = paramIndex < 0 ? 1.0f : plugMax;
        binding.min = static_cast<float>(min);
        binding.max = static_cast<float>(max);
        binding.scale = scale;
        binding.curve = static_cast<float>(curve);
        // One row may drive several bindings but is registered once, since a single
        // applyModelValue call already serves all bindings of the row.
        if (fBindings.find(row) == fBindings.end()) {
            if (fListenedRows.size() == fListenedRows.capacity())  // so the record below cannot fail
                fListenedRows.reserve(std::max<size_t>(8, 2 * fListenedRows.capacity()));
            fStore->addListener(fObserverHandle, row, 0, this, false);
            fListenedRows.push_back(row);
        }
        fBindings.emplace(row, binding);
        // Gives the plug the row's present value now, without waiting for a change. Earlier
        // bindings of this row are applied again, which does not count a switch twice, as only a
        // flip moves the count.
        applyModelValue(row, fStore->getFloat(row));
        if (!global)
            Block::registerParamRow(fStore, addToPrefixSet, setName, rowName, 0.0f, addToStateSet);
    }
}

void scAEPlugChain::prepare(float sampleRate, int blockSize, bool stereo)
{
    for (size_t i = 0; i < fLeftPlugs.size(); ++i) {
        fLeftPlugs[i]->prepare(sampleRate, blockSize, stereo);
        if (fRightPlugs[i] != fLeftPlugs[i])
            fRightPlugs[i]->prepare(sampleRate, blockSize, stereo);
    }
}

void scAEPlugChain::reset()
{
    for (size_t i = 0; i < fLeftPlugs.size(); ++i) {
        fLeftPlugs[i]->reset();
        if (fRightPlugs[i] != fLeftPlugs[i])
            fRightPlugs[i]->reset();
    }
}

// Runs the plugs in chain order on the same buffers, each taking the silence flag as the one
// before left it. The result is the caller's bypass flag, not whether a single plug was bypassed.
bool scAEPlugChain::process(int frames, bool bypass, bool* silent, float* left, float* right)
{
    const size_t count = fLeftPlugs.size();
    if (left == right) {
        for (size_t i = 0; i < count; ++i)
            fLeftPlugs[i]->process(frames, bypass || fBypassCounts[i] > 0, silent, left, left);
        return bypass;
    }
    for (size_t i = 0; i < count; ++i) {
        const bool plugBypass = bypass || fBypassCounts[i] > 0;
        iAEPlug* const leftPlug = fLeftPlugs[i].get();
        iAEPlug* const rightPlug = fRightPlugs[i].get();
        if (leftPlug == rightPlug) {
            leftPlug->process(frames, plugBypass, silent, left, right);
            continue;
        }
        // The left twin works on a copy, so that its answer does not change what the right twin is
        // told about the input.
        bool leftSilent = *silent;
        leftPlug->process(frames, plugBypass, &leftSilent, left, left);
        rightPlug->process(frames, plugBypass, silent, right, right);
        // The two sides travel on as one signal: a silent right twin beside a sounding left
        // one must hand on zeros, not whatever its buffer held.
        if (!leftSilent && *silent) {
            std::fill(right, right + frames, 0.0f);
            *silent = false;
        }
    }
    return bypass;
}

// Gives the meter's place between min and max, cut to 0..1: with -60..0 a reading of -15 gives
// 0.75, and with the reversed 0..-24 a reading of -6 gives 0.25. It is read from the left plug
// alone. An index out of range gives row -1 and value 0.
void scAEPlugChain::getFeedback(int index, int* row, float* value)
{
    if (index < 0 || index >= static_cast<int>(fFeedbacks.size())) {
        *row = -1;
        *value = 0.0f;
        return;
    }
    const cPlugFeedbackBinding& feedback = fFeedbacks[static_cast<size_t>(index)];
    *row = feedback.row;
    const float meter = fLeftPlugs[static_cast<size_t>(feedback.plugIndex)]->getFeedback(feedback.feedbackIndex);
    float v = (meter - feedback.min) / (feedback.max - feedback.min);
    if (!(v >= 0.0f))  // NaN too
        v = 0.0f;
    if (v > 1.0f)
        v = 1.0f;
    *value = v;
}

void scAEPlugChain::objectChanged(int32_t row, int32_t)
{
    applyModelValue(row, fStore->getFloat(row));
}

// Turns the row value x into the parameter's units. Before clamping, the linear, log, sqr and cube
// scales give min at 0 and max at 1, and min may lie above max. NaN comes out as NaN, which
// applyModelValue drops.
double scAEPlugChain::mapValue(const cPlugParamBinding& binding, double x)
{
    const double min = binding.min;
    const double max = binding.max;
    const double lo = std::min(min, max);
    const double hi = std::max(min, max);
    double v = 0.0;
    switch (binding.scale) {
    case kLog:
        // Equal steps of x multiply by equal factors: 20..20000 at 0.5 gives about 632.
        v = min * std::exp(std::log(max / min) * x);
        break;
    case kPLog: {
        // The extra factor fades to 0 at the end nearer zero: 1..100 gives 0 at 0, 5 at 0.5 and
        // 100 at 1. With 100..1 the fade runs the other way.
        const double f = std::fabs(min) >= std::fabs(max) ? 1.0 - x : x;
        v = min * std::exp(std::log(max / min) * x) * f;
        // Reaches 0 at one end, whatever the plug's own range.
        return max >= 0.0 ? clampTo(v, 0.0, hi) : clampTo(v, lo, 0.0);
    }
    case kSqr: {
        // A straight line in the square root, squared again with its sign: 0..100 at 0.5 gives 25,
        // and -100..100 at 0.25 gives -25.
        const double u = signedSqrt(min) + x * (signedSqrt(max) - signedSqrt(min));
        v = std::fabs(u) * u;
        break;
    }
    case kCube: {
        const double u = std::cbrt(min) + x * (std::cbrt(max) - std::cbrt(min));
        v = u * u * u;
        break;
    }
    case kSym: {
        const double c = binding.curve;
        // curve is where the middle lands: with 0..100 and 0.8, x = 0.5 gives 80. A curve of 0.5
        // is a straight line.
        v = min + (max - min) * x * c / (x * (2.0 * c - 1.0) + 1.0 - c);
        break;
    }
    case kLogCut: {
        double stretched = x;
        // The outer 4 percent at each end are steeper and join the middle without a jump. x = 0
        // becomes -0.184 and x = 1 becomes 1.092, so 20..20000 runs from about 5.6 to about 37760.
        if (x <= 0.04)
            stretched = (x - 0.04) * 5.6 + 0.04;
        else if (x >= 0.96)
            stretched = (x - 0.96) * 3.3 + 0.96;
        // The stretched ends reach beyond min and max on purpose: no clamp.
        return min * std::exp(std::log(max / min) * stretched);
    }
    default:
        v = min + (max - min) * x;
        break;
    }
    // The row's range and the plug's both limit the result: a row of 0..2 on a plug of 0..1 gives
    // 1 for x = 0.75, not 1.5.
    return clampTo(v, std::max(static_cast<double>(binding.plugMin), lo),
                   std::min(static_cast<double>(binding.plugMax), hi));
}

void scAEPlugChain::applyModelValue(int row, float value)
{
    const auto range = fBindings.equal_range(row);
    for (auto it = range.first; it != range.second; ++it) {
        cPlugParamBinding& binding = it->second;
        const size_t plugIndex = static_cast<size_t>(binding.plugIndex);
        if (binding.paramIndex < 0) {
            const bool disabled = !inSwitchRange(value, binding.min, binding.max);
            // Only a flip moves the count, so a repeated value changes nothing. The count is the
            // number of switches now off: with two off, turning one on leaves 1 and the plug still
            // bypassed.
            if (disabled != binding.disabled) {
                binding.disabled = disabled;
                fBypassCounts[plugIndex] += disabled ? 1 : -1;
            }
            continue;
        }
        // A NaN row value, or an infinite one on the unclamped scale, leaves the parameter as it was.
        const float mapped = static_cast<float>(mapValue(binding, value));
        if (!std::isfinite(mapped))
            continue;
        fLeftPlugs[plugIndex]->setParam(binding.paramIndex, mapped);
        if (fRightPlugs[plugIndex] != fLeftPlugs[plugIndex])
            fRightPlugs[plugIndex]->setParam(binding.paramIndex, mapped);
    }
}
