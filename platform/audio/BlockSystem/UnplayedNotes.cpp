/*
 * Keeps one atomic counter per channel and note, which the audio side raises and a take reads back
 * and zeroes. The text line is built from such a taken list. Writing it into a caller's buffer
 * takes the notes too, so the counts are gone afterwards, even when the text was cut.
 */
#include "UnplayedNotes.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace Block {

namespace {

constexpr int32_t kChannels = 16;
constexpr int32_t kNotes = 128;
// Static storage of trivially destructible atomics: zero before any code runs, never destroyed.
std::atomic<uint32_t> gCounts[kChannels * kNotes];

}  // namespace

void countUnplayedNote(int32_t channel, int32_t note)
{
    if (channel < 0 || channel >= kChannels || note < 0 || note >= kNotes)
        return;
    // One flat table, a row of 128 notes per channel: channel 9, note 60 is slot 9 * 128 + 60 =
    // 1212.
    gCounts[channel * kNotes + note].fetch_add(1, std::memory_order_relaxed);
}

std::vector<sUnplayedNote> takeUnplayedNotes()
{
    std::vector<sUnplayedNote> notes;
    // The exchange reads and zeroes a counter in one step, so a note counted meanwhile falls into
    // this take or the next and is not lost.
    for (int32_t channel = 0; channel < kChannels; ++channel)
        for (int32_t note = 0; note < kNotes; ++note)
            if (const uint32_t count = gCounts[channel * kNotes + note].exchange(0, std::memory_order_relaxed))
                notes.push_back({channel, note, count});
    return notes;
}

std::string unplayedNotesLine(const std::vector<sUnplayedNote>& notes)
{
    if (notes.empty())
        return std::string();
    // A file of wrong notes may miss hundreds: the first ones tell what is wrong.
    constexpr size_t kShown = 24;
    uint64_t total = 0;
    for (const sUnplayedNote& n : notes)
        total += n.count;
    std::string line = std::to_string(total) + (total == 1 ? " note" : " notes") + " reached no kit piece:";
    for (size_t i = 0; i < notes.size() && i < kShown; ++i) {
        const sUnplayedNote& n = notes[i];
        line += (i ? ", " : " ") + std::to_string(n.note) + " on channel " + std::to_string(n.channel + 1);
        if (n.count > 1)
            line += " (" + std::to_string(n.count) + "x)";
    }
    if (notes.size() > kShown)
        line += " and " + std::to_string(notes.size() - kShown) + " other notes";
    return line;
}

bool writeUnplayedNotes(char* text, size_t size)
{
    if (!text || size == 0)
        return false;
    const std::string line = unplayedNotesLine(takeUnplayedNotes());
    // One byte stays free for the closing zero; a size of 1 gives an empty string.
    const size_t n = std::min(line.size(), size - 1);
    std::memcpy(text, line.data(), n);
    text[n] = 0;
    return true;
}

}  // namespace Block
