#pragma once
// The note-mapping block for electronic drum kits and custom maps
// ("cMidiFilterMap"), and the binding that keeps a note-mapping filter's
// parameters equal to their model rows.
#include <cstdint>
#include <memory>
#include <string>

#include "BlockBase.h"
#include "Model.h"
#include "NoteMappingFilter.h"

// A filter whose kit-piece table comes from a conf text and whose parameters
// follow the rows prefix + parameter name (the sample rate follows the global
// "SampleRate" row). Changes wait in its queued handle until flushed.
class cMidiFilterMapWithModel : public Model::iObserver {
public:
    cMidiFilterMapWithModel(const std::shared_ptr<Model::iStore>& store, const std::string& prefix,
                            const std::string& conf);
    ~cMidiFilterMapWithModel() override;

    void objectChanged(int32_t row, int32_t userId) override;

    cVqMidiFilterEdrummingandCustomMapping& getFilter() { return *fHolder.get(); }
    const std::shared_ptr<Model::iObserverHandle>& getObserverHandle() const { return fHandle; }
    // Delivers the queued parameter changes on the calling thread.
    int32_t flush() { return fStore->flushObserver(fHandle); }

private:
    pVqMidiFilterEdrummingandCustomMapping fHolder;
    std::shared_ptr<Model::iStore> fStore;
    std::shared_ptr<Model::iObserverHandle> fHandle;
    int32_t fSampleRateRow = -1;
};

namespace Block {

class cMidiFilterMapBlock : public abcMidiFilter {
public:
    explicit cMidiFilterMapBlock(const cConstructData& data);

    void prepare(float sampleRate) override;
    void processEvents(cMidiBatch& input) override;

    cMidiFilterMapWithModel& getMapping() { return fMapping; }

private:
    cMidiFilterMapWithModel fMapping;
    int32_t fLastBatchTick = 0;
};

std::shared_ptr<iBlock> createMidiFilterMapBlock(const cConstructData& data);

}  // namespace Block
