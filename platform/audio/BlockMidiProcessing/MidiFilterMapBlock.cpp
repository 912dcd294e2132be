#include "MidiFilterMapBlock.h"

#include <algorithm>
#include <cmath>

#include "BlockParams.h"
#include "CSVTable.h"
#include "LogUtils.h"
#include "MidiParamShared.h"
#include "UnplayedNotes.h"

cMidiFilterMapWithModel::cMidiFilterMapWithModel(const std::shared_ptr<Model::iStore>& store,
                                                 const std::string& prefix, const std::string& conf)
    : fHolder(store, prefix), fStore(store)
{
    cVqMidiFilterEdrummingandCustomMapping& filter = getFilter();
    // A table that ends early keeps the entries read before the bad row.
    const cCSVTable table(conf.c_str(), static_cast<ptrdiff_t>(conf.size()), ',', '"', '\r', '\n');
    filter.loadKitPieceSlotTable(table);

    fHandle = fStore->createObserverHandle(this, false);
    fSampleRateRow = fStore->find("SampleRate");
    if (fSampleRateRow < 0)
        fSampleRateRow = Model::findOrCreateFloat(*fStore, "SampleRate", 44100.0f);
    const int32_t count = filter.getParamCount();
    for (int32_t i = 0; i < count; ++i) {
        // A missing row starts neutral: rows of 0 would squeeze every velocity to 1.
        const int32_t own = Model::findOrCreateFloat(*fStore, prefix + filter.getParamName(i),
                                                     cVqMidiFilterEdrummingandCustomMapping::getParamDefault(i));
        const int32_t row = i == NoteMapping::kSampleRate ? fSampleRateRow : own;
        fStore->addListener(fHandle, row, i);
        filter.setParam(i, fStore->getFloat(row));
    }
}

// The handle goes first, so no change reaches a half-destroyed filter.
cMidiFilterMapWithModel::~cMidiFilterMapWithModel() { fHandle.reset(); }

void cMidiFilterMapWithModel::objectChanged(int32_t row, int32_t userId)
{
    getFilter().setParam(userId, fStore->getFloat(row));
}

namespace Block {

namespace {

// Two output events per input event for a full input port, so that the audio
// thread does not grow the output.
constexpr size_t kReservedOutput = 4096;
constexpr int32_t kBatch = kBatchFrames;

}  // namespace

cMidiFilterMapBlock::cMidiFilterMapBlock(const cConstructData& data)
    : abcMidiFilter(data), fMapping(data.fStore, data.fModelPrefix, data.fConf)
{
    const std::string setName = blockSetName(fConstructData.fModelPrefix);
    cVqMidiFilterEdrummingandCustomMapping& filter = fMapping.getFilter();
    Model::iStore& store = *fConstructData.fStore;
    const int32_t count = filter.getParamCount();
    for (int32_t i = 0; i < count; ++i) {
        // A row's default is what it holds as the block is made (a key map that a boot script
        // put): a state that lacks the row then plays as a fresh instance does, not unmapped.
        const std::string rowName = fConstructData.fModelPrefix + filter.getParamName(i);
        const int32_t row = store.find(rowName);
        const float held = row == -1 ? kNoDefaultValue : store.getFloat(row);
        const float fallback = cVqMidiFilterEdrummingandCustomMapping::getParamDefault(i);
        registerParamRow(fConstructData.fStore, fConstructData.fAddToBlockSet, setName, rowName,
                         std::isfinite(held) && held != kNoDefaultValue ? held : fallback,
                         fConstructData.fAddToStateSet);
    }
    fOutEvents.reserve(kReservedOutput);
}

void cMidiFilterMapBlock::prepare(float sampleRate)
{
    abcMidiFilter::prepare(sampleRate);
    if (fOutEvents.capacity() < kReservedOutput)
        fOutEvents.reserve(kReservedOutput);
}

void cMidiFilterMapBlock::processEvents(cMidiBatch& input)
{
    fMapping.flush();
    cVqMidiFilterEdrummingandCustomMapping& filter = fMapping.getFilter();

    int64_t d = static_cast<int64_t>(input.fTick) - fLastBatchTick;
    if (d < 0)
        d += int64_t{1} << 24;
    fLastBatchTick = input.fTick;
    if (d > kBatch) {
        // The pedal tracker ages by the batches nobody pulled.
        filter.beginBlock(static_cast<int32_t>(std::min<int64_t>(d - kBatch, INT32_MAX)));
        filter.endBlock();
    }

    filter.beginBlock(kBatch);
    for (int32_t i = 0; i < input.fCount; ++i) {
        PlugWrap::cMidiEvent e = input.fEvents[i];
        bool addNoteOff = false;
        // A note-on that the map leads nowhere is dropped here: counted, so that it is not
        // dropped without a word.
        const bool mappedNoteOn = (e.status & 0xF0) == 0x90 && (e.data2 & 0x7F) != 0 &&
                                  (e.status & 0x0F) != NoteMapping::kOutputChannel;
        const int32_t channel = e.status & 0x0F;
        const int32_t note = e.data1 & 0x7F;
        if (!filter.processEvent(e, addNoteOff, true)) {
            if (mappedNoteOn && !filter.ignoresAllMidi())
                countUnplayedNote(channel, note);
            continue;
        }
        // Beyond the reserve an event is dropped rather than grow the output here.
        if (fOutEvents.size() + 2 > fOutEvents.capacity())
            break;
        fOutEvents.push_back(e);
        if (addNoteOff) {
            PlugWrap::cMidiEvent off = e;
            off.time = batchOffset(e.time + (e.time < INT32_MAX ? 1 : 0));
            off.status = static_cast<uint8_t>(0x80 | (e.status & 0x0F));
            fOutEvents.push_back(off);
        }
    }
    filter.endBlock();
}

std::shared_ptr<iBlock> createMidiFilterMapBlock(const cConstructData& data)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("Block::createMidiFilterMapBlock");
    return makeBlock<cMidiFilterMapBlock>(data);
}

}  // namespace Block
