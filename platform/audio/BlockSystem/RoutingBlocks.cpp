/*
 * Routes audio by pulling inputs straight into the buffer the caller hands in. A batch carries one
 * level beside its samples: a gain common to the channels goes into that level, while differing
 * gains are worked into the samples and the level is set to 1. A level of 0 stands for silence.
 * The constructors parse the conf, size the input records and register ports that point to them,
 * so the input lists must keep their size afterwards.
 */
#include "RoutingBlocks.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "CSVTable.h"
#include "LogUtils.h"
#include "StringUtils.h"

namespace Block {

namespace {

std::string inputPortName(int32_t i)
{
    // Pads to two digits: input 3 is "i03" and input 12 is "i12".
    char name[16];
    std::snprintf(name, sizeof name, "i%02d", static_cast<int>(i));
    return name;
}

// Input counts read from a conf stay below the output port numbers.
constexpr int32_t kMaxInputs = kMaxPortChannels;

}  // namespace

// ---- cAudioInBlock ----------------------------------------------------------

cAudioInBlock::cAudioInBlock(const cConstructData& data, const cAudioBatchBuffer* input)
    : abcBlock(data), fInput(input)
{
    registerPort(&fOutEndpoint, "out", kFirstOutputPort, fChannels);
}

void cAudioInBlock::process(int32_t, cAudioBatchBuffer& buffer)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("Block::cAudioInBlock::process");
    // Without an input batch the level alone reports silence; the samples are left as they are.
    if (fInput)
        buffer.copyFrom(*fInput);
    else
        buffer.fLevel = 0.0f;
}

std::shared_ptr<iBlock> createAudioInBlock(const cConstructData& data, const cAudioBatchBuffer* input)
{
    return makeBlock<cAudioInBlock>(data, input);
}

// ---- cMergeBlock ------------------------------------------------------------

cMergeBlock::cMergeBlock(const cConstructData& data) : abcBlock(data), fStore(data.fStore)
{
    const std::string& conf = fConstructData.fConf;
    cCSVTable table(conf.c_str(), static_cast<ptrdiff_t>(conf.size()), ',', '"', '\r', '\n');
    // A conf without rows gives a merger with no inputs, whose output is silent.
    const int32_t inputs = std::min<int32_t>(table.getNumRows() > 0 ? table.getNumColumns() : 0, kMaxInputs);
    for (int32_t i = 0; i < inputs; ++i) {
        int32_t n = limitChannelCount(table.getInt(0, i));
        // The inputs share one channel budget; once it is spent, later inputs get 0 channels but
        // still have a port. With the conf "1,2" the first input takes channel 0, the second
        // channels 1 and 2, and the total is 3.
        n = std::min(n, kMaxPortChannels - fTotalChannels);
        fInputChannels.push_back(n);
        fTotalChannels += n;
    }
    // Sized before the addresses are taken, since growing the list later would move the records.
    fInputs.resize(fInputChannels.size());
    fInputEndpoints.resize(fInputChannels.size());
    for (size_t i = 0; i < fInputs.size(); ++i) {
        fInputEndpoints[i] = &fInputs[i];
        registerPort(&fInputEndpoints[i], inputPortName(static_cast<int32_t>(i)), static_cast<int32_t>(i),
                     fInputChannels[i]);
    }
    fChannelLevels.assign(static_cast<size_t>(fTotalChannels), 0.0f);
    registerPort(&fOutEndpoint, "out", kFirstOutputPort, fTotalChannels);
}

void cMergeBlock::process(int32_t, cAudioBatchBuffer& buffer)
{
    // The channel list and count are narrowed for the pulls, so the caller's values are kept here
    // and put back afterwards.
    float** const channels = buffer.fChannels;
    const int32_t count = buffer.fCount;
    // A smaller buffer than the merger needs gets what fits.
    const int32_t total = std::min(fTotalChannels, count);
    int32_t e = 0;
    for (size_t i = 0; i < fInputs.size() && e < total; ++i) {
        // With inputs of 1 and 2 channels and a buffer of 2, the second input gets min(2, 2 - 1) =
        // 1 channel.
        const int32_t n = std::min(fInputChannels[i], total - e);
        if (n <= 0)
            continue;
        // The input sees its slice as a whole buffer and writes to the final place, so no copy is
        // needed.
        buffer.fChannels = channels + e;
        buffer.fCount = n;
        buffer.fLevel = 1.0f;
        fInputs[i].pull(buffer);
        // Inputs may come back with different levels, but the output has a single one, so they are
        // noted per channel until it is clear whether they agree.
        for (int32_t k = 0; k < n; ++k)
            fChannelLevels[static_cast<size_t>(e + k)] = buffer.fLevel;
        e += n;
    }
    buffer.fChannels = channels;
    buffer.fCount = count;

    bool allSilent = true;
    bool allUnity = true;
    for (int32_t c = 0; c < e; ++c) {
        const float l = fChannelLevels[static_cast<size_t>(c)];
        // l == l is false for NaN, so such a level counts as silence.
        if (l != 0.0f && l == l)
            allSilent = false;
        if (l != 1.0f)
            allUnity = false;
    }
    if (allSilent) {
        buffer.fLevel = 0.0f;
        return;
    }
    // With levels 0.5 and 1, the first input's channels are halved in place and the others stay as
    // they are, after which a common level of 1 is right for both.
    if (!allUnity) {
        for (int32_t c = 0; c < e; ++c) {
            const float l = fChannelLevels[static_cast<size_t>(c)];
            if (l == 0.0f || l != l)
                clearBatchChannel(channels[c]);
            else if (l != 1.0f)
                scaleBatchChannel(channels[c], l);
        }
    }
    // The level of 1 covers the whole buffer, so channels that no input filled must hold zeros
    // rather than old samples.
    for (int32_t c = e; c < count; ++c)
        clearBatchChannel(channels[c]);
    buffer.fLevel = 1.0f;
}

std::shared_ptr<iBlock> createMergeBlock(const cConstructData& data)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("Block::createMergeBlock");
    return makeBlock<cMergeBlock>(data);
}

// ---- cSelectorBlock ---------------------------------------------------------

cSelectorBlock::cSelectorBlock(const cConstructData& data) : abcBlock(data), fStore(data.fStore)
{
    const cConstructData& d = fConstructData;
    fSwitchRow = Model::findOrCreateFloat(*fStore, d.fModelPrefix + "Switch", 0.0f);
    listenToRow(d, d.fListenerHandle, fSwitchRow, this, 0);

    int32_t channels = 2;
    cCSVTable table(d.fConf.c_str(), static_cast<ptrdiff_t>(d.fConf.size()), ',', '"', '\r', '\n');
    std::vector<std::string> cells;
    for (int r = 0; r < table.getNumRows(); ++r)
        for (int c = 0; c < table.getNumColumns(); ++c)
            cells.emplace_back(table.getCell(r, c));
    // Reads keyword and value pairs: "in,4,ch,1" gives 4 inputs of 1 channel. The extra ++i skips
    // the value, and a keyword in the last cell has no value and is ignored.
    for (size_t i = 0; i + 1 < cells.size(); ++i) {
        if (cells[i] == "in") {
            fInputCount = std::min(limitChannelCount(std::strtol(cells[i + 1].c_str(), nullptr, 10)), kMaxInputs);
            ++i;
        } else if (cells[i] == "ch") {
            channels = limitChannelCount(std::strtol(cells[i + 1].c_str(), nullptr, 10));
            ++i;
        }
    }
    fInputs.resize(static_cast<size_t>(fInputCount));
    fInputEndpoints.resize(static_cast<size_t>(fInputCount));
    for (int32_t i = 0; i < fInputCount; ++i) {
        fInputEndpoints[static_cast<size_t>(i)] = &fInputs[static_cast<size_t>(i)];
        registerPort(&fInputEndpoints[static_cast<size_t>(i)], inputPortName(i), i, channels);
    }
    registerPort(&fOutEndpoint, "out", kFirstOutputPort, channels);
    // The row may already hold a value, and it can be judged only now that fInputCount is known.
    select(fStore->getFloat(fSwitchRow));
}

// The range is tested before the cast, because converting NaN or too large a float to an integer
// is undefined. With 4 inputs, 2.7 selects input 2 and 4 selects none.
void cSelectorBlock::select(float value)
{
    // Not a number, negative or beyond the inputs: nothing is selected.
    if (!(value >= 0.0f) || value >= static_cast<float>(fInputCount))
        fSelection = -1;
    else
        fSelection = static_cast<int32_t>(value);
}

void cSelectorBlock::objectChanged(int32_t row, int32_t)
{
    if (row == fSwitchRow)
        select(fStore->getFloat(fSwitchRow));
}

void cSelectorBlock::process(int32_t, cAudioBatchBuffer& buffer)
{
    // The other inputs are not pulled from here, and the chosen one's level passes through
    // unchanged.
    if (fSelection >= 0 && fSelection < fInputCount)
        fInputs[static_cast<size_t>(fSelection)].pull(buffer);
    else
        buffer.fLevel = 0.0f;
}

void cSelectorBlock::wake(int32_t, int32_t tick)
{
    // The input number is not compared, so a wake from an input that is not selected is passed on
    // too; the next pull still reads the chosen one.
    if (fSelection != -1)
        wakeEndpoint(fOutEndpoint, tick);
}

std::shared_ptr<iBlock> createSelectorBlock(const cConstructData& data)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("Block::createSelectorBlock");
    return makeBlock<cSelectorBlock>(data);
}

// ---- cMonoToStereoBlock -----------------------------------------------------

cMonoToStereoBlock::cMonoToStereoBlock(const cConstructData& data) : abcBlock(data), fStore(data.fStore)
{
    std::string rest = fConstructData.fConf;
    if (!rest.empty() && rest[0] == '#') {
        if (rest.size() > 1 && rest[1] == 'i') {
            fInChannelsRow = Model::findOrCreateFloat(*fStore, "NumInChannels", 0.0f);
        } else {
            const long n = std::strtol(rest.c_str() + 1, nullptr, 10);
            // Only the first two input channels can reach the two outputs.
            fInChannels = n < 1 ? 1 : (n > 2 ? 2 : static_cast<int32_t>(n));
        }
        // Drops '#' and one character after it: "#i0.5,Side" leaves "0.5,Side", a fixed left gain
        // of 0.5 and a right gain read from the row Side.
        rest = rest.size() > 2 ? rest.substr(2) : std::string();
    }
    if (!rest.empty()) {
        std::vector<std::string> parts;
        splitString(rest, ",", parts);
        for (size_t i = 0; i < 2 && i < parts.size(); ++i) {
            const std::string& part = parts[i];
            // The first character decides, so "-1" or ".5" is looked up as a row name. A missing
            // second part leaves the right side at gain 1.
            if (!part.empty() && part[0] >= '0' && part[0] <= '9') {
                float g = 1.0f;
                std::from_chars(part.data(), part.data() + part.size(), g);
                fGains[i] = g;
            } else {
                fGainRows[i] = fStore->find(part);
            }
        }
    }
    registerPort(&fInEndpoint, "inMono", 0, fInChannels);
    registerPort(&fOutEndpoint, "out", kFirstOutputPort, fOutChannels);
}

void cMonoToStereoBlock::prepare(float)
{
    if (fInChannelsRow >= 0) {
        const float v = fStore->getFloat(fInChannelsRow);
        // NaN and huge values become 0 before the cast can overflow. After the limits below, 1.9
        // gives 1, while 0 and 5 both give 2.
        int32_t n = v == v && v < 1e6f && v > -1e6f ? static_cast<int32_t>(v) : 0;
        if (n > 2)
            n = 2;
        if (n < 1)
            n = 2;
        fInChannels = n;
    }
}

void cMonoToStereoBlock::process(int32_t, cAudioBatchBuffer& buffer)
{
    const int32_t count = buffer.fCount;
    const int32_t outCount = std::min(fOutChannels, count);
    const int32_t inCount = std::min(fInChannels, count);
    if (inCount < 1) {
        buffer.fLevel = 0.0f;
        return;
    }
    // Narrowed so that the source is asked just for the channels read here; the full count is put
    // back right after the pull.
    if (inCount != outCount)
        buffer.fCount = inCount;
    fInConnection.pull(buffer);
    buffer.fCount = count;
    if (buffer.isSilent())
        return;
    // Rows are read per batch, so a new gain takes effect at a batch boundary, without smoothing.
    for (int i = 0; i < 2; ++i)
        if (fGainRows[i] >= 0)
            fGains[i] = fStore->getFloat(fGainRows[i]);
    // Equal gains go into the level and spare the scaling of samples: gain 0.5 on level 0.8 gives
    // 0.4. A single input channel still has to be copied to the second output.
    if (outCount == 2 && fGains[0] == fGains[1]) {
        if (inCount == 1)
            copyBatchChannel(buffer.fChannels[1], buffer.fChannels[0]);
        buffer.fLevel *= fGains[0];
        return;
    }
    // From the last channel down, so every source channel is read as pulled.
    for (int32_t i = outCount - 1; i >= 0; --i) {
        // With one input, s is 0 for both outputs. For gains 0.5 and 1 at level 1, output 1 first
        // copies channel 0 unscaled, then channel 0 is halved in place; in rising order output 1
        // would receive the halved samples.
        const int32_t s = i % inCount;
        const float f = fGains[i] * buffer.fLevel;
        if (f == 1.0f)
            copyBatchChannel(buffer.fChannels[i], buffer.fChannels[s]);
        else if (i == s)
            scaleBatchChannel(buffer.fChannels[i], f);
        else
            scaleCopyBatchChannel(buffer.fChannels[i], buffer.fChannels[s], f);
    }
    // The pulled level is already in the samples through f, and keeping it would apply it twice.
    buffer.fLevel = 1.0f;
}

std::shared_ptr<iBlock> createMonoToStereoBlock(const cConstructData& data)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("Block::createMonoToStereoBlock");
    return makeBlock<cMonoToStereoBlock>(data);
}

}  // namespace Block
