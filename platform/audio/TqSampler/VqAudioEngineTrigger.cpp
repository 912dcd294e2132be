// The note trigger: one note event through the keymap into the voices that sound it.
#include <algorithm>
#include <cmath>

#include "AECurves.h"
#include "AEVoicePool.h"
#include "AEWavSample.h"
#include "LogUtils.h"
#include "PelmorGlobals.h"
#include "platform/PlugWrap/PlugWrap.h"
#include "VqAudioEngine.h"

namespace Block {

namespace {

// Frames of a sample that must be in memory before a voice may play it.
constexpr int32_t kHeadFrames = 32768;
constexpr int32_t kHeadLoadPriority = 2;

// Offline: waits until the head of the sample is in memory, or its file has stalled. An offline
// read of the sample's first frame waits for the head to load, as long as a read may take
// (the stall limit, from the read's start); false when the head is still missing after it.
bool awaitHead(iAESampleDataSupplier& sample) {
    float left[1];
    float right[1];
    // The read covers one frame but the check covers the whole head, so the read can return too
    // early. The head is then requested again, and a second read gives it one more wait.
    for (int tries = 0; tries < 2; ++tries) {
        try {
            (void)sample.ReadStereo(0, 1, left, right);
        } catch (...) {
            return false;
        }
        if (sample.isRangeLoaded(0, kHeadFrames))
            return true;
        sample.requestRange(kSampleLoadPriorityUrgent, 0, kHeadFrames);
    }
    return false;
}

// (int)(x * 127 [+ 0.5]) clamped to 1..127; NaN counts as 1.
inline int32_t curveToVelocity(float x, float round) {
    const float y = x * 127.0f + round;
    // The negated comparison also catches NaN, whose conversion to an integer would be undefined.
    if (!(y >= 1.0f))
        return 1;
    if (y >= 127.0f)
        return 127;
    return static_cast<int32_t>(y);
}

}  // namespace

// Walks the note's keymap entries in order and takes each through slot, stroke kind, sample stack,
// gain, group and layer to startVoice. A failed test skips to the next entry. gainAcc and pending
// carry over from entry to entry, so the order of the entries matters.
void cVqAudioEngine::trigger(const PlugWrap::cMidiEvent& event, int32_t mode) {
    if (!fVoicePool)
        return;
    cAEVoicePool& pool = *fVoicePool;
    // Data bytes above 127 never index a table.
    const int32_t note = event.data1 & 0x7F;
    const int32_t velocity = event.data2 & 0x7F;
    const int32_t channel = event.status & 0x0F;
    const bool noteOff = (event.status & 0xF0) == 0x80;

    float gainAcc = 1.0f;
    bool pending = false;
    for (int32_t k = 0; k < kKeymapEntriesPerNote; ++k) {
        const scAEGlobals* config = fConfig.get();
        const tKeymapNote* list = config ? config->getKeymapNote(note) : nullptr;
        if (!list)
            return;
        const sKeymapEntry& e = (*list)[static_cast<size_t>(k)];
        if (e.fStrokeIndex < 0)
            break;
        // Entries count channels from 1, and 0 matches them all: fChannel = 1 matches a status
        // byte whose low four bits are 0.
        if (e.fChannel != 0 && e.fChannel != channel + 1)
            continue;
        cAEKPSlotParams* slot = getSlotParams(e.fSlot);
        if (!slot)
            continue;

        // Stroke kind, its gain, and whether it is a release or pedal stroke.
        int32_t kind = kKindMain;
        float kindGain = 1.0f;
        bool releaseOrPedal = false;
        if (mode == kTriggerPedalNoise) {
            kind = kKindNoises;
            kindGain = slot->fKindGain[kKindNoises];
            releaseOrPedal = true;
        } else if (mode == kTriggerPedalDownRepeat) {
            if (slot->getCurrentKitPiece(kKindPedalDown) == 0)
                continue;
            kind = kKindPedalDown;
            kindGain = slot->fKindGain[kKindPedalDown];
        } else if (noteOff) {
            // Comes before the check of the release kit piece, so the group is released even when
            // the slot has no release strokes.
            if (slot->fNoteOffMode)
                pool.releaseGroup(e.fGroupA);
            if (slot->getCurrentKitPiece(kKindRelease) == 0)
                continue;
            kind = kKindRelease;
            kindGain = slot->fKindGain[kKindRelease];
            releaseOrPedal = true;
        }

        // A companion entry plays only with the main entry before it.
        if (!e.fCompanion) {
            // A main entry restarts the gain product and its companions go on multiplying it:
            // factors of 0.5 and 0.8 give the companion 0.4.
            gainAcc = 1.0f;
            // Cleared only when a voice starts at the end of the loop, so every continue after
            // this point silences the companions too.
            pending = true;
        } else if (pending) {
            continue;
        }

        // Mute wins over solo: a slot with both set is skipped.
        if (!slot->fAnyChannelRouted || slot->fMute ||
            (!slot->fSolo && fAnySoloed.load(std::memory_order_relaxed)))
            continue;
        const int32_t kitPiece = slot->getCurrentKitPiece(kind);
        if (slot->getRequestedKitPiece(kind) != kitPiece)
            continue;  // a kit-piece change is pending

        const std::vector<int32_t>& ids = slot->fSlot.fStrokeTypeIds;
        if (e.fStrokeIndex >= static_cast<int32_t>(ids.size()))
            continue;
        int32_t id = ids[static_cast<size_t>(e.fStrokeIndex)];
        // Ids from 128 up, and pedal noises, keep their id. The range is checked after the
        // transposition but before the rate shift: id 60 with a transpose of 2 is tested as 62,
        // and a shift of 1 then fetches the stack of 61.
        if (mode != kTriggerPedalNoise && id < 128) {
            id += slot->fNoteTranspose;
            if (id < slot->fNoteRangeLow || id > slot->fNoteRangeHigh)
                continue;
            id -= slot->fRateShiftSemitones;
            if (id < 0 || id > 127)
                continue;
        }
        if (noteOff && id >= slot->fDisableReleaseFromKey)
            continue;
        std::shared_ptr<iMultiSample> stack = fGlobals ? fGlobals->getMultiSample(kitPiece, id) : nullptr;
        if (!stack)
            continue;

        // The negated test also drops a NaN gain. A main entry dropped here leaves pending set, so
        // its companions go with it.
        if (e.fGainRow >= 0) {
            const float g = fStore->getFloat(e.fGainRow);
            if (!(g >= 0.00001f))
                continue;
            gainAcc *= gainTaper18(g);
        }
        if (e.fCCNumber >= 0) {
            // Value 64 inverted is 63, and a gamma of 2 makes the factor about 0.25. A factor of 0
            // does not drop the entry, unlike a stored gain of 0.
            int32_t c = getController(channel, e.fCCNumber);
            if (e.fCCInvert)
                c = 127 - c;
            gainAcc *= std::pow(static_cast<float>(c) / 127.0f, e.fCCGamma);
        }

        bool byGroupVelocity = e.fGroupVelocity != 0;
        bool stackHasEnvelope = false;
        if (byGroupVelocity && stack->hasAmpEnv()) {
            byGroupVelocity = false;
            stackHasEnvelope = true;
        }

        // Strokes that follow what already sounds in a group: note-offs (release strokes)
        // and entries marked '<'.
        cAEStackLayer* layer = nullptr;
        cAEVoice* groupVoice = nullptr;
        float levelGain = 0.0f;
        float chokeFactor = 1.0f;
        uint8_t groupVel = 0;
        bool layerChosen = false;
        if (noteOff || e.fGroupVelocity) {
            const int32_t group = noteOff ? e.fGroupA : e.fGroupB;
            if (byGroupVelocity) {
                groupVoice = pool.groupVelocity(group, groupVel);
                if (!groupVoice)
                    continue;
            } else {
                // With no voice in the group levelGain stays 0. The trigger style still picks a
                // layer, but its gain is replaced by that 0.
                float level = 0.0f;
                groupVoice = pool.loudestInGroup(group, kTriggerNormal, level);
                if (groupVoice) {
                    const float p = groupVoice->levelPosition();
                    float layerDb = 0.0f;
                    if (stack->selectLayerByLevel(p, layer, &layerDb, nullptr)) {
                        const float lastDb = groupVoice->layer.fStack ? groupVoice->layer.fStack->getLastLayerEnvLevel()
                                                                      : 0.0f;
                        // Takes the old layer's level out of the measured one, caps the result at
                        // 1 and divides by the new layer's level. Level 0.5, lastDb 0 and layerDb
                        // -20 give 0.5 * 0.42 / 0.1 = 2.1; with lastDb -20 the quotient 5 is
                        // capped to 1, giving 4.2.
                        levelGain = std::min(level / std::pow(10.0f, lastDb / 20.0f), 1.0f) * 0.42f /
                                    std::pow(10.0f, layerDb / 20.0f);
                        const float x = slot->fLongerCrossFadeForStrongLowKeys;
                        if (releaseOrPedal && x > 0.0f) {
                            // u falls from 1 at id 20 and below to 0 at id 64 and above. With x =
                            // 1 and layerDb = 0 the factor is 0.5 at id 20, 0.8 at id 42 and 1 at
                            // id 64.
                            const float t = static_cast<float>(std::min(std::max(id - 20, 0), 44));
                            const float u = 1.0f - t / 44.0f;
                            chokeFactor = 1.0f / (x * std::pow(10.0f, layerDb / 20.0f) * u * u + 1.0f);
                        }
                        layerChosen = true;
                    } else {
                        layer = nullptr;
                        levelGain = level;
                    }
                }
            }
        }
        if (!std::isfinite(levelGain))
            levelGain = 0.0f;

        // The choke waits until the group's level has been read. It comes before the layer choice,
        // so it happens even when no layer is found.
        if (releaseOrPedal)
            pool.chokeGroup(e.fGroupA, mode != kTriggerPedalNoise, chokeFactor);

        float velNorm = static_cast<float>(velocity - 1) / 126.0f;
        if (!noteOff) {
            // Controller 67 is the soft pedal: fully down, an amount of 0.8 scales velNorm by 0.8.
            // The raw velocity stays as it is, so the pedal moves the layer choice only in trigger
            // style 0.
            const int32_t soft = getController(channel, 67);
            if (soft != 0)
                velNorm *= 1.0f - (1.0f - slot->fSoftPedalAmount) * static_cast<float>(soft) / 127.0f;
        }
        // Clamped on purpose: a velocity-0 release would give -1/126, and envelopes, layer
        // choice and the filter law all expect 0..1.
        velNorm = velNorm > 0.0f ? (velNorm < 1.0f ? velNorm : 1.0f) : 0.0f;

        // Layer and gain by the slot's trigger style.
        float gain = 0.0f;
        // If the group's level already chose the layer, the gain of 0 set above is replaced by
        // levelGain below.
        if (!layerChosen) {
            float g = 0.0f;
            if (byGroupVelocity) {
                if (!stack->selectLayerByVelocity(groupVel, !slot->fUseAlts, g, layer))
                    continue;
                gain = g * gainAcc;
            } else if (slot->fTrigStyle == 0) {
                const int32_t l = curveToVelocity(
                    velocityCurve(velNorm, slot->fLayerByVelMin, slot->fLayerByVelMax, slot->fLayerByVelCurve), 0.0f);
                float layerDb = 0.0f;
                if (!stack->selectLayerByLevel(static_cast<float>(l) / 127.0f, layer, &layerDb, nullptr))
                    continue;
                // Cancels the layer's own level, so that the amplitude curve below sets the
                // loudness: layerDb = -20 gives a factor of 10.
                gain = std::pow(10.0f, -layerDb / 20.0f) * gainAcc;
            } else if (slot->fTrigStyle == 1) {
                int32_t nv = velocity;
                float mix = 0.0f;
                float response = 1.0f;
                if (slot->fEnvFiltersEnable && slot->fResponseEnable) {
                    const float x = static_cast<float>(velocity) / 127.0f;
                    nv = curveToVelocity(
                        velocityCurve(x, slot->fLayerByVelMin, slot->fLayerByVelMax, slot->fLayerByVelCurve), 0.5f);
                    // One setting drives two effects around its middle: 0.25 gives mix = 0.5 and
                    // leaves response at 1, while 0.75 leaves mix at 0 and calls responseCurve
                    // with 0.5.
                    const float a = slot->fAmpByVelMin;
                    if (a < 0.5f)
                        mix = (0.5f - a) * 2.0f;
                    else
                        response = responseCurve(x, (a - 0.5f) * 2.0f);
                }
                if (!stack->selectLayerBetween(nv, velocity, slot->fUseAlts, mix, g, layer))
                    continue;
                gain = g * response * gainAcc;
            } else {
                if (!stack->selectLayerByVelocity(velocity, !slot->fUseAlts, g, layer))
                    continue;
                gain = g * gainAcc;
            }
        }
        if (!layer)
            continue;

        if (e.fGroupB != 0)
            pool.chokeGroup(e.fGroupB, stackHasEnvelope, 1.0f);

        if (!e.fGroupVelocity && !noteOff) {
            if (slot->fTrigStyle == 0) {
                // Turns velNorm back into velocity / 127, so 0.5 becomes 64 / 127. A curve result
                // of 0.5 is squared to a factor of 0.25.
                const float c = velocityCurve((velNorm * 126.0f + 1.0f) / 127.0f, slot->fAmpByVelMin,
                                              slot->fAmpByVelMax, slot->fAmpByVelCurve);
                gain *= c * c;
            }
        } else if (!byGroupVelocity) {
            gain = levelGain;
        }

        double rate = stack->getPitch();
        // Tuning goes by the key played, not by the transposed id, and is in semitones: 12 doubles
        // the rate.
        const int32_t tuningRow = fNoteTuningRows[static_cast<size_t>(note)];
        if (tuningRow >= 0) {
            const float t = fStore->getFloat(tuningRow);
            if (t != 0.0f && std::isfinite(t))
                rate *= std::exp2(static_cast<double>(t) / 12.0);
        }
        rate *= slot->fRateShiftRatio;
        gain *= kindGain;
        if (!std::isfinite(gain))
            gain = 0.0f;

        // The sample slot of the layer.
        const tAESampleSlot* sampleSlot;
        // Without alternates the two ends of the layer curve decide: different ends pick the slot
        // by velocity, equal ends the current slot, and both at exactly 1.0 slot 0.
        if (slot->fUseAlts)
            sampleSlot = &layer->getCurrentSlot();
        else if (slot->fLayerByVelMin != slot->fLayerByVelMax)
            sampleSlot = &layer->getSlot(static_cast<uint8_t>(velocity));
        else if (slot->fLayerByVelMax != 1.0f)
            sampleSlot = &layer->getCurrentSlot();
        else
            sampleSlot = &layer->getSlot(0);

        sAELayerHolder holder;
        holder.fStack = stack;
        holder.fLayer = layer;
        if (startVoice(e, *slot, *sampleSlot, velNorm, gain, stack->getPartGains(), event.time, groupVoice, rate,
                       mode, holder)) {
            // Marked only after a successful start, so a note lost to a missing head does not use
            // up an alternate.
            if (slot->fUseAlts)
                layer->markCurrentSlot();
            pending = false;
            fVoiceStarted = true;
        }
    }
}

// Checks the sample heads, then hands the pool one request that points at the caller's objects;
// the layer holder among them lives only until the trigger's current loop pass ends. True means
// the request was made, not that a voice was found.
bool cVqAudioEngine::startVoice(const sKeymapEntry& entry, cAEKPSlotParams& slot, const tAESampleSlot& sampleSlot,
                                float velNorm, float gain, const std::vector<float>& partGains, int32_t time,
                                cAEVoice* groupVoice, double rate, int32_t mode, const sAELayerHolder& layer) {
    if (!fVoicePool)
        return false;
    // The routed parts must have their head in memory; otherwise the note is lost and the
    // load goes on in the background. Offline there is time: the head of a file that answers
    // is waited for (a file that has stalled counts as loaded, and plays as silence).
    const bool mayWait = sampleReadsMayWait();
    bool missing = false;
    iAESampleDataSupplier* firstRouted = nullptr;
    // Goes on after the first missing part, so that one note requests the heads of all routed
    // parts. With no routed part nothing is missing and the request still goes out.
    for (int32_t part = 0; part < kAEStackPartCount; ++part) {
        iAESampleDataSupplier* s = sampleSlot[static_cast<size_t>(part)];
        if (!s || !slot.fRouted[part])
            continue;
        if (!firstRouted)
            firstRouted = s;
        if (!s->isRangeLoaded(0, kHeadFrames)) {
            s->requestRange(mayWait ? kSampleLoadPriorityUrgent : kHeadLoadPriority, 0, kHeadFrames);
            if (!mayWait || !awaitHead(*s))
                missing = true;
        }
    }
    if (missing)
        return false;

    cAEVoicePool& pool = *fVoicePool;
    sAEVoiceContext& context = pool.getContext();
    context.hostSeconds = getHostSeconds();

    sAEVoiceStart s;
    s.slot = entry.fSlot;
    s.strokeIndex = entry.fStrokeIndex;
    s.stealGroup = entry.fStealGroup;
    // Pedal-down repeats share one key, whatever group their entry names.
    s.groupKey = mode == kTriggerPedalDownRepeat ? kPedalDownGroupKey : entry.fGroupA;
    s.params = &slot;
    s.sampleSlot = &sampleSlot;
    s.velNorm = velNorm;
    s.gain = gain;
    s.partGains = partGains.data();
    s.partGainCount = static_cast<int32_t>(partGains.size());
    s.time = time;
    s.groupVoice = groupVoice;
    s.rate = rate;
    s.mode = mode;
    s.layer = &layer;
    pool.allocateVoice(s);

    if (isTraceEnabled() && fTraceFilenamesRow >= 0 && fStore->getFloat(fTraceFilenamesRow) != 0.0f && firstRouted)
        tracePrintf("Sampler Trig: %s", firstRouted->getName().c_str());
    return true;
}

}  // namespace Block
