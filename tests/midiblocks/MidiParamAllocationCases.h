#pragma once
// The shaping blocks chained behind one source, for an allocation count:
// buildChain() makes and prepares the graph (allocates), playBatches() runs
// played batches with pedal, curve and enable rows changing between them and
// must allocate nothing once the chain has run a few batches.
//
//   Src -> XMod -> Trig -> Sustain -> NoteCount -> Cap
//   Src -> ToParam --------------------------------^
#include <cstring>
#include <string>
#include <vector>

#include "MidiParamBlocks.h"
#include "MidiParamTestSupport.h"
#include "MidiSustainBlocks.h"

namespace ShapingTest {

class cShapingChainFixture : public cShapingFixture {
protected:
    void buildChain()
    {
        std::vector<int32_t> targets, sources;
        for (int i = 0; i < 4; ++i) {
            targets.push_back(Model::findOrCreateFloat(fStore, "Target" + std::to_string(i), 0.0f));
            sources.push_back(Model::findOrCreateFloat(fStore, "Source" + std::to_string(i), 0.5f + i));
        }
        fStore->setData(fStore->findOrCreate("Set_T", Model::kObjectRow), targets.data(), 16);
        fStore->setData(fStore->findOrCreate("Set_S", Model::kObjectRow), sources.data(), 16);

        fSource = addTest<GraphTest::cTestMidiSource>("Src");
        fSource->reserve(4096);
        add("XMod", "cMidiXMod");
        add("Trig", "cMidiTrig", "", "C_");
        add("Sustain", "cMidiSustain");
        add("Count", "cMidiNoteCount",
            "MasterMapNoteNr,KitPieceSlot,InternalId\n-,-,-\n36,KPS_Kick,1\n38,KPS_Snare,2\n48,KPS_Tom1,3\n");
        add("ToParam", "cMidiToParam", "note-on,36,Set_T,Set_S\ncc,1,Set_T,Set_S\n");
        fCapture = addTest<cMidiCapture>("Cap");
        connect("Src.outMidi", "XMod.inMidi");
        connect("XMod.outMidi", "Trig.inMidi");
        connect("Trig.outMidi", "Sustain.inMidi");
        connect("Sustain.outMidi", "Count.inMidi");
        connect("Count.outMidi", "Cap.inMidi");
        connect("Src.outMidi", "ToParam.inMidi");
        connect("ToParam.outMidi", "Cap.inMidi");
        connect("Cap.out", "outAudio");
        prepare();

        // Snare triggers two toms.
        cKeyTrigRecord r;
        std::memset(&r, 0, sizeof r);
        r.note = 38;
        r.triggers[0] = 48;
        r.triggers[1] = 50;
        fStore->setData(fStore->find("C_KeyTrigInjected38"), &r, sizeof r);
        fRows = {fStore->find("SoftPedalDown"), fStore->find("GlobalVelocityResponse"),
                 fStore->find("XModMidiAftertouchEnable"), fStore->find("VolumeByMidiCCNumberEnable")};
        fPlayed = {midiEvent(0, 0xB0, 64, 127), midiEvent(1, 0x90, 36, 100), midiEvent(2, 0x90, 38, 90),
                   midiEvent(3, 0xB0, 1, 70),   midiEvent(4, 0xD0, 50, 0),   midiEvent(5, 0x80, 36, 0),
                   midiEvent(6, 0x80, 38, 0),   midiEvent(7, 0xE0, 0, 80),   midiEvent(8, 0xB0, 7, 90),
                   midiEvent(60, 0xB0, 64, 0)};
        fBusy.clear();
        for (int i = 0; i < 1000; ++i)
            fBusy.push_back(midiEvent(i % 64, i % 2 ? 0x80 : 0x90, 36 + i / 2 % 16, 1 + i % 126));
    }

    // Batches of played notes, busy batches, quiet batches and row changes in
    // turn (the graph only: nothing here allocates by itself).
    void playBatches(int count)
    {
        for (int i = 0; i < count; ++i) {
            if (i % 5 == 1)
                fStore->setFloat(fRows[static_cast<size_t>(i / 5 % fRows.size())], i % 2 ? 1.0f : 0.3f);
            const int32_t tick = fTick;
            fTick += 64;
            if (i % 3 != 2)
                fSource->send(i % 7 == 3 ? fBusy : fPlayed, tick);
            run(tick);
        }
    }

    // The pedal held down over `count` busy batches, so that the held-back note-offs of the
    // same few notes pile up far beyond what any earlier batch left (about 31 per note and
    // batch), then released together.
    void playHeldBatches(int count)
    {
        for (int i = 0; i <= count; ++i) {
            const int32_t tick = fTick;
            fTick += 64;
            if (i == 0)
                fSource->send(fPedalDown, tick);
            else if (i == count)
                fSource->send(fPedalUp, tick);
            else
                fSource->send(fBusy, tick);
            run(tick);
        }
    }

    std::vector<int32_t> fRows;
    std::vector<cMidiEvent> fPlayed;
    std::vector<cMidiEvent> fBusy;
    const std::vector<cMidiEvent> fPedalDown{midiEvent(0, 0xB0, 64, 127)};
    const std::vector<cMidiEvent> fPedalUp{midiEvent(0, 0xB0, 64, 0)};
};

}  // namespace ShapingTest
