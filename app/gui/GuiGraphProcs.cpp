// The audio-graph procs: the script builds a graph in a root container of its own and hands it
// to the audio engine through "AudioRootPtr" / "AudioRootPtrCount"; the acknowledgement of a
// hand-over (roots and sample data alike) arrives as a queued change of the count row.
#include <stdexcept>
#include <string>
#include <vector>

#include "Container.h"
#include "GuiProcArgs.h"
#include "LuaGGUIWindow.h"
#include "PelmorAudio.h"
#include "PelmorInstance.h"

namespace {

using Diluculum::LuaValueList;

bool sameRoot(const Block::iBlock& a, const Block::iBlock& b) { return &a == &b; }

// The same loaded buffer: the audio side would read exactly the same pointer pairs.
bool sameSampleData(const tSampleHolder& a, const tSampleHolder& b) {
    if (!a.loaded || !b.loaded)
        return a.loaded == b.loaded;
    return a.loaded->channelRanges == b.loaded->channelRanges;
}

}  // namespace

// Root hand-over: the pointer row holds the address of the slot's shared pointer, from which
// the engine copies its reference when it is next prepared.
static void publishRoot(cHandOverEntry<Block::iBlock>& entry, Model::iStore& store) {
    publishHandOver(entry, sameRoot, [&](std::shared_ptr<Block::iBlock>& slot) {
        void* address = &slot;
        store.setData(entry.pointerRow, &address, static_cast<int32_t>(sizeof address));
    });
}

// Sample hand-over: the pointer row holds the data's pointer pairs (first sample, one past the
// last) per channel.
void publishSampleData(cHandOverEntry<tSampleHolder>& entry, Model::iStore& store) {
    publishHandOver(entry, sameSampleData, [&](std::shared_ptr<tSampleHolder>& slot) {
        const std::vector<float*>& ranges = slot->loaded->channelRanges;
        store.setData(entry.pointerRow, ranges.data(),
                      static_cast<int32_t>(ranges.size() * sizeof(float*)));
    });
}

void cLuaGGUIWindow::acknowledgeHandOver(int32_t row, int32_t userId) {
    Model::iStore& store = *fStore;
    if (userId == 1) {
        const auto found = fRootHandOvers.find(row);
        if (found != fRootHandOvers.end())
            handOverAcknowledged(found->second,
                                [&](cHandOverEntry<Block::iBlock>& e) { publishRoot(e, store); });
    } else if (userId == 0) {
        const auto found = fSampleHandOvers.find(row);
        if (found != fSampleHandOvers.end())
            handOverAcknowledged(found->second,
                                [&](cHandOverEntry<tSampleHolder>& e) { publishSampleData(e, store); });
    }
}

void cLuaGGUIWindow::registerGraphProcs() {
    // The instance's factory; a window without one (detached, or made without an instance)
    // has no graph to build.
    auto factoryFor = [this](const char* proc) {
        std::shared_ptr<Block::iBlockFactory> factory = fInstance ? fInstance->getBlockFactory() : nullptr;
        if (!factory || !fBuildRoot || !fBuildRoot->asConstruct())
            throw std::runtime_error(std::string(proc) + "() no audio graph to build");
        return factory;
    };

    addProc("createBlock", [this, factoryFor](const LuaValueList& p, LuaValueList&) {
        const std::string path = procArg(p, 1).asString();
        Block::cConstructData data;
        data.fPath = "Root/" + path;
        data.fType = procArg(p, 2).asString();
        data.fConf = procArg(p, 3).asString();
        data.fModelPrefix = procArg(p, 4).asString();
        data.fAddToStateSet = p.size() > 5 ? p[5].asBoolean() : true;
        data.fAddToBlockSet = p.size() > 6 ? p[6].asBoolean() : true;
        data.fStore = fStore;
        data.fListenerHandle = fBlockHandle1;
        data.fParameterHandle = fBlockHandle2;
        data.fGlobals = fGlobals;
        data.fDriveManager = fDriveList;
        data.fDriveRoot = fBuildRoot.get();
        std::shared_ptr<Block::iBlock> block = factoryFor("createBlock")->create(data);
        fBuildRoot->asConstruct()->addBlock(path, block);
    });

    addProc("connect", [this, factoryFor](const LuaValueList& p, LuaValueList&) {
        const std::string from = procArg(p, 1).asString();
        const std::string to = procArg(p, 2).asString();
        factoryFor("connect");
        fBuildRoot->asConstruct()->connect(from, to);
    });

    addProc("swapAudioRoot", [this, factoryFor](const LuaValueList&, LuaValueList&) {
        std::shared_ptr<Block::iBlockFactory> factory = factoryFor("swapAudioRoot");
        const int32_t pointerRow = Model::requireRow(fStore, "AudioRootPtr");
        const int32_t countRow = Model::requireRow(fStore, "AudioRootPtrCount");
        // The next root first: a failure leaves the graph being built as it was.
        Block::cConstructData data;
        data.fStore = fStore;
        std::shared_ptr<Block::iBlock> next = createRootContainer(factory, data);
        if (auto* container = dynamic_cast<Block::cContainer*>(fBuildRoot.get()))
            container->optimise();

        auto found = fRootHandOvers.find(countRow);
        if (found == fRootHandOvers.end()) {
            fStore->addListener(fModelHandle, countRow, 1, nullptr, false);
            cHandOverEntry<Block::iBlock> entry;
            entry.pointerRow = pointerRow;
            // The root the engine runs now (its own, from the audio boot) is kept as the one
            // the audio side took last: the first acknowledgement releases it here, on this
            // thread, and never inside the engine's prepare.
            std::vector<void*> current;
            Model::getRawDataPointers(fStore, pointerRow, current);
            if (!current.empty() && current[0])
                entry.slots[1] = *static_cast<std::shared_ptr<Block::iBlock>*>(current[0]);
            found = fRootHandOvers.emplace(countRow, std::move(entry)).first;
        }
        cHandOverEntry<Block::iBlock>& entry = found->second;
        // A root still waiting is released unpublished.
        entry.pending = std::move(fBuildRoot);
        fBuildRoot = std::move(next);
        if (!entry.busy)
            publishRoot(entry, *fStore);
    });
}
