#pragma once
// The chord transform behind two engine-style MIDI inputs (notes and chord),
// pulled at the root's "outMidi" as the engine pulls: for benchmarks and the
// allocation check. Every channel gets one mode; a C major seventh chord is
// held and settled at construction.
#include <memory>
#include <string>
#include <vector>

#include "AllBlocks.h"
#include "BlockBase.h"
#include "MidiInBlock.h"
#include "Model.h"

namespace MidiChordTest {

struct cChordGraph {
    Model::tStorePtr fStore = Model::createStore(16384);
    std::shared_ptr<Block::iBlockFactory> fFactory = Block::createBlockFactory();
    std::shared_ptr<Block::iBlock> fRoot;
    Block::iBlock* fNotesIn = nullptr;
    Block::iBlock* fChordIn = nullptr;
    std::vector<PlugWrap::cMidiEvent> fNotes;
    std::vector<PlugWrap::cMidiEvent> fChord;
    Block::iProcessor* fOut = nullptr;
    int32_t fOutIndex = -1;
    int32_t fTick = 0;
    int32_t fTimeRow = -1;
    float fNow = 0.0f;

    Block::cConstructData data(const std::string& path, const std::string& type, const std::string& prefix)
    {
        Block::cConstructData d;
        d.fPath = path;
        d.fType = type;
        d.fStore = fStore;
        d.fModelPrefix = prefix;
        return d;
    }

    explicit cChordGraph(int32_t mode)
    {
        for (int c = 1; c <= 16; ++c)
            fStore->setFloat(fStore->findOrCreate("Chord_Mode_" + std::to_string(c), Model::kFloatRow),
                             static_cast<float>(mode));
        fStore->setFloat(fStore->findOrCreate("Chord_NumOctaves_1", Model::kFloatRow), 2.0f);
        fRoot = fFactory->create(data("Root", "cContainer", ""));
        Block::iConstruct* root = fRoot->asConstruct();
        auto notes = Block::createMidiInBlock(data("Root/Notes", "cMidiIn", ""), &fNotes);
        auto chord = Block::createMidiInBlock(data("Root/ChordIn", "cMidiIn", ""), &fChord);
        fNotesIn = notes.get();
        fChordIn = chord.get();
        root->addBlock("Notes", notes);
        root->addBlock("ChordIn", chord);
        root->addBlock("Chord", fFactory->create(data("Root/Chord", "cMidiChordTransform", "Chord_")));
        root->connect("Notes.outMidi", "Chord.inMidi");
        root->connect("ChordIn.outMidi", "Chord.inMidiChord");
        root->connect("Chord.outMidi", "outMidi");
        fRoot->prepare(44100.0f);
        auto pm = fRoot->getPortManager();
        fOutIndex = pm->findPort("outMidi");
        fOut = pm->getPortProcessor(fOutIndex);
        fTimeRow = fStore->find("GlobalTime");
        fNotes.reserve(4096);
        fChord.reserve(64);
        // C major seventh, held and settled.
        chordBatch({60, 64, 67, 71}, 0x90);
        for (int i = 0; i < 40; ++i)
            batch({});
    }

    // One engine batch; returns the count the consumer got.
    int32_t batch(const std::vector<PlugWrap::cMidiEvent>& events)
    {
        fStore->setFloat(fTimeRow, fNow);
        fNow += Block::kBatchFrames / 44100.0f;
        fNotes.assign(events.begin(), events.end());
        // The notes' source wakes every batch, so that the chord timers run.
        fNotesIn->wake(0, fTick);
        if (!fChord.empty())
            fChordIn->wake(0, fTick);
        Block::cMidiBatch m;
        m.fTick = fTick;
        fOut->processMidi(fOutIndex, m);
        fTick += Block::kBatchFrames;
        fChord.clear();
        return m.fCount;
    }

    int32_t chordBatch(const std::vector<int>& notes, uint8_t status)
    {
        fChord.clear();
        for (int n : notes)
            fChord.push_back(PlugWrap::cMidiEvent{0, status, static_cast<uint8_t>(n), 100, 0});
        return batch({});
    }
};

// Two chord-input batches: [0] releases C major seventh and holds D minor
// seventh, [1] the other way round.
inline void chordChanges(std::vector<PlugWrap::cMidiEvent> (&changes)[2])
{
    const std::vector<int> chords[2] = {{60, 64, 67, 71}, {62, 65, 69, 72}};
    for (int i = 0; i < 2; ++i) {
        changes[i].clear();
        for (int n : chords[i])
            changes[i].push_back(PlugWrap::cMidiEvent{0, 0x80, static_cast<uint8_t>(n), 0, 0});
        for (int n : chords[1 - i])
            changes[i].push_back(PlugWrap::cMidiEvent{0, 0x90, static_cast<uint8_t>(n), 100, 0});
    }
}

// count / 2 keys, each pressed and released within the batch, spread over the
// 16 channels and the keys 48 to 83.
inline std::vector<PlugWrap::cMidiEvent> playedKeys(int32_t count)
{
    std::vector<PlugWrap::cMidiEvent> events;
    for (int32_t k = 0; 2 * k + 1 < count; ++k) {
        const int32_t time = 2 * k * Block::kBatchFrames / count;
        const uint8_t channel = static_cast<uint8_t>(k % 16);
        const uint8_t key = static_cast<uint8_t>(48 + (k * 7) % 36);
        events.push_back(PlugWrap::cMidiEvent{time, static_cast<uint8_t>(0x90 | channel), key, 100, 0});
        events.push_back(PlugWrap::cMidiEvent{time + 1, static_cast<uint8_t>(0x80 | channel), key, 0, 0});
    }
    return events;
}

}  // namespace MidiChordTest
