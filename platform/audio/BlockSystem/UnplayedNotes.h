#pragma once
// Note-ons that reached no kit piece (no entry of a note map, no piece in the sampler's key map),
// counted per channel and note for the whole library, so that a render can say what it did
// not play. The audio thread counts with one relaxed atomic add: no allocation, no lock.
#include <cstdint>
#include <string>
#include <vector>

namespace Block {

// channel 0..15, note 0..127; anything else is not counted.
void countUnplayedNote(int32_t channel, int32_t note);

struct sUnplayedNote {
    int32_t channel = 0;  // 0..15
    int32_t note = 0;
    uint32_t count = 0;
};

// The notes counted since the last take, by channel and note, and counts them from 0 again.
std::vector<sUnplayedNote> takeUnplayedNotes();

// "N notes reached no kit piece: 60 on channel 1 (2x), ..." (channels from 1); empty for none.
std::string unplayedNotesLine(const std::vector<sUnplayedNote>& notes);

// Our own hosts, which load the plug-in library, ask it for that line after a render: a VST2
// vendor-specific call (opcode 50) with index kUnplayedNotesQuery, value the buffer's size and
// ptr the buffer; an AAX notification of that type whose data is an sUnplayedNotesReply.
constexpr int32_t kUnplayedNotesQuery = 0x506D556E;  // 'PmUn'
struct sUnplayedNotesReply {
    char* text;
    uint32_t size;
};
// Takes the notes and writes their line into text (cut to size, zero-ended; "" for none).
// False when there is no room at all.
bool writeUnplayedNotes(char* text, size_t size);

}  // namespace Block
