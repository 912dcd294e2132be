/*
 * Carries calls between a VST2 host and a C++ effect object, in both directions. The constructor
 * fills the C record that the host works with; its function pointers lead to static callbacks,
 * which recover the object from the record and call its virtual methods, so overrides in a derived
 * class take effect. Opcodes go through dispatcher, and opcode 1 ends the object's life. Calls the
 * other way go through callHost, which answers 0 without a host. The text helpers at the end share
 * one bounded copy.
 */
#include "AudioEffect.h"

#include <malloc.h>

#include <cmath>
#include <cstring>
#include <string>

#include "platform/common/HostCalls.h"

AudioEffect::AudioEffect(VstHostCallback host, int32_t numPrograms, int32_t numParameters)
    : fHost(host), fNumPrograms(numPrograms), fNumParameters(numParameters)
{
    // Zeroing comes first, because the assignments below do not cover every field: initialDelay,
    // for one, keeps the zero from here. Run later, it would wipe the function pointers.
    std::memset(&fRecord, 0, sizeof(fRecord));
    fRecord.magic = kVstRecordMagic;
    fRecord.dispatch = &AudioEffect::dispatchCallback;
    fRecord.processAccumulating = &AudioEffect::processCallback;
    fRecord.setParameter = &AudioEffect::setParameterCallback;
    fRecord.getParameter = &AudioEffect::getParameterCallback;
    fRecord.numPrograms = numPrograms;
    fRecord.numParameters = numParameters;
    fRecord.numInputs = 1;
    fRecord.numOutputs = 2;
    fRecord.flags = kVstFlagReplacing;
    fRecord.ratio = 1.0f;
    // The link back from the record to the object. effectOf reads it in the callbacks, so it has
    // to hold this object's address for as long as the host uses the record.
    fRecord.object = this;
    fRecord.uniqueId = kVstDefaultUniqueId;
    fRecord.version = 1;
    fRecord.processReplacing = &AudioEffect::processReplacingCallback;
    fRecord.processDoubleReplacing = &AudioEffect::processDoubleReplacingCallback;
}

AudioEffect::~AudioEffect()
{
    delete fEditor;
}

void AudioEffect::setRecordFlag(int32_t flag, bool on)
{
    if (on)
        fRecord.flags |= flag;
    else
        fRecord.flags &= ~flag;
}

intptr_t AudioEffect::callHost(int32_t opcode, int32_t index, intptr_t value, void* pointer, float opt)
{
    if (!fHost)
        return 0;
    // Out in the host's code: exit does not wait for this thread meanwhile. Once exit stopped
    // waiting, the call that comes back ends at once: the host's answer is left unused.
    hostcalls::cOutInHost out;
    if (out.skip())
        return 0;
    const intptr_t answer = fHost(&fRecord, opcode, index, value, pointer, opt);
    // The answer waits in a local because back() has to run after the host returned and before the
    // result is used.
    return out.back() ? 0 : answer;
}

// ---- the record's functions ----

namespace {

AudioEffect* effectOf(VstEffectRecord* record)
{
    return record ? static_cast<AudioEffect*>(record->object) : nullptr;
}

}  // namespace

intptr_t AudioEffect::dispatchCallback(VstEffectRecord* record, int32_t opcode, int32_t index, intptr_t value,
                                       void* pointer, float opt)
{
    AudioEffect* effect = effectOf(record);
    if (!effect)
        return 0;
    const intptr_t result = effect->dispatcher(opcode, index, value, pointer, opt);
    // The dispatcher has already run close() on the intact object. The deletion sits here, outside
    // the virtual dispatcher, so an effect whose override does not forward opcode 1 is still
    // destroyed. The record is a member of the effect, so neither may be touched after this.
    if (opcode == 1) {
        delete effect;
        // What the instance freed goes back to the system: the C library keeps freed pages in
        // its heap otherwise, and a host that opens and closes instances would grow each time.
        malloc_trim(0);
        return 1;
    }
    return result;
}

void AudioEffect::processCallback(VstEffectRecord* record, float** inputs, float** outputs, int32_t frames)
{
    if (AudioEffect* effect = effectOf(record))
        effect->processAccumulating(inputs, outputs, frames);
}

void AudioEffect::setParameterCallback(VstEffectRecord* record, int32_t index, float value)
{
    // Goes to setParameter rather than setParameterAutomated, so a value that came from the host
    // is not reported back to it.
    if (AudioEffect* effect = effectOf(record))
        effect->setParameter(index, value);
}

float AudioEffect::getParameterCallback(VstEffectRecord* record, int32_t index)
{
    AudioEffect* effect = effectOf(record);
    return effect ? effect->getParameter(index) : 0.0f;
}

void AudioEffect::processReplacingCallback(VstEffectRecord* record, float** inputs, float** outputs, int32_t frames)
{
    if (AudioEffect* effect = effectOf(record))
        effect->processReplacing(inputs, outputs, frames);
}

void AudioEffect::processDoubleReplacingCallback(VstEffectRecord* record, double** inputs, double** outputs,
                                                 int32_t frames)
{
    if (AudioEffect* effect = effectOf(record))
        effect->processDoubleReplacing(inputs, outputs, frames);
}

// ---- opcodes 0-24 ----

intptr_t AudioEffect::dispatcher(int32_t opcode, int32_t index, intptr_t value, void* pointer, float opt)
{
    switch (opcode) {
    case 0:
        open();
        return 0;
    case 1:
        close();
        return 0;
    case 2:
        // The upper bound is tested at pointer size, before the cast: on a 64-bit system
        // 0x100000000 would otherwise shrink to program 0.
        if (value < static_cast<intptr_t>(fNumPrograms))
            setProgram(static_cast<int32_t>(value));
        return 0;
    case 3:
        return getProgram();
    case 4:
        setProgramName(static_cast<char*>(pointer));
        return 0;
    case 5:
        getProgramName(static_cast<char*>(pointer));
        return 0;
    case 6:
        getParameterLabel(index, static_cast<char*>(pointer));
        return 0;
    case 7:
        getParameterDisplay(index, static_cast<char*>(pointer));
        return 0;
    case 8:
        getParameterName(index, static_cast<char*>(pointer));
        return 0;
    case 10:
        setSampleRate(opt);
        return 0;
    case 11:
        setBlockSize(static_cast<int32_t>(value));
        return 0;
    case 12:
        if (value != 0)
            resume();
        else
            suspend();
        return 0;
    case 13:
        return (fEditor && fEditor->getRect(static_cast<void**>(pointer))) ? 1 : 0;
    case 14:
        return (fEditor && fEditor->open(pointer)) ? 1 : 0;
    case 15:
        if (fEditor)
            fEditor->close();
        return 0;
    case 19:
        if (fEditor)
            fEditor->idle();
        return 0;
    case 22:
        return kVstIdentifyAnswer;
    case 23:
        return getChunk(static_cast<void**>(pointer), index != 0);
    case 24:
        return setChunk(pointer, value, index != 0);
    default:
        return 0;
    }
}

// ---- defaults ----

void AudioEffect::processDoubleReplacing(double**, double**, int32_t) {}
void AudioEffect::processAccumulating(float**, float**, int32_t) {}
void AudioEffect::setParameter(int32_t, float) {}
float AudioEffect::getParameter(int32_t)
{
    return 0.0f;
}

void AudioEffect::setParameterAutomated(int32_t index, float value)
{
    // The effect takes the value first, so a host that reads the parameter back while handling
    // opcode 0 gets the new one. The value travels in opt.
    setParameter(index, value);
    callHost(0, index, 0, nullptr, value);
}

void AudioEffect::setProgramName(char*) {}

namespace {

void writeEmpty(char* text)
{
    if (text)
        text[0] = 0;
}

}  // namespace

void AudioEffect::getProgramName(char* name)
{
    writeEmpty(name);
}

void AudioEffect::getParameterLabel(int32_t, char* label)
{
    writeEmpty(label);
}

void AudioEffect::getParameterDisplay(int32_t, char* text)
{
    writeEmpty(text);
}

void AudioEffect::getParameterName(int32_t, char* text)
{
    writeEmpty(text);
}

int32_t AudioEffect::getChunk(void**, bool)
{
    return 0;
}

int32_t AudioEffect::setChunk(void*, intptr_t, bool)
{
    return 0;
}

// ---- host-callback wrappers ----

intptr_t AudioEffect::getHostVersion()
{
    if (!fHost)
        return 1;
    const intptr_t version = callHost(1);
    return version ? version : 1;
}

intptr_t AudioEffect::callHostOpcode2()
{
    return callHost(2);
}

void AudioEffect::callHostOpcode3()
{
    callHost(3);
}

bool AudioEffect::callHostOpcode4Value0(int32_t index)
{
    // The host's 0 counts as yes. callHost also gives 0 when it skips the call, which therefore
    // reads as true as well.
    return !fHost || callHost(4, index, 0) == 0;
}

bool AudioEffect::callHostOpcode4Value1(int32_t index)
{
    return !fHost || callHost(4, index, 1) == 0;
}

// ---- value-to-text ----

namespace {

// Copies at most maxLength characters and always puts a zero at text[maxLength].
void putText(const std::string& s, char* text, int32_t maxLength)
{
    // A negative length would turn into a huge size_t below, and text[maxLength] would write in
    // front of the buffer.
    if (!text || maxLength < 0)
        return;
    const size_t n = s.size() < static_cast<size_t>(maxLength) ? s.size() : static_cast<size_t>(maxLength);
    std::memcpy(text, s.data(), n);
    // Ends the text right after the copied part; the next write marks the fixed end. For
    // "441.0000" and a maxLength of 3 both fall on text[3] and leave "441".
    text[n] = 0;
    text[maxLength] = 0;
}

// Builds a fixed-point text within a budget of 8 characters for sign, digits and point, so larger
// numbers get fewer decimals: 3.25 gives "3.250000", -3.25 gives "-3.25000" and 44100 gives
// "44100.00".
std::string floatText(double value)
{
    if (!std::isfinite(value))
        return "Huge!";
    const bool negative = value < 0;
    const double v = std::fabs(value);
    if (v > (negative ? 9999999.0 : 99999999.0))
        return "Huge!";
    std::string s = negative ? "-" : "";
    int budget = negative ? 1 : 0;
    // The integer digits, least significant first; the budget keeps the lowest ones that fit.
    std::string digits;
    for (double whole = std::floor(v); digits.empty() || whole >= 1.0; whole = std::floor(whole / 10.0))
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(std::fmod(whole, 10.0))));
    const size_t room = static_cast<size_t>(8 - budget - 1);
    if (digits.size() > room)
        digits.erase(0, digits.size() - room);
    s += digits;
    s += '.';
    budget += static_cast<int>(digits.size()) + 1;
    const int fractionDigits = 8 - budget;
    if (fractionDigits <= 0)
        return s;
    // Shifts the fraction left of the point so that its digits can be read from the right as a
    // whole number. What lies beyond the last place is cut off, not rounded.
    double rest = std::fmod(v, 1.0) * std::pow(10.0, fractionDigits);
    std::string fraction(static_cast<size_t>(fractionDigits), '0');
    for (int i = fractionDigits - 1; i >= 0; --i) {
        // Once rest is 0 the prefilled zeros stay: 3.0625 gives 62500 for six places, which fills
        // five of them and reads 062500.
        if (rest > 0.0)
            fraction[static_cast<size_t>(i)] = static_cast<char>('0' + static_cast<int>(std::fmod(rest, 10.0)));
        rest = std::floor(rest / 10.0);
    }
    return s + fraction;
}

}  // namespace

void AudioEffect::floatToText(float value, char* text, int32_t maxLength)
{
    putText(floatText(value), text, maxLength);
}

void AudioEffect::intToText(int32_t value, char* text, int32_t maxLength)
{
    // 64-bit, so that the most negative value has a magnitude.
    int64_t v = value;
    std::string s;
    if (v >= 100000000 || v < -999999999) {
        s = "Huge!";
    } else {
        if (v < 0) {
            s = "-";
            v = -v;
        }
        s += std::to_string(v);
    }
    putText(s, text, maxLength);
}

void AudioEffect::decibelsToText(float value, char* text, int32_t maxLength)
{
    // Written as a negated comparison so that NaN takes this branch along with zero and negative
    // values, for which the logarithm has no finite result.
    if (!(value > 0.0f)) {
        putText("-oo", text, maxLength);
        return;
    }
    // floatToText is virtual, so an override changes the decibel, hertz and millisecond texts as
    // well. A value of 10 gives 20 dB and "20.00000".
    floatToText(static_cast<float>(20.0 * std::log10(static_cast<double>(value))), text, maxLength);
}

void AudioEffect::hertzToText(float samples, char* text, int32_t maxLength)
{
    // samples is a period length: 100 samples at 44100 Hz give 441. Zero is answered with 0 to
    // avoid the division.
    floatToText(samples == 0.0f ? 0.0f : fSampleRate / samples, text, maxLength);
}

void AudioEffect::millisecondsToText(float samples, char* text, int32_t maxLength)
{
    // At 44100 Hz, 441 samples are 441000 / 44100 = 10 ms.
    floatToText(samples * 1000.0f / fSampleRate, text, maxLength);
}
