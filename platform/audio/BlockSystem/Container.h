#pragma once
// A container: a block that holds named child blocks (possibly containers),
// owns ports through which signals enter and leave it, connects ports by path
// and bypasses pass-through ports before the graph goes live.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BlockBase.h"

namespace Block {

class cContainer : public iConstruct, public abcBlock {
public:
    explicit cContainer(const cConstructData& data);
    ~cContainer() override;

    // iConstruct
    const std::vector<iBlock*>& getBlocks() override { return fOrder; }
    std::shared_ptr<iBlock> getBlock(const std::string& path) override;
    // A name already used in the target container fails with "Duplicate block";
    // a "/" path through a child that is not a container with "Unknown block".
    void addBlock(const std::string& path, const std::shared_ptr<iBlock>& block) override;
    void connect(const std::string& from, const std::string& to) override;

    // iProcessor: a container's ports do its work.
    void prepare(float sampleRate) override;
    void process(int32_t, cAudioBatchBuffer&) override {}
    void processMidi(int32_t, cMidiBatch&) override {}
    void drive(int32_t) override {}
    void wake(int32_t, int32_t) override {}
    iConstruct* asConstruct() override { return this; }

    // Bypasses every child port that only passes one signal through (one
    // source, one sink). Ports on a feedback loop are kept: they cut the loop.
    void optimise();

    int32_t getInputChannels() const { return fInputChannels; }
    int32_t getOutputChannels() const { return fOutputChannels; }

private:
    struct cEnd {
        iProcessor* fProcessor = nullptr;
        int32_t fIndex = -1;
        std::string fNewPortName;  // a container port still to be created
    };
    cEnd resolveEnd(const std::string& text, bool isSource);
    void createPort(cEnd& end, bool isSource);

    std::shared_ptr<Model::iStore> fStore;
    std::vector<iBlock*> fOrder;
    std::map<std::string, std::shared_ptr<iBlock>> fChildren;
    int32_t fLastInputIndex = -1;
    int32_t fLastOutputIndex = kFirstOutputPort - 1;
    int32_t fInputChannels = 2;
    int32_t fOutputChannels = 2;
};

// The create function of "cContainer".
std::shared_ptr<iBlock> createContainerBlock(const cConstructData& data);

// True when a pull that starts at the processor can come back to it.
bool isOnPullLoop(iProcessor* processor);

}  // namespace Block
