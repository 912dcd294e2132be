#pragma once
// A window and an audio engine over one store, as the instance boot makes them (engine first),
// with a block factory that records on which thread each block it made was destroyed; the
// engine is prepared and played on a thread of its own, as a host's audio thread would.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DriveManager.h"
#include "PelmorAudio.h"
#include "PelmorInstance.h"
#include "gui/GuiTestSupport.h"

namespace graphtest {

// Where each probed block ended.
class cDestructionLog {
public:
    void record(const void* block) {
        std::lock_guard<std::mutex> lock(fLock);
        fThreads[block] = std::this_thread::get_id();
    }
    bool destroyed(const void* block) {
        std::lock_guard<std::mutex> lock(fLock);
        return fThreads.count(block) != 0;
    }
    std::thread::id threadOf(const void* block) {
        std::lock_guard<std::mutex> lock(fLock);
        const auto found = fThreads.find(block);
        return found == fThreads.end() ? std::thread::id() : found->second;
    }

private:
    std::mutex fLock;
    std::map<const void*, std::thread::id> fThreads;
};

// The engine's factory, each block wrapped so that its end is logged.
class cProbeFactory : public Block::iBlockFactory {
public:
    cProbeFactory(std::shared_ptr<Block::iBlockFactory> inner, std::shared_ptr<cDestructionLog> log)
        : fInner(std::move(inner)), fLog(std::move(log)) {}
    std::shared_ptr<Block::iBlock> create(const Block::cConstructData& data) override {
        std::shared_ptr<Block::iBlock> block = fInner->create(data);
        if (!block)
            return block;
        std::shared_ptr<cDestructionLog> log = fLog;
        return std::shared_ptr<Block::iBlock>(block.get(), [block, log](Block::iBlock* raw) mutable {
            log->record(raw);
            block.reset();
        });
    }

private:
    std::shared_ptr<Block::iBlockFactory> fInner;
    std::shared_ptr<cDestructionLog> fLog;
};

class cStubInstance : public iPelmorInstance {
public:
    void* getHostObject() override { return nullptr; }
    void beginEditAutomationParam(int32_t) override {}
    void setEditAutomationParam(int32_t, float) override {}
    void endEditAutomationParam(int32_t) override {}
    void pushAutomationToHost() override {}
    std::string getWrapperType() override { return "Test"; }
    std::shared_ptr<Block::iBlockFactory> getBlockFactory() override { return factory; }
    std::shared_ptr<Block::iBlockFactory> factory;
};

inline PlugWrap::cMidiEvent noteOn(int32_t time, uint8_t note) {
    PlugWrap::cMidiEvent e{};
    e.time = time;
    e.status = 0x90;
    e.data1 = note;
    e.data2 = 100;
    return e;
}

// A WAV file around interleaved sample bytes: format tag 1 (integer PCM) or 3 (float).
inline std::string wavFile(int formatTag, int bits, int channels, int rate, const std::string& sampleBytes) {
    std::string out;
    auto le = [&](uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    const uint32_t dataBytes = static_cast<uint32_t>(sampleBytes.size());
    const uint32_t frameBytes = static_cast<uint32_t>(channels * bits / 8);
    out += "RIFF";
    le(36 + dataBytes, 4);
    out += "WAVEfmt ";
    le(16, 4);
    le(static_cast<uint32_t>(formatTag), 2);
    le(static_cast<uint32_t>(channels), 2);
    le(static_cast<uint32_t>(rate), 4);
    le(static_cast<uint32_t>(rate) * frameBytes, 4);
    le(frameBytes, 2);
    le(static_cast<uint32_t>(bits), 2);
    out += "data";
    le(dataBytes, 4);
    return out + sampleBytes;
}

// A 16-bit PCM WAV file of interleaved samples.
inline std::string wav16(int channels, int rate, const std::vector<int16_t>& samples) {
    std::string bytes;
    for (int16_t s : samples) {
        bytes.push_back(static_cast<char>(static_cast<uint16_t>(s) & 0xFF));
        bytes.push_back(static_cast<char>(static_cast<uint16_t>(s) >> 8));
    }
    return wavFile(1, 16, channels, rate, bytes);
}

// A 32-bit float WAV file of interleaved samples at 44.1 kHz.
inline std::string floatWav(int channels, const std::vector<float>& samples) {
    std::string bytes(samples.size() * sizeof(float), '\0');
    std::memcpy(&bytes[0], samples.data(), bytes.size());  // little-endian host
    return wavFile(3, 32, channels, 44100, bytes);
}

// A stereo ramp file: left climbs by step from start, right is its negative.
inline std::string rampWav(int frames, int start, int step) {
    std::vector<int16_t> samples;
    for (int f = 0; f < frames; ++f) {
        const int v = start + f * step;
        samples.push_back(static_cast<int16_t>(v));
        samples.push_back(static_cast<int16_t>(-v));
    }
    return wav16(2, 44100, samples);
}

class GraphWindowTest : public guitest::WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        fFolders.write("app/GUIBoot.lua", "-- the graph tests' window\n");
    }
    void TearDown() override {
        fWindow.reset();
        fEngine.reset();
        fDrives.reset();
        fListenerHandle.reset();
        fParameterHandle.reset();
        WindowTest::TearDown();
    }

    // The engine (running audioBoot when given), then the window over the same store.
    void boot(const std::string& audioBoot = std::string()) {
        if (!audioBoot.empty())
            fFolders.write("app/AudioBoot.lua", audioBoot);
        fFolders.useForProcessGlobals();
        fStore = getPelmorGlobals()->createModel(10000);
        for (int i = 1; i <= 9; ++i)
            Model::findOrCreateString(fStore, "traceText" + std::to_string(i), "");
        fListenerHandle = fStore->createObserverHandle(nullptr, false);
        fParameterHandle = fStore->createObserverHandle(nullptr, false);
        fDrives = std::make_shared<Block::cDriveManager>();
        fEngine = std::make_shared<cPelmorAudioEngine>();
        fEngine->init(fStore, fListenerHandle, fParameterHandle, fDrives);
        fInstance.factory = std::make_shared<cProbeFactory>(fEngine->getBlockFactory(), fLog);
        fWindow = std::make_shared<cLuaGGUIWindow>(&fInstance, fStore, fListenerHandle, fParameterHandle, fDrives);
    }

    void onAudioThread(const std::function<void()>& work) { std::thread(work).join(); }
    void prepare() { onAudioThread([this] { fEngine->prepare(0, 2, 44100.0f); }); }
    // Plays one host buffer (MIDI in, no audio in); the two output channels.
    std::vector<std::vector<float>> play(int frames, const std::vector<PlugWrap::cMidiEvent>& events = {}) {
        std::vector<std::vector<float>> out(2, std::vector<float>(static_cast<size_t>(frames), 0.0f));
        onAudioThread([&] {
            float* channels[2] = {out[0].data(), out[1].data()};
            fEngine->process(frames, channels, 0, 2, static_cast<int>(events.size()),
                             events.empty() ? nullptr : events.data());
        });
        return out;
    }
    // The GUI side's flush: acknowledgements arrive here.
    void flush() { fWindow->flush(); }

    cStubInstance fInstance;
    std::shared_ptr<cDestructionLog> fLog = std::make_shared<cDestructionLog>();
    std::shared_ptr<Model::iObserverHandle> fListenerHandle, fParameterHandle;
    std::shared_ptr<Block::cDriveManager> fDrives;
    std::shared_ptr<cPelmorAudioEngine> fEngine;
};

}  // namespace graphtest
