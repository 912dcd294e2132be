/*
 * Plays one sample into output batches while the "Play" row is at 0.5 or above. A change of "File"
 * opens the new name in the streamer, and a change of a listened row while Play is on wakes the
 * consumers, so that they pull process again. Process compares Play with fPlaying, which holds the
 * state of the batch before: when Play has dropped, one more batch goes out with a fade and the
 * sample is rewound. The gain travels in the batch level and is not multiplied into the samples.
 */
#include "AudioPlayerBlock.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "BlockParams.h"
#include "PelmorGlobals.h"

namespace Block {

namespace {

std::shared_ptr<iAESampleManager> managerOf(const cConstructData& d)
{
    return d.fGlobals ? d.fGlobals->getSampleManager() : nullptr;
}

// The fade of the last batch: 64/65 at its first frame down to 1/65 at its last.
inline float fadeFactor(int32_t k) { return static_cast<float>(64 - k) * 0.015384615f; }

}  // namespace

cAudioPlayerBlock::cAudioPlayerBlock(const cConstructData& data)
    : abcBlock(data), fStreamer(managerOf(data))
{
    const cConstructData& d = fConstructData;
    const std::shared_ptr<Model::iStore>& store = d.fStore;
    registerPort(&fOutEndpoint, "out", kFirstOutputPort, fChannels);
    fPlayRow = bindFloatWrap(fPlay, d, "Play", 0.0f);
    listenToRow(d, d.fListenerHandle, fPlayRow, this);
    const std::string fileName = d.fModelPrefix + "File";
    fFileRow = store->find(fileName);
    // A row that already exists keeps its content, so a rebuilt block goes on with the file chosen
    // before.
    if (fFileRow < 0) {
        fFileRow = store->findOrCreate(fileName, Model::kObjectRow);
        store->setData(fFileRow, "", -1);
    }
    listenToRow(d, d.fListenerHandle, fFileRow, this);
    // Raising the gain again after a silent stretch must wake the consumers too.
    listenToRow(d, d.fListenerHandle, bindFloatWrap(fGain, d, "Gain", 1.0f), this);
    bindFloatWrap(fLoop, d, "Loop", 0.0f);
    fTimeStampRow = store->findOrCreate("TimeStamp", Model::kFloatRow);
    // Reserved once for the longest accepted name, so that the assign in openFile needs no
    // allocation.
    fFileName.reserve(kMaxFileName + 1);
    openFile();
}

cAudioPlayerBlock::~cAudioPlayerBlock()
{
    if (fConstructData.fTies)
        fConstructData.fTies->release();
}

void cAudioPlayerBlock::openFile()
{
    // A fixed buffer: reading the name never allocates on the audio thread.
    const int32_t got = fConstructData.fStore->getData(fFileRow, fNameBuffer, kMaxFileName + 1);
    // One byte more than the limit was asked for, so 257 means a name that is too long, while 256
    // still fits.
    if (got > kMaxFileName) {
        // No sample has such a name, and a cut one could name another sample: play nothing.
        fFileName.clear();
    } else {
        const size_t n = static_cast<size_t>(std::max(got, 0));
        const void* end = std::memchr(fNameBuffer, 0, n);
        fFileName.assign(fNameBuffer, end ? static_cast<size_t>(static_cast<const char*>(end) - fNameBuffer) : n);
    }
    fStreamer.open(fFileName);
    fStreamer.setLoop(fLoop.getValue() >= 0.5f);
}

void cAudioPlayerBlock::prepare(float sampleRate)
{
    // A zero, negative, huge or NaN rate fails the two comparisons and becomes 44100.
    fStreamer.setOutputRate(sampleRate > 0.0f && sampleRate < 1.0e7f ? sampleRate : 44100.0f);
}

void cAudioPlayerBlock::objectChanged(int32_t row, int32_t)
{
    if (row == fFileRow)
        openFile();
    const std::shared_ptr<Model::iStore>& store = fConstructData.fStore;
    if (store->getFloat(fPlayRow) >= 0.5f) {
        const float t = store->getFloat(fTimeStampRow);
        // The test t == t rejects NaN, and the bound keeps the cast inside int32_t; such time
        // stamps wake with tick 0.
        wake(0, t == t && std::fabs(t) < 2.0e9f ? static_cast<int32_t>(t) : 0);
    }
}

void cAudioPlayerBlock::wake(int32_t, int32_t tick) { wakeEndpoint(fOutEndpoint, tick); }

void cAudioPlayerBlock::process(int32_t, cAudioBatchBuffer& buffer)
{
    bool fading = false;
    if (fPlay.getValue() >= 0.5f) {
        fPlaying = true;
    } else if (!fPlaying) {
        buffer.fLevel = 0.0f;
        return;
    } else {
        fPlaying = false;
        fading = true;  // this batch is the last one and fades out
    }
    if (buffer.fCount < 1) {
        buffer.fLevel = 0.0f;
        return;
    }
    iAESampleDataSupplier* source = fStreamer.getSource();
    // Until the first frame is loaded, cleared samples go out and the position stands still, so
    // the start of the sample is not lost.
    if (!source || !source->isRangeLoaded(0, 1)) {
        for (int32_t c = 0; c < buffer.fCount; ++c)
            clearBatchChannel(buffer.fChannels[c]);
        buffer.fLevel = 1.0f;
        return;
    }
    float gain = fGain.getValue();
    if (!std::isfinite(gain))
        gain = 1.0f;
    if (!(gain > 0.0f)) {
        buffer.fLevel = 0.0f;  // nothing is read: the position stands still
        return;
    }
    buffer.fLevel = gain;
    float* left = buffer.fChannels[0];
    float* right = buffer.fCount >= 2 ? buffer.fChannels[1] : left;
    int32_t written = 0;
    while (written < kBatchFrames) {
        // A read may deliver less than asked, say 40 frames and then 24, so the loop goes on until
        // the batch is full or nothing comes.
        const int32_t n = fStreamer.read(kBatchFrames - written, left + written, right + written);
        if (n <= 0)
            break;
        written += n;
    }
    // What the source could not deliver is silence, not what the buffer held before.
    for (int32_t i = written; i < kBatchFrames; ++i) {
        left[i] = 0.0f;
        right[i] = 0.0f;
    }
    for (int32_t c = 2; c < buffer.fCount; ++c)
        clearBatchChannel(buffer.fChannels[c]);

    // Play and fPlaying are cleared together. With fPlaying left on, the next call would take the
    // stop branch and sound a faded batch from the start of the sample.
    if (fStreamer.getPosition() >= fStreamer.getLength()) {
        fStreamer.rewind();
        fPlay.setValue(0.0f);
        fPlaying = false;
    } else if (fading) {
        // Channels from the third on were cleared above and need no fade.
        const int32_t faded = std::min<int32_t>(buffer.fCount, fChannels);
        for (int32_t c = 0; c < faded; ++c)
            for (int32_t k = 0; k < kBatchFrames; ++k)
                buffer.fChannels[c][k] *= fadeFactor(k);
        if (source->isRangeLoaded(0, 1))
            fStreamer.rewind();
    }
}

std::shared_ptr<iBlock> createAudioPlayerBlock(const cConstructData& data)
{
    return makeBlock<cAudioPlayerBlock>(data);
}

}  // namespace Block
