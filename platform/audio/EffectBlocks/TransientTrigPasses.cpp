// The passes over the trigger's delay lines: the middle-of-line pass that
// settles each event (onset batch, duplicates, velocity, collapse, decay
// shadow, velocity split) and the pass that turns the oldest entries into
// history points for the user interface. Positions run 1 (newest) .. F.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "EffectBlockFamily.h"
#include "TransientTrigBlock.h"

namespace Block {

// Settles the event at position M = F / 2 and returns at once when that slot is empty. The middle
// is used because the passes look both ways: older entries hold the true onset batch, newer ones
// the duplicates and rivals. The order matters, since each later step works on position p, where
// the onset correction put the event.
void cTransientTrigBlock::middlePass()
{
    const int32_t F = fDelay;
    const int32_t M = F / 2;
    if (M < 1 || lineAt(fEventLine, M).status == kTrigNone)
        return;
    const double B = fBatchesPerSecond;
    // Inhibit window in batches.
    const int32_t Rp = static_cast<int32_t>(static_cast<double>(holdSeconds(false)) * B + 0.5);
    // Onset correction: an onset found in an earlier batch moves to that batch.
    int32_t p = M;
    {
        PlugWrap::cMidiEvent& e = lineAt(fEventLine, M);
        if (e.time < 0) {
            // Rounds up to whole batches: a time of -70 gives j = 133 / 64 = 2, so the event goes
            // two positions older with time -70 + 128 = 58. An onset beyond the line's end lands
            // on F.
            const int32_t j = (-e.time + 63) / 64;
            p = std::min(M + j, F);
            PlugWrap::cMidiEvent moved = e;
            moved.time = e.time + 64 * j;
            e = PlugWrap::cMidiEvent{};
            lineAt(fEventLine, p) = moved;
            // The tick travels with the event, because the history point remembers it and
            // reexamine() looks the fingerprint up by it.
            lineAt(fTickLine, p) = lineAt(fTickLine, M);
            lineAt(fTickLine, M) = 0;
            lineAt(fTrigPeakLine, p) = lineAt(fTrigPeakLine, M);
        }
    }
    PlugWrap::cMidiEvent& ev = lineAt(fEventLine, p);
    // Duplicates: a newer detection of the same onset would land on the same frame.
    for (int32_t q = 1; q < p; ++q) {
        PlugWrap::cMidiEvent& other = lineAt(fEventLine, q);
        if (other.status == kTrigNone)
            continue;
        // With ev.time 58, an event three positions newer with time -134 gives j = 3 and -134 +
        // 192 = 58: the same frame, so it goes. Its velocity byte stays and can still count below.
        const int32_t j = (std::abs(other.time) + 63) / 64;
        if (p - q == j && other.time + 64 * j == ev.time)
            other.status = kTrigNone;
    }
    // Velocity window: the loudest batch near the onset sets the velocity.
    const int32_t w = static_cast<int32_t>(B * 0.02 + 0.5);
    {
        uint8_t maxVelocity = ev.data2;
        float maxPeak = lineAt(fPeakLine, p);
        bool raised = false;
        for (int32_t j = p - w; j < p + w; ++j) {
            if (j < 1 || j > F)
                break;
            // Read whatever the status is, so removed and suppressed neighbours can raise the
            // velocity too.
            const uint8_t v = lineAt(fEventLine, j).data2;
            if (v > maxVelocity) {
                maxVelocity = v;
                raised = true;
            }
            maxPeak = std::max(maxPeak, lineAt(fPeakLine, j));
        }
        if (raised) {
            ev.data2 = maxVelocity;
            lineAt(fTrigPeakLine, p) = maxPeak;
        }
    }
    // Collapse: of the triggers within the hold window keep the one nearest the loudest batch.
    int32_t chosen = p;
    if (fAllowCollapse.getValue() == 1.0f) {
        const int32_t K = std::max(0, p - Rp);
        int32_t J = p;
        float best = 0.0f;
        // Walks from old to new with a strict comparison, so of equally loud batches the older one
        // becomes J.
        for (int32_t q = p; q >= K + 1; --q) {
            const float v = lineAt(fPeakLine, q);
            if (v > best) {
                best = v;
                J = q;
            }
        }
        int32_t kept = -1;
        for (int32_t q = p; q >= K + 1; --q) {
            if (!isTriggerClass(lineAt(fEventLine, q).status))
                continue;
            // A tie in distance also goes to the older trigger, for the same reason.
            if (kept < 0 || std::abs(q - J) < std::abs(kept - J))
                kept = q;
        }
        if (kept > 0) {
            for (int32_t q = std::max(K, 1); q <= p; ++q)
                if (q != kept && isTriggerClass(lineAt(fEventLine, q).status))
                    lineAt(fEventLine, q).status = kTrigNone;
            chosen = kept;
        }
    }
    // Decay shadow: weaker triggers inside a strong hit's decay are suppressed.
    if (fDisableDecay.getValue() == 0.0f) {
        const float R = bounded(fDecayTime.getValue(), 0.0f, 1.0f, 0.03f);
        // About 21 batches for 0.03 s at 44100 Hz (0.03 * 689.06 + 0.5).
        const int32_t W = static_cast<int32_t>(R * B + 0.5);
        const bool show = fShowDecay.getValue() == 1.0f;
        const float factor = fDecayFactor;
        for (int32_t l = std::max(1, M - W); l <= std::min(F, M + W - 1); ++l) {
            PlugWrap::cMidiEvent& caster = lineAt(fEventLine, l);
            if (!isTriggerClass(caster.status) || (caster.spare & kFlagShadowCast))
                continue;
            caster.spare |= kFlagShadowCast;
            // Newer positions first, then older ones.
            for (int dir = -1; dir <= 1; dir += 2) {
                float s = lineAt(fDetectLine, l);
                for (int32_t pos = l + dir; dir < 0 ? pos > M - 2 * W : pos < M; pos += dir) {
                    // The shadow shrinks by the factor per batch: from 0.8 with factor 0.5 it is
                    // 0.4 one batch away, where a trigger at 0.3 is suppressed and one at 0.5 ends
                    // the walk.
                    s *= factor;
                    if (pos < 1 || pos > F) {
                        // The walk ran off the line before its end, so the flag is taken back and
                        // a later pass casts this shadow again over entries that have arrived by
                        // then.
                        caster.spare &= static_cast<uint8_t>(~kFlagShadowCast);
                        break;
                    }
                    PlugWrap::cMidiEvent& e = lineAt(fEventLine, pos);
                    const bool isTrigger = isTriggerClass(e.status);
                    if (isTrigger && lineAt(fDetectLine, pos) > s)
                        break;
                    // Draws the decay into the curve that visualisationPass() shows; later
                    // comparisons read these values as well.
                    if (show)
                        lineAt(fDetectLine, pos) = s;
                    if (isTrigger)
                        e.status = kTrigSuppressed;
                }
            }
        }
    }
    // Velocity split.
    PlugWrap::cMidiEvent& c = lineAt(fEventLine, chosen);
    // With a crossing of 0.5, velocity 64 (0.504) takes the secondary note and 63 (0.496) does
    // not. A note set by a target wins whether the verdict comes before or after this pass.
    if (fSplitEnable.getValue() == 1.0f && !(c.spare & kFlagNoteFromTarget) &&
        static_cast<float>(c.data2) / 127.0f > fSplitCrossing.getValue())
        c.data1 = static_cast<uint8_t>(noteOf(fSecondaryNote.getValue(), 0));
}

void cTransientTrigBlock::visualisationPass()
{
    // Counts frames, not batches, and the step is added to what is left over, so the spacing holds
    // on average: a step of 100 gives points after 2, 2 and 1 batches.
    fVizCountdown -= kBatchFrames;
    if (fVizCountdown >= 1)
        return;
    const int32_t F = fDelay;
    const int32_t n = std::min(F, (fVizStep + 63) / 64);
    float maxPeak = 0.0f;
    float detect = 0.0f;
    float u = 0.0f;
    int32_t remembered = -1;
    bool any = false;
    for (int32_t pos = F; pos > F - n; --pos) {
        // Rounding n up makes neighbouring points overlap; the last tick shown marks the entry
        // already used.
        const int32_t tick = lineAt(fTickLine, pos);
        if (tick == fLastShownTick)
            continue;
        fLastShownTick = tick;
        const float pk = lineAt(fPeakLine, pos);
        const float dt = lineAt(fDetectLine, pos);
        if (!any || pk > maxPeak)
            maxPeak = pk;
        if (!any || std::fabs(dt) > std::fabs(detect))
            detect = dt;
        any = true;
        PlugWrap::cMidiEvent& e = lineAt(fEventLine, pos);
        e.spare = 0;
        const float K = lineAt(fTrigPeakLine, pos);
        // Packs class and peak into one number: an accepted hit (2) with peak 0.7 gives 2.7, with
        // peak 1.5 it gives -2.5. A negative sign means the peak went over 1.
        const auto z = [K](float c) { return K <= 1.0f ? c + K : -c - std::min(K - 1.0f, 0.9999f); };
        const uint8_t status = e.status;
        if (isTriggerClass(status) || status == kTrigRejected || status == kTrigNoMatch)
            remembered = tick;
        switch (status) {
        case kTrigPlain:
            u = z(1.0f);
            break;
        case kTrigAccepted:
            u = z(2.0f);
            // Once shown, the class is reduced to plain or none.
            e.status = kTrigPlain;
            break;
        case kTrigRejectAll:
            u = z(4.0f);
            e.status = kTrigPlain;
            break;
        case kTrigRejected:
            // A dropped hit fills the point only if nothing else has; an emitted one overwrites
            // it.
            if (u == 0.0f)
                u = z(3.0f);
            e.status = kTrigNone;
            break;
        case kTrigNoMatch:
            if (u == 0.0f)
                u = z(5.0f);
            e.status = kTrigNone;
            break;
        case kTrigSuppressed:
            e.status = kTrigNone;
            break;
        default:
            break;
        }
    }
    if (fWSize > 0) {
        fPeakHistory.push(bounded(maxPeak, -2.0f, 2.0f, 0.0f));
        fDetectHistory.push(bounded(detect * 0.25f, -1.0f, 1.0f, 0.0f));
        fTrigHistory.push(fAutoLearn.getValue() == 1.0f ? 0.0f : u);
        // Pushed in step with the three histories, so a point's index leads to its tick.
        fTickRing[static_cast<size_t>(fTickRingIndex)] = remembered >= 0 ? remembered : fLastShownTick;
        fTickRingIndex = (fTickRingIndex + 1) % fWSize;
    }
    const float ms = fMsPP.getValue();
    if (differs(ms, fVizMsPP)) {
        fVizMsPP = ms;
        fVizStep = rowToInt(static_cast<double>(ms) * 0.001 * fRate + 0.5, 1, 1 << 24, 512);
    }
    fVizCountdown += fVizStep;
}

}  // namespace Block
