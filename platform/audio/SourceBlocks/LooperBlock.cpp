#include "LooperBlock.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace Block {

cLooperBlock::cLooperBlock(const cConstructData& data) : abcBlock(data), store(data.fStore)
{
    if (!store)
        throw std::runtime_error("cLooper: no model store");
    const std::string& prefix = fConstructData.fModelPrefix;
    sourcePtrRow = Model::findOrCreateString(store, prefix + "SampleSourcePtr", "");
    sourcePtrCountRow = Model::findOrCreateFloat(store, prefix + "SampleSourcePtrCount", 0.0f);
    registerPort(&midiInEndpoint, "inMidi", 0, 0);
    registerPort(&outEndpoint, "out", kFirstOutputPort, 2);
}

void cLooperBlock::prepare(float) { rendered.have = false; }

void cLooperBlock::wake(int32_t, int32_t tick) { wakeEndpoint(outEndpoint, tick); }

void cLooperBlock::renderBatch(int32_t tick)
{
    incoming.read(*store, sourcePtrRow);
    if (incoming != pointers) {
        position = 0;
        pointers = incoming;
        const int64_t frames = pointers.getFrames(&left, &right);
        length = frames > (1 << 30) ? (1 << 30) : static_cast<int32_t>(frames);
        if (length < 1 || !left || !right) {
            length = 0;
            left = right = nullptr;
        }
        loopStart = 0;
        loopEnd = length;
        // Tells the writer that the old data is no longer read.
        store->setFloat(sourcePtrCountRow, store->getFloat(sourcePtrCountRow) + 1.0f);
    }

    if (midiInConnection.fActive) {
        midiInConnection.fActive = false;
        if (midiInConnection.fSource) {
            cMidiBatch batch;
            batch.fTick = tick;
            midiInConnection.fSource->processMidi(midiInConnection.fSourcePort, batch);
        }
    }

    if (length == 0) {
        rendered.level = 0.0f;
        return;
    }
    int32_t done = 0;
    while (done < kBatchFrames) {
        if (position >= loopEnd || position < loopStart)
            position = loopStart;
        const int32_t n = std::min(loopEnd - position, kBatchFrames - done);
        std::memcpy(rendered.left + done, left + position, sizeof(float) * static_cast<size_t>(n));
        std::memcpy(rendered.right + done, right + position, sizeof(float) * static_cast<size_t>(n));
        position += n;
        done += n;
    }
    rendered.level = 1.0f;
}

void cLooperBlock::process(int32_t port, cAudioBatchBuffer& buffer)
{
    if (port == kFirstOutputPort && rendered.isNewTick(buffer.fTick))
        renderBatch(buffer.fTick);
    rendered.deliver(port, buffer);
}

std::shared_ptr<iBlock> createLooperBlock(const cConstructData& data) { return makeBlock<cLooperBlock>(data); }

}  // namespace Block
