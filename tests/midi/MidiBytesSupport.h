#pragma once
// Standard MIDI files written out byte by byte, and events built field by field, for the
// file reader and writer tests.
#include <cstdint>
#include <cstring>
#include <vector>

#include "MidiFile.h"

namespace midibytes {

using Bytes = std::vector<uint8_t>;

inline Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes text(const char* s)
{
    return Bytes(s, s + std::strlen(s));
}

inline Bytes be32(uint32_t v)
{
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

inline PlugWrap::cMidiEvent ev(int32_t time, uint8_t status, uint8_t data1, uint8_t data2 = 0)
{
    PlugWrap::cMidiEvent e{};
    e.time = time;
    e.status = status;
    e.data1 = data1;
    e.data2 = data2;
    return e;
}

}  // namespace midibytes
