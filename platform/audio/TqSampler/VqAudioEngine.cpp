// The drum sampler engine: construction, teardown, the idle tick with the
// loading status, and the engine's small audio-thread services.
#include "VqAudioEngine.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "AESampleDataSupplier.h"
#include "Alert.h"
#include "AEVoicePool.h"
#include "LogUtils.h"
#include "PelmorGlobals.h"

namespace Block {

namespace {
constexpr int32_t kLoadCheckBudget = 32;
constexpr float kLoadingStarted = 0.001f;
}  // namespace

// ---- test source --------------------------------------------------------------

int cTestSampleDataSupplier::ReadStereo(int, int count, float* left, float* right)
{
    // A private 15-bit generator: the C library's rand() range differs between platforms.
    for (int i = 0; i < count; ++i) {
        fSeed = fSeed * 214013u + 2531011u;
        const float v = static_cast<float>((fSeed >> 16) & 0x7FFF) * 2.0f / 32767.0f - 1.0f;
        left[i] = v;
        right[i] = v;
    }
    return count;
}

// ---- construction -----------------------------------------------------------------

int32_t cVqAudioEngine::voiceCountFromRow(float value)
{
    if (!(value > 0.0f))
        return 1;
    if (value > static_cast<float>(kMaxVoices))
        return kMaxVoices;
    const int32_t n = static_cast<int32_t>(value);
    return n <= 0 ? 1 : n;
}

cVqAudioEngine::cVqAudioEngine(const std::shared_ptr<scAEGlobals>& config, const cConstructData& data)
    : fConfig(config), fStore(data.fStore), fGlobals(data.fGlobals)
{
    for (auto& channel : fControllers) {
        channel[7] = 100;
        channel[10] = 64;
    }
    fPitchBendRamp.steps = 64;
    fPitchBendRamp.maxStep = 1000000.0f;
    fPitchBendRamp.minStep = 0.0001f;
    fXModRamp.steps = 64;
    fXModRamp.maxStep = 1000000.0f;
    fXModRamp.minStep = 0.0001f;
    // The pitch bend keeps 64 steps: one per batch, so a full bend settles in 64 batches.

    try {
        parseConfig(*fConfig, data, fOutputPairNames);
        for (const auto& slot : fConfig->fSlots)
            fSlotParams.push_back(std::make_shared<cAEKPSlotParams>(*slot, data, this, fOutputPairNames));
        fVoicePool.reset(new cAEVoicePool(this));

        Model::iStore& store = *fStore;
        const std::string& prefix = data.fModelPrefix;
        fVoiceCounterRow = Model::findOrCreateFloat(store, prefix + "VoiceCounter", 0.0f);
        fTotalVoiceCountRow = Model::findOrCreateFloat(store, prefix + "TotalVoiceCount",
                                                       static_cast<float>(fVoicePool->getTotalVoices()));
        fMinActiveVoiceCountRow = Model::findOrCreateFloat(store, prefix + "MinActiveVoiceCount",
                                                           static_cast<float>(fVoicePool->getMinActive()));
        fMaxActiveVoiceCountRow = Model::findOrCreateFloat(store, prefix + "MaxActiveVoiceCount",
                                                           static_cast<float>(fVoicePool->getMaxActive()));
        fTraceFilenamesRow = Model::findOrCreateFloat(store, prefix + "TraceFilenames", 0.0f);
        fLoadingProgressRow = Model::findOrCreateFloat(store, prefix + "LoadingProgress", 0.0f);
        fLoadingDataRow = Model::findOrCreateFloat(store, prefix + "LoadingData", 0.0f);
        fKitRequestsRow = Model::findOrCreateFloat(store, prefix + "KitRequests", 0.0f);
        fLoadedRequestsRow = Model::findOrCreateFloat(store, prefix + "LoadedRequests", 0.0f);

        fObserverHandle = store.createObserverHandle(this, true);
        fIdleTimerTickRow = Model::findOrCreateFloat(store, "IdleTimerTick", 0.0f);
        store.addListener(fObserverHandle, fIdleTimerTickRow, 0, this, false);

        fFilterEnvUpdateRateRow = Model::findOrCreateFloat(store, prefix + "FilterEnvUpdateRate", 2.0f);
        fPitchBendRow = Model::findOrCreateFloat(store, "PitchBend", 0.5f);
        fPitchBendRangeUpRow = Model::findOrCreateFloat(store, prefix + "PitchBendRangeUp", 2.0f);
        fPitchBendRangeDownRow = Model::findOrCreateFloat(store, prefix + "PitchBendRangeDown", -2.0f);
        for (int32_t n = 0; n < kMidiNumbers; ++n)
            fNoteTuningRows[static_cast<size_t>(n)] =
                Model::findOrCreateFloat(store, prefix + "NoteTuning_" + std::to_string(n), 0.0f);
        fVibratoRateRow = Model::findOrCreateFloat(store, prefix + "Vibrato_Rate", 0.0f);
        fVibratoDepthRow = Model::findOrCreateFloat(store, prefix + "Vibrato_Depth", 0.0f);
        fVibratoXModRow = Model::findOrCreateFloat(store, prefix + "Vibrato_XMod", 0.5f);
        fXModRow = Model::findOrCreateFloat(store, "XMod", 0.0f);
        fHostTempoRow = store.find("HostTempo");
        fHostPositionRow = store.find("HostPosition");
        fFXResetCounterRow = Model::findOrCreateFloat(store, "FX_ResetCounter", 0.0f);

        fVoicePool->setVoiceCounts(voiceCountFromRow(store.getFloat(fTotalVoiceCountRow)),
                                   voiceCountFromRow(store.getFloat(fMinActiveVoiceCountRow)),
                                   voiceCountFromRow(store.getFloat(fMaxActiveVoiceCountRow)));
        // Slots whose stored kit pieces were taken up while the rows did not exist yet
        // start their loading cycle now.
        if (fSamplesChangedEarly)
            onSamplesChanged();
        else if (isKitPieceWaiting())
            onKitPieceRequested();
    } catch (...) {
        teardown();
        throw;
    }
}

cVqAudioEngine::~cVqAudioEngine() { teardown(); }

void cVqAudioEngine::teardown()
{
    // No idle tick reaches the engine from here on.
    if (fObserverHandle && fStore && fIdleTimerTickRow >= 0)
        fStore->removeListener(fObserverHandle, fIdleTimerTickRow, 0, this);
    fObserverHandle.reset();
    // Voices point at slot parameters: they go first. The slots release their stacks.
    fVoicePool.reset();
    fSlotParams.clear();
}

// ---- slot callbacks ------------------------------------------------------------

void cVqAudioEngine::updateSoloState()
{
    bool any = false;
    for (const auto& slot : fSlotParams)
        any = any || (slot && slot->fSolo);
    fAnySoloed.store(any, std::memory_order_relaxed);
}

void cVqAudioEngine::onSamplesChanged()
{
    if (fLoadingProgressRow < 0 || fLoadingDataRow < 0 || !fStore) {
        fSamplesChangedEarly = true;
        return;
    }
    if (fFXResetCounterRow >= 0)
        fStore->setFloat(fFXResetCounterRow, fStore->getFloat(fFXResetCounterRow) + 1.0f);
    fStore->setFloat(fLoadingProgressRow, 0.0f);
    fStore->setFloat(fLoadingDataRow, 1.0f);
}

void cVqAudioEngine::onKitPieceRequested()
{
    // "LoadingData" then stays set until the piece is swapped in and loaded: whoever waits
    // for the kit (an offline render) never sees a request that is still to be swapped in
    // as a kit that is ready.
    if (!fStore)
        return;
    // Counted after the piece was asked for: a tick that reads the new count sees the request.
    // The count wraps below 2^24, where a float still holds every whole number.
    if (fKitRequestsRow >= 0) {
        const float next = fStore->getFloat(fKitRequestsRow) + 1.0f;
        fStore->setFloat(fKitRequestsRow, next < 16777216.0f ? next : 0.0f);
    }
    if (fLoadingDataRow >= 0 && fStore->getFloat(fLoadingDataRow) == 0.0f)
        fStore->setFloat(fLoadingDataRow, 1.0f);
}

bool cVqAudioEngine::isKitPieceWaiting() const
{
    for (const auto& slot : fSlotParams)
        for (int32_t kind = 0; slot && kind < kKindCount; ++kind)
            if (slot->getRequestedKitPiece(kind) != slot->getCurrentKitPiece(kind))
                return true;
    return false;
}

void cVqAudioEngine::objectChanged(int32_t, int32_t)
{
    {
        std::lock_guard<std::mutex> lock(fTickMutex);
        takeStacksReadAgain();
        for (const auto& slot : fSlotParams)
            for (int32_t kind = 0; kind < kKindCount; ++kind)
                slot->UpdateStacksPointer(kind, nullptr);
        updateLoadingStatus();
    }
    tellKitGivenUp();
}

void cVqAudioEngine::takeStacksReadAgain()
{
    if (!fGlobals)
        return;
    const uint64_t generation = fGlobals->takeStacksReadAgain();
    if (generation == fStacksGeneration)
        return;
    fStacksGeneration = generation;
    bool added = false;
    for (const auto& slot : fSlotParams) {
        if (!slot)
            continue;
        // The stacks read again may bring the slot's stroke types (a kit whose every stack file
        // was given up had none of their names).
        resolveStrokeIds(slot->fSlot, *fGlobals);
        for (int32_t kind = 0; kind < kKindCount; ++kind)
            added = slot->takeAddedStacks(kind) || added;
    }
    // A loading cycle: whoever waits for the kit waits for these, and the log says when it is in.
    if (added)
        onSamplesChanged();
}

void cVqAudioEngine::tellKitGivenUp()
{
    // A text still waiting for the message thread keeps this one out: tried again at later ticks.
    constexpr int32_t kTries = 200;
    if (fToldKitGivenUp || !fGlobals)
        return;
    std::string trace;
    std::string text = stacksGivenUpText(trace);
    if (text.empty())
        text = samplesGivenUpText(trace);
    if (text.empty())
        return;
    if (postAlert(text.c_str())) {
        fToldKitGivenUp = true;
        tracePrintf("Warning! Sampler: %s", trace.c_str());
    } else if (++fKitGivenUpTries >= kTries) {
        fToldKitGivenUp = true;
    }
}

std::string cVqAudioEngine::stacksGivenUpText(std::string& trace)
{
    std::set<int32_t> pieces;
    std::string reason;
    if (!fGlobals->getKitGivenUp(pieces, reason))
        return {};
    std::string names;
    std::string ids;
    for (const auto& slot : fSlotParams) {
        int32_t piece = 0;
        for (int32_t kind = 0; kind < kKindCount && !piece; ++kind)
            if (pieces.count(slot->getRequestedKitPiece(kind)))
                piece = slot->getRequestedKitPiece(kind);
        if (!piece)
            continue;
        names += "\r\n- " + slot->getName();
        ids += (ids.empty() ? "" : ", ") + slot->getName() + " (" + std::to_string(piece) + ")";
    }
    if (names.empty())
        return {};
    trace = "kit pieces play silent or incomplete until their files answer: " + ids;
    return "Some of the kit's files could not be read (a disk or network share that stopped answering?), so these "
           "kit pieces play silent or incomplete:" + names +
           "\r\n\r\nThey come back by themselves once the files answer.\r\n\r\n Error information:\r\n\r\n"
           "kit pieces left out: " + ids + "; " + reason;
}

std::string cVqAudioEngine::samplesGivenUpText(std::string& trace)
{
    // The alert's text is cut at its slot's size: the first files only, and how many more.
    constexpr size_t kNamed = 8;
    const std::shared_ptr<iAESampleManager> manager = fGlobals->getSampleManager();
    const std::vector<std::string> files = manager ? manager->getGivenUpFiles() : std::vector<std::string>();
    if (files.empty())
        return {};
    std::string names;
    std::string list;
    for (size_t i = 0; i < files.size() && i < kNamed; ++i) {
        names += "\r\n- " + files[i];
        list += (list.empty() ? "" : ", ") + files[i];
    }
    if (files.size() > kNamed) {
        names += "\r\n- and " + std::to_string(files.size() - kNamed) + " more";
        list += " and " + std::to_string(files.size() - kNamed) + " more";
    }
    trace = "hits of these sample files play silent or incomplete until they answer: " + list;
    return "Some of the kit's sample files could not be read (a disk or network share that stopped answering?), so "
           "the hits that use them play silent or incomplete:" + names +
           "\r\n\r\nThey come back by themselves once the files answer.\r\n\r\n Error information:\r\n\r\n"
           "sample files given up: " + list;
}

double cVqAudioEngine::getHostSeconds() const
{
    if (fHostTempoRow < 0 || fHostPositionRow < 0)
        return 0.0;
    const double tempo = fStore->getFloat(fHostTempoRow);
    if (!(tempo > 0.0))
        return 0.0;
    return static_cast<double>(fStore->getFloat(fHostPositionRow)) * 60.0 / (tempo * 1920.0);
}

// ---- loading status -----------------------------------------------------------------

std::shared_ptr<iMultiSample> cVqAudioEngine::findSlotStack(cAEKPSlotParams& slot, int32_t position)
{
    if (!fGlobals)
        return nullptr;
    int32_t pos = 0;
    int32_t kp = 0;
    int32_t stroke = 0;
    if (position >= slot.fCachedPosition[0]) {
        pos = slot.fCachedPosition[0];
        kp = slot.fCachedPosition[1];
        stroke = slot.fCachedPosition[2];
    }
    const std::vector<int32_t>& ids = slot.fSlot.fStrokeTypeIds;
    for (; kp < kKindCount; ++kp, stroke = 0) {
        const int32_t id = slot.getCurrentKitPiece(kp);
        if (id == 0)
            continue;
        for (; stroke < static_cast<int32_t>(ids.size()); ++stroke) {
            std::shared_ptr<iMultiSample> stack = fGlobals->getMultiSample(id, ids[static_cast<size_t>(stroke)]);
            if (!stack)
                continue;
            if (pos == position) {
                slot.fCachedPosition[0] = pos;
                slot.fCachedPosition[1] = kp;
                slot.fCachedPosition[2] = stroke;
                return stack;
            }
            ++pos;
        }
    }
    return nullptr;
}

int32_t cVqAudioEngine::countSlotStacks(cAEKPSlotParams& slot)
{
    if (!fGlobals)
        return 0;
    int32_t count = 0;
    for (int32_t kp = 0; kp < kKindCount; ++kp) {
        const int32_t id = slot.getCurrentKitPiece(kp);
        if (id == 0)
            continue;
        for (int32_t strokeId : slot.fSlot.fStrokeTypeIds)
            if (fGlobals->getMultiSample(id, strokeId))
                ++count;
    }
    return count;
}

void cVqAudioEngine::checkSlotLoading(cAEKPSlotParams& slot, int32_t budget)
{
    const int32_t count = slot.fStackCount;
    if (count <= 0)
        return;
    const int32_t start = std::max(0, std::min(slot.fCursor, count - 1));
    int32_t p = start;
    do {
        if (!slot.fDone[p]) {
            std::shared_ptr<iMultiSample> stack = findSlotStack(slot, p);
            if (stack) {
                int32_t head = 0;
                int32_t full = 0;
                int32_t total = 0;
                stack->getLoadStatus(head, full, total, slot.getPartMask(), false);
                if (head >= total) {
                    slot.fDone[p] = 1;
                    ++slot.fDoneCount;
                }
            }
            --budget;
        }
        p = p + 1 == count ? 0 : p + 1;
    } while (p != start && budget > 0);
}

void cVqAudioEngine::updateLoadingStatus()
{
    if (fLoadingDataRow < 0 || fLoadingProgressRow < 0)
        return;
    Model::iStore& store = *fStore;
    // Requests are made on the audio thread, beside this tick. The count is read before the
    // kit is checked: a request that comes between the check and the clear below is not
    // counted as loaded, although "LoadingData" is cleared.
    const float requests = store.getFloat(fKitRequestsRow);
    const float data = store.getFloat(fLoadingDataRow);
    const float progress = store.getFloat(fLoadingProgressRow);
    if (data == 0.0f) {
        if (progress != 1.0f)
            store.setFloat(fLoadingProgressRow, 1.0f);
        // Requests since the last clear that are not waiting went back to the pieces in
        // (a swap sets "LoadingData"): the kit is still the loaded one.
        if (store.getFloat(fLoadedRequestsRow) != requests && !isKitPieceWaiting())
            store.setFloat(fLoadedRequestsRow, requests);
        return;
    }
    if (progress == 1.0f) {
        std::shared_ptr<iAESampleManager> manager = fGlobals ? fGlobals->getSampleManager() : nullptr;
        // A request that came after this tick's swap keeps the kit loading.
        if (!isKitPieceWaiting() && (!manager || manager->isIdle())) {
            store.setFloat(fLoadingDataRow, 0.0f);
            store.setFloat(fLoadedRequestsRow, requests);
        }
        return;
    }
    if (progress == 0.0f) {
        for (const auto& slot : fSlotParams) {
            slot->fDoneCount = 0;
            slot->fStackCount = std::min(countSlotStacks(*slot), kMaxLoadCheckStacks);
            std::fill(slot->fDone, slot->fDone + slot->fStackCount, uint8_t(0));
            slot->fCursor = 0;
            slot->fCachedPosition[0] = slot->fCachedPosition[1] = slot->fCachedPosition[2] = 0;
        }
        store.setFloat(fLoadingProgressRow, kLoadingStarted);
    }
    int64_t doneSum = 0;
    int64_t stackSum = 0;
    for (const auto& slot : fSlotParams) {
        checkSlotLoading(*slot, kLoadCheckBudget);
        doneSum += slot->fDoneCount;
        stackSum += slot->fStackCount;
    }
    const float ratio = stackSum == 0 ? 1.0f : static_cast<float>(static_cast<double>(doneSum) / stackSum);
    if (ratio > progress)
        store.setFloat(fLoadingProgressRow, ratio);
}

// ---- resume (the host's thread) ----------------------------------------------------

bool cVqAudioEngine::resolveStrokeIds(cAEKPSlot& slot, iPelmorGlobals& globals)
{
    bool resolved = false;
    for (size_t i = 0; i < slot.fStrokeTypeIds.size() && i < slot.fStrokeTypeNames.size(); ++i) {
        if (slot.fStrokeTypeIds[i] != -1)
            continue;
        const int32_t id = globals.strokeTypeNameToId(slot.fStrokeTypeNames[i]);
        if (id != -1) {
            slot.fStrokeTypeIds[i] = id;
            resolved = true;
        }
    }
    return resolved;
}

void cVqAudioEngine::resolveUnknownStrokeTypes()
{
    // A sampler built before the process scanned its stacks found none of its stroke types.
    // Once the stacks are there the ids are looked up again, and a slot that gains some takes
    // its kit pieces anew at the next idle tick (none of its stacks has a user yet).
    if (!fGlobals)
        return;
    bool anyResolved = false;
    {
        // Resume runs on the host's thread, beside our idle tick: the tick never sees a slot's
        // ids half looked up, nor its kit pieces dropped while it takes them.
        std::lock_guard<std::mutex> lock(fTickMutex);
        for (const auto& params : fSlotParams) {
            if (!params)
                continue;
            const bool resolved = resolveStrokeIds(params->fSlot, *fGlobals);
            if (resolved)
                for (auto& current : params->fCurrentKP)
                    current.store(0, std::memory_order_release);
            anyResolved = anyResolved || resolved;
        }
    }
    // Until the next tick takes those pieces, whoever waits for the kit does not find it in.
    if (anyResolved)
        onKitPieceRequested();
}

void cVqAudioEngine::prepare(float sampleRate)
{
    resolveUnknownStrokeTypes();
    fSampleRate = sampleRate;
    if (fVoicePool)
        fVoicePool->prepare(sampleRate);
    const float rate = sampleRate > 0.0f ? sampleRate : 44100.0f;
    fXModRamp.steps = static_cast<int>(rate * 0.02f / 64.0f);
    fXModRamp.maxStep = 4410.0f / rate;
}

// ---- audio thread ------------------------------------------------------------------

float cVqAudioEngine::getPitchBendTarget() const
{
    if (fPitchBendRow < 0)
        return 0.0f;
    const float b = (fStore->getFloat(fPitchBendRow) - 0.5f) * 2.0f;
    if (!(b < -0.05f || b > 0.05f))
        return 0.0f;
    if (b > 0.0f)
        return fPitchBendRangeUpRow >= 0 ? fStore->getFloat(fPitchBendRangeUpRow) * b : 0.0f;
    return fPitchBendRangeDownRow >= 0 ? -(fStore->getFloat(fPitchBendRangeDownRow) * b) : 0.0f;
}

void cVqAudioEngine::resetRamps()
{
    // Both ramps stand at their present targets: the next batch finds no change to ramp.
    auto settle = [](cLinearRamp& ramp, float x) {
        ramp.start = ramp.target = ramp.current = x;
        ramp.count = ramp.index = 0;
    };
    settle(fPitchBendRamp, getPitchBendTarget());
    fPitchBendValue = fPitchBendRamp.current;
    const float xmod = fXModRow >= 0 ? fStore->getFloat(fXModRow) : 0.0f;
    settle(fXModRamp, xmod);
    fXModValue = xmod;
}

}  // namespace Block
