/*
 * Translates the numbered opcodes a VST2 host sends into calls on the effect's own methods, and
 * wraps the opposite direction, the effect's questions to its host, in small functions around
 * callHost. The two directions number their opcodes separately, so the same number means different
 * things in dispatcher and in a wrapper. Sample rate and block size are cached in fields that
 * change only when the host gives a positive answer. The last part allocates, frees and
 * deep-copies channel layouts, which are single C heap blocks holding a header and its entries.
 */
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "AudioEffect.h"

namespace {

intptr_t asBool(bool b)
{
    return b ? 1 : 0;
}

}  // namespace

// The opcode decides what index, value and pointer mean, and the casts in each case fix that
// meaning. Handlers that answer yes or no go through asBool; the others return their number
// unchanged.
intptr_t AudioEffectX::dispatcher(int32_t opcode, int32_t index, intptr_t value, void* pointer, float opt)
{
    switch (opcode) {
    case 25:
        return processEvents(pointer);
    case 26:
        return asBool(canParameterBeAutomated(index));
    case 27:
        return asBool(onOpcode27(index, pointer));
    case 29:
        // The arguments change places here: value comes first, index second.
        return asBool(getProgramNameByIndex(value, index, static_cast<char*>(pointer)));
    case 33:
        return asBool(getInputProperties(index, pointer));
    case 34:
        return asBool(getOutputProperties(index, pointer));
    case 35:
        return getCategory();
    case 38:
        // The flag travels in index, the same packing callHostOpcode26 uses towards the host.
        return asBool(onOpcode38(pointer, value, index != 0));
    case 39:
        return asBool(onOpcode39(pointer, value));
    case 40:
        return asBool(onOpcode40(pointer, value));
    case 41:
        return asBool(onOpcode41(pointer));
    case 42:
        // Two layouts come in one call, so the first is carried as an address in the integer
        // argument.
        return asBool(setChannelLayouts(reinterpret_cast<VstChannelLayout*>(value),
                                        static_cast<VstChannelLayout*>(pointer)));
    case 44:
        return asBool(onOpcode44(value != 0));
    case 45:
        return asBool(getEffectName(static_cast<char*>(pointer)));
    case 47:
        return asBool(getMakerName(static_cast<char*>(pointer)));
    case 48:
        return asBool(getProductName(static_cast<char*>(pointer)));
    case 49:
        return getVendorVersion();
    case 50:
        return onOpcode50(index, value, pointer, opt);
    case 51:
        // Not reduced to 0 or 1: resume tests canDo for exactly 1, so other non-zero answers stay
        // distinct.
        return canDo(static_cast<const char*>(pointer));
    case 52:
        return getTailSize();
    case 56:
        return asBool(onOpcode56(index, pointer));
    case 58:
        return onOpcode58();
    case 59:
    case 60: {
        if (!fEditor)
            return 0;
        // The key arrives spread over three arguments, and only the low byte of value and of the
        // truncated opt is kept: value 0x141 gives virtual key 0x41, opt 257.0 gives modifiers 1.
        VstKeyRecord key{};
        key.character = index;
        key.virtualKey = static_cast<uint8_t>(value & 0xFF);
        // The truncation of a non-finite or huge float is undefined: such a mask is 0.
        key.modifiers = (std::isfinite(opt) && std::fabs(opt) < 2147483647.0f)
                            ? static_cast<uint8_t>(static_cast<int32_t>(opt) & 0xFF)
                            : 0;
        return asBool(opcode == 59 ? fEditor->onKeyDown(key) : fEditor->onKeyUp(key));
    }
    case 61:
        return fEditor ? asBool(fEditor->setKnobMode(static_cast<int32_t>(value))) : 0;
    case 62:
        return onOpcode62(index, pointer);
    case 63:
        return onOpcode63(index, pointer);
    case 64:
        return onOpcode64(index, pointer);
    case 65:
        return asBool(onOpcode65(index));
    case 66:
        return asBool(onOpcode66(index, pointer));
    case 67:
        return asBool(onOpcode67());
    case 68:
        return asBool(onOpcode68());
    case 69:
        return asBool(onOpcode69(reinterpret_cast<VstChannelLayout**>(value),
                                 static_cast<VstChannelLayout**>(pointer)));
    case 70:
        return onOpcode70(pointer);
    case 71:
        return onOpcode71();
    case 72:
        return onOpcode72();
    case 73:
        return onOpcode73(value);
    case 74:
        return asBool(onOpcode74(value, opt));
    case 75:
        return onOpcode75(pointer);
    case 76:
        return onOpcode76(pointer);
    case 77:
        return asBool(onOpcode77(value));
    case 78:
        return onOpcode78();
    case 79:
        return onOpcode79();
    default:
        return AudioEffect::dispatcher(opcode, index, value, pointer, opt);
    }
}

// Asks the host for MIDI when either the record's flag or the canDo answer calls for it; with the
// flag set, canDo is not asked at all.
void AudioEffectX::resume()
{
    if ((fRecord.flags & kVstFlag100) || canDo("receiveVstMidiEvent") == 1)
        requestMidiEvents(1);
}

// Default answer when the effect has no layouts to offer: both results are cleared so that the
// caller does not go on with stale pointers, and either argument may be null.
bool AudioEffectX::onOpcode69(VstChannelLayout** inputs, VstChannelLayout** outputs)
{
    if (inputs)
        *inputs = nullptr;
    if (outputs)
        *outputs = nullptr;
    return false;
}

// ---- host-callback wrappers ----

bool AudioEffectX::beginParameterEdit(int32_t index)
{
    return callHost(43, index) != 0;
}

bool AudioEffectX::endParameterEdit(int32_t index)
{
    return callHost(44, index) != 0;
}

bool AudioEffectX::notifyHostOfChange()
{
    return callHost(13) != 0;
}

float AudioEffectX::updateSampleRate()
{
    // The answer is an integer, so a rate has no fraction here. An answer of 48000 replaces
    // fSampleRate; 0 or less leaves the previous rate in place, and that is what the caller gets.
    const intptr_t rate = callHost(16);
    if (rate > 0)
        fSampleRate = static_cast<float>(rate);
    return fSampleRate;
}

int32_t AudioEffectX::updateBlockSize()
{
    const intptr_t frames = callHost(17);
    if (frames > 0)
        fBlockSize = static_cast<int32_t>(frames);
    return fBlockSize;
}

intptr_t AudioEffectX::callHostOpcode18()
{
    return callHost(18);
}

intptr_t AudioEffectX::callHostOpcode19()
{
    return callHost(19);
}

intptr_t AudioEffectX::getTimeInfo(int32_t flags)
{
    // The flags go in the value argument, with index 0; the host's answer is returned as a plain
    // integer for the caller to interpret.
    return callHost(7, 0, flags);
}

intptr_t AudioEffectX::getCurrentProcessLevel()
{
    return callHost(23);
}

intptr_t AudioEffectX::callHostOpcode24()
{
    return callHost(24);
}

bool AudioEffectX::callHostOpcode32(char* text)
{
    return callHost(32, 0, 0, text) != 0;
}

bool AudioEffectX::callHostOpcode33(char* text)
{
    return callHost(33, 0, 0, text) != 0;
}

intptr_t AudioEffectX::callHostOpcode34()
{
    return callHost(34);
}

intptr_t AudioEffectX::callHostOpcode35(int32_t index, intptr_t value, void* pointer, float opt)
{
    return callHost(35, index, value, pointer, opt);
}

int32_t AudioEffectX::canHostDo(const char* text)
{
    // The pointer argument is not const, hence the cast. Any non-zero answer becomes 1.
    return callHost(37, 0, 0, const_cast<char*>(text)) != 0 ? 1 : 0;
}

intptr_t AudioEffectX::callHostOpcode38()
{
    return callHost(38);
}

intptr_t AudioEffectX::callHostOpcode41()
{
    return callHost(41);
}

bool AudioEffectX::callHostOpcode42()
{
    return callHost(42) != 0;
}

bool AudioEffectX::resizeHostWindow(int32_t width, int32_t height)
{
    // Width travels in index and height in value.
    return callHost(15, width, height) != 0;
}

bool AudioEffectX::callHostOpcode45(char* text)
{
    // A null text returns false without reaching the host, whereas the wrappers for 32 and 33 pass
    // the pointer on as it is.
    return text && callHost(45, 0, 0, text) != 0;
}

bool AudioEffectX::callHostOpcode46(char* text)
{
    return text && callHost(46, 0, 0, text) != 0;
}

bool AudioEffectX::callHostOpcode26(void* pointer, intptr_t value, bool flag)
{
    return callHost(26, flag ? 1 : 0, value, pointer) != 0;
}

bool AudioEffectX::callHostOpcode27(void* pointer, intptr_t value)
{
    return callHost(27, 0, value, pointer) != 0;
}

bool AudioEffectX::callHostOpcode25(void* pointer, intptr_t value, int32_t index)
{
    return callHost(25, index, value, pointer) != 0;
}

int32_t AudioEffectX::callHostOpcode28()
{
    return callHost(28) != 0 ? 1 : 0;
}

int32_t AudioEffectX::callHostOpcode29()
{
    return callHost(29) != 0 ? 1 : 0;
}

void AudioEffectX::requestMidiEvents(intptr_t value)
{
    callHost(6, 0, value);
}

intptr_t AudioEffectX::callHostOpcode10(intptr_t value)
{
    return callHost(10, 0, value);
}

intptr_t AudioEffectX::callHostOpcode11()
{
    return callHost(11);
}

intptr_t AudioEffectX::callHostOpcode12()
{
    return callHost(12);
}

bool AudioEffectX::callHostOpcode14()
{
    return callHost(14) != 0;
}

intptr_t AudioEffectX::callHostOpcode20(void*)
{
    // The parameter is unnamed because it is ignored: the host receives only the opcode.
    return callHost(20);
}

intptr_t AudioEffectX::callHostOpcode21(void*)
{
    return callHost(21);
}

intptr_t AudioEffectX::callHostOpcode22()
{
    return callHost(22);
}

void AudioEffectX::callHostOpcode30(float value)
{
    callHost(30, 0, 0, nullptr, value);
}

intptr_t AudioEffectX::callHostOpcode49()
{
    return callHost(49);
}

intptr_t AudioEffectX::callHostOpcode31()
{
    return callHost(31);
}

intptr_t AudioEffectX::callHostOpcode39(void* pointer)
{
    return callHost(39, 0, 0, pointer);
}

bool AudioEffectX::callHostOpcode40(void* pointer)
{
    return callHost(40, 0, 0, pointer) != 0;
}

bool AudioEffectX::callHostOpcode48(void* pointer)
{
    return pointer && callHost(48, 0, 0, pointer) != 0;
}

// ---- channel layouts ----

bool AudioEffectX::allocateChannelLayout(VstChannelLayout** layout, int32_t channelCount)
{
    if (!layout)
        return false;
    // The old layout goes before the count is checked, so every failure below leaves the caller
    // with null instead of the old block. On entry the pointer must therefore be null or a block
    // from this allocator, never uninitialised.
    freeChannelLayout(layout);
    if (channelCount < 0 || channelCount > kMaxLayoutChannels)
        return false;
    // The 8 is the header size that VstHostTypes' sibling record header asserts; two channels take
    // 8 + 2 * 112 = 232 bytes, and zero channels give a bare header.
    const size_t bytes = 8 + static_cast<size_t>(channelCount) * sizeof(VstChannelEntry);
    // Zeroed memory gives a new layout type 0 and empty names, and calloc pairs with the free in
    // freeChannelLayout.
    void* block = std::calloc(1, bytes);
    if (!block)
        return false;
    VstChannelLayout* made = static_cast<VstChannelLayout*>(block);
    made->channelCount = channelCount;
    *layout = made;
    return true;
}

bool AudioEffectX::freeChannelLayout(VstChannelLayout** layout)
{
    // Clearing the pointer makes a second call harmless, since free accepts null. The result is
    // true even when there was nothing to free.
    if (layout) {
        std::free(*layout);
        *layout = nullptr;
    }
    return true;
}

bool AudioEffectX::copyChannelEntry(VstChannelEntry* to, const VstChannelEntry* from)
{
    if (!to || !from)
        return false;
    std::memcpy(to->values, from->values, sizeof(to->values));
    size_t n = 0;
    // Stops at 63 characters, so a source name without a terminator is not read past its array and
    // the copy has room for one.
    while (n < 63 && from->name[n])
        ++n;
    std::memcpy(to->name, from->name, n);
    // Clears the whole tail, not just one byte, so nothing of an earlier name stays behind: a
    // 4-character name is followed by 60 zeros.
    std::memset(to->name + n, 0, sizeof(to->name) - n);
    to->type = from->type;
    std::memcpy(to->reserved, from->reserved, sizeof(to->reserved));
    return true;
}

bool AudioEffectX::copyChannelLayout(VstChannelLayout** to, const VstChannelLayout* from)
{
    if (!from || !to)
        return false;
    // This frees whatever the target held before the source entries are read, so from must not be
    // the layout that to points at. If it fails, the target is left null.
    if (!allocateChannelLayout(to, from->channelCount))
        return false;
    (*to)->layoutType = from->layoutType;
    for (int32_t c = 0; c < from->channelCount; ++c)
        if (!copyChannelEntry(&(*to)->entries()[c], &from->entries()[c]))
            return false;
    return true;
}
