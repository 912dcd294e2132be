#include "PlugChainBlock.h"

#include <algorithm>

#include "LogUtils.h"
#include "WideString.h"

namespace Block {

namespace {

// The chain text after the channel prefix of the conf.
std::string chainText(const std::string& conf)
{
    for (const char* prefix : {"mono,", "stereo,"}) {
        const std::string p = prefix;
        if (conf.compare(0, p.size(), p) == 0)
            return conf.substr(p.size());
    }
    return conf;
}

// What the chain's table reader leaves out of a text without an error: all after a zero byte
// (the reader takes the text as a C string), and a text of no plug at all. The mix then plays
// without the effects it was given; the log and the tools say so.
void warnOfDroppedText(const std::string& block, const std::string& text, int plugs)
{
    const size_t zero = text.find('\0');
    // An empty chain is one on purpose when its text is empty or a table with no plug rows.
    const bool noPlugs = plugs == 0 && text.find_first_not_of("\r\n\t ") != std::string::npos &&
                         text.compare(0, 4, "Plug") != 0;
    const std::string unchanged = noPlugs ? "; no plug is read from it: the chain passes the sound unchanged" : "";
    if (zero != std::string::npos)
        tracePrintf("Warning! Plug chain %s: its text holds a zero byte at byte %zu of %zu; the %zu bytes from there "
                    "are dropped%s",
                    block.c_str(), zero, text.size(), text.size() - zero, unchanged.c_str());
    else if (noPlugs)
        tracePrintf("Warning! Plug chain %s: its text (%zu bytes) is no plug-chain table%s", block.c_str(), text.size(),
                    unchanged.c_str());
}

}  // namespace

cPlugChainBlock::cPlugChainBlock(const cConstructData& data) : abcFilter(data), fStore(data.fStore)
{
    const cConstructData& d = fConstructData;
    fChain = scAEPlugChain::create(WideString(u"proc"), chainText(d.fConf), fChannels > 1, d.fModelPrefix, d.fStore,
                                   d.fParameterHandle, d.fAddToBlockSet, d.fAddToStateSet);
    warnOfDroppedText(d.fPath, chainText(d.fConf), fChain->getPlugCount());
    fResetRow = fStore->find("FX_ResetCounter");
    if (fResetRow < 0) {
        fResetRow = fStore->findOrCreate("FX_ResetCounter", Model::kFloatRow);
        fStore->setFloat(fResetRow, 0.0f);
    }
    if (d.fListenerHandle) {
        fListener = d.fListenerHandle;
        fStore->addListener(fListener, fResetRow, 0, this, false);
    }
    fGuiOpen.bind(fStore, Model::findOrCreateFloat(*fStore, "GuiWindowIsOpen", 0.0f), d.fParameterHandle);
}

cPlugChainBlock::~cPlugChainBlock()
{
    // No notification may reach a block that is gone.
    if (fListener) {
        try {
            fStore->removeListener(fListener, fResetRow, 0, this);
        } catch (...) {
        }
    }
}

void cPlugChainBlock::prepare(float sampleRate)
{
    abcFilter::prepare(sampleRate);
    fChain->prepare(sampleRate, kBatchFrames, fChannels > 1);
}

void cPlugChainBlock::objectChanged(int32_t row, int32_t)
{
    if (row == fResetRow)
        fResetRequested = true;
}

void cPlugChainBlock::processInPlace(cAudioBatchBuffer& buffer)
{
    if (fResetRequested) {
        fChain->reset();
        fResetRequested = false;
    }
    const int32_t channels = std::min(fChannels, buffer.fCount);
    if (channels <= 0)
        return;
    bool silent = buffer.isSilent();
    if (silent) {
        // The chain still runs, so reverberation and echoes inside it ring out.
        for (int32_t c = 0; c < channels; ++c)
            clearBatchChannel(buffer.fChannels[c]);
    } else if (buffer.fLevel != 1.0f) {
        buffer.applyGain(buffer.fLevel);
    }
    fChain->process(kBatchFrames, false, &silent, buffer.fChannels[0], buffer.fChannels[channels - 1]);
    buffer.fLevel = silent ? 0.0f : 1.0f;

    fBatchCounter = (fBatchCounter + 1) % 16;
    if (fBatchCounter == 0 && fGuiOpen.getValue() != 0.0f) {
        for (int i = 0; i < fChain->getFeedbackCount(); ++i) {
            int row = -1;
            float value = 0.0f;
            fChain->getFeedback(i, &row, &value);
            if (row >= 0)
                fStore->setFloat(row, value);
        }
    }
}

std::shared_ptr<iBlock> createPlugChainBlock(const cConstructData& data)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("Block::createPlugChainBlock");
    return makeBlock<cPlugChainBlock>(data);
}

}  // namespace Block
