// The trigger's fingerprint targets: classification of each hit against up to
// four learned fingerprints, the rows that hold them (saved with the plug-in
// state), the user interface's requests, and auto-learn, which measures a gain
// quote and then keeps the loudest of eight hits as target 1.
#include <cmath>
#include <cstdio>
#include <vector>

#include "BlockParams.h"
#include "EffectBlockFamily.h"
#include "TransientTrigBlock.h"

namespace Block {

// ---- cFingerprintHistory --------------------------------------------------------

void cFingerprintHistory::init(const std::shared_ptr<Model::iStore>& store, const std::string& prefix,
                               const std::string& name, bool addToSets)
{
    // Creates the rows and keeps their numbers, so that write() and read() need no lookup by name.
    fStore = store;
    const std::string full = prefix + name;
    fIndexRow = Model::findOrCreateFloat(store, full, 0.0f, true);
    fSizeRow = Model::findOrCreateFloat(store, full + ".Size", 0.0f);
    char suffix[16];
    for (int d = 0; d < kCount; ++d) {
        std::snprintf(suffix, sizeof suffix, "_%d", d);
        fBandRows[d] = Model::findOrCreateFloat(store, full + suffix, 0.0f);
    }
    // The first word is not used by anybody; -1 marks it.
    int32_t conf[2 + kCount] = {-1, fSizeRow};
    for (int d = 0; d < kCount; ++d)
        conf[2 + d] = fBandRows[d];
    // Publishes the row numbers under the name plus "Conf" as raw 32-bit words: the marker, the
    // size row and nine bands, 44 bytes in all.
    const int32_t confRow = Model::findOrCreateString(store, full + "Conf", "");
    store->setData(confRow, conf, static_cast<int32_t>(sizeof conf));
    // The size and Conf rows stay out of both sets.
    if (addToSets) {
        const std::string blockSet = blockSetName(prefix);
        addParamToSet(store, "State", full);
        addParamToSet(store, blockSet, full);
        for (int d = 0; d < kCount; ++d) {
            std::snprintf(suffix, sizeof suffix, "_%d", d);
            addParamToSet(store, "State", full + suffix);
            addParamToSet(store, blockSet, full + suffix);
        }
    }
}

// Writes the bands before the counter, because objectChanged() takes a change of the counter row
// as the sign to read the bands; the other order could hand it a half-written fingerprint.
void cFingerprintHistory::write(const cSpectralFingerprint& fp)
{
    if (!fStore)
        return;
    for (int d = 0; d < kCount; ++d)
        fStore->setFloat(fBandRows[d], fp.band[d]);
    float counter = fStore->getFloat(fIndexRow);
    // From 2^24 on, adding 1 no longer changes a float, so the count restarts: 16777216 is
    // followed by 1. A negative or non-finite value restarts it too, and so each write leaves a
    // new value.
    if (!std::isfinite(counter) || counter >= 16777216.0f || counter < 0.0f)
        counter = 0.0f;
    fStore->setFloat(fIndexRow, counter + 1.0f);
}

void cFingerprintHistory::read(cSpectralFingerprint& fp) const
{
    if (!fStore)
        return;
    for (int d = 0; d < kCount; ++d) {
        const float v = fStore->getFloat(fBandRows[d]);
        fp.band[d] = std::isfinite(v) ? v : 0.0f;
    }
}

// ---- classification -------------------------------------------------------------

bool cTransientTrigBlock::allTargetsReject()
{
    // Stays false when no target is both valid and enabled, so an empty set of targets does not
    // count as rejecting.
    bool any = false;
    for (int k = 0; k < kTargets; ++k) {
        sTargetRows& t = fTargetRows[k];
        if (!fTargets[k].valid || t.enable.getValue() != 1.0f)
            continue;
        any = true;
        if (t.reject.getValue() != 1.0f)
            return false;
    }
    return any;
}

// Takes the finished analysis, files it for later use (re-examination, auto-learn, display) and
// then gives the waiting event its class. The filing comes before the threshold test, so learning
// and display go on with classification switched off.
void cTransientTrigBlock::completeFingerprint(cSpectralAnalyser& a)
{
    a.computeFingerprint(fLast);
    // reexamine() searches this line by tag when the user picks a point in the history.
    if (fWSize > 0)
        linePush(fFingerprintLine, fLast);
    if (fLearnCollecting) {
        // Copy the bands of an invalid one too, so the slot is a true copy.
        cSpectralFingerprint& slot = fLearnRing.read();
        slot = fLast;
        if (!fLast.valid)
            for (int j = 0; j < cSpectralFingerprint::kBands; ++j)
                slot.band[j] = fLast.band[j];
        fLearnRing.advance();
    }
    if (fLast.valid)
        fVizLast.write(fLast);
    // Written as a negation so that a threshold that is not a number also switches classification
    // off; the event then keeps the class it has.
    const float threshold = fFpReject.getValue();
    if (!(threshold > 0.0f))
        return;
    // Without a usable target this start value is also what the last-value row shows.
    float best = -100.0f;
    int index = -1;
    for (int k = 0; k < kTargets; ++k) {
        if (!fTargets[k].valid || fTargetRows[k].enable.getValue() == 0.0f)
            continue;
        const float s = cSpectralFingerprint::similarity(fTargets[k], fLast);
        if (s > best) {
            best = s;
            index = k;
        }
    }
    uint8_t cls;
    if (index >= 0) {
        if (best > threshold) {
            // A running count instead of a flag: the row gets a new value even when the same
            // target matches twice in a row.
            ++fMatchCounter;
            fTargetRows[index].triggered.setValue(static_cast<float>(fMatchCounter));
            cls = fTargetRows[index].reject.getValue() != 1.0f ? kTrigAccepted : kTrigRejected;
        } else {
            // If every target rejects, the targets list unwanted sounds and a stranger passes;
            // with one accepting target they list wanted sounds and a stranger is dropped.
            cls = allTargetsReject() ? kTrigRejectAll : kTrigNoMatch;
        }
    } else {
        cls = kTrigPlain;
    }
    fFpLastValue.setValue(best);
    // The hit has aged while its spectrum was collected: with 16 analysis batches it waits at
    // position 15.
    const int32_t at = fAnalysisBatches - 1;
    if (at < 1 || at > fDelay)
        return;
    PlugWrap::cMidiEvent& e = lineAt(fEventLine, at);
    // Only a hit still waiting as a trigger takes the verdict: one that a pass
    // already removed or suppressed stays so, and an emptied slot (the delay
    // changed meanwhile) gets no note.
    if (!isTriggerClass(e.status))
        return;
    if (fFpNoteMapping.getValue() != 0.0f && index >= 0) {
        const float note = fTargetRows[index].trigNote.getValue();
        // -1 means the target has no note of its own. The flag keeps the velocity split from
        // replacing a note set here.
        if (note != -1.0f && std::isfinite(note)) {
            e.spare |= kFlagNoteFromTarget;
            e.data1 = static_cast<uint8_t>(noteOf(note, e.data1));
        }
    }
    e.status = cls;
}

// ---- auto-learn -----------------------------------------------------------------

void cTransientTrigBlock::autoLearn()
{
    // A run has three stages kept in members between calls: the reset here, a wait of
    // fLearningTime that ends in the gain quote, and the collection of eight hits. Emptying the
    // slots keeps hits of an abandoned run from counting.
    if (!fLearnStarted) {
        for (int i = 0; i < kLearnSlots; ++i) {
            cSpectralFingerprint& slot = fLearnRing.buffer[i];
            slot = cSpectralFingerprint{};
            for (float& b : slot.band)
                b = 0.0f;
        }
        fLearnStarted = true;
        fLearnCollecting = false;
        fLearnCountdown = fLearningTime;
    }
    int n = 0;
    int Q = -1;
    if (fLearnCollecting) {
        float level = 0.0f;
        for (int i = 0; i < kLearnSlots; ++i) {
            const cSpectralFingerprint& slot = fLearnRing.buffer[i];
            // Invalid fingerprints take a slot but do not count, so the run ends when all eight
            // slots hold valid ones at once.
            if (!slot.valid)
                continue;
            ++n;
            if (slot.level > level) {
                level = slot.level;
                Q = i;
            }
        }
        // The wait fills the first fifth of the progress and the hits the rest: four of eight give
        // 0.6.
        fAutoProgress.setValue(0.2f + 0.8f * std::max(static_cast<float>(n) / 8.0f, 1e-4f));
    } else {
        --fLearnCountdown;
        if (fLearnCountdown < 0) {
            // The largest peak of the level history gives the gain quote.
            float largest = 0.0f;
            if (fWSize > 0) {
                const int32_t size = rowToInt(fConstructData.fStore->getFloat(fPeakSizeRow), 0, fWSize, fWSize);
                const int32_t current =
                    rowToInt(fConstructData.fStore->getFloat(fPeakHistory.getIndexRow()), 0, fWSize - 1, 0);
                const std::vector<int32_t>& rows = fPeakHistory.getValueRows();
                for (int32_t k = 0; k < size; ++k) {
                    // Goes from oldest to newest; the added fWSize keeps the index positive. With
                    // fWSize 8, current 2 and size 4 it visits 7, 0, 1, 2.
                    const int32_t i = ((current - (size - 1 - k)) % fWSize + fWSize) % fWSize;
                    const float v = fConstructData.fStore->getFloat(rows[static_cast<size_t>(i)]);
                    fLearnBuffer[static_cast<size_t>(k)] = v;
                    if (v > largest)
                        largest = v;
                }
            }
            if (largest > 0.0f && std::isfinite(largest)) {
                fLearnCollecting = true;
                // The gain that would bring the largest peak to 1: a peak of 0.25 quotes 4.
                fAutoQuote.setValue(1.0f / largest);
            } else {
                // Nothing measured (silence): no quote to give, measure again.
                fLearnCountdown = fLearningTime;
            }
        }
        if (fLearningTime > 0 && fLearnCountdown % 10 == 0)
            fAutoProgress.setValue(static_cast<float>(fLearningTime - fLearnCountdown) /
                                   static_cast<float>(fLearningTime) * 0.2f);
    }
    // Q is still -1 if no valid slot has a level above 0; the run then goes on.
    if (n >= kLearnSlots && Q >= 0) {
        fTargets[0] = fLearnRing.buffer[Q];
        // The isValid row is not set here; objectChanged() does that when it is told of the
        // counter row.
        fTargetRows[0].history.write(fTargets[0]);
        fAutoLearn.setValue(0.0f);
        fLearnStarted = false;
        fLearnCollecting = false;
        fAutoProgress.setValue(1.0f);
    }
}

// ---- requests -------------------------------------------------------------------

void cTransientTrigBlock::reexamine(float v)
{
    // The idle value that objectChanged() puts back after a request.
    if (v == -1.0f)
        return;
    // The index comes from the user interface: only entries of the tick ring count.
    if (fWSize <= 0 || !std::isfinite(v) || std::fabs(v) > 1e7f)
        return;
    // Maps the requested index to the ring with wrap-around: for fWSize 100, 2 becomes 0 and 1
    // becomes 99. The limit above keeps the conversion to an integer defined.
    int32_t j = static_cast<int32_t>(v) - 2;
    if (j < 0)
        j += fWSize;
    if (j < 0 || j >= fWSize)
        return;
    const int32_t tick = fTickRing[static_cast<size_t>(j)];
    if (tick < 0)
        return;
    const bool allReject = allTargetsReject();
    for (int i = 0; i < fFingerprintLine.length; ++i) {
        const cSpectralFingerprint& entry = fFingerprintLine.buffer[i];
        // Never-written entries carry nothing.
        if (entry.tag != tick || (!entry.valid && entry.level == 0.0f))
            continue;
        fLast = entry;
        if (!entry.valid)
            for (int b = 0; b < cSpectralFingerprint::kBands; ++b)
                fLast.band[b] = entry.band[b];
        // Marked valid even if the analysis said otherwise, so that a set request can store the
        // picked hit as a target.
        fLast.valid = true;
        fVizLast.write(fLast);
        float best = 0.0f;
        int index = -1;
        bool compared = false;
        for (int k = 0; k < kTargets; ++k) {
            if (!fTargets[k].valid || fTargetRows[k].enable.getValue() == 0.0f)
                continue;
            compared = true;
            const float s = cSpectralFingerprint::similarity(fTargets[k], fLast);
            if (s > best) {
                best = s;
                index = k;
            }
        }
        // With a threshold of 0.8, a best score of 0.7 is too low and 0.8 passes. Without any
        // target to compare, neither a match nor a miss is reported.
        const bool tooLow = compared && !(index >= 0 && best >= fFpReject.getValue());
        fFpLastValue.setValue(best);
        if (!tooLow && index >= 0) {
            ++fMatchCounter;
            fTargetRows[index].triggered.setValue(static_cast<float>(fMatchCounter));
        }
        // If every target rejects, a miss is the wanted outcome and is not reported.
        if (tooLow && !allReject) {
            ++fMatchCounter;
            fFpTooLow.setValue(static_cast<float>(fMatchCounter));
        }
    }
}

// Reacts to a changed row: user interface positions are converted into the values the batch code
// reads, requests are carried out and then reset, and a target's counter row loads its bands.
// Writes made from here can change other listened rows, so members are updated before the rows
// that announce them.
void cTransientTrigBlock::objectChanged(int32_t row, int32_t)
{
    const std::shared_ptr<Model::iStore>& store = fConstructData.fStore;
    const float v = store->getFloat(row);
    if (row == fSteerRow) {
        if (std::isfinite(v)) {
            // The middle position is 0 dB and the ends are 18 dB away: 0.5 gives gain 1, 1 gives
            // about 7.9 and 0 about 0.13.
            fInputGain.setValue(std::pow(10.0f, (v - 0.5f) * 36.0f * 0.05f));
            fNonSilenceTick.setValue(fNonSilenceTick.getValue() + 1.0f);
        }
    } else if (row == fAutoLearnRow) {
        if (v == 0.0f) {
            fLearnStarted = false;
            fLearnCollecting = false;
        }
    } else if (row == fBalanceRow) {
        if (std::isfinite(v)) {
            // In the middle both gains are 1, and each half fades one of them: 0.25 gives 0.5 and
            // 1, 0.75 gives 1 and 0.5.
            fOutAudioGain.setValue(v >= 0.5f ? 1.0f : 2.0f * v);
            fSrcOutGain.setValue(v > 0.5f ? 2.0f * (1.0f - v) : 1.0f);
        }
    } else if (row == fHpFreqRow) {
        // 0 to 1 covers 100 to 1000 Hz, passed on as a fraction of the sample rate.
        fHighPass.setFrequency((v * 900.0f + 100.0f) / fRate);
    } else if (row == fTimeDivideRow) {
        // 0 to 1 covers about 3.3 to 16.7 ms per history point; visualisationPass() notices the
        // change and works out a new step.
        if (std::isfinite(v))
            fMsPP.setValue((v * 800.0f + 200.0f) * 0.016666668f);
    } else if (row == fReexamineRow) {
        reexamine(v);
        store->setFloat(fReexamineRow, -1.0f);
    } else {
        for (int i = 0; i < kTargets; ++i) {
            sTargetRows& t = fTargetRows[i];
            if (row == t.history.getIndexRow()) {
                cSpectralFingerprint read = fTargets[i];
                t.history.read(read);
                bool any = false;
                for (float b : read.band)
                    any = any || b != 0.0f;
                // All-zero bands mean that nothing is stored. This also keeps a cleared target
                // cleared, since clearing writes zeros and raises the same counter.
                if (any) {
                    for (int b = 0; b < cSpectralFingerprint::kBands; ++b)
                        fTargets[i].band[b] = read.band[b];
                    fTargets[i].valid = true;
                    t.isValid.setValue(1.0f);
                }
            } else if (row == t.setRow) {
                if (v > 0.0f) {
                    // fLast is the newest hit or the one last re-examined. The request is reset
                    // even when there is nothing valid to store.
                    if (fLast.valid) {
                        fTargets[i] = fLast;
                        t.history.write(fTargets[i]);
                        t.isValid.setValue(1.0f);
                    }
                    t.setReq.setValue(0.0f);
                }
            } else if (row == t.clearRow) {
                if (v > 0.0f) {
                    // Emptied in memory first and then in the rows, so that the cleared state is
                    // what gets saved.
                    fTargets[i] = cSpectralFingerprint{};
                    for (float& b : fTargets[i].band)
                        b = 0.0f;
                    t.history.write(fTargets[i]);
                    t.isValid.setValue(0.0f);
                    t.clearReq.setValue(0.0f);
                }
            }
        }
    }
}

}  // namespace Block
