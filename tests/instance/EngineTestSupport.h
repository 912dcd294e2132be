#pragma once
// An audio engine over a fresh store and process globals on a temporary folder tree, with an
// optional "AudioBoot.lua" in the app domain, and helpers to play host buffers through it.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "Alert.h"
#include "BlockFactory.h"
#include "DriveManager.h"
#include "LogUtils.h"
#include "Model.h"
#include "PelmorAudio.h"
#include "PelmorGlobals.h"
#include "globals/GlobalsTestSupport.h"

namespace enginetest {

// Records the boxes that alert() shows (none may come from the audio thread).
class cRecordingAlerts : public iAlertHandler {
public:
    bool showAlert(const std::string&, const std::string& text) override {
        texts.push_back(text);
        return true;
    }
    std::vector<std::string> texts;
};

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetAlertStateForTesting();
        setAlertHandler(&fAlerts);
        fFolders.useForProcessGlobals();
    }
    void TearDown() override {
        fEngine.reset();
        fDrives.reset();
        fListenerHandle.reset();
        fParameterHandle.reset();
        fStore.reset();
        fNewRoot.reset();
        setAlertHandler(nullptr);
        resetAlertStateForTesting();
        setPelmorDomainOverrides({});
        releasePelmorGlobalsReference();
    }

    void writeBoot(const std::string& script) { fFolders.write("app/AudioBoot.lua", script); }

    // A new store and engine, initialised (the boot script, when written, runs here).
    void boot() {
        fStore = Model::createStore(8000);
        fListenerHandle = fStore->createObserverHandle(nullptr, false);
        fParameterHandle = fStore->createObserverHandle(nullptr, false);
        fDrives = std::make_shared<Block::cDriveManager>();
        fEngine = std::make_shared<cPelmorAudioEngine>();
        fEngine->init(fStore, fListenerHandle, fParameterHandle, fDrives);
    }

    // Publishes a root of the given channel counts whose inputs pass straight to its outputs.
    void publishPassThroughRoot(int in, int out) {
        Block::cConstructData data;
        data.fPath = "Root";
        data.fType = "cContainer";
        data.fStore = fStore;
        data.fConf = "in," + std::to_string(in) + ",out," + std::to_string(out);
        fNewRoot = std::make_shared<std::shared_ptr<Block::iBlock>>(fEngine->getBlockFactory()->create(data));
        (*fNewRoot)->asConstruct()->connect("inAudio", "outAudio");
        void* pointer = fNewRoot.get();
        fStore->setData(row("AudioRootPtr"), &pointer, sizeof pointer);
    }

    int32_t row(const std::string& name) { return fStore->find(name); }
    float value(const std::string& name) { return fStore->getFloat(row(name)); }
    void set(const std::string& name, float v) { fStore->setFloat(Model::findOrCreateFloat(fStore, name, v), v); }
    std::string text(const std::string& name) {
        std::string out;
        fStore->getString(row(name), out);
        return out;
    }

    // Plays a mono-or-more input through the engine in host buffers of the given size (the
    // last one shorter); returns the host output channels, in place as a host would.
    std::vector<std::vector<float>> play(const std::vector<std::vector<float>>& input, int numOut,
                                         int bufferSize) {
        const int numIn = static_cast<int>(input.size());
        const int total = static_cast<int>(input[0].size());
        const int channelCount = std::max(numIn, numOut);
        std::vector<std::vector<float>> io(channelCount, std::vector<float>(total, 0.0f));
        for (int k = 0; k < numIn; ++k)
            io[k] = input[k];
        std::vector<float*> pointers(channelCount);
        for (int at = 0; at < total; at += bufferSize) {
            const int n = std::min(bufferSize, total - at);
            for (int k = 0; k < channelCount; ++k)
                pointers[k] = io[k].data() + at;
            fEngine->process(n, pointers.data(), numIn, numOut, 0, nullptr);
        }
        io.resize(numOut);
        return io;
    }

    // One buffer of silence with events.
    void processEvents(int numFrames, const std::vector<PlugWrap::cMidiEvent>& events, int numOut = 2) {
        std::vector<std::vector<float>> io(std::max(numOut, 1), std::vector<float>(std::max(numFrames, 1), 0.0f));
        std::vector<float*> pointers;
        for (auto& c : io)
            pointers.push_back(c.data());
        fEngine->process(numFrames, pointers.data(), 0, numOut, static_cast<int>(events.size()),
                         events.empty() ? nullptr : events.data());
    }

    globalstest::cGlobalsFolders fFolders;
    cRecordingAlerts fAlerts;
    std::shared_ptr<Model::iStore> fStore;
    std::shared_ptr<Model::iObserverHandle> fListenerHandle;
    std::shared_ptr<Model::iObserverHandle> fParameterHandle;
    std::shared_ptr<Block::cDriveManager> fDrives;
    std::shared_ptr<cPelmorAudioEngine> fEngine;
    std::shared_ptr<std::shared_ptr<Block::iBlock>> fNewRoot;  // kept alive while published
};

inline PlugWrap::cMidiEvent midi(int32_t time, uint8_t status, uint8_t data1, uint8_t data2) {
    PlugWrap::cMidiEvent e{};
    e.time = time;
    e.status = status;
    e.data1 = data1;
    e.data2 = data2;
    return e;
}

// A ramp that starts away from 0, so every sample tells its frame.
inline std::vector<float> ramp(int frames, float start) {
    std::vector<float> v(frames);
    for (int i = 0; i < frames; ++i)
        v[i] = start + static_cast<float>(i);
    return v;
}

}  // namespace enginetest
