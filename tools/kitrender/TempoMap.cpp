/*
 * Turns tempo changes into segments sorted by tick, each with its start in seconds and its seconds
 * per tick, and converts between ticks, quarter notes and seconds by finding a segment and
 * extending linearly from its start. The MIDI reader walks the file's chunks, gathers the tempo
 * events of its tracks into one list and hands that to the constructor, which sorts and merges it.
 * The constructor puts a segment at tick 0 first, so the lookups have one to fall back on.
 */
#include "TempoMap.h"

#include <algorithm>
#include <cmath>

namespace kitrender {

namespace {

// A bounded reader of the file's bytes: past the end it reads zeros and says so.
struct sReader {
    const uint8_t* bytes;
    size_t size;
    size_t at = 0;
    // Stays set once raised: the loops over the file stop on it, and a tempo read past the end is
    // dropped.
    bool overrun = false;

    uint8_t byte()
    {
        if (at >= size) {
            overrun = true;
            return 0;
        }
        return bytes[at++];
    }
    uint32_t bigEndian(int count)
    {
        uint32_t value = 0;
        for (int i = 0; i < count; ++i)
            value = value << 8 | byte();
        return value;
    }
    // Seven bits a byte, the high bit saying that another follows, four bytes at most: 0x81 0x48
    // gives 1 << 7 | 0x48 = 200.
    uint32_t variableLength()
    {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const uint8_t b = byte();
            value = value << 7 | (b & 0x7F);
            if (!(b & 0x80))
                break;
        }
        return value;
    }
    bool skip(uint64_t count, size_t end)
    {
        // Compares with the room left instead of adding, so a huge count cannot wrap. Reads are
        // bounded by the file and not by the track, so `at` may already be past `end`; the room is
        // then 0.
        if (count > end - std::min(at, end))
            return false;
        at += static_cast<size_t>(count);
        return true;
    }
};

// The tempo events of one track body that ends at `end`.
void scanTrack(sReader& in, size_t end, std::vector<cTempoMap::sChange>& changes)
{
    int64_t tick = 0;
    uint8_t running = 0;
    while (in.at < end && !in.overrun) {
        tick += in.variableLength();
        uint8_t status = in.byte();
        if (status & 0x80) {
            // Channel messages set the running status, 0xF0 to 0xF7 cancel it, and 0xF8 and above
            // leave it as it was.
            if (status < 0xF0)
                running = status;
            else if (status <= 0xF7)
                running = 0;
        } else {
            // A data byte with no status to belong to: the rest of the track cannot be read, but
            // the changes found so far stay.
            if (!running)
                return;
            status = running;
            --in.at;  // that byte was the first data byte
        }
        if (status == 0xFF) {
            const uint8_t type = in.byte();
            const uint32_t length = in.variableLength();
            if (type == 0x2F)
                return;
            // Three bytes of microseconds per quarter note: 07 A1 20 is 500000, or 120 beats per
            // minute. The position goes back to the start afterwards, so that the skip below moves
            // by the event's own length.
            if (type == 0x51 && length >= 3) {
                const size_t start = in.at;
                const uint32_t micros = in.bigEndian(3);
                in.at = start;
                if (micros != 0 && !in.overrun)
                    changes.push_back({tick, static_cast<int32_t>(micros)});
            }
            if (!in.skip(length, end))
                return;
        } else if (status == 0xF0 || status == 0xF7) {
            if (!in.skip(in.variableLength(), end))
                return;
        } else if (status >= 0xF0) {
            if (!in.skip(status == 0xF2 ? 2 : (status == 0xF1 || status == 0xF3) ? 1 : 0, end))
                return;
        } else {
            const uint8_t kind = status & 0xF0;
            // Program change and channel pressure carry one data byte, the other channel messages
            // two.
            if (!in.skip(kind == 0xC0 || kind == 0xD0 ? 1 : 2, end))
                return;
        }
    }
}

}  // namespace

cTempoMap cTempoMap::constant(double bpm)
{
    // NaN fails the first comparison and infinity the second. Only microsPerQuarter is rounded and
    // clamped to what a MIDI file can hold; the timing keeps the fraction: 140 gives 428571.43,
    // stored as 428571.
    const double micros = bpm > 0.0 && std::isfinite(bpm) ? 60e6 / bpm : 500000.0;
    cTempoMap map(480, {});
    map.fSegments.front().microsPerQuarter = static_cast<int32_t>(std::lround(std::clamp(micros, 1.0, 16777215.0)));
    map.fSegments.front().secondsPerTick = micros / 1e6 / 480;
    map.fSegments.front().bpm = bpm > 0.0 && std::isfinite(bpm) ? bpm : 120.0;
    return map;
}

cTempoMap::cTempoMap(int32_t division, std::vector<sChange> changes) : fDivision(division > 0 ? division : 480)
{
    // Stable, so changes at one tick keep the order they were given in and the last one wins
    // below.
    std::stable_sort(changes.begin(), changes.end(),
                     [](const sChange& a, const sChange& b) { return a.tick < b.tick; });
    // Its defaults are 120 beats per minute, which holds until the first change.
    sSegment first;
    first.secondsPerTick = first.microsPerQuarter / 1e6 / fDivision;
    fSegments.push_back(first);
    for (const sChange& change : changes) {
        if (change.microsPerQuarter <= 0 || change.tick < 0)
            continue;
        sSegment& last = fSegments.back();
        if (change.tick == last.tick) {
            // At one tick the later event wins (the start keeps its place at 0 seconds).
            last.microsPerQuarter = change.microsPerQuarter;
            last.secondsPerTick = change.microsPerQuarter / 1e6 / fDivision;
            last.bpm = 60e6 / change.microsPerQuarter;
        } else if (change.microsPerQuarter != last.microsPerQuarter) {
            sSegment next;
            next.tick = change.tick;
            // At 480 ticks per quarter note, a change at tick 960 after 120 beats per minute
            // starts at 960 * 0.5 / 480 = 1 second.
            next.seconds = last.seconds + static_cast<double>(change.tick - last.tick) * last.secondsPerTick;
            next.microsPerQuarter = change.microsPerQuarter;
            next.secondsPerTick = change.microsPerQuarter / 1e6 / fDivision;
            next.bpm = 60e6 / change.microsPerQuarter;
            fSegments.push_back(next);
        }
    }
    // A repeated tempo starts no segment of its own: one tempo throughout times every tick as
    // a single segment does.
    std::vector<sSegment> merged;
    // Overwriting at one tick can leave equal neighbours: 500000 at 0, then 400000 and 500000 at
    // 480. The dropped segment had the same slope, so times do not move.
    for (const sSegment& s : fSegments)
        if (merged.empty() || s.microsPerQuarter != merged.back().microsPerQuarter)
            merged.push_back(s);
    fSegments = std::move(merged);
}

cTempoMap cTempoMap::fromMidiFile(const uint8_t* bytes, size_t size)
{
    sReader in{bytes, size};
    static const uint8_t kHeader[8] = {'M', 'T', 'h', 'd', 0, 0, 0, 6};
    for (uint8_t expected : kHeader)
        if (in.byte() != expected)
            return cTempoMap();
    in.bigEndian(2);  // format: 0, 1 and 2 are read alike
    const uint32_t tracks = in.bigEndian(2);
    const uint32_t division = in.bigEndian(2);
    if (in.overrun)
        return cTempoMap();
    std::vector<sChange> changes;
    for (uint32_t t = 0; t < tracks && !in.overrun && in.at < size; ++t) {
        const uint32_t chunk = in.bigEndian(4);
        const uint32_t length = in.bigEndian(4);
        if (in.overrun)
            break;
        // A length beyond the file is cut to the bytes there are, so a truncated track is still
        // scanned.
        const size_t end = in.at + std::min<uint64_t>(length, size - in.at);
        if (chunk == 0x4D54726B)  // "MTrk"
            scanTrack(in, end, changes);
        // The next chunk starts here wherever the scan stopped.
        in.at = end;
    }
    return cTempoMap(division & 0x8000 ? 480 : static_cast<int32_t>(division), std::move(changes));
}

const cTempoMap::sSegment& cTempoMap::segmentAtTick(double tick) const
{
    // Finds the first segment that starts after the tick and steps back one, so a tick on a
    // boundary belongs to the later segment. A tick before 0 gets the first.
    auto it = std::upper_bound(fSegments.begin(), fSegments.end(), tick,
                               [](double t, const sSegment& s) { return t < static_cast<double>(s.tick); });
    return it == fSegments.begin() ? fSegments.front() : *(it - 1);
}

const cTempoMap::sSegment& cTempoMap::segmentAtSeconds(double seconds) const
{
    // Works because the segments' start times rise with their ticks.
    auto it = std::upper_bound(fSegments.begin(), fSegments.end(), seconds,
                               [](double s, const sSegment& segment) { return s < segment.seconds; });
    return it == fSegments.begin() ? fSegments.front() : *(it - 1);
}

double cTempoMap::secondsAtTick(double tick) const
{
    const sSegment& s = segmentAtTick(tick);
    return s.seconds + (tick - static_cast<double>(s.tick)) * s.secondsPerTick;
}

double cTempoMap::quartersAtSeconds(double seconds) const
{
    // The inverse of secondsAtTick: 1.5 seconds at 120 beats per minute is 3 quarter notes. Kept
    // tempos are above 0, so the division has a divisor.
    const sSegment& s = segmentAtSeconds(seconds);
    return (static_cast<double>(s.tick) + (seconds - s.seconds) / s.secondsPerTick) / fDivision;
}

double cTempoMap::bpmAtSeconds(double seconds) const { return bpmOf(segmentAtSeconds(seconds)); }

}  // namespace kitrender
