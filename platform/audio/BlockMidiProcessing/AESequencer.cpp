#include "AESequencer.h"

#include <cmath>

#include "LogUtils.h"

namespace Block {

namespace {

constexpr double kTickLimit = 1.0e9;
// How close to a batch's end an event counts as due at the next batch's first frame (a ten
// thousandth of a tick is far below a sample at any tempo).
constexpr double kEdgeTicks = 1.0e-4;
// A tick this close below a frame boundary (rounding of the ticks summed so far) falls on it.
constexpr double kEdgeFrames = 1.0e-3;

// The rounding of a host position that travelled through a float row.
double floatRounding(double position)
{
    const float f = static_cast<float>(std::fabs(position));
    return static_cast<double>(std::nextafter(f, 3.0e38f) - f) + 1.0e-9;
}

}  // namespace

int32_t wholeTicks(double value)
{
    if (!(value == value))
        return 0;
    if (value > kTickLimit)
        return static_cast<int32_t>(kTickLimit);
    if (value < -kTickLimit)
        return -static_cast<int32_t>(kTickLimit);
    return static_cast<int32_t>(value);
}

const cSequencerSlot cAESequencer::kEmptySlot{};

const cSequencerSlot& cAESequencer::currentSlot() const
{
    if (fCurrentSlot < 0 || fCurrentSlot >= static_cast<int32_t>(fSlots.size()))
        return kEmptySlot;
    return fSlots[static_cast<size_t>(fCurrentSlot)];
}

void cAESequencer::refreshSettings()
{
    if (!fTransfer)
        return;
    const bool wasPlaying = fSettings.fPlay;
    fTransfer->getSequencerSettings(fSettings);
    fFreeRunning = !(fSettings.fSynced && fHostPlaying);
    if (fFreeRunning)
        fAlignPending = false;
    else if (!wasPlaying && fSettings.fPlay)
        fAlignPending = true;
    if (fSettings.fPositionChanged) {
        fSettings.fPositionChanged = false;
        // Moved elsewhere, the notes playing now would miss their note-offs.
        if (fSettings.fPosition != fPosition)
            releaseSounding(0);
        fFraction = 0.0;
        fPosition = fSettings.fPosition;
        fHostAnchorValid = false;
    }
}

void cAESequencer::emit(const PlugWrap::cMidiEvent& event)
{
    const uint8_t kind = event.status & 0xF0;
    if (kind == 0x80 || kind == 0x90) {
        bool& sounding = fSounding[event.status & 0x0F][event.data1 & 0x7F];
        const bool on = kind == 0x90 && event.data2 != 0;
        if (on != sounding) {
            sounding = on;
            fSoundingCount += on ? 1 : -1;
        }
    }
    fTransfer->emitEvent(event);
}

void cAESequencer::releaseSounding(int32_t time)
{
    if (!fTransfer)
        return;
    for (int32_t c = 0; c < 16 && fSoundingCount > 0; ++c)
        for (int32_t n = 0; n < 128; ++n)
            if (fSounding[c][n])
                emit(PlugWrap::cMidiEvent{time, static_cast<uint8_t>(0x80 | c), static_cast<uint8_t>(n), 0, 0});
}

void cAESequencer::forgetSounding()
{
    for (auto& channel : fSounding)
        for (bool& note : channel)
            note = false;
    fSoundingCount = 0;
}

void cAESequencer::advance(int32_t frames, float sampleRate)
{
    float tempo = fSettings.fUseHostTempo ? fHostTempo : (fSlots.empty() ? 0.0f : fSlots[0].fTempo);
    double ticks = 0.0;
    // A tempo that is not a positive number stands the sequence still.
    if (std::isfinite(tempo) && tempo > 0.0f && std::isfinite(sampleRate) && sampleRate > 0.0f && frames > 0) {
        if (tempo > kMaxTempo)
            tempo = kMaxTempo;
        ticks = static_cast<double>(tempo) * (kPPQ / 60.0) * frames / sampleRate;
        if (!std::isfinite(ticks))
            ticks = 0.0;
    }
    InternalDriveSequencer(0, frames, ticks);
}

void cAESequencer::InternalDriveSequencer(int32_t timeBase, int32_t frames, double ticks)
{
    if (!fTransfer || !fSettings.fPlay || fSlots.empty())
        return;
    // A sequence in time with the host waits while the host stands still, also when it was
    // switched on before the host ever played.
    if (fSettings.fSynced && !fHostPlaying)
        return;
    const int32_t length = fSlots[0].fLength;
    if (length < 1)
        return;
    // The host update of this batch has already put the position on the host's phase.
    fAlignPending = false;
    const bool looped = fSettings.fLooped;
    // A looped sequence standing exactly at its end still owes the events there.
    if (fPosition > length || (fPosition == length && (!looped || fFraction > 0.0)))
        fPosition %= length;
    const cSequencerSlot& slot = currentSlot();
    if (ticks > 0.0 && slot.fCount > 0 && slot.fEvents) {
        const PlugWrap::cMidiEvent* events = slot.fEvents;
        const int32_t count = slot.fCount;
        const double L = static_cast<double>(length);
        double span = ticks;
        // More than a few dozen laps in one batch only repeat themselves; the phase is kept.
        if (looped && span > 64.0 * L)
            span = 63.0 * L + std::fmod(span, L);
        const double framesPerTick = static_cast<double>(frames) / span;
        double p = fPosition + fFraction;
        int32_t i = 0;
        while (i < count && events[i].time < p)
            ++i;
        double consumed = 0.0;
        bool ended = false;
        auto emitAt = [&](PlugWrap::cMidiEvent e) {
            int32_t frame = static_cast<int32_t>(consumed * framesPerTick + kEdgeFrames);
            frame = frame < 0 ? 0 : (frame >= frames ? frames - 1 : frame);
            e.time = timeBase + frame;
            e.spare = 0;
            emit(e);
        };
        while (consumed < span) {
            if (looped && p >= L) {
                // The lap's last tick: its note-offs (and controllers) end this lap. A note-on
                // there would only double the next lap's first tick, so it is left out.
                for (; i < count && events[i].time <= length; ++i)
                    if (events[i].time == length &&
                        !((events[i].status & 0xF0) == 0x90 && events[i].data2 != 0))
                        emitAt(events[i]);
                p -= L;
                i = 0;
                VEMORA_TRACE("cAESequencer::InternalDriveSequencer: pos reset to 0");
            }
            while (i < count && events[i].time <= p) {
                emitAt(events[i]);
                ++i;
            }
            // Step to the next event (or the loop's end), or to the end of the batch.
            double target = p + (span - consumed);
            bool toTarget = false;
            if (looped) {
                const double next = i < count && events[i].time < length ? events[i].time : L;
                if (next <= target) {
                    target = next;
                    toTarget = true;
                }
            } else if (i < count && events[i].time <= target) {
                target = events[i].time;
                toTarget = true;
            }
            if (toTarget && p + (span - consumed) - target < kEdgeTicks) {
                // Float rounding of the host position left the next event a hair before the
                // batch's end: it belongs to the first frame of the next batch, not the last of
                // this one.
                p = target;
                consumed = span;
            } else if (toTarget) {
                consumed += target - p;
                p = target;
            } else {
                p = target;
                consumed = span;
            }
            if (!looped && p > L)
                ended = true;
        }
        if (ended) {
            fPosition = length;
            fFraction = 0.0;
        } else {
            const double whole = std::floor(p);
            fPosition = wholeTicks(whole);
            fFraction = p - whole;
        }
    }
    fSettings.fPlay = looped || fPosition < length;
    fSettings.fPosition = fPosition;
    fSettings.fPositionChanged = false;
    fTransfer->setSequencerState(fSettings);
}

void cAESequencer::UpdateHostTransport(float hostTempo, bool hostPlaying, double hostPosition,
                                       double firstBeatOffset, bool jumped)
{
    if (!fTransfer)
        return;
    cSequencerSettings local = fSettings;
    local.fPosition = fPosition;
    fHostTempo = hostTempo;
    bool changed = false;
    bool moved = false;
    double phase = 0.0;
    const bool havePosition = std::isfinite(hostPosition);
    if (local.fSynced) {
        bool started = false;
        if (hostPlaying != fHostPlaying) {
            fHostPlaying = hostPlaying;
            local.fPlay = hostPlaying;
            changed = true;
            started = hostPlaying;
        }
        // The host's start and its jumps place the sequence even when the
        // position reads the same as before.
        if (hostPlaying && havePosition && (hostPosition != fLastHostPosition || started || jumped)) {
            const int32_t length = fSlots.empty() ? 0 : fSlots[0].fLength;
            const double own = fPosition + fFraction;
            double drift;
            if (local.fLooped && length > 0) {
                const double L = static_cast<double>(length);
                const double offset =
                    std::isfinite(firstBeatOffset) && firstBeatOffset > 0.0 ? std::fmod(firstBeatOffset, L) : 0.0;
                phase = std::fmod(hostPosition - offset, L);
                if (phase < 0.0)
                    phase += L;
                if (phase >= L)
                    phase = 0.0;
                drift = std::fmod(phase - own, L);
                if (drift > L / 2)
                    drift -= L;
                else if (drift < -L / 2)
                    drift += L;
            } else {
                // A sequence that does not loop starts when the host starts or
                // jumps, and then keeps the host's pace.
                if (started || jumped)
                    fHostAnchor = hostPosition;
                else if (!fHostAnchorValid)
                    fHostAnchor = hostPosition - own;
                fHostAnchorValid = true;
                phase = hostPosition - fHostAnchor;
                drift = phase - own;
            }
            // A periodic check leaves a position that agrees with the host as far as its row can tell.
            if (started || jumped || !(std::fabs(drift) <= floatRounding(hostPosition))) {
                local.fPositionChanged = true;
                local.fPosition = wholeTicks(std::floor(phase));
                VEMORA_TRACE("cAESequencer::UpdateHostTransport pos: %d, %d, len: %d", local.fPosition,
                             wholeTicks(hostPosition), length);
                moved = changed = true;
            }
        }
    }
    if (havePosition)
        fLastHostPosition = hostPosition;
    if (changed) {
        fTransfer->setSequencerState(local);
        refreshSettings();
        if (moved) {
            const double whole = std::floor(phase);
            if (std::fabs(whole) < 1.0e9)
                fFraction = phase - whole;
            fHostAnchorValid = true;
        }
    }
}

}  // namespace Block
