// The drum sampler block: ports, buses, the once-per-tick render, drive and wake.
#include "TqSamplerBlock.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "BlockFactory.h"
#include "LogUtils.h"
#include "SamplerBlockTypes.h"

namespace Block {

namespace {
constexpr int32_t kSamplerDrivePriority = 60;
}  // namespace

cTqSamplerBlock::cTqSamplerBlock(const cConstructData& data)
    : abcBlock(data), fEngine(std::make_shared<scAEGlobals>(), fConstructData)
{
    const std::shared_ptr<scAEGlobals> config = fEngine.getConfig();
    const int32_t n = config->getOutputChannelCount();
    fSilentChannels.assign(static_cast<size_t>(n), 0u);
    if (n * kBatchFrames != fChannelFloats) {
        std::free(fChannelBuffer);
        fChannelBuffer = nullptr;
        fChannelFloats = 0;
        if (n > 0) {
            const size_t bytes = static_cast<size_t>(n) * kBatchFrames * sizeof(float);
            void* p = nullptr;
            if (posix_memalign(&p, 16, bytes) != 0)
                throw std::bad_alloc();
            std::memset(p, 0, bytes);
            fChannelBuffer = static_cast<float*>(p);
            fChannelFloats = n * kBatchFrames;
        }
    }
    fChannelPointers.resize(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i)
        fChannelPointers[static_cast<size_t>(i)] = fChannelBuffer + kBatchFrames * i;

    // The destructor does not run when the constructor throws (a duplicate port
    // name, a full store): the buffer must not leak then.
    try {
        registerPort(&fMidiInEndpoint, "inMidi", 0, 0);
        const size_t ports = config->fOutputPorts.size();
        fOutEndpoints.assign(ports, nullptr);
        for (size_t i = 0; i < ports; ++i) {
            const sOutputPort& port = config->fOutputPorts[i];
            registerPort(&fOutEndpoints[i], port.fName, kFirstOutputPort + static_cast<int32_t>(i),
                         static_cast<int32_t>(port.fChannels.size()));
        }

        fDrive = registerDriven(fConstructData, this, kSamplerDrivePriority);
        if (fDrive)
            fDriveKey = fDrive->getKey();
        fTimeStampRow = Model::findOrCreateFloat(*fConstructData.fStore, "TimeStamp", 0.0f);
        listenToRow(fConstructData, fConstructData.fListenerHandle, fTimeStampRow, this, 0);
    } catch (...) {
        std::free(fChannelBuffer);
        fChannelBuffer = nullptr;
        throw;
    }
}

cTqSamplerBlock::~cTqSamplerBlock()
{
    // Leave the drive list and the listeners before the buffers go.
    fConstructData.fTies->release();
    fSilentChannels.clear();
    fOutEndpoints.clear();
    std::free(fChannelBuffer);
    fChannelBuffer = nullptr;
}

void cTqSamplerBlock::prepare(float sampleRate) { fEngine.prepare(sampleRate); }

int32_t cTqSamplerBlock::renderIfNeeded(int32_t tick)
{
    if (tick == fLastTick)
        return 0;
    if (tick > fLastTick + kBatchFrames)
        fEngine.resetRamps();
    fLastTick = tick;
    int32_t count = 0;
    if (fMidiInConnection.fActive) {
        fMidiInConnection.fActive = false;
        if (fMidiInConnection.fSource) {
            cMidiBatch batch;
            batch.fTick = tick;
            fMidiInConnection.fSource->processMidi(fMidiInConnection.fSourcePort, batch);
            count = batch.fEvents ? batch.fCount : 0;
            for (int32_t i = 0; i < count; ++i)
                fEngine.handleMidiEvent(batch.fEvents[i]);
        }
    }
    fEngine.render(fSilentChannels.data(), getOutputChannelCount(), fChannelPointers.data());
    return count;
}

void cTqSamplerBlock::process(int32_t port, cAudioBatchBuffer& buffer)
{
    const int32_t k = port - kFirstOutputPort;
    const std::shared_ptr<scAEGlobals>& config = fEngine.fConfig;
    buffer.fLevel = 0.0f;
    if (k < 0 || k >= static_cast<int32_t>(config->fOutputPorts.size()))
        return;
    renderIfNeeded(buffer.fTick);
    const std::vector<int32_t>& channels = config->fOutputPorts[static_cast<size_t>(k)].fChannels;
    const int32_t n = std::min(static_cast<int32_t>(channels.size()), buffer.fCount);
    for (int32_t j = 0; j < n; ++j) {
        const int32_t c = channels[static_cast<size_t>(j)];
        if (!isChannelSilent(c))
            buffer.fLevel = 1.0f;
        copyBatchChannel(buffer.fChannels[j], fChannelPointers[static_cast<size_t>(c)]);
    }
    // Channels the port does not have carry nothing.
    for (int32_t j = n; j < buffer.fCount; ++j)
        clearBatchChannel(buffer.fChannels[j]);
}

void cTqSamplerBlock::drive(int32_t tick)
{
    const int32_t handled = renderIfNeeded(tick);
    if (handled > 0) {
        const std::shared_ptr<scAEGlobals>& config = fEngine.fConfig;
        for (size_t i = 0; i < config->fOutputPorts.size(); ++i) {
            bool sounding = false;
            for (int32_t c : config->fOutputPorts[i].fChannels)
                sounding = sounding || !isChannelSilent(c);
            cConnection* link = fOutEndpoints[i];
            // A port's link that is already active needs no wake.
            if (sounding && link && !link->fActive) {
                wakeEndpoint(link, tick);
            }
        }
    }
    if (fDrive)
        fDrive->setEnabled(false);
}

void cTqSamplerBlock::wake(int32_t, int32_t)
{
    if (fDrive)
        fDrive->setEnabled(true);
}

void cTqSamplerBlock::objectChanged(int32_t row, int32_t)
{
    if (row != fTimeStampRow)
        return;
    const float t = fConstructData.fStore->getFloat(fTimeStampRow);
    drive(t == t && std::fabs(t) < 2.0e9f ? static_cast<int32_t>(t) : 0);
}

std::shared_ptr<iBlock> createTqSamplerBlock(const cConstructData& data)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("Block::createTqSamplerBlock");
    return makeBlock<cTqSamplerBlock>(data);
}

void registerSamplerBlockTypes(cBlockFactory& factory) { factory.registerBlockType("cTqSampler", createTqSamplerBlock); }

}  // namespace Block
