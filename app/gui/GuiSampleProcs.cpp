// The sample-data and recording procs: sample files loaded into slots, inspected, mixed and
// handed to sample-source blocks; two files compared; a file analysed into transients; the
// audio recorder's take drawn and saved.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Alert.h"
#include "GuiProcArgs.h"
#include "LuaGGUIWindow.h"
#include "PelmorGUIUtils.h"
#include "ProductConstants.h"

namespace {

using Diluculum::LuaValue;
using Diluculum::LuaValueList;

// Sample data that some window of the process handed to the audio side and may still be read
// there without a lock. Shared by the windows because they share the resource cache.
class cHandedOverSamples {
public:
    // The caller keeps its own reference; the list holds the holder weakly, so being listed here
    // doesn't keep sample data in memory. The same holder may be added again, which only costs one
    // more entry.
    void add(const std::shared_ptr<tSampleHolder>& holder) {
        std::lock_guard<std::mutex> lock(fLock);
        prune();
        fHolders.push_back(holder);
    }
    // True while some live holder that was handed over still has exactly this data. It compares
    // the data's address and not the holder, since dataOf() makes a fresh holder for each call and
    // two holders may point to the same data.
    bool contains(const cPelmorSampleData* data) {
        std::lock_guard<std::mutex> lock(fLock);
        prune();
        // lock() is still tested after prune(), because the last strong reference may be dropped
        // on another thread in between; fLock guards the list, not the holders' lifetimes.
        for (const std::weak_ptr<tSampleHolder>& weak : fHolders)
            if (std::shared_ptr<tSampleHolder> holder = weak.lock())
                if (holder->loaded.get() == data)
                    return true;
        return false;
    }

private:
    // Call with fLock held. Without this step the list would grow by one entry with each swap.
    void prune() {
        // It runs from the back, so that an erase shifts only entries that were already looked at.
        // The test i-- > 0 ends the loop at zero without the unsigned index wrapping inside the
        // body.
        for (size_t i = fHolders.size(); i-- > 0;)
            if (fHolders[i].expired())
                fHolders.erase(fHolders.begin() + static_cast<std::ptrdiff_t>(i));
    }
    // Guards fHolders; both public methods take it before they touch the list.
    std::mutex fLock;
    std::vector<std::weak_ptr<tSampleHolder>> fHolders;
};

// One list for the process, made on the first call; the language makes that first construction
// thread-safe, so windows on different threads may call this.
cHandedOverSamples& handedOverSamples() {
    static cHandedOverSamples samples;
    return samples;
}

// For example "swapWavData() Bad parameters!".
std::string badProcParameters(const char* proc) { return std::string(proc) + "() Bad parameters!"; }

// The file's samples, interleaved; the trailing 0 byte the resource layer adds is not part of it.
void readWavResource(iPelmorGlobals& globals, const std::string& domain, const std::string& path,
                     bool flat, std::vector<float>& samples, int32_t& channels, int32_t& rate) {
    // The samples come back through the reference parameters; channels and rate are set to zero
    // before parsing, so they don't carry over values from an earlier file.
    std::vector<uint8_t> bytes;
    globals.getRawResource(domain, path, flat, bytes);
    // The empty case is tested first because size() - 1 would wrap around for an empty vector. A
    // vector of 1045 bytes gives a count of 1044.
    const int32_t count = bytes.empty() ? 0 : static_cast<int32_t>(bytes.size() - 1);
    channels = 0;
    rate = 0;
    parseWav(count, bytes.data(), samples, &channels, &rate);
}

// The store takes its size in bytes, so 512 floats are written as 2048 bytes.
void setFloats(Model::iStore& store, int32_t row, const float* values, size_t count) {
    store.setData(row, values, static_cast<int32_t>(count * sizeof(float)));
}

// name, "=", the value with seven decimals (whatever the process's locale), ", ".
void appendFixed(std::string& out, const char* name, double value) {
    // to_chars writes no terminating zero, so the text is appended by its end pointer. With the
    // name "peakVal=" and 0.5 the result is "peakVal=0.5000000, "; callers rely on the trailing
    // comma and space.
    char buffer[64];
    const auto done = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 7);
    out += name;
    out.append(buffer, done.ptr);
    out += ", ";
}

}  // namespace

// Script arguments are read from index 1 on, so an optional argument n is there when p.size() > n.
// Results are pushed onto r. The procs that capture this use the window's slots and store when
// they are called, so the window has to outlive them.
void cLuaGGUIWindow::registerSampleProcs() {
    // Turns a script's slot number into the slot. The procs capture this helper and dataOf by
    // value, as both locals are gone once registration returns. The reference points into
    // fSampleSlots and holds only until loadWavFile appends the next slot.
    auto slotAt = [this](const LuaValueList& p, size_t i, const char* proc) -> cSampleSlot& {
        const int32_t index = procWhole(p, i);
        // The negative case must be tested before the cast to size_t, which would turn -1 into a
        // huge number.
        if (index < 0 || static_cast<size_t>(index) >= fSampleSlots.size())
            throw std::runtime_error(badProcParameters(proc));
        return fSampleSlots[static_cast<size_t>(index)];
    };
    // The slot's data, loaded when needed; a file that gives no data is an error.
    auto dataOf = [](const cSampleSlot& slot, bool reload, const char* proc) {
        // Each call makes a new holder, and the data is reached through it. A caller must keep the
        // holder for as long as it uses the data.
        auto holder = std::make_shared<tSampleHolder>(slot.resource, reload);
        if (!holder->loaded)
            throw std::runtime_error(std::string(proc) + "() no sample data in " + slot.path);
        return holder;
    };

    // Answers the new slot's number, or -1 when the file doesn't exist. The samples aren't checked
    // here: a file that exists but gives no data gets a slot, and the error comes from the first
    // proc that calls dataOf on it.
    addProc("loadWavFile", [this](const LuaValueList& p, LuaValueList& r) {
        cSampleSlot slot;
        slot.domain = procArg(p, 1).asString();
        slot.path = procArg(p, 2).asString();
        slot.flat = procArg(p, 3).asBoolean();
        if (!fGlobals->resourceExists(slot.domain, slot.path, slot.flat)) {
            r.push_back(LuaValue(-1));
            return;
        }
        slot.resource = getUserResourceForFile(*fGlobals, 2, slot.domain, slot.path, slot.flat, "");
        fSampleSlots.push_back(std::move(slot));
        // Slots are appended, so the first file gets number 0, and loading the same file twice
        // gives two numbers.
        r.push_back(LuaValue(static_cast<int>(fSampleSlots.size() - 1)));
    });

    addProc("getWavLength", [slotAt, dataOf](const LuaValueList& p, LuaValueList& r) {
        // The temporary holder lives until the end of the full expression, which is long enough to
        // copy the frame count into the result.
        r.push_back(LuaValue(dataOf(slotAt(p, 1, "getWavLength"), false, "getWavLength")->loaded->frames));
    });
    addProc("getWavRate", [slotAt, dataOf](const LuaValueList& p, LuaValueList& r) {
        r.push_back(LuaValue(dataOf(slotAt(p, 1, "getWavRate"), false, "getWavRate")->loaded->sampleRate));
    });

    // Hands a slot's samples to the rows of a sample-source block: the name given and the same
    // name with "Count" added, so "Loop" goes with "LoopCount". Both rows and the data are
    // obtained before any hand-over state changes.
    addProc("swapWavData", [this, slotAt, dataOf](const LuaValueList& p, LuaValueList&) {
        const cSampleSlot& slot = slotAt(p, 1, "swapWavData");
        const std::string rowName = procArg(p, 2).asString();
        const bool reload = p.size() > 3 ? p[3].asBoolean() : false;
        const int32_t pointerRow = Model::requireRow(fStore, rowName);
        const int32_t countRow = Model::requireRow(fStore, rowName + "Count");
        std::shared_ptr<tSampleHolder> holder = dataOf(slot, reload, "swapWavData");
        // Recorded before publishing, so that addSampleData already refuses this data as a
        // destination by the time the audio side can see it.
        handedOverSamples().add(holder);

        // There is one entry per count row. The listener is added only when the entry is first
        // made, so repeated swaps on the same row don't register it again.
        auto found = fSampleHandOvers.find(countRow);
        if (found == fSampleHandOvers.end()) {
            fStore->addListener(fModelHandle, countRow, 0, nullptr, false);
            cHandOverEntry<tSampleHolder> entry;
            entry.pointerRow = pointerRow;
            found = fSampleHandOvers.emplace(countRow, std::move(entry)).first;
        }
        cHandOverEntry<tSampleHolder>& entry = found->second;
        // Only the newest request is kept: data still waiting in pending from an earlier swap is
        // replaced and isn't published.
        entry.pending = std::move(holder);
        // While the entry is busy the data stays in pending and nothing is published from here.
        if (!entry.busy)
            publishSampleData(entry, *fStore);
    });

    // Mixes count frames of one source channel into one destination channel, in place and in
    // memory only. The sign of the fade argument picks the curve: positive fades in, negative
    // fades out, zero applies the gain alone; its size has no effect.
    addProc("addSampleData", [slotAt, dataOf](const LuaValueList& p, LuaValueList&) {
        alert("DEPRECATED, is this used? addSampleData");
        const char* proc = "addSampleData";
        const cSampleSlot& sourceSlot = slotAt(p, 1, proc);
        // Offsets and count are held in 64 bits, so that the sum of two 32-bit values in the range
        // check can't overflow.
        const int64_t sourceOffset = procWhole(p, 2);
        const int32_t sourceChannel = procWhole(p, 3);
        const int64_t count = procWhole(p, 4);
        const cSampleSlot& destinationSlot = slotAt(p, 5, proc);
        const int64_t destinationOffset = procWhole(p, 6);
        const int32_t destinationChannel = procWhole(p, 7);
        const int32_t fade = p.size() > 8 ? procWhole(p, 8) : 0;
        const float gain = p.size() > 9 ? static_cast<float>(p[9].asNumber()) : 1.0f;
        // An infinite or NaN gain would spoil every sample it is multiplied into, so it is refused
        // before any data is loaded.
        if (!std::isfinite(gain))
            throw std::runtime_error(badProcParameters(proc));

        // Both holders stay in local variables, which keeps the two blocks of samples alive until
        // the loop is done.
        const std::shared_ptr<tSampleHolder> source = dataOf(sourceSlot, false, proc);
        const std::shared_ptr<tSampleHolder> destination = dataOf(destinationSlot, false, proc);
        const cPelmorSampleData& s = *source->loaded;
        cPelmorSampleData& d = *destination->loaded;
        // The range may end exactly at the last frame: with 1000 frames, offset 900 and count 100
        // pass and count 101 doesn't.
        auto inside = [&](const cPelmorSampleData& data, int64_t offset, int32_t channel) {
            return channel >= 0 && channel < data.channels && offset >= 0 && offset + count <= data.frames;
        };
        // A negative count has to be refused on its own, as inside() would accept it: offset 10
        // with count -5 gives 5, which is within the data.
        if (count < 0 || !inside(s, sourceOffset, sourceChannel) ||
            !inside(d, destinationOffset, destinationChannel))
            throw std::runtime_error(badProcParameters(proc));
        // The audio side may be reading it right now, without a lock.
        if (handedOverSamples().contains(&d))
            throw std::runtime_error("addSampleData() the destination is playing: load it into a slot of its own");

        // channelRanges is indexed by twice the channel number to get the pointer to that
        // channel's first sample; the offset is then counted in frames.
        const float* from = s.channelRanges[2 * static_cast<size_t>(sourceChannel)] + sourceOffset;
        float* to = d.channelRanges[2 * static_cast<size_t>(destinationChannel)] + destinationOffset;
        const float n = static_cast<float>(count);
        // Both fades are exponential over a factor of 1000. With count 3 and gain 1, fading in
        // gives the factors 0.01, 0.1 and 1, and fading out gives 0.1, 0.01 and 0.001. A fade-in
        // therefore ends at the full gain. A count of zero skips the loop, so n is never a zero
        // divisor.
        for (int64_t i = 0; i < count; ++i) {
            float factor = gain;
            if (fade > 0)
                factor = gain * 0.001f * powf(10.0f, 3.0f * static_cast<float>(i + 1) / n);
            else if (fade < 0)
                factor = gain * 0.001f * powf(10.0f, 3.0f * static_cast<float>(count - 1 - i) / n);
            to[i] += fade == 0 && gain == 1.0f ? from[i] : factor * from[i];
        }
    });

    // Answers the largest absolute difference between samples at the same position. Files that are
    // empty or differ in sample count or channel count give 1.0 without a comparison. The sample
    // rates have no part in the result.
    addProc("compareWavFiles", [this](const LuaValueList& p, LuaValueList& r) {
        std::vector<float> a, b;
        int32_t channelsA = 0, channelsB = 0, rate = 0;
        readWavResource(*fGlobals, procArg(p, 1).asString(), procArg(p, 2).asString(),
                        procArg(p, 3).asBoolean(), a, channelsA, rate);
        readWavResource(*fGlobals, procArg(p, 4).asString(), procArg(p, 5).asString(),
                        procArg(p, 6).asBoolean(), b, channelsB, rate);
        double difference = 1.0;
        if (!a.empty() && a.size() == b.size() && channelsA == channelsB) {
            // A sample that is no finite number differs most, from anything (NaN compares false).
            float largest = 0.0f;
            // With 0.5 against 0.25 and otherwise equal samples the answer is 0.25. Once largest
            // is infinite it stays so, because max() keeps it.
            for (size_t i = 0; i < a.size(); ++i) {
                const float d = std::fabs(a[i] - b[i]);
                largest = std::isfinite(d) ? std::max(largest, d) : std::numeric_limits<float>::infinity();
            }
            difference = largest;
        }
        r.push_back(LuaValue(difference));
    });

    addProc("createBitmapFromWav", [](const LuaValueList& p, LuaValueList& r) {
        procArg(p, 1).asInteger();
        procArg(p, 2).asNumber();
        procArg(p, 3).asNumber();
        r.push_back(LuaValue(-1));
    });

    // Draws the recorder's take into a row as floats. The range is given in frames when the fifth
    // argument is true, and otherwise as fractions of the length, by default 0 to 1 for the whole
    // take.
    addProc("getWavePointsFromAudioRecorder", [this](const LuaValueList& p, LuaValueList&) {
        const int32_t row = Model::requireRow(fStore, procArg(p, 1).asString());
        const int32_t points = procWhole(p, 2);
        const double from = p.size() > 3 ? p[3].asNumber() : 0.0;
        const double to = p.size() > 4 ? p[4].asNumber() : 1.0;
        const bool inFrames = p.size() > 5 ? p[5].asBoolean() : false;
        auto* pad = static_cast<Model::iAudioScratchPad*>(fStore->getUserData());
        if (!pad)
            return;  // no recorder in the graph: no recording to draw
        const double length = pad->getLength();
        // Clamps before the cast, since converting a double outside the int32_t range is
        // undefined. The order of arguments to min() also turns NaN into 1e9.
        auto frame = [](double x) { return static_cast<int32_t>(std::max(-1e9, std::min(1e9, x))); };
        // With a length of 48000 a start of 0.25 gives frame 12000.
        const int32_t first = frame(inFrames ? from : length * from);
        const int32_t last = frame(inFrames ? to : length * to);
        std::vector<float> values;
        pad->renderWaveform(first, last, inFrames, points, values);
        setFloats(*fStore, row, values.data(), values.size());
    });

    // Leaves r empty when the file was saved and also when there was nothing to save; only a
    // failed save pushes a text.
    addProc("saveWaveFileFromAudioRecorder", [this](const LuaValueList& p, LuaValueList& r) {
        const std::string path = procArg(p, 1).asString();
        const float fadeSeconds = p.size() > 2 ? static_cast<float>(p[2].asNumber()) : 0.0f;
        const int32_t rangeStart = p.size() > 3 ? procWhole(p, 3) : 0;
        const int32_t rangeEnd = p.size() > 4 ? procWhole(p, 4) : 0;
        const bool rangeFlag = p.size() > 5 ? p[5].asBoolean() : false;
        auto* pad = static_cast<Model::iAudioScratchPad*>(fStore->getUserData());
        if (!pad || !pad->hasData())
            return;
        int32_t size = 0;
        // A fade time that isn't finite is replaced by zero. A null result means nothing was
        // locked, so that path leaves without unlocking.
        const uint8_t* data = pad->lockData(size, std::isfinite(fadeSeconds) ? fadeSeconds : 0.0f,
                                            rangeStart, rangeEnd, rangeFlag);
        if (!data)
            return;
        // Both kinds of exception are caught here, so that control always reaches unlockData
        // below. Letting one escape would leave the recorder's data locked.
        try {
            fGlobals->saveRawResource("user", path, false, data, size);
        } catch (const std::exception& e) {
            r.push_back(LuaValue(std::string("Error in saveWaveFileFromAudioRecorder:") + e.what()));
        } catch (...) {
            r.push_back(LuaValue("Unknown error in saveWaveFileFromAudioRecorder (...)"));
        }
        pad->unlockData(data);
    });

    // Analyses a file into transients, writes the transients and two envelopes to three rows, and
    // answers the transients as the text of a Lua table, followed by the number of frames.
    addProc("spliceLoop", [this](const LuaValueList& p, LuaValueList& r) {
        const std::string domain = procArg(p, 1).asString();
        const std::string path = procArg(p, 2).asString();
        const bool flat = procArg(p, 3).asBoolean();
        const int32_t points = procWhole(p, 4);
        const int32_t transientRow = Model::requireRow(fStore, procArg(p, 5).asString());
        const int32_t envelopeRow = Model::requireRow(fStore, procArg(p, 6).asString());
        const int32_t curveRow = Model::requireRow(fStore, procArg(p, 7).asString());
        const float settings[3] = {static_cast<float>(procArg(p, 8).asNumber()),
                                   static_cast<float>(procArg(p, 9).asNumber()),
                                   static_cast<float>(procArg(p, 10).asNumber())};

        std::vector<float> samples;
        int32_t channels = 0, rate = 0;
        readWavResource(*fGlobals, domain, path, flat, samples, channels, rate);
        // Mono as read; more channels are mixed down to their average per frame.
        std::vector<float> mono;
        // A stereo frame of 0.5 and 0.25 becomes 0.375. The integer division drops an incomplete
        // last frame, so 7 samples in 2 channels give 3 frames.
        if (channels > 1) {
            const size_t frames = samples.size() / static_cast<size_t>(channels);
            mono.resize(frames);
            for (size_t f = 0; f < frames; ++f) {
                float sum = 0.0f;
                for (int32_t c = 0; c < channels; ++c)
                    sum += samples[f * static_cast<size_t>(channels) + static_cast<size_t>(c)];
                mono[f] = channels == 2 ? sum * 0.5f : sum / static_cast<float>(channels);
            }
        } else {
            // Swapping takes over the buffer without a copy and leaves samples empty. This branch
            // also takes a channel count of zero.
            mono.swap(samples);
        }
        const int32_t frames = static_cast<int32_t>(mono.size());
        // The analysis gets an array of channel pointers; as the data is mono by now, only the
        // first is set and the channel count passed is 1.
        const float* data[2] = {mono.data(), nullptr};
        fTransientAnalysis.analyse(data, 1, rate, frames, points, settings[0], settings[1], settings[2]);

        const std::vector<cTransientInfo>& found = fTransientAnalysis.transients;
        // The records go into the row as raw bytes, so whatever reads the row depends on the
        // memory layout of cTransientInfo.
        fStore->setData(transientRow, found.data(), static_cast<int32_t>(found.size() * sizeof(cTransientInfo)));
        setFloats(*fStore, envelopeRow, fTransientAnalysis.peakEnvelope.data(), fTransientAnalysis.peakEnvelope.size());
        setFloats(*fStore, curveRow, fTransientAnalysis.transientEnvelope.data(),
                  fTransientAnalysis.transientEnvelope.size());

        // One entry reads like [1] = { peakVal=0.5000000, ... fingerPrint={ 0.1000000, 0.2000000 }
        // }, and no transients give "{}". Lua accepts the comma after the last entry.
        std::string text = "{";
        for (size_t k = 0; k < found.size(); ++k) {
            const cTransientInfo& t = found[k];
            char head[64];
            std::snprintf(head, sizeof head, "[%d] = { ", static_cast<int>(k + 1));
            text += head;
            // The analysis counts transients from 0, while the key written above counts from 1 as
            // Lua tables do.
            const int index = static_cast<int>(k);
            appendFixed(text, "peakVal=", t.peakVal);
            appendFixed(text, "transVal=", t.transVal);
            std::snprintf(head, sizeof head, "samplePos=%d, ", static_cast<int>(t.samplePos));
            text += head;
            appendFixed(text, "samplePosFrac=", t.samplePosFrac);
            appendFixed(text, "spectralCentroid=", t.spectralCentroid);
            appendFixed(text, "halfAmpPos=", fTransientAnalysis.getHalfAmpPos(index));
            appendFixed(text, "transientLength=", fTransientAnalysis.getTransientLength(index));
            appendFixed(text, "fpEnergy=", t.fpEnergy);
            text += "fingerPrint={ ";
            for (float v : t.fingerPrint)
                appendFixed(text, "", v);
            // Cuts the comma and space that the last appendFixed left, then closes both the
            // fingerprint and the entry.
            text.replace(text.size() - 2, 2, " } },");
        }
        text += "}";
        r.push_back(LuaValue(text));
        r.push_back(LuaValue(frames));
    });
}
