// The drum sampler block on the demo kit, with the stacks and sample manager of
// real process globals: velocity layers, alternates, the hi-hat choke, every
// microphone. The kit is the build's demo kit (PELMOR_BINARY_DIR/demo-kit/wav)
// or the folder or content pack named by PELMOR_DEMO_KIT; without one the tests
// are skipped.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AEVoicePool.h"
#include "KitGlobals.h"
#include "TqSamplerBlock.h"
#include "VqTable.h"
#include "graph/GraphTestSupport.h"

using namespace GraphTest;
using Block::cTqSamplerBlock;

namespace {

std::string kitPath()
{
    const char* env = std::getenv("PELMOR_DEMO_KIT");
    if (env && *env)
        return std::filesystem::exists(env) ? std::string(env) : std::string();
    const std::string folder = std::string(PELMOR_BINARY_DIR) + "/demo-kit/wav";
    return std::filesystem::exists(folder + "/Sampler.txt") ? folder : std::string();
}

// Kit loading is slow: one globals object for the whole program.
const kitglobals::cKitGlobals& sharedKit(const std::string& kit)
{
    static kitglobals::cKitGlobals loaded(kit);
    return loaded;
}

class SamplerDemoKitTest : public cGraphFixture {
protected:
    void SetUp() override
    {
        cGraphFixture::SetUp();
        const std::string path = kitPath();
        if (path.empty())
            GTEST_SKIP() << "no demo kit";
        const kitglobals::cKitGlobals& loaded = sharedKit(path);
        fGlobals = loaded.globals();
        ASSERT_FALSE(fGlobals->getKitPieceIds().empty());
        ASSERT_TRUE(fGlobals->getLoadErrors().empty()) << fGlobals->getLoadErrors().front();

        // kit.txt: slot, then the kit-piece id of each stroke kind.
        cVqTable kit;
        kit.parse(loaded.text("kit.txt"));
        const char* kinds[4] = {"KPSelection", "ReleaseKPSelection", "PedalDownKPSelection", "NoisesKPSelection"};
        for (int r = 1; r < kit.getRowCount(); ++r) {
            if (kit.getColumnCount(r) < 5)
                continue;
            for (int k = 0; k < 4; ++k)
                fStore->setFloat(
                    fStore->findOrCreate("Kit_" + kit.getString(r, 0, "") + "_" + kinds[k], Model::kFloatRow),
                    static_cast<float>(kit.getInt(r, k + 1, 0)));
        }
        fStore->setFloat(fStore->findOrCreate("SampleRate", Model::kFloatRow), 48000.0f);
        cConstructData d = data("Sampler", "cTqSampler", loaded.text("Sampler.txt"), "Kit_");
        d.fGlobals = fGlobals;
        auto block = fFactory->create(d);
        fRootC->addBlock("Sampler", block);
        fSampler = dynamic_cast<cTqSamplerBlock*>(block.get());
        fMidi = addTest<cTestMidiSource>("M");
        connect("M.outMidi", "Sampler.inMidi");
        prepare(48000.0f);
        waitForSamples();
    }

    // Idle ticks until the loading status says every stack is resident.
    void waitForSamples()
    {
        const int32_t tickRow = fStore->find("IdleTimerTick");
        const int32_t dataRow = fStore->find("Kit_LoadingData");
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (int i = 1; std::chrono::steady_clock::now() < end; ++i) {
            fStore->setFloat(tickRow, static_cast<float>(i));
            if (i > 2 && fStore->getFloat(dataRow) == 0.0f)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        FAIL() << "the samples never loaded";
    }

    int32_t port(const std::string& name) { return fSampler->getPortManager()->findPort(name) - 1000; }

    // Plays the events at the next tick and renders `batches` batches; returns the sum of
    // squares of each channel of the port over them.
    std::vector<double> play(const std::vector<cMidiEvent>& events, const std::string& portName, int batches = 8)
    {
        const int32_t k = port(portName);
        const int32_t n = fSampler->getPortManager()->getChannelCount(1000 + k);
        std::vector<double> energy(static_cast<size_t>(n), 0.0);
        if (!events.empty())
            fMidi->send(events, fTick);
        for (int b = 0; b < batches; ++b, fTick += 64) {
            fBuffer.setChannelCount(n);
            fBuffer.fTick = fTick;
            fSampler->process(1000 + k, fBuffer);
            for (int32_t c = 0; c < n; ++c)
                for (int i = 0; i < 64; ++i) {
                    const float x = fBuffer.fLevel * fBuffer.fChannels[c][i];
                    EXPECT_TRUE(std::isfinite(x));
                    energy[static_cast<size_t>(c)] += static_cast<double>(x) * x;
                }
        }
        return energy;
    }
    // Lets every voice end.
    void silence() { play({midiEvent(0, 0xB0, 120, 0)}, "Kick", 200); }

    Block::cAEKPSlotParams& slot(const std::string& name)
    {
        for (const auto& p : fSampler->getEngine().fSlotParams)
            if (p->getName() == name)
                return *p;
        throw std::runtime_error("no slot " + name);
    }
    // The sounding, not muting voices of a slot (and stroke index, -1: any).
    std::vector<cAEVoice*> voices(const std::string& slotName, int32_t stroke = -1)
    {
        std::vector<cAEVoice*> out;
        const int32_t index = slot(slotName).getSlot().fIndex;
        cAEVoicePool& pool = *fSampler->getEngine().getVoicePool();
        for (int i = 0; i < pool.getTotalVoices(); ++i) {
            cAEVoice& v = pool.getVoice(i);
            if (v.active && !v.muting && v.slot == index && (stroke < 0 || v.strokeIndex == stroke))
                out.push_back(&v);
        }
        return out;
    }
    int32_t strokeIndex(const std::string& slotName, const std::string& stroke)
    {
        const auto& names = slot(slotName).getSlot().fStrokeTypeNames;
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == stroke)
                return static_cast<int32_t>(i);
        return -1;
    }

    std::shared_ptr<cPelmorGlobals> fGlobals;
    cTqSamplerBlock* fSampler = nullptr;
    cTestMidiSource* fMidi = nullptr;
    cAudioBatchBuffer fBuffer{2};
    int32_t fTick = 0;
};

TEST_F(SamplerDemoKitTest, EveryMicrophoneReachesItsPort)
{
    // Every kit piece has a mono close port of its own; a hit sounds there and on no other
    // piece's close port.
    const char* const closePorts[] = {"Kick", "Snare", "HiHat", "TomLow", "TomMid", "TomHigh", "Crash", "Ride"};
    struct sCase {
        uint8_t note;
        const char* port;
    };
    // Notes of the instrument's layout.
    for (const sCase c : {sCase{36, "Kick"}, sCase{38, "Snare"}, sCase{49, "HiHat"}, sCase{67, "TomLow"},
                          sCase{69, "TomMid"}, sCase{71, "TomHigh"}, sCase{77, "Crash"}, sCase{60, "Ride"}}) {
        SCOPED_TRACE(c.port);
        fMidi->send({midiEvent(0, 0x90, c.note, 110)}, fTick);
        // Both pairs are pulled in the same ticks as the close ports; the room answers late.
        std::map<std::string, std::vector<double>> energy;
        for (int b = 0; b < 48; ++b, fTick += 64) {
            auto take = [&](const std::string& name) {
                const int32_t k = port(name);
                ASSERT_GE(k, 0) << name;
                const int32_t n = fSampler->getPortManager()->getChannelCount(1000 + k);
                std::vector<double>& e = energy[name];
                e.resize(static_cast<size_t>(n), 0.0);
                fBuffer.setChannelCount(n);
                fBuffer.fTick = fTick;
                fSampler->process(1000 + k, fBuffer);
                for (int32_t ch = 0; ch < n; ++ch)
                    for (int i = 0; i < 64; ++i)
                        e[static_cast<size_t>(ch)] += fBuffer.fLevel * fBuffer.fChannels[ch][i] * fBuffer.fChannels[ch][i];
            };
            for (const char* name : closePorts)
                take(name);
            take("Overheads");
            take("Room");
        }
        for (const char* name : closePorts) {
            ASSERT_EQ(energy[name].size(), 1u) << name;
            if (std::string(name) == c.port)
                EXPECT_GT(energy[name][0], 1e-4) << name;
            else
                EXPECT_EQ(energy[name][0], 0.0) << name;
        }
        EXPECT_GT(energy["Overheads"][0] + energy["Overheads"][1], 1e-5);
        EXPECT_GT(energy["Room"][0] + energy["Room"][1], 1e-6);
        silence();
    }
}

TEST_F(SamplerDemoKitTest, VelocityPicksTheLayerAndTheGain)
{
    std::vector<double> energies;
    std::vector<cAEStackLayer*> layers;
    for (uint8_t velocity : {10, 50, 90, 127}) {
        energies.push_back(play({midiEvent(0, 0x90, 38, velocity)}, "Snare")[0]);
        const auto v = voices("Snare");
        ASSERT_EQ(v.size(), 1u);
        layers.push_back(v[0]->layer.fLayer);
        silence();
    }
    for (size_t i = 1; i < energies.size(); ++i) {
        EXPECT_GT(energies[i], energies[i - 1] * 1.5) << i;
        EXPECT_NE(layers[i], layers[i - 1]) << i;
    }
}

TEST_F(SamplerDemoKitTest, RepeatedHitsRotateTheAlternates)
{
    std::vector<double> energies;
    std::vector<int32_t> slots;
    for (int hit = 0; hit < 6; ++hit) {
        play({midiEvent(0, 0x90, 38, 100)}, "Snare", 4);
        const auto v = voices("Snare");
        ASSERT_FALSE(v.empty());
        slots.push_back(v.back()->layer.fLayer->getLastSlotIndex());
        silence();
    }
    for (size_t i = 1; i < slots.size(); ++i)
        EXPECT_NE(slots[i], slots[i - 1]) << "hit " << i;
}

TEST_F(SamplerDemoKitTest, ClosedAndPedalStrokesChokeTheOpenHat)
{
    const int32_t open = strokeIndex("HiHat", "opn");
    for (uint8_t choker : {49, 48}) {
        play({midiEvent(0, 0x90, 56, 110)}, "HiHat", 4);
        ASSERT_EQ(voices("HiHat", open).size(), 1u);
        play({midiEvent(0, 0x90, choker, 110)}, "HiHat", 4);
        const auto v = voices("HiHat", open);
        EXPECT_TRUE(v.empty() || v[0]->fading) << int(choker) << " chokes the open hat";
        play({}, "HiHat", 250);  // longer than HalfMuteTime
        EXPECT_TRUE(voices("HiHat", open).empty()) << int(choker) << ": the fade has ended";
        silence();
    }
    // An open hat does not choke itself away from a closed one: the closed hat keeps sounding.
    play({midiEvent(0, 0x90, 49, 110)}, "HiHat", 2);
    play({midiEvent(0, 0x90, 56, 110)}, "HiHat", 2);
    EXPECT_EQ(voices("HiHat", strokeIndex("HiHat", "cls")).size(), 1u);
}

TEST_F(SamplerDemoKitTest, PedalsAndControllersOnTheKit)
{
    // Sustain: the note still plays its own stroke; all sound off silences everything.
    play({midiEvent(0, 0xB0, 64, 127), midiEvent(1, 0x90, 36, 100), midiEvent(2, 0x80, 36, 0)}, "Kick", 2);
    EXPECT_EQ(voices("Kick").size(), 1u);
    play({midiEvent(0, 0xB0, 64, 0)}, "Kick", 1);
    play({midiEvent(0, 0xB0, 120, 0)}, "Kick", 1);
    EXPECT_TRUE(voices("Kick").empty());
    play({}, "Kick", 60);  // longer than MuteTime
    EXPECT_LT(play({}, "Kick", 2)[0], 1e-12);
    // Soft pedal: the same velocity plays softer.
    const double loud = play({midiEvent(0, 0x90, 36, 100)}, "Kick")[0];
    silence();
    const double soft = play({midiEvent(0, 0xB0, 67, 127), midiEvent(1, 0x90, 36, 100)}, "Kick")[0];
    EXPECT_LT(soft, loud);
}

}  // namespace

// A sampler built before the process scanned its stacks (an instance builds its graph before
// its window script loads the samples) finds its stroke types at prepare and plays.
class SamplerBuiltBeforeStacksTest : public cGraphFixture {};

TEST_F(SamplerBuiltBeforeStacksTest, FindsItsStrokeTypesAtPrepare)
{
    const std::string path = kitPath();
    if (path.empty())
        GTEST_SKIP() << "no demo kit";
    globalstest::cGlobalsFolders folders;
    folders.addDomain("kit", std::filesystem::is_directory(path) ? path + "/" : path);
    std::shared_ptr<cPelmorGlobals> globals = folders.makeGlobals();
    std::string config;
    globals->getTextResource("kit", "Sampler.txt", true, config);
    ASSERT_FALSE(config.empty());
    fStore->setFloat(fStore->findOrCreate("Kit_Snare_KPSelection", Model::kFloatRow), 100002.0f);
    cConstructData d = data("Sampler", "cTqSampler", config, "Kit_");
    d.fGlobals = globals;
    auto block = fFactory->create(d);
    fRootC->addBlock("Sampler", block);
    auto* sampler = dynamic_cast<cTqSamplerBlock*>(block.get());
    auto* midi = addTest<cTestMidiSource>("M");
    connect("M.outMidi", "Sampler.inMidi");

    auto snareEnergy = [&](int32_t& tick) {
        midi->send({midiEvent(0, 0x90, 38, 110)}, tick);
        double energy = 0.0;
        cAudioBatchBuffer buffer(1);
        const int32_t port = sampler->getPortManager()->findPort("Snare");
        for (int b = 0; b < 16; ++b, tick += 64) {
            buffer.fTick = tick;
            sampler->process(port, buffer);
            for (int i = 0; i < 64; ++i)
                energy += buffer.fLevel * buffer.fChannels[0][i] * buffer.fChannels[0][i];
        }
        return energy;
    };
    // An idle tick before the stacks exist finds nothing to load.
    const int32_t tickRow = fStore->find("IdleTimerTick");
    fStore->setFloat(tickRow, 1.0f);
    globals->loadStacks({"kit"});
    prepare(48000.0f);
    const int32_t dataRow = fStore->find("Kit_LoadingData");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 2; std::chrono::steady_clock::now() < end; ++i) {
        fStore->setFloat(tickRow, static_cast<float>(i));
        if (i > 3 && fStore->getFloat(dataRow) == 0.0f)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int32_t tick = 0;
    EXPECT_GT(snareEnergy(tick), 1e-3);
}
