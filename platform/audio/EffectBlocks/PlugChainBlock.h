#pragma once
// A block that hosts a chain of insert effects read from its conf ("mono," or "stereo,"
// followed by the plug-chain text, or the text alone) and runs it in place on every batch.
#include <memory>

#include "AEPlugChain.h"
#include "BlockBase.h"
#include "Model.h"

namespace Block {

class cPlugChainBlock : public abcFilter, public Model::iObserver {
public:
    // Throws the chain reader's error for a text it refuses.
    explicit cPlugChainBlock(const cConstructData& data);
    ~cPlugChainBlock() override;

    void prepare(float sampleRate) override;
    void processInPlace(cAudioBatchBuffer& buffer) override;
    void objectChanged(int32_t row, int32_t userId) override;

    scAEPlugChain& getChain() { return *fChain; }

private:
    std::shared_ptr<scAEPlugChain> fChain;
    std::shared_ptr<Model::iStore> fStore;
    Model::tHandlePtr fListener;
    Model::cFloatWrap fGuiOpen;
    int32_t fResetRow = -1;
    int32_t fBatchCounter = 0;
    bool fResetRequested = false;
};

std::shared_ptr<iBlock> createPlugChainBlock(const cConstructData& data);

}  // namespace Block
