#pragma once
// A song whose tempo changes: 120 quarter notes a minute, then 60 from beat 4 (at 2.0 s), with a
// kick (note 36, channel 16, 10 ticks long) on each of its 8 beats: at 0, 0.5, 1.0, 1.5, 2.0,
// 3.0, 4.0 and 5.0 s; its last event at 5.0208 s. As type 1 (the tempo map in a track of its
// own) and type 0 (the tempo event between the notes), and the same hits at one tempo.
#include <array>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace temposong {

constexpr double kBeatSeconds[8] = {0.0, 0.5, 1.0, 1.5, 2.0, 3.0, 4.0, 5.0};
constexpr double kLastEventSeconds = 5.0 + 10.0 / 480.0;

namespace detail {

inline void put32(std::vector<uint8_t>& b, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(static_cast<uint8_t>(v >> s));
}

inline void putDelta(std::vector<uint8_t>& b, uint32_t v)
{
    std::vector<uint8_t> groups;
    do {
        groups.push_back(static_cast<uint8_t>(v & 0x7F));
        v >>= 7;
    } while (v);
    for (size_t i = groups.size(); i-- > 0;)
        b.push_back(static_cast<uint8_t>(groups[i] | (i ? 0x80 : 0)));
}

inline void putTempo(std::vector<uint8_t>& b, uint32_t delta, uint32_t micros)
{
    putDelta(b, delta);
    b.insert(b.end(), {0xFF, 0x51, 0x03, static_cast<uint8_t>(micros >> 16), static_cast<uint8_t>(micros >> 8),
                       static_cast<uint8_t>(micros)});
}

inline void putKick(std::vector<uint8_t>& b, uint32_t delta, uint32_t length)
{
    putDelta(b, delta);
    b.insert(b.end(), {0x9F, 36, 110});
    putDelta(b, length);
    b.insert(b.end(), {0x8F, 36, 0});
}

inline void endTrack(std::vector<uint8_t>& b) { b.insert(b.end(), {0x00, 0xFF, 0x2F, 0x00}); }

inline std::vector<uint8_t> file(int type, const std::vector<std::vector<uint8_t>>& tracks)
{
    std::vector<uint8_t> f = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, static_cast<uint8_t>(type), 0,
                              static_cast<uint8_t>(tracks.size()), 0x01, 0xE0};  // 480 ticks a quarter
    for (const std::vector<uint8_t>& t : tracks) {
        f.insert(f.end(), {'M', 'T', 'r', 'k'});
        put32(f, static_cast<uint32_t>(t.size()));
        f.insert(f.end(), t.begin(), t.end());
    }
    return f;
}

}  // namespace detail

// 120 bpm, 60 bpm from beat 4; type 1 keeps the tempo map in track 1 and the kicks in track 2,
// type 0 has the tempo event between beat 3's note-off and beat 4's note-on.
inline std::vector<uint8_t> tempoChangeSong(int type)
{
    using namespace detail;
    std::vector<uint8_t> kicks;
    if (type == 0)
        putTempo(kicks, 0, 500000);
    for (int beat = 0; beat < 8; ++beat) {
        if (type == 0 && beat == 4) {
            putTempo(kicks, 470, 1000000);
            putKick(kicks, 0, 10);
        } else {
            putKick(kicks, beat == 0 ? 0 : 470, 10);
        }
    }
    endTrack(kicks);
    if (type == 0)
        return file(0, {kicks});
    std::vector<uint8_t> map;
    putTempo(map, 0, 500000);
    putTempo(map, 4 * 480, 1000000);
    endTrack(map);
    return file(1, {map, kicks});
}

// The same hits at 60 bpm throughout (a tick is 1/480 s).
inline std::vector<uint8_t> oneTempoSong()
{
    using namespace detail;
    std::vector<uint8_t> kicks;
    putTempo(kicks, 0, 1000000);
    uint32_t at = 0;
    for (int beat = 0; beat < 8; ++beat) {
        const uint32_t tick = static_cast<uint32_t>(kBeatSeconds[beat] * 480.0 + 0.5);
        const uint32_t length = beat < 4 ? 5 : 10;
        putKick(kicks, tick - at, length);
        at = tick + length;
    }
    endTrack(kicks);
    return file(0, {kicks});
}

// A one-track file at 120 bpm (no tempo event) of {tick, status, data 1, data 2} events, in order.
inline std::vector<uint8_t> eventSong(const std::vector<std::array<int, 4>>& events)
{
    using namespace detail;
    std::vector<uint8_t> track;
    int last = 0;
    for (const auto& e : events) {
        putDelta(track, static_cast<uint32_t>(e[0] - last));
        last = e[0];
        track.insert(track.end(), {static_cast<uint8_t>(e[1]), static_cast<uint8_t>(e[2]), static_cast<uint8_t>(e[3])});
    }
    endTrack(track);
    return file(0, {track});
}

// Notes that reach no piece of the demo instrument, at 120 bpm: four piano notes on channel 1 (no
// entry of its note map) a quarter apart, then 20 on channel 16 (none in its layout) beside a
// kick on channel 10 that plays; kStrayNotesLine is what a renderer says of them.
inline std::vector<uint8_t> strayNotesSong()
{
    std::vector<std::array<int, 4>> events;
    int tick = 0;
    for (const int note : {60, 62, 64, 65}) {
        events.push_back({tick, 0x90, note, 100});
        events.push_back({tick + 240, 0x80, note, 0});
        tick += 480;
    }
    events.push_back({tick - 240, 0x9F, 20, 100});
    events.push_back({tick - 240, 0x99, 36, 100});
    return eventSong(events);
}
constexpr const char* kStrayNotesLine =
    "5 notes reached no kit piece: 60 on channel 1, 62 on channel 1, 64 on channel 1, 65 on channel 1, 20 on channel 16";

inline void write(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace temposong
