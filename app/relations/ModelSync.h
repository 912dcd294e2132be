#pragma once
// The relation-spec sync of one script state: sixteen spec slots and one queued observer
// handle on the store, through which both the spec rows and the relations of every slot are
// notified. doSync runs on the state's thread (the audio thread for the audio state, once
// per host buffer): it steps the noise relations, then delivers pending changes pass by
// pass until a pass delivers nothing. Direct relations run inside the writes of their inputs
// on whichever thread writes.
#include <cstdint>
#include <exception>
#include <memory>

#include "Model.h"
#include "RelationSpec.h"

class cModelSync : public Model::iObserver {
public:
    static constexpr int kSlots = 16;
    // A spec text must be shorter than this with its NUL.
    static constexpr int32_t kSpecBufferSize = 16384;
    static constexpr int kMaxFlushPasses = 16;

    cModelSync();
    ~cModelSync() override;
    cModelSync(const cModelSync&) = delete;
    cModelSync& operator=(const cModelSync&) = delete;

    // Keeps the store and makes the queued handle. Binding again starts over: every slot is
    // freed and every listener of the previous handle goes with it.
    void bind(std::shared_ptr<Model::iStore> store);

    // Attaches a spec row and compiles its text at once; later changes of the text recompile
    // it at the next doSync. Returns the slot, the same slot for a row attached before, or
    // -1 (reported) when all slots are taken. Throws the compiler's expected-space error,
    // "cModelSync : relationSpec too long", or the store's error for a row it does not have;
    // the row stays attached after a compile error.
    int32_t attachSpecRow(int32_t row);

    // elapsed: 64-frame batches since the previous call. With tickNoise and a positive
    // elapsed, every noise relation takes one step at (sample rate / 64) / elapsed steps per
    // second (the rate from the store's "SampleRate" row, 44100 while it has none), then up
    // to kMaxFlushPasses passes deliver the pending changes. A compile error met on the way
    // is thrown once the pass that met it has delivered the rest.
    void doSync(float elapsed, bool tickNoise);

    // A spec row changed (user id = its slot): compile its text.
    void objectChanged(int32_t row, int32_t userId) override;

    cRelationSpecHandler& getHandler(int slot) { return fRelationSpecs[slot]; }
    const Model::tHandlePtr& getHandle() const { return fHandle; }
    const std::shared_ptr<Model::iStore>& getStore() const { return fStore; }

private:
    float getStepRate(float elapsed) const;

    std::shared_ptr<Model::iStore> fStore;
    Model::tHandlePtr fHandle;
    cRelationSpecHandler fRelationSpecs[kSlots];
    std::unique_ptr<char[]> fSpecText;
    int32_t fSampleRateRow = -1;
    bool fInFlush = false;
    std::exception_ptr fFlushError;
    cReportLimiter fStuckReports;
};
