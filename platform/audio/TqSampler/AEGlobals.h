#pragma once
// The parsed configuration of one drum sampler block: its output ports and
// channel names, its kit-piece slots (voice-stealing group, routing of the 17
// sample channels to output channels) and the keymap that sends notes to slots
// and stroke types. Filled once while the engine is built, read-only after.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class iMultiSample;
class cAEStackLayer;

namespace Block {

constexpr int32_t kKeymapNotes = 128;
// Places per note in the keymap table; further keymap rows of a note are dropped.
constexpr int32_t kKeymapEntriesPerNote = 24;
// Sample channels of a kit piece: 0 the close mix, 1..16 eight left/right pairs.
constexpr int32_t kSampleChannels = 17;
// Routed-flag groups: channel 0, then one per stereo pair.
constexpr int32_t kSampleChannelGroups = 9;
constexpr int32_t kMaxOutputPairs = 8;
constexpr int32_t kMidiChannels = 16;
constexpr int32_t kMidiNumbers = 128;

// One output port of the block.
struct sOutputPort {
    std::string fName;
    int32_t fChannelCount = 0;
    std::vector<int32_t> fChannels;  // output channel index per port channel, in port order
};

// One keymap row.
struct sKeymapEntry {
    int32_t fChannel = 0;          // 1..16; 0 = any channel
    int32_t fSlot = 0;             // kit-piece slot index
    char fStrokeType[4] = {0, 0, 0, 0};
    int32_t fGroupA = 0;           // group of the entry's own voices; 0 = none
    int32_t fGroupB = 0;           // group the entry's strokes choke / look up; 0 = none
    int32_t fGainRow = -1;         // model row of a gain value, -1 = none
    uint8_t fCompanion = 0;        // note written in parentheses
    uint8_t fGroupVelocity = 0;    // group B written with a leading '<'
    int32_t fCCNumber = -1;        // controller of the CC gain (0..127), -1 = none
    uint8_t fCCInvert = 0;         // use 127 - value
    float fCCGamma = 1.0f;
    int32_t fStrokeIndex = -1;     // position in the slot's stroke-type ids; -1 ends a note's list
    int32_t fStealGroup = -1;      // the slot's voice-stealing group index
};

// One kit-piece slot of the configuration.
class cAEKPSlot {
public:
    int32_t fIndex = 0;
    // Stack id per stroke type used with the slot (stroke names in byte order); -1 unknown.
    std::vector<int32_t> fStrokeTypeIds;
    int32_t fStrokeTypeCount = 0;
    int32_t fVoiceStealingGroup = 0;
    std::string fName;
    // Output channel for column 0 (mono mix) and columns 1..16; -1 = not routed.
    std::array<int32_t, kSampleChannels> fChannelMap{};
    // The stroke-type names, parallel to fStrokeTypeIds.
    std::vector<std::string> fStrokeTypeNames;
};

using tKeymapNote = std::array<sKeymapEntry, kKeymapEntriesPerNote>;

class scAEGlobals {
public:
    // Output channel name -> index, indices in order of first appearance.
    std::map<std::string, int32_t> fChannelMap;
    std::vector<sOutputPort> fOutputPorts;
    std::vector<std::string> fVoiceStealingGroupNames;
    std::vector<std::shared_ptr<cAEKPSlot>> fSlots;
    // Per note up to 24 entries; the first with fStrokeIndex -1 ends the list.
    std::array<tKeymapNote, kKeymapNotes> fKeymap{};
    // The keymap rows in text order, by note; copied into fKeymap at the end of the read.
    std::multimap<int8_t, sKeymapEntry> fKeymapRows;

    int32_t getOutputChannelCount() const { return static_cast<int32_t>(fChannelMap.size()); }
    int32_t getSlotCount() const { return static_cast<int32_t>(fSlots.size()); }
    // The entries of a note (0..127); null for any other note.
    const tKeymapNote* getKeymapNote(int32_t note) const
    {
        return note >= 0 && note < kKeymapNotes ? &fKeymap[static_cast<size_t>(note)] : nullptr;
    }
};

// What a voice keeps of the stack it plays: the stack (kept alive by the
// reference) and the chosen layer.
struct sAELayerHolder {
    std::shared_ptr<iMultiSample> fStack;
    cAEStackLayer* fLayer = nullptr;
};

}  // namespace Block
