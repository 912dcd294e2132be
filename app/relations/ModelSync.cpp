#include "ModelSync.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "LogUtils.h"
#include "VqException.h"

cModelSync::cModelSync() : fSpecText(new char[kSpecBufferSize]) {}

cModelSync::~cModelSync() {
    // The handle first: dropping it removes every listener, so no write on another thread
    // reaches a handler that is going away.
    fHandle.reset();
}

void cModelSync::bind(std::shared_ptr<Model::iStore> store) {
    fHandle.reset();
    for (cRelationSpecHandler& h : fRelationSpecs) {
        h.clear();
        h.setStore(store);
    }
    fStore = std::move(store);
    fSampleRateRow = -1;
    fFlushError = nullptr;
    if (!fStore)
        return;
    fSampleRateRow = fStore->find("SampleRate");
    fHandle = fStore->createObserverHandle(this, false);
}

int32_t cModelSync::attachSpecRow(int32_t row) {
    if (!fHandle)
        VEMORA_THROW(std::runtime_error("cModelSync : no store"));
    // -1 would match a free slot below.
    if (row < 0 || row >= fStore->getObjectCount())
        VEMORA_THROW(std::runtime_error("hookRelationSpecParam() no such model row: " + std::to_string(row)));
    for (int i = 0; i < kSlots; ++i) {
        cRelationSpecHandler& h = fRelationSpecs[i];
        if (h.getSpecRow() == row)
            return i;
        if (h.getSpecRow() == -1) {
            fStore->addListener(fHandle, row, i, nullptr, false);
            h.setSpecRow(row);
            objectChanged(row, i);
            return i;
        }
    }
    RELATION_REPORT("hookRelationSpecParam() NO MORE SLOTS fRelationSpecs");
    return -1;
}

void cModelSync::objectChanged(int32_t row, int32_t userId) {
    try {
        const int32_t n = fStore->getData(row, fSpecText.get(), kSpecBufferSize);
        if (n >= kSpecBufferSize)
            VEMORA_THROW(std::runtime_error("cModelSync : relationSpec too long"));
        if (userId < 0 || userId >= kSlots)
            VEMORA_THROW(std::runtime_error("cModelSync : invalid userId"));
        fSpecText[n > 0 ? n : 0] = 0;  // also for bytes that were not a text
        fRelationSpecs[userId].relationSpecUpdated(fSpecText.get(), fHandle);
    } catch (...) {
        // Thrown through the store's flush, the error would strand the notifications it has
        // taken from the queue but not delivered yet: keep it until the flush is done.
        if (!fInFlush)
            throw;
        if (!fFlushError)
            fFlushError = std::current_exception();
    }
}

float cModelSync::getStepRate(float elapsed) const {
    float rate = fSampleRateRow >= 0 ? fStore->getFloat(fSampleRateRow) : 0.0f;
    if (!(rate > 0.0f) || std::isinf(rate))
        rate = 44100.0f;
    return rate / 64.0f / elapsed;
}

void cModelSync::doSync(float elapsed, bool tickNoise) {
    if (!fHandle)
        return;
    // elapsed 0 (a flush on request, the boot state) is no time at all: no step.
    if (tickNoise && elapsed > 0.0f && !std::isinf(elapsed)) {
        const float stepRate = getStepRate(elapsed);
        for (cRelationSpecHandler& h : fRelationSpecs) {
            if (h.getSpecRow() == -1)
                break;
            h.tickNoiseGens(stepRate);
        }
    }
    for (int pass = 0; pass < kMaxFlushPasses; ++pass) {
        int32_t delivered;
        {
            cTraceScope scope(isTraceEnabled());
            scope.enter("modelsync: flush %d", pass);
            fInFlush = true;
            try {
                delivered = fStore->flushObserver(fHandle);
            } catch (...) {
                fInFlush = false;
                throw;
            }
            fInFlush = false;
        }
        if (fFlushError) {
            std::exception_ptr error = fFlushError;
            fFlushError = nullptr;
            std::rethrow_exception(error);
        }
        if (delivered == 0)
            return;
    }
    if (const uint32_t n = fStuckReports.next()) {
        RELATION_REPORT("cModelSync::doSync() stuck in loop?");
        tracePrintf("(%u times)", n);
    }
}
