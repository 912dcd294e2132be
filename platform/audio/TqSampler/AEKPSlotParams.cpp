// The parameters of one kit-piece slot: rows, conversions, kit-piece changes
// and the channel mixer.
#include "AEKPSlotParams.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "AECurves.h"
#include "AEStack.h"
#include "BlockParams.h"
#include "LogUtils.h"
#include "PelmorGlobals.h"
#include "VqException.h"

namespace Block {

namespace {

// One entry of the table below. Its position in kBaseRows is the row's user id, so an entry may
// move only together with its kRow constant. The asserts after the enum check the count and the
// place of ChannelMixer, not that names and constants match.
struct sRowDef {
    const char* name;
    float defaultValue;
};

// The base rows in user-id order (0..126).
const sRowDef kBaseRows[kSlotBaseRows] = {
    {"KPSelection", 0.0f},
    {"ReleaseKPSelection", 0.0f},
    {"PedalDownKPSelection", 0.0f},
    {"NoisesKPSelection", 0.0f},
    {"ReleaseKPGain", 0.5f},
    {"PedalDownKPGain", 0.5f},
    {"NoisesKPGain", 0.5f},
    {"Solo", 0.0f},
    {"Mute", 0.0f},
    {"Level", 0.7579823f},
    {"MicBalance", 0.5f},
    {"EnvFiltersEnable", 0.0f},
    {"ResponseEnable", 0.0f},
    {"Pitch_Enable", 0.0f},
    {"PitchEnv_Enable", 1.0f},
    {"AmpEnv_Enable", 0.0f},
    {"Filter_Enable", 0.0f},
    {"FilterEnv_Enable", 1.0f},
    {"FilterHiLo_Enable", 0.0f},
    {"EQ_Enable", 0.0f},
    {"NoteOffMode", 0.0f},
    {"UseAlts", 1.0f},
    {"Pitch_Semitones", 0.0f},
    {"Pitch_Course", 0.5f},
    {"Pitch_OHRoomOffset", 0.5f},
    {"PitchEnv_OffsetLevel", 0.5f},
    {"PitchEnv_VelSens", 0.0f},
    {"AmpEnv_Vel2Attack", 0.0f},
    {"FilterEnv_Vel2Amount", 0.0f},
    {"FilterEnv_Vel2Attack", 0.0f},
    {"FilterEnv_Amount", 0.5f},
    {"Key2Volume", 0.5f},
    {"SoftPedalAmount", 0.5f},
    {"LongerCrossFadeForStrongLowKeys", 0.0f},
    {"PitchEnv_Hold", 0.0f},
    {"PitchEnv_Release", 0.0f},
    {"AmpEnv_Attack", 0.0f},
    {"AmpEnv_Decay", 0.0f},
    {"AmpEnv_SustainHold", 1.0f},
    {"AmpEnv_Release", 1.0f},
    {"FilterEnv_Attack", 0.0f},
    {"FilterEnv_Decay", 0.5f},
    {"FilterEnv_SustainHold", 1.0f},
    {"FilterEnv_Release", 1.0f},
    {"EQ_Env_ReleaseTime", 0.0f},
    {"PitchEnv_Curve", 0.0311228f},
    {"AmpEnv_AttackCurve", 0.5f},
    {"AmpEnv_DecayCurve", 0.0311228f},
    {"AmpEnv_SustainCurve", 0.5f},
    {"AmpEnv_ReleaseCurve", 0.0311228f},
    {"FilterEnv_AttackCurve", 0.5f},
    {"FilterEnv_DecayCurve", 0.0311228f},
    {"FilterEnv_SustainCurve", 0.5f},
    {"FilterEnv_ReleaseCurve", 0.0311228f},
    {"EQ_Env_Curve", 0.5f},
    {"AmpEnv_AttackLevel", 1.0f},
    {"AmpEnv_DecayLevel", 1.0f},
    {"AmpEnv_SustainLevel", 1.0f},
    {"AmpEnv_ReleaseLevel", 0.0f},
    {"FilterEnv_StartLevel", 0.5f},
    {"FilterEnv_AttackLevel", 1.0f},
    {"FilterEnv_DecayLevel", 0.5f},
    {"FilterEnv_SustainLevel", 0.5f},
    {"FilterEnv_ReleaseLevel", 0.0f},
    {"Filter_Type", 0.0f},
    {"Filter_Cutoff", 0.5f},
    {"Filter_XMod2Cutoff", 0.5f},
    {"Filter_Key2Cutoff", 0.5f},
    {"Filter_Vel2Cutoff", 0.5f},
    {"Filter_Resonance", 0.0f},
    {"Filter_Drive", 0.0f},
    {"FilterHiLo_LoFreq", 0.0f},
    {"FilterHiLo_HiFreq", 1.0f},
    {"EQ_Band1_Freq", 0.0f},
    {"EQ_Band2_Freq", 0.0f},
    {"EQ_Band3_Freq", 0.0f},
    {"EQ_Band4_Freq", 0.0f},
    {"EQ_Band5_Freq", 0.0f},
    {"EQ_Band6_Freq", 0.0f},
    {"EQ_Band7_Freq", 0.0f},
    {"EQ_Band8_Freq", 0.0f},
    {"EQ_Band9_Freq", 0.0f},
    {"EQ_Band10_Freq", 0.0f},
    {"EQ_Band11_Freq", 0.0f},
    {"EQ_Band12_Freq", 0.0f},
    {"EQ_Band1_Gain", 0.5f},
    {"EQ_Band2_Gain", 0.5f},
    {"EQ_Band3_Gain", 0.5f},
    {"EQ_Band4_Gain", 0.5f},
    {"EQ_Band5_Gain", 0.5f},
    {"EQ_Band6_Gain", 0.5f},
    {"EQ_Band7_Gain", 0.5f},
    {"EQ_Band8_Gain", 0.5f},
    {"EQ_Band9_Gain", 0.5f},
    {"EQ_Band10_Gain", 0.5f},
    {"EQ_Band11_Gain", 0.5f},
    {"EQ_Band12_Gain", 0.5f},
    {"EQ_Band1_Q", 0.7f},
    {"EQ_Band2_Q", 0.7f},
    {"EQ_Band3_Q", 0.7f},
    {"EQ_Band4_Q", 0.7f},
    {"EQ_Band5_Q", 0.7f},
    {"EQ_Band6_Q", 0.7f},
    {"EQ_Band7_Q", 0.7f},
    {"EQ_Band8_Q", 0.7f},
    {"EQ_Band9_Q", 0.7f},
    {"EQ_Band10_Q", 0.7f},
    {"EQ_Band11_Q", 0.7f},
    {"EQ_Band12_Q", 0.7f},
    {"EQ_Env_Enable", 0.0f},
    {"EQ_Env_InitialLevel", 2.0f / 3.0f},
    {"EQ_Env_ReleaseLevel", 2.0f / 3.0f},
    {"MuteTime", 0.06f},
    {"HalfMuteTime", 0.24f},
    {"AmpByVelMin", 0.0f},
    {"AmpByVelMax", 1.0f},
    {"AmpByVelCurve", 0.5f},
    {"LayerByVelMin", 0.0f},
    {"LayerByVelMax", 1.0f},
    {"LayerByVelCurve", 0.5f},
    {"ChannelMixer", 0.0f},
    {"RateShift", 0.5f},
    {"NoteTranspose", 0.0f},
    {"DisableReleaseFromKey", 128.0f},
    {"NoteRangeLow", 0.0f},
    {"NoteRangeHigh", 127.0f},
    {"TrigStyle", 0.0f},
};

// Row indexes used by the conversions.
enum : int32_t {
    // Ids 0 to 3 select the kit piece of the four kinds and 4 to 6 hold the gains of kinds 1 to 3.
    // Ids 1, 2 and 5 have no constant and are reached through the literal case labels in
    // applyValue.
    kRowKPSelection = 0,
    kRowNoisesKPSelection = 3,
    kRowReleaseKPGain = 4,
    kRowNoisesKPGain = 6,
    kRowSolo = 7,
    kRowMute,
    kRowLevel,
    kRowMicBalance,
    kRowEnvFiltersEnable,
    kRowResponseEnable,
    kRowPitchEnable,
    kRowPitchEnvEnable,
    kRowAmpEnvEnable,
    kRowFilterEnable,
    kRowFilterEnvEnable,
    kRowFilterHiLoEnable,
    kRowEqEnable,
    kRowNoteOffMode,
    kRowUseAlts,
    kRowPitchSemitones,
    kRowPitchCourse,
    kRowPitchOHRoomOffset,
    kRowPitchEnvOffsetLevel,
    kRowPitchEnvVelSens,
    kRowAmpEnvVel2Attack,
    kRowFilterEnvVel2Amount,
    kRowFilterEnvVel2Attack,
    kRowFilterEnvAmount,
    kRowKey2Volume,
    kRowSoftPedalAmount,
    kRowLongerCrossFade,
    kRowPitchEnvHold,
    kRowPitchEnvRelease,
    kRowAmpEnvAttack,
    kRowAmpEnvDecay,
    kRowAmpEnvSustainHold,
    kRowAmpEnvRelease,
    kRowFilterEnvAttack,
    kRowFilterEnvDecay,
    kRowFilterEnvSustainHold,
    kRowFilterEnvRelease,
    kRowEqEnvReleaseTime,
    kRowPitchEnvCurve,
    kRowAmpEnvAttackCurve,
    kRowAmpEnvDecayCurve,
    kRowAmpEnvSustainCurve,
    kRowAmpEnvReleaseCurve,
    kRowFilterEnvAttackCurve,
    kRowFilterEnvDecayCurve,
    kRowFilterEnvSustainCurve,
    kRowFilterEnvReleaseCurve,
    kRowEqEnvCurve,
    kRowAmpEnvAttackLevel,
    kRowAmpEnvDecayLevel,
    kRowAmpEnvSustainLevel,
    kRowAmpEnvReleaseLevel,
    kRowFilterEnvStartLevel,
    kRowFilterEnvAttackLevel,
    kRowFilterEnvDecayLevel,
    kRowFilterEnvSustainLevel,
    kRowFilterEnvReleaseLevel,
    kRowFilterType,
    kRowFilterCutoff,
    kRowFilterXMod2Cutoff,
    kRowFilterKey2Cutoff,
    kRowFilterVel2Cutoff,
    kRowFilterResonance,
    kRowFilterDrive,
    kRowFilterHiLoLoFreq,
    kRowFilterHiLoHiFreq,
    kRowEqBand1Freq,
    // The EQ rows are grouped by property, not by band: frequencies at 73 to 84, gains at 85 to
    // 96, Q values at 97 to 108. A band's row is the start of the group plus the band's index from
    // 0.
    kRowEqBand1Gain = kRowEqBand1Freq + kEqBands,
    kRowEqBand1Q = kRowEqBand1Gain + kEqBands,
    kRowEqEnvEnable = kRowEqBand1Q + kEqBands,
    kRowEqEnvInitialLevel,
    kRowEqEnvReleaseLevel,
    kRowMuteTime,
    kRowHalfMuteTime,
    kRowAmpByVelMin,
    kRowAmpByVelMax,
    kRowAmpByVelCurve,
    kRowLayerByVelMin,
    kRowLayerByVelMax,
    kRowLayerByVelCurve,
    kRowChannelMixer,
    kRowRateShift,
    kRowNoteTranspose,
    kRowDisableReleaseFromKey,
    kRowNoteRangeLow,
    kRowNoteRangeHigh,
    kRowTrigStyle,
    kRowEnd
};
static_assert(kRowEnd == kSlotBaseRows, "the base row table and its indexes agree");
static_assert(kRowChannelMixer == 120, "ChannelMixer row index");

const char* const kPairRowNames[4] = {"_Level", "_Pan", "_Width", "_Invert"};
const float kPairRowDefaults[4] = {0.5f, 0.5f, 1.0f, 0.0f};
// User id of the "SampleRate" row (dispatched by its row anyway).
constexpr int32_t kSampleRateUserId = kSlotBaseRows + 4 * kMaxOutputPairs;

// (int) of a row value without undefined behaviour for values outside int.
int32_t toInt(float v)
{
    // Only NaN differs from itself; it becomes 0.
    if (!(v == v))
        return 0;
    // 2147483520 is the largest float below 2^31, so whatever passes this test and the next one
    // fits an int. The cast then drops the fraction: 2.9 gives 2 and -2.9 gives -2.
    if (v >= 2147483520.0f)
        return INT_MAX;
    if (v <= -2147483648.0f)
        return INT_MIN;
    return static_cast<int32_t>(v);
}

// Exactly 0.5 counts as on, and NaN as off because the comparison fails.
bool isOn(float v) { return v >= 0.5f; }

// Keeps a curve value strictly between 0 and 1. The negated comparison also sends NaN to the lower
// bound.
float clampCurve(float v)
{
    if (!(v >= 0.00001f))
        return 0.00001f;
    return v > 0.99999f ? 0.99999f : v;
}

// 20 * 1000^v Hz.
float knobToHz(float v) { return 20.0f * std::pow(1000.0f, v); }

// Coefficient of a one-pole filter, 1 - e^(-2 pi hz / rate). 40 Hz at 44100 gives about 0.0057.
// The ratio is held just below half the sample rate, so the result ends near 0.957 and does not
// reach the 1.0 that updateBandCoefficients uses for a disabled band. A negative or NaN ratio
// gives 0.
float bandCoefficient(float hz, float rate)
{
    float x = hz / rate;
    if (!(x >= 0.0f))
        x = 0.0f;
    return 1.0f - std::exp(-2.0f * static_cast<float>(M_PI) * std::min(x, 0.49999f));
}

// Sets the number of points and the point at which the envelope holds. An envelope of n points has
// n - 1 segments, so rates and curves use one index fewer than levels.
void setEnvelope(sEnvelopeShape& s, int32_t count, int32_t hold)
{
    s.count = count;
    s.sustainIndex = hold;
    s.releaseIndex = hold;
    s.stepScale = 1.0f;
}

}  // namespace

const char* cAEKPSlotParams::getBaseRowName(int32_t index)
{
    return index >= 0 && index < kSlotBaseRows ? kBaseRows[index].name : "";
}

// An unknown index gives 0, which is also the default of many real rows, so the result cannot tell
// the two apart.
float cAEKPSlotParams::getBaseRowDefault(int32_t index)
{
    return index >= 0 && index < kSlotBaseRows ? kBaseRows[index].defaultValue : 0.0f;
}

// Brings the object into a full default state, then finds or creates the rows and applies each
// through objectChanged, the same path later changes take. The owner's callbacks can therefore
// arrive before this constructor returns, among them updateSoloState, onKitPieceRequested and
// onSamplesChanged.
cAEKPSlotParams::cAEKPSlotParams(const cAEKPSlot& slot, const cConstructData& data, iOwnerCallbacks* owner,
                                 const std::vector<std::string>& pairNames)
    : fStore(data.fStore), fPrefix(data.fModelPrefix), fSlot(slot), fGlobals(data.fGlobals), fOwner(owner),
      fListenerHandle(data.fListenerHandle)
{
    for (auto& id : fRequestedKP)
        id.store(0);
    for (auto& id : fCurrentKP)
        id.store(0);
    // One flag per stroke type for each kind, set while this slot counts as a user of that stack.
    // Only flagged stacks are released later.
    for (std::vector<uint8_t>& held : fHasUsers)
        held.assign(fSlot.fStrokeTypeIds.size(), 0);
    // Must have the same length as the lists in fHasUsers, because UpdateStacksPointer swaps it
    // with one of them.
    fHasUsersNext.assign(fSlot.fStrokeTypeIds.size(), 0);
    // Starts with column c feeding channel c and no outputs. A list of further outputs has one
    // place more than there are columns, so it keeps a closing -1 even when full.
    for (int32_t c = 0; c < kSampleChannels; ++c) {
        fMixerColumns[c] = c;
        fFirstOutput[c] = -1;
        for (int32_t j = 0; j <= kSampleChannels; ++j)
            fFurtherOutputs[c][j] = -1;
    }
    // At first each envelope holds at its last point. This has to come before the rows are
    // applied, because the NoteOffMode row sets the hold point of the amp and filter envelopes
    // again.
    setEnvelope(fPitchEnvShape, 3, 2);
    setEnvelope(fEqEnvShape, 2, 1);
    setEnvelope(fAmpEnvShape, 5, 4);
    setEnvelope(fFilterEnvShape, 5, 4);
    // Pair names beyond the eighth get no rows.
    fOutputPairCount = static_cast<int32_t>(std::min<size_t>(pairNames.size(), kMaxOutputPairs));

    Model::iStore& store = *fStore;
    fSampleRateRow = store.findOrCreate("SampleRate", Model::kFloatRow);
    // The rate is needed before the first time knob is applied, since the segment rates and mute
    // steps are computed from it. Zero, a negative value or NaN falls back to 44100, which also
    // keeps the divisions in updateMuteSteps finite.
    fSampleRate = readFloat(fSampleRateRow);
    if (!(fSampleRate > 0.0f))
        fSampleRate = 44100.0f;
    if (fListenerHandle)
        store.addListener(fListenerHandle, fSampleRateRow, kSampleRateUserId, this, false);

    // With prefix "A", slot "B" and pair "C", the level rows are "AB_Level" in the set "AB" and
    // "AB_C_Level" in the set "AB_C".
    const std::string base = fPrefix + fSlot.fName + "_";
    const std::string slotSet = fPrefix + fSlot.fName;
    fRows.assign(static_cast<size_t>(kSlotBaseRows + 4 * fOutputPairCount), -1);
    // Prepares one row. A row that already exists keeps its stored value, so a state loaded
    // earlier wins over the default; only a new row is given the default.
    auto setUp = [&](int32_t userId, const std::string& name, float defaultValue, bool text, const std::string& set) {
        int32_t row = store.find(name);
        if (row < 0) {
            if (text) {
                row = Model::findOrCreateString(store, name, "");
            } else {
                row = store.findOrCreate(name, Model::kFloatRow);
                store.setFloat(row, defaultValue);
            }
        }
        // Has to be stored before objectChanged runs, which accepts a row only if it finds it in
        // fRows.
        fRows[static_cast<size_t>(userId)] = row;
        if (fListenerHandle)
            store.addListener(fListenerHandle, row, userId, this, false);
        objectChanged(row, userId);
        registerParamRow(fStore, data.fAddToBlockSet, set, name, text ? kNoDefaultValue : defaultValue,
                         data.fAddToStateSet);
        if (text && store.find(name + ".Default") < 0)
            Model::findOrCreateString(store, name + ".Default", "");
    };
    // The order of the ids matters: the kit-piece rows 0 to 3 only record requests, and
    // ChannelMixer at 120 then takes the stacks for them with the right channel groups. If a row
    // throws, the destructor will not run for the unfinished object, so the handler has to remove
    // the listeners itself.
    try {
        for (int32_t i = 0; i < kSlotBaseRows; ++i)
            setUp(i, base + kBaseRows[i].name, kBaseRows[i].defaultValue, i == kRowChannelMixer, slotSet);
        for (int32_t k = 0; k < fOutputPairCount; ++k) {
            const std::string pairBase = base + pairNames[static_cast<size_t>(k)];
            for (int32_t j = 0; j < 4; ++j)
                setUp(kSlotBaseRows + 4 * k + j, pairBase + kPairRowNames[j], kPairRowDefaults[j], false,
                      slotSet + "_" + pairNames[static_cast<size_t>(k)]);
        }
    } catch (...) {
        // A stored mixer text the slot cannot take: no registration may outlive the object.
        removeListeners();
        throw;
    }
    // Needed even though the rows have been applied: no row computes the smoothing coefficient.
    updateSampleRate();
}

// Takes back the registrations with the same row and user id they were made with; the index in
// fRows is that id. Rows not reached yet are still -1 and are skipped. Dropping the handle at the
// end turns a second call into a no-op.
void cAEKPSlotParams::removeListeners()
{
    if (!fListenerHandle)
        return;
    for (size_t i = 0; i < fRows.size(); ++i)
        if (fRows[i] >= 0)
            fStore->removeListener(fListenerHandle, fRows[i], static_cast<int32_t>(i), this);
    fStore->removeListener(fListenerHandle, fSampleRateRow, kSampleRateUserId, this);
    fListenerHandle.reset();
}

cAEKPSlotParams::~cAEKPSlotParams()
{
    // Comes first, so that no row change is delivered while the stacks are being given back.
    removeListeners();
    for (int32_t kind = 0; kind < kKindCount; ++kind) {
        // Requesting 0 and then updating releases the stacks of the current piece without taking
        // new ones. If a piece was requested but never became current, the update finds 0 on both
        // sides and returns. The owner must still be alive here, since a release ends in
        // onSamplesChanged.
        if (getRequestedKitPiece(kind) != 0 || getCurrentKitPiece(kind) != 0) {
            VEMORA_TRACE("UpdateKitPieceId from %d to %d", getRequestedKitPiece(kind), 0);
            fRequestedKP[kind].store(0, std::memory_order_release);
            UpdateStacksPointer(kind, nullptr);
        }
    }
}

// A missing row reads as 0.
float cAEKPSlotParams::readFloat(int32_t row) const { return row >= 0 ? fStore->getFloat(row) : 0.0f; }

// Single entry for row changes and for the first values from the constructor. It finds the
// parameter's index and passes the value to the mixer, applyValue or applyPairValue.
void cAEKPSlotParams::objectChanged(int32_t row, int32_t userId)
{
    // The sample rate has no place in fRows. Its user id of 159 lies past the last index there
    // even with all eight pairs in use.
    if (row == fSampleRateRow && row >= 0) {
        float rate = readFloat(row);
        fSampleRate = rate > 0.0f ? rate : 44100.0f;
        updateSampleRate();
        return;
    }
    // Dispatch by the row itself: the user id only finds it.
    const int32_t index = userId >= 0 && userId < static_cast<int32_t>(fRows.size()) && fRows[userId] == row
                              ? userId
                              : static_cast<int32_t>(std::find(fRows.begin(), fRows.end(), row) - fRows.begin());
    // A row that was not found yields the size of fRows as its index and is dropped here.
    if (index < 0 || index >= static_cast<int32_t>(fRows.size()))
        return;
    // This row holds text, so it must not be read as a float.
    if (index == kRowChannelMixer) {
        UpdateChannelMixer(row);
        return;
    }
    const float v = readFloat(row);
    // Pair rows follow the 127 base rows in groups of four: id 134 is offset 7, which is pair 1,
    // value 3, the "_Invert" row.
    if (index < kSlotBaseRows)
        applyValue(index, v);
    else
        applyPairValue((index - kSlotBaseRows) / 4, (index - kSlotBaseRows) % 4, v);
}

// Converts one base row to the form the members keep. A case ending in return is complete; a case
// ending in break is a time knob and goes on to updateSegmentRates at the end. A new time knob has
// to use break, or its rate stays stale.
void cAEKPSlotParams::applyValue(int32_t index, float v)
{
    switch (index) {
    case 0:
    case 1:
    case 2:
    case 3:
        // Only records the request; the stacks change later in UpdateStacksPointer.
        UpdateKitPieceId(toInt(v), index - kRowKPSelection);
        return;
    case 4:
    case 5:
    case 6:
        // Ids 4 to 6 fill kinds 1 to 3. Kind 0 has no gain row of this sort.
        fKindGain[index - kRowReleaseKPGain + 1] = gainTaper18(v);
        return;
    case kRowSolo:
        // Stored before the callback, so an owner that reads it from there sees the new state.
        fSolo = isOn(v);
        if (fOwner)
            fOwner->updateSoloState();
        return;
    case kRowMute: fMute = isOn(v); return;
    // The default 0.7579823 gives 30.32 - 29 - 1.32, which is 0 dB; a full knob gives +10 dB.
    case kRowLevel: fLevel = knobToGainPlus10dB(v); return;
    case kRowMicBalance: fMicBalance = v; return;
    case kRowEnvFiltersEnable:
        // This switch gates both the band limits and the pitch offsets, so both have to be
        // computed again.
        fEnvFiltersEnable = isOn(v);
        updateBandCoefficients();
        updatePitchRatios();
        return;
    case kRowResponseEnable: fResponseEnable = isOn(v); return;
    case kRowPitchEnable:
        fPitchEnable = isOn(v);
        updatePitchRatios();
        return;
    case kRowPitchEnvEnable: fPitchEnvEnable = isOn(v); return;
    case kRowAmpEnvEnable: fAmpEnvEnable = isOn(v); return;
    case kRowFilterEnable: fFilterEnable = isOn(v); return;
    case kRowFilterEnvEnable: fFilterEnvEnable = isOn(v); return;
    case kRowFilterHiLoEnable:
        fFilterHiLoEnable = isOn(v);
        updateBandCoefficients();
        return;
    case kRowEqEnable: fEqEnable = isOn(v); return;
    case kRowNoteOffMode:
        fNoteOffMode = isOn(v);
        updateHoldSegments();
        return;
    // Unlike the switches that use isOn, exactly 0.5 is off here.
    case kRowUseAlts: fUseAlts = v > 0.5f; return;
    case kRowPitchSemitones:
        fPitchSemitones = v;
        updatePitchRatios();
        return;
    case kRowPitchCourse:
        // In octaves, -1 to +1, with 0 at the knob's centre.
        fPitchCourse = 2.0f * v - 1.0f;
        updatePitchRatios();
        return;
    case kRowPitchOHRoomOffset:
        fPitchOHRoomOffset = 2.0f * v - 1.0f;
        updatePitchRatios();
        return;
    case kRowPitchEnvOffsetLevel:
        // Range -2 to +2. The first two points share the offset, so the first segment holds it for
        // the hold time and the second glides to 0: a knob at 0.75 gives levels 1, 1, 0.
        fPitchEnvOffsetLevel = 4.0f * v - 2.0f;
        fPitchEnvShape.levels[0] = fPitchEnvOffsetLevel;
        fPitchEnvShape.levels[1] = fPitchEnvOffsetLevel;
        fPitchEnvShape.levels[2] = 0.0f;
        return;
    case kRowPitchEnvVelSens: fPitchEnvVelSens = v; return;
    case kRowAmpEnvVel2Attack: fAmpEnvVel2Attack = v; return;
    case kRowFilterEnvVel2Amount: fFilterEnvVel2Amount = v; return;
    case kRowFilterEnvVel2Attack: fFilterEnvVel2Attack = v; return;
    case kRowFilterEnvAmount: fFilterEnvAmount = v; return;
    case kRowKey2Volume: fKey2Volume = v; return;
    case kRowSoftPedalAmount: fSoftPedalAmount = v; return;
    case kRowLongerCrossFade: fLongerCrossFadeForStrongLowKeys = v; return;
    case kRowPitchEnvHold: fPitchEnvHold = v; break;
    case kRowPitchEnvRelease: fPitchEnvRelease = v; break;
    case kRowAmpEnvAttack: fAmpEnvAttack = v; break;
    case kRowAmpEnvDecay: fAmpEnvDecay = v; break;
    case kRowAmpEnvSustainHold: fAmpEnvSustainHold = v; break;
    case kRowAmpEnvRelease: fAmpEnvRelease = v; break;
    case kRowFilterEnvAttack: fFilterEnvAttack = v; break;
    case kRowFilterEnvDecay: fFilterEnvDecay = v; break;
    case kRowFilterEnvSustainHold: fFilterEnvSustainHold = v; break;
    case kRowFilterEnvRelease: fFilterEnvRelease = v; break;
    case kRowEqEnvReleaseTime: fEqEnvReleaseTime = v; break;
    // Only the second segment gets a curve, since the first runs between two equal levels.
    case kRowPitchEnvCurve: fPitchEnvShape.curves[1] = clampCurve(v); return;
    case kRowAmpEnvAttackCurve: fAmpEnvShape.curves[0] = clampCurve(v); return;
    case kRowAmpEnvDecayCurve: fAmpEnvShape.curves[1] = clampCurve(v); return;
    case kRowAmpEnvSustainCurve: fAmpEnvShape.curves[2] = clampCurve(v); return;
    case kRowAmpEnvReleaseCurve: fAmpEnvShape.curves[3] = clampCurve(v); return;
    case kRowFilterEnvAttackCurve: fFilterEnvShape.curves[0] = clampCurve(v); return;
    case kRowFilterEnvDecayCurve: fFilterEnvShape.curves[1] = clampCurve(v); return;
    case kRowFilterEnvSustainCurve: fFilterEnvShape.curves[2] = clampCurve(v); return;
    case kRowFilterEnvReleaseCurve: fFilterEnvShape.curves[3] = clampCurve(v); return;
    case kRowEqEnvCurve: fEqEnvShape.curves[0] = clampCurve(v); return;
    case kRowAmpEnvAttackLevel:
    case kRowAmpEnvDecayLevel:
    case kRowAmpEnvSustainLevel:
        // These three levels pass through a gain taper, while the release level below is used as
        // it is.
        fAmpEnvLevels[index - kRowAmpEnvAttackLevel] = Model::taperGain8(v);
        updateAmpLevels();
        return;
    case kRowAmpEnvReleaseLevel:
        fAmpEnvLevels[3] = v;
        updateAmpLevels();
        return;
    case kRowFilterEnvStartLevel:
    case kRowFilterEnvAttackLevel:
    case kRowFilterEnvDecayLevel:
    case kRowFilterEnvSustainLevel:
    case kRowFilterEnvReleaseLevel:
        fFilterEnvLevels[index - kRowFilterEnvStartLevel] = v;
        fFilterEnvShape.levels[index - kRowFilterEnvStartLevel] = v;
        return;
    case kRowFilterType: fFilterType = v; return;
    case kRowFilterCutoff: fFilterCutoff = v; return;
    case kRowFilterXMod2Cutoff: fFilterXMod2Cutoff = v; return;
    case kRowFilterKey2Cutoff: fFilterKey2Cutoff = v; return;
    case kRowFilterVel2Cutoff: fFilterVel2Cutoff = v; return;
    case kRowFilterResonance: fFilterResonance = v; return;
    case kRowFilterDrive: fFilterDrive = v; return;
    case kRowFilterHiLoLoFreq:
        fFilterHiLoLoFreq = knobToHz(v);
        updateBandCoefficients();
        return;
    case kRowFilterHiLoHiFreq:
        fFilterHiLoHiFreq = knobToHz(v);
        updateBandCoefficients();
        return;
    case kRowEqEnvEnable: fEqEnvEnable = v >= 0.5f ? 1.0f : 0.0f; return;
    case kRowEqEnvInitialLevel:
        // Maps the default of 2/3 to 0, a knob at 0 to -1 and a knob at 1 to 0.5.
        fEqEnvInitialLevel = (v - 2.0f / 3.0f) * 1.5f;
        fEqEnvShape.levels[0] = fEqEnvInitialLevel;
        return;
    case kRowEqEnvReleaseLevel:
        fEqEnvReleaseLevel = (v - 2.0f / 3.0f) * 1.5f;
        fEqEnvShape.levels[1] = fEqEnvReleaseLevel;
        return;
    case kRowMuteTime:
        // The lower bound keeps the division in updateMuteSteps finite when the knob is at 0.
        fMuteTime = std::max(v, 0.000001f);
        updateMuteSteps();
        return;
    case kRowHalfMuteTime:
        fHalfMuteTime = std::max(v, 0.000001f);
        updateMuteSteps();
        return;
    case kRowAmpByVelMin: fAmpByVelMin = v; return;
    case kRowAmpByVelMax: fAmpByVelMax = v; return;
    case kRowAmpByVelCurve: fAmpByVelCurve = v; return;
    case kRowLayerByVelMin: fLayerByVelMin = v; return;
    case kRowLayerByVelMax: fLayerByVelMax = v; return;
    case kRowLayerByVelCurve: fLayerByVelCurve = v; return;
    case kRowRateShift: {
        // Whole semitones from -12 to +12, with the fraction cut toward zero: 0.6 gives 2.5, so 2
        // semitones and a ratio of 2^(2/12), about 1.122. The clamp is needed because the ends of
        // the knob reach 12.5.
        const float s = std::max(-12.0f, std::min(12.0f, 25.0f * v - 12.5f));
        fRateShiftSemitones = static_cast<int32_t>(s);
        fRateShiftRatio = std::pow(2.0, fRateShiftSemitones / 12.0);
        return;
    }
    case kRowNoteTranspose: fNoteTranspose = toInt(v); return;
    case kRowDisableReleaseFromKey: fDisableReleaseFromKey = toInt(v); return;
    case kRowNoteRangeLow: fNoteRangeLow = toInt(v); return;
    case kRowNoteRangeHigh: fNoteRangeHigh = toInt(v); return;
    case kRowTrigStyle: fTrigStyle = toInt(v); return;
    default:
        // A frequency knob at 0 stays 0 Hz instead of becoming 20 Hz, so an unset band can be told
        // from a low one. A knob at 0.5 gives about 632 Hz.
        if (index >= kRowEqBand1Freq && index < kRowEqBand1Freq + kEqBands)
            fEqBandFreq[index - kRowEqBand1Freq] = v > 0.0f ? knobToHz(v) : 0.0f;
        else if (index >= kRowEqBand1Gain && index < kRowEqBand1Gain + kEqBands)
            fEqBandGain[index - kRowEqBand1Gain] = v;
        else if (index >= kRowEqBand1Q && index < kRowEqBand1Q + kEqBands)
            fEqBandQ[index - kRowEqBand1Q] = v;
        return;
    }
    // A time knob changed.
    updateSegmentRates();
}

// Updates one value of a pair and then rebuilds all four matrix gains, since each of them depends
// on level, pan, width and sign together.
void cAEKPSlotParams::applyPairValue(int32_t pair, int32_t which, float v)
{
    if (pair < 0 || pair >= fOutputPairCount)
        return;
    sOutputPairParams& p = fOutputPairs[pair];
    switch (which) {
    // The polarity lives in the sign of the level gain. Level multiplies by the stored sign and
    // Invert reapplies it to the magnitude, so the two rows may arrive in either order: level 0.5
    // is a gain of 1, and switching Invert on makes it -1.
    case 0: p.fLevelGain = gainTaper18(v) * p.fSign; break;
    case 1: p.fPan = std::max(-1.0f, std::min(1.0f, 2.0f * v - 1.0f)); break;
    case 2: p.fWidth = std::max(-1.0f, std::min(1.0f, 2.0f * v - 1.0f)); break;
    default:
        p.fSign = v > 0.5f ? -1.0f : 1.0f;
        p.fLevelGain = std::fabs(p.fLevelGain) * p.fSign;
        break;
    }
    // Centre pan with full width gives the gains 1, 0, 0, 1, so a default pair passes through
    // unchanged. Width 0 at the centre gives 0.75 for all four, which is mono.
    float g[4];
    calcPanWidthGains(p.fPan, p.fWidth, g);
    for (int i = 0; i < 4; ++i)
        p.fGains[i] = g[i] * p.fLevelGain;
}

// Computes again what depends on the sample rate. Pitch ratios and levels do not, so they are left
// alone.
void cAEKPSlotParams::updateSampleRate()
{
    updateMuteSteps();
    fSmoothingCoefficient = bandCoefficient(40.0f, fSampleRate);
    updateSegmentRates();
    updateBandCoefficients();
}

void cAEKPSlotParams::updateMuteSteps()
{
    // With 0.06 s at 44100 this is 2 / 2646, so a full 0..1 ramp takes 1323 steps. That lasts the
    // set time when one step covers two samples, the same pace as per2 in updateSegmentRates.
    fMuteStep = 2.0f / (fSampleRate * fMuteTime);
    fFadeStep = 2.0f / (fSampleRate * fHalfMuteTime);
}

void cAEKPSlotParams::updateBandCoefficients()
{
    // Both switches must be on. The upper limit is raised to at least the lower one, so crossed
    // knobs cannot turn the band inside out: Lo at 2000 Hz and Hi at 500 Hz both end at 2000 Hz.
    if (fFilterHiLoEnable && fEnvFiltersEnable) {
        fBandLowPass = bandCoefficient(std::max(fFilterHiLoHiFreq, fFilterHiLoLoFreq), fSampleRate);
        fBandHighPass = bandCoefficient(fFilterHiLoLoFreq, fSampleRate);
    } else {
        // A one-pole filter with coefficient 1 follows its input at once and one with 0 does not
        // move, so these values stand for no band limit.
        fBandLowPass = 1.0f;
        fBandHighPass = 0.0f;
    }
}

void cAEKPSlotParams::updatePitchRatios()
{
    // Kept within +-10 octaves, so that no stored value can ask a stream for an endless rate.
    auto ratio = [](double octaves) { return std::pow(2.0, std::max(-10.0, std::min(10.0, octaves))); };
    const double semis = fPitchSemitones / 12.0;
    // The semitone row works even with pitch disabled; the switches add only the two octave
    // offsets. With 12 semitones and a course knob of 0.75 the close ratio is 2^(0.5 + 1), about
    // 2.83.
    if (fEnvFiltersEnable && fPitchEnable) {
        fClosePitchRatio = ratio(fPitchCourse + semis);
        fOHRoomPitchRatio = ratio(fPitchCourse + fPitchOHRoomOffset + semis);
    } else {
        fClosePitchRatio = ratio(semis);
        fOHRoomPitchRatio = fClosePitchRatio;
    }
}

void cAEKPSlotParams::updateAmpLevels()
{
    // The envelope starts from silence, and the four level rows fill points 1 to 4.
    fAmpEnvShape.levels[0] = 0.0f;
    for (int i = 0; i < 4; ++i)
        fAmpEnvShape.levels[i + 1] = fAmpEnvLevels[i];
    // Walks back from the last point while the level before it is not lower, and so finds where
    // the envelope stops rising for good. Levels 0, 1, 0.5, 0.8, 0 give 3, because the step from
    // 0.5 to 0.8 still rises. If all levels are 0 the result is 0.
    int32_t tail = 4;
    while (tail > 0 && fAmpEnvShape.levels[tail - 1] >= fAmpEnvShape.levels[tail])
        --tail;
    fAmpEnvTailIndex = tail;
}

void cAEKPSlotParams::updateHoldSegments()
{
    // Index 3 is the point where the last segment, timed by the release knob, begins; index 4 is
    // the end. The pitch and EQ envelopes keep the hold points set in the constructor.
    const int32_t hold = fNoteOffMode ? 3 : 4;
    fAmpEnvShape.sustainIndex = fAmpEnvShape.releaseIndex = hold;
    fFilterEnvShape.sustainIndex = fFilterEnvShape.releaseIndex = hold;
}

// Turns the time knobs into phase per step. The envelopes step at different paces: pitch and EQ
// every 8 samples, amp every 2, and the filter at a pace given by the owner.
void cAEKPSlotParams::updateSegmentRates()
{
    const float rate = fSampleRate;
    const float per8 = rate / 8.0f;
    const float per2 = rate / 2.0f;
    // Limited to 1..64, which also rules out a division by zero; without an owner it is 2. The
    // owner's value is read only here, so a change to it takes effect with the next call.
    int32_t l = fOwner ? fOwner->getFilterEnvUpdateRate() : 2;
    l = std::max(1, std::min(64, l));
    const float perL = rate / static_cast<float>(l);

    fPitchEnvShape.rates[0] = timeRate(fPitchEnvHold, 0.0f, 0.5f, per8);
    fPitchEnvShape.rates[1] = timeRate(fPitchEnvRelease, 0.0f, 10.0f, per8);
    fEqEnvShape.rates[0] = timeRate(fEqEnvReleaseTime, 0.0f, 5.0f, per8);
    fAmpEnvShape.rates[0] = timeRate(fAmpEnvAttack, 0.0f, 7.0f, per2);
    // A full release knob means 15 s, or 330750 steps at 44100 and a rate of 1 / 330750. The 0.005
    // s minimum keeps a zero decay, sustain or release at about 110 steps, whereas an attack of 0
    // gets the rate 100 and is over within one step.
    fAmpEnvShape.rates[1] = timeRate(fAmpEnvDecay, 0.005f, 7.0f, per2);
    fAmpEnvShape.rates[2] = timeRate(fAmpEnvSustainHold, 0.005f, 7.0f, per2);
    fAmpEnvShape.rates[3] = timeRate(fAmpEnvRelease, 0.005f, 15.0f, per2);
    fFilterEnvShape.rates[0] = timeRate(fFilterEnvAttack, 0.0f, 7.0f, perL);
    fFilterEnvShape.rates[1] = timeRate(fFilterEnvDecay, 0.005f, 7.0f, perL);
    fFilterEnvShape.rates[2] = timeRate(fFilterEnvSustainHold, 0.005f, 7.0f, perL);
    fFilterEnvShape.rates[3] = timeRate(fFilterEnvRelease, 0.005f, 15.0f, perL);
}

// First half of a kit-piece change: stores the wanted id and tells the owner. The stacks and the
// current id stay as they are until UpdateStacksPointer runs.
void cAEKPSlotParams::UpdateKitPieceId(int32_t id, int32_t kind)
{
    if (kind < 0 || kind >= kKindCount)
        return;
    const int32_t requested = getRequestedKitPiece(kind);
    if (id == requested && id == getCurrentKitPiece(kind))
        return;
    VEMORA_TRACE("UpdateKitPieceId from %d to %d", requested, id);
    fRequestedKP[kind].store(id, std::memory_order_release);
    // Going back to the current piece needs no work. With 5 current and 7 requested, a new request
    // for 5 just replaces the 7, and a later update finds both ids equal.
    if (fOwner && id != getCurrentKitPiece(kind))
        fOwner->onKitPieceRequested();
}

// Second half of a kit-piece change: takes the stacks of the requested piece, releases those of
// the current one and makes the request current. A null routed means the routing is unchanged, so
// equal ids need no work. A non-null routed forces the exchange even for the same piece, because
// the channel groups may differ.
void cAEKPSlotParams::UpdateStacksPointer(int32_t kind, const bool* routed)
{
    if (kind < 0 || kind >= kKindCount)
        return;
    const int32_t requested = getRequestedKitPiece(kind);
    const int32_t current = getCurrentKitPiece(kind);
    if (!routed) {
        if (requested == current)
            return;
        routed = fRouted;
    }
    cTraceScope scope(isTraceEnabled());
    scope.enter("UpdateStacksPointer from %d to %d", current, requested);
    int32_t newMask[kSampleChannelGroups];
    for (int32_t g = 0; g < kSampleChannelGroups; ++g)
        newMask[g] = routed[g] ? 1 : 0;
    if (fGlobals) {
        const std::vector<int32_t>& ids = fSlot.fStrokeTypeIds;
        std::vector<uint8_t>& held = fHasUsers[static_cast<size_t>(kind)];
        // New users are added before the old ones are removed. When old and new piece are the
        // same, as after a mixer change, the stack thus keeps at least this slot's user
        // throughout.
        for (size_t i = 0; i < ids.size(); ++i) {
            // The list still holds flags from an earlier swap, so each entry is cleared before it
            // is decided. It stays 0 if the stack does not exist, and nothing is released for it
            // later.
            fHasUsersNext[i] = 0;
            std::shared_ptr<iMultiSample> stack = requested != 0 ? fGlobals->getMultiSample(requested, ids[i]) : nullptr;
            if (!stack)
                continue;
            stack->addUsers(1, newMask);
            stack->requestLoad(3, 0, 32768, newMask);
            stack->requestLoad(4, 32768, -1, newMask);
            fHasUsersNext[i] = 1;
        }
        for (size_t i = 0; i < ids.size(); ++i) {
            if (current == 0 || !held[i])
                continue;
            std::shared_ptr<iMultiSample> stack = fGlobals->getMultiSample(current, ids[i]);
            // Has to use the mask the users were added with. fPartMask still holds the old routing
            // here, even when called from UpdateChannelMixer.
            if (stack)
                stack->addUsers(-1, fPartMask.data());
        }
        held.swap(fHasUsersNext);
    }
    // Set only after the new stacks have been taken, and before the owner is told.
    fCurrentKP[kind].store(requested, std::memory_order_release);
    if (fOwner)
        fOwner->onSamplesChanged();
}

// Catches up on stacks that did not exist when the current piece was taken. The held flags make
// sure each stack is counted once, so repeated calls do no harm. The owner is not notified; the
// result tells the caller whether something was added.
bool cAEKPSlotParams::takeAddedStacks(int32_t kind)
{
    if (kind < 0 || kind >= kKindCount || !fGlobals)
        return false;
    const int32_t current = getCurrentKitPiece(kind);
    if (current == 0)
        return false;
    const std::vector<int32_t>& ids = fSlot.fStrokeTypeIds;
    std::vector<uint8_t>& held = fHasUsers[static_cast<size_t>(kind)];
    bool added = false;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (held[i])
            continue;
        std::shared_ptr<iMultiSample> stack = fGlobals->getMultiSample(current, ids[i]);
        if (!stack)
            continue;
        // Uses the routing in force, so that the later release in UpdateStacksPointer removes the
        // same groups.
        stack->addUsers(1, fPartMask.data());
        stack->requestLoad(3, 0, 32768, fPartMask.data());
        stack->requestLoad(4, 32768, -1, fPartMask.data());
        held[i] = 1;
        added = true;
    }
    return added;
}

// Reads which sample channel each of the 17 mixer columns plays, rebuilds the output lists from it
// and exchanges the stacks if the text is valid.
void cAEKPSlotParams::UpdateChannelMixer(int32_t row)
{
    char text[256];
    const int32_t n = row >= 0 ? fStore->getData(row, text, 255) : 0;
    // The length is clamped because the call may return a value outside the buffer; the text then
    // always ends within it.
    text[std::max(0, std::min(n, 255))] = 0;
    const size_t length = std::strlen(text);

    int32_t columns[kSampleChannels];
    // An empty text means the default layout, column j playing channel j. With any text, columns
    // that it does not reach stay unrouted.
    if (length == 0) {
        for (int32_t j = 0; j < kSampleChannels; ++j)
            columns[j] = j;
    } else {
        for (int32_t j = 0; j < kSampleChannels; ++j)
            columns[j] = -1;
        // Each piece followed by a space is one column; a last piece without one is not read.
        int32_t column = 0;
        const char* p = text;
        while (column < kSampleChannels) {
            const char* space = std::strchr(p, ' ');
            if (!space)
                break;
            char piece[256];
            const size_t len = static_cast<size_t>(space - p);
            std::memcpy(piece, p, len);
            piece[len] = 0;
            // A piece that is not a number reads as 0, and so does the empty piece between two
            // spaces. "0 0 3 " sets columns 0 and 1 to channel 0, column 2 to channel 3 and the
            // rest to -1.
            const long value = std::strtol(piece, nullptr, 10);
            columns[column++] = value < INT_MIN ? INT_MIN : (value > INT_MAX ? INT_MAX : static_cast<int32_t>(value));
            p = space + 1;
        }
    }
    for (int32_t c = 0; c < kSampleChannels; ++c) {
        fFirstOutput[c] = -1;
        for (int32_t j = 0; j <= kSampleChannels; ++j)
            fFurtherOutputs[c][j] = -1;
    }
    bool routed[kSampleChannelGroups] = {};
    for (int32_t j = 0; j < kSampleChannels; ++j) {
        // A negative channel (from a restored state, say) is unrouted, like -1.
        const int32_t c = columns[j] < 0 ? -1 : columns[j];
        fMixerColumns[j] = c;
        if (c < 0)
            continue;
        // Channels end at 16. Throwing here, ahead of the UpdateStacksPointer calls, leaves users
        // and fPartMask in step with each other.
        if (c > 16) {
            VEMORA_THROW(xVqFormatException("Invalid Channel-Mixer"));
        }
        // Several columns may play the same channel. The newest column takes fFirstOutput and the
        // earlier output moves to the list: in "0 0 3 " channel 0 ends with column 1's output
        // first and column 0's output in the list.
        if (fFirstOutput[c] != -1) {
            int32_t* list = fFurtherOutputs[c];
            int32_t k = 0;
            while (k < kSampleChannels && list[k] != -1)
                ++k;
            if (k < kSampleChannels)
                list[k] = fFirstOutput[c];
        }
        fFirstOutput[c] = fSlot.fChannelMap[static_cast<size_t>(j)];
        // Channel 0 is group 0 and each left/right pair shares one: channels 1 and 2 give group 1,
        // 15 and 16 give group 8.
        routed[c == 0 ? 0 : (c - 1) / 2 + 1] = true;
    }
    // Must run before fPartMask is overwritten below, since each kind releases its old users with
    // the old mask and takes new ones with routed.
    for (int32_t kind = 0; kind < kKindCount; ++kind) {
        cTraceScope scope(isTraceEnabled());
        scope.enter("Block::cAEKPSlotParams::UpdateChannelMixer");
        UpdateStacksPointer(kind, routed);
    }
    bool any = false;
    for (int32_t g = 0; g < kSampleChannelGroups; ++g) {
        // From here on kit-piece changes without a mixer change, and stacks that are added later,
        // use this routing.
        fRouted[g] = routed[g];
        fPartMask[static_cast<size_t>(g)] = routed[g] ? 1 : 0;
        any = any || routed[g];
    }
    fAnyChannelRouted = any;
}

}  // namespace Block
