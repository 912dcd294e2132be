#pragma once
// A MIDI file's tempo map: every tempo event of every track, placed as MIDI players place them
// (type 0 and type 1 alike). The render tools time their events and their transport by it.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kitrender {

class cTempoMap {
public:
    // 120 beats per minute throughout.
    cTempoMap() : cTempoMap(480, {}) {}
    // One tempo throughout: bpm quarter notes per minute (120 when not a positive number).
    static cTempoMap constant(double bpm);

    struct sChange {
        int64_t tick = 0;
        int32_t microsPerQuarter = 500000;
    };
    // division ticks per quarter note (> 0); changes in any order: at one tick the last given wins.
    cTempoMap(int32_t division, std::vector<sChange> changes);

    // The tempo events of a Standard MIDI File's bytes (tempo 0 and what a damaged file hides
    // are left out). Ticks per quarter note from the header (480 for a time-code division).
    static cTempoMap fromMidiFile(const uint8_t* bytes, size_t size);

    // Seconds from the start of the song to tick (ticks at the file's division; fractions allowed).
    double secondsAtTick(double tick) const;
    double secondsAtQuarters(double quarters) const { return secondsAtTick(quarters * fDivision); }
    // Quarter notes from the start of the song to that time.
    double quartersAtSeconds(double seconds) const;
    // The tempo in quarter notes per minute at that time.
    double bpmAtSeconds(double seconds) const;
    double firstBpm() const { return bpmOf(fSegments.front()); }
    // One tempo throughout.
    bool isConstant() const { return fSegments.size() == 1; }
    int32_t getDivision() const { return fDivision; }

private:
    struct sSegment {
        int64_t tick = 0;
        double seconds = 0.0;          // where it starts
        double secondsPerTick = 0.0;
        int32_t microsPerQuarter = 500000;
        double bpm = 120.0;
    };
    static double bpmOf(const sSegment& s) { return s.bpm; }
    const sSegment& segmentAtTick(double tick) const;
    const sSegment& segmentAtSeconds(double seconds) const;

    int32_t fDivision = 480;
    std::vector<sSegment> fSegments;  // the first starts at tick 0
};

}  // namespace kitrender
