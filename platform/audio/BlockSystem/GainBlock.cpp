/*
 * Scales the audio it pulls by the product of parameter rows and smooths gain changes. The product
 * is cached until a row changes. Input is pulled either by process, on demand, or by drive into
 * fScratch; fLastTick records that the tick's input was taken and fBusy that a pull is under way.
 * A driven block keeps its drive on while its output is silent, so the input still runs; drive
 * switches itself off when the input is silent too, and wake switches it on again.
 */
#include "GainBlock.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "BlockParams.h"
#include "LogUtils.h"
#include "StringUtils.h"

namespace Block {

namespace {
constexpr int32_t kGainDrivePriority = 40;
constexpr float kSilentGain = 1e-9f;
constexpr float kRampDone = 1e-4f;
}  // namespace

// An empty configuration uses the block's own "Gain" row and no drive. Otherwise "#1:Level*!Mute"
// asks for 1 channel and the gain Level x (1 - Mute), while "#i" leaves the channel count to a row
// read in prepare.
cGainBlock::cGainBlock(const cConstructData& data) : abcBlock(data), fStore(data.fStore)
{
    const cConstructData& d = fConstructData;
    fTimeStampRow = fStore->findOrCreate("TimeStamp", Model::kFloatRow);
    if (d.fConf.empty()) {
        // The block's own parameter row carries its gain.
        const std::string row = d.fModelPrefix + "Gain";
        registerParamRow(fStore, d.fAddToBlockSet, blockSetName(d.fModelPrefix), row, 1.0f, d.fAddToStateSet);
        addEntry(row);
    } else {
        std::string conf = d.fConf;
        size_t pos = 0;
        if (conf[0] == '#') {
            if (conf.size() > 1 && conf[1] == 'i')
                fChannelsRow = fStore->findOrCreate("NumInChannels", Model::kFloatRow);
            else
                fChannels = limitChannelCount(std::strtol(conf.c_str() + 1, nullptr, 10));
            pos = std::min<size_t>(2, conf.size());
        }
        if (pos < conf.size() && conf[pos] == ':')
            ++pos;
        fDrive = registerDriven(d, this, kGainDrivePriority);
        if (fDrive) {
            fDriveKey = fDrive->getKey();
            fDriveEnabled = true;
        }
        const std::string rest = conf.substr(pos);
        if (!rest.empty()) {
            std::vector<std::string> names;
            splitString(rest, "*", names);
            for (auto& name : names)
                if (!name.empty())
                    addEntry(name);
        }
    }
    fGainValid = false;
    registerPort(&fInEndpoint, "in", 0, fChannels);
    registerPort(&fOutEndpoint, "out", kFirstOutputPort, fChannels);
    fScratch.setChannelCount(fChannels);
    fScratch.fLevel = 0.0f;
}

cGainBlock::~cGainBlock() = default;

// Markers may stand anywhere in the name and are cut out before the row is looked up: "!Mute"
// binds row "Mute" with fInvert set. A name made only of markers adds nothing.
void cGainBlock::addEntry(std::string name)
{
    cGainEntry entry;
    size_t p = name.find('!');
    if (p != std::string::npos) {
        entry.fInvert = true;
        name.erase(p, 1);
    }
    p = name.find('$');
    if (p != std::string::npos) {
        entry.fPolaritySwitch = true;
        name.erase(p, 1);
    }
    if (name.empty())
        return;
    entry.fRow = Model::findOrCreateFloat(*fStore, name, 1.0f);
    entry.fView = std::make_shared<Model::cFloatWrap>();
    entry.fView->bind(fStore, entry.fRow, nullptr);
    listenToRow(fConstructData, fConstructData.fParameterHandle, entry.fRow, this, 0);
    fGainEntries.push_back(std::move(entry));
}

// Level 0.5, an inverted row at 0.25 and a polarity switch at 1 give 0.5 x 0.75 = 0.375, then
// -0.375. Without entries the gain is 1.
void cGainBlock::computeGain()
{
    if (fGainValid)
        return;
    float g = 1.0f;
    for (auto& e : fGainEntries) {
        float x = e.fView->getValue();
        if (e.fInvert)
            x = 1.0f - x;
        if (e.fPolaritySwitch) {
            if (x >= 0.5f)
                g = -g;
        } else {
            g *= x;
        }
    }
    fGain = g;
    fGainValid = true;
}

void cGainBlock::prepare(float sampleRate)
{
    const float rate = sampleRate > 0.0f ? sampleRate : 44100.0f;
    // One-pole smoothing at 20 Hz: at 44100 the coefficient is about 0.00285. The cap only matters
    // at rates near 40 Hz and below.
    fCoefficient = 1.0f - std::exp(-2.0f * static_cast<float>(M_PI) * std::min(20.0f / rate, 0.49999f));
    if (fChannelsRow >= 0) {
        const float v = fStore->getFloat(fChannelsRow);
        // NaN and huge values become 0 before the cast, which would be undefined for them; 1.9
        // gives 1 and 6 is cut to 2.
        int32_t n = v == v && v < 1e6f && v > -1e6f ? static_cast<int32_t>(v) : 0;
        fChannels = std::max(0, std::min(n, 2));
        fScratch.setChannelCount(fChannels);
    }
    fScratch.fLevel = 0.0f;
}

void cGainBlock::objectChanged(int32_t row, int32_t)
{
    const float t = fStore->getFloat(fTimeStampRow);
    const int32_t tick = t == t && std::fabs(t) < 2.0e9f ? static_cast<int32_t>(t) : 0;
    if (row == fTimeStampRow) {
        drive(tick);
        return;
    }
    // Must come before wake, which recomputes the gain and decides by it.
    fGainValid = false;
    wake(0, tick);
}

void cGainBlock::setDriveEnabled(bool enabled)
{
    if (fDrive)
        fDrive->setEnabled(enabled);
    fDriveEnabled = enabled;
}

void cGainBlock::drive(int32_t tick)
{
    // process has already pulled this tick's input, and a second pull would run the sources again.
    if (tick == fLastTick)
        return;
    fLastTick = tick;
    fBusy = true;
    fScratch.fTick = tick;
    fInConnection.pull(fScratch);
    fBusy = false;
    if (fScratch.isSilent() && fDrive)
        setDriveEnabled(false);
}

void cGainBlock::process(int32_t, cAudioBatchBuffer& buffer)
{
    if (buffer.fTick != fLastTick) {
        fLastTick = buffer.fTick;
        fBusy = true;
        fInConnection.pull(buffer);
        fBusy = false;
    } else if (fBusy) {
        // The pull came back through a loop.
        buffer.clear();
        buffer.fLevel = 1.0f;
    } else {
        buffer.copyFrom(fScratch);
    }
    computeGain();
    if (buffer.isSilent()) {
        fCurrent = 0.0f;
        // The next audible batch then starts directly at its target instead of fading in.
        fWasSilent = true;
    } else {
        // The buffer's pending level is folded in, so samples are multiplied once: level 0.5 and
        // gain 0.8 give 0.4.
        float target = buffer.fLevel * fGain;
        if (std::fabs(target) < kSilentGain)
            target = 0.0f;
        if (!fWasSilent && std::fabs(fCurrent - target) > kRampDone) {
            float current = std::fabs(fCurrent) < kSilentGain ? 0.0f : fCurrent;
            const int32_t n = buffer.fCount;
            // The gain moves once per two frames and both share it. A ramp may span several
            // batches, with fCurrent carrying it over.
            for (int32_t pair = 0; pair < kBatchFrames / 2; ++pair) {
                current = current + (target - current) * fCoefficient;
                for (int32_t c = 0; c < n; ++c) {
                    float* ch = buffer.fChannels[c];
                    ch[2 * pair] *= current;
                    ch[2 * pair + 1] *= current;
                }
            }
            fCurrent = current;
            buffer.fLevel = 1.0f;
        } else {
            fCurrent = target;
            buffer.fLevel = target;
            // Without a drive a zero gain is written out as zero samples at level 1; with one, the
            // level itself stays 0.
            if (!fDrive && target == 0.0f) {
                buffer.clear();
                buffer.fLevel = 1.0f;
            }
            if (buffer.fLevel != 0.0f && buffer.fLevel != 1.0f) {
                buffer.applyGain(buffer.fLevel);
                buffer.fLevel = 1.0f;
            }
        }
        fWasSilent = false;
    }
    if (fDrive) {
        // The drive is on exactly while the output is silent: a gain of 0 over live input turns it
        // on, and an audible batch turns it off.
        const bool silent = buffer.isSilent();
        if (silent != fDriveEnabled)
            setDriveEnabled(silent);
    }
}

void cGainBlock::wake(int32_t, int32_t tick)
{
    computeGain();
    // A driven block with gain 0 has nothing to pass on, so it wakes only its own drive.
    if (!fDrive || fGain != 0.0f)
        wakeEndpoint(fOutEndpoint, tick);
    if (fDrive && !fDriveEnabled)
        setDriveEnabled(true);
}

std::shared_ptr<iBlock> createGainBlock(const cConstructData& data)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("Block::createGainBlock");
    return makeBlock<cGainBlock>(data);
}

}  // namespace Block
