/*
 * Gives blocks the behaviour they share: their outside registrations end with them, and effects
 * pull, process and wake in one common way. listenToRow and registerDriven make a registration and
 * also record it in the block's ties, whose release() undoes it later. Audio is pulled from the
 * output end, so process() fetches the input into the caller's buffer and the derived class
 * changes it there. MIDI is computed once per tick and handed out from fOutEvents. Wakes run the
 * other way, from source to sink.
 */
#include "BlockBase.h"

#include "LogUtils.h"
#include "Model.h"
#include "PortManager.h"

namespace Block {

// ---- cBlockTies -------------------------------------------------------------

cBlockTies::~cBlockTies() { release(); }

void cBlockTies::addListener(const std::shared_ptr<Model::iStore>& store,
                             const std::shared_ptr<Model::iObserverHandle>& handle, int32_t row, int32_t userId,
                             Model::iObserver* observer)
{
    std::lock_guard<std::mutex> lock(fLock);
    fListeners.push_back(cListener{store, handle, row, userId, observer});
}

void cBlockTies::addDrive(const std::shared_ptr<cDriveRegistration>& registration)
{
    std::lock_guard<std::mutex> lock(fLock);
    fDrives.push_back(registration);
}

void cBlockTies::release()
{
    std::vector<std::shared_ptr<cDriveRegistration>> drives;
    std::vector<cListener> listeners;
    {
        // The lists are swapped out under the lock but worked through without it, so a callback
        // that enters these ties again cannot deadlock on the non-recursive mutex. A second call
        // finds both lists empty and does nothing.
        std::lock_guard<std::mutex> lock(fLock);
        drives.swap(fDrives);
        listeners.swap(fListeners);
    }
    for (auto& d : drives)
        if (d)
            d->release();
    for (auto& l : listeners)
        if (l.fStore && l.fHandle)
            l.fStore->removeListener(l.fHandle, l.fRow, l.fUserId, l.fObserver);
}

size_t cBlockTies::getListenerCount()
{
    std::lock_guard<std::mutex> lock(fLock);
    return fListeners.size();
}

void listenToRow(const cConstructData& data, const std::shared_ptr<Model::iObserverHandle>& handle, int32_t row,
                 Model::iObserver* observer, int32_t userId)
{
    if (!data.fStore || !handle || row < 0)
        return;
    data.fStore->addListener(handle, row, userId, observer, false);
    // The tie keeps the same handle, row, user id and observer, because release() hands exactly
    // these to removeListener.
    if (data.fTies)
        data.fTies->addListener(data.fStore, handle, row, userId, observer);
}

std::shared_ptr<cDriveRegistration> registerDriven(const cConstructData& data, iProcessor* processor,
                                                   int32_t priority, int32_t subPriority)
{
    if (!data.fDriveManager) {
        VEMORA_TRACE("BLOCK: %s has no drive manager and is not driven", data.fPath.c_str());
        return nullptr;
    }
    auto registration = std::make_shared<cDriveRegistration>(data.fDriveManager, processor, priority, subPriority,
                                                             data.fDriveRoot);
    // The ties share ownership, so the entry lasts until release() even if the caller drops the
    // returned pointer.
    if (data.fTies)
        data.fTies->addDrive(registration);
    return registration;
}

// ---- abcBlock ---------------------------------------------------------------

abcBlock::abcBlock(const cConstructData& data) : fConstructData(data)
{
    // These ties exist only in the block's own copy of the data, so later registrations must go
    // through getConstructData() and not the caller's record.
    if (!fConstructData.fTies)
        fConstructData.fTies = std::make_shared<cBlockTies>();
    // "Root/Voice/Filter" gives "Filter"; a path without a slash is the name itself.
    const size_t slash = fConstructData.fPath.rfind('/');
    fName = slash == std::string::npos ? fConstructData.fPath : fConstructData.fPath.substr(slash + 1);
    fPortManager = createPortManager(this);
}

abcBlock::~abcBlock()
{
    // Blocks made without makeBlock still leave the drive manager and their
    // listeners here.
    if (fConstructData.fTies)
        fConstructData.fTies->release();
}

// ---- abcFilter --------------------------------------------------------------

abcFilter::abcFilter(const cConstructData& data) : abcBlock(data)
{
    const std::string& conf = fConstructData.fConf;
    // Only the start of the conf text counts, and the two cases exclude each other: a mono filter
    // gets no sidechain port.
    if (conf.compare(0, 4, "mono") == 0)
        fChannels = 1;
    else if (conf.compare(0, 9, "sidechain") == 0)
        fHasSidechain = true;
    registerPort(&fInEndpoint, "in", 0, fChannels);
    if (fHasSidechain)
        registerPort(&fSidechainEndpoint, "insidechain", 1, fChannels);
    registerPort(&fOutEndpoint, "out", kFirstOutputPort, fChannels);
}

void abcFilter::process(int32_t, cAudioBatchBuffer& buffer)
{
    // Consecutive batches are 64 ticks apart: after 128, tick 192 passes and 256 resets.
    if (buffer.fTick > fLastTick + kBatchFrames)
        reset();
    fLastTick = buffer.fTick;
    // An inactive input only sets the level to 0 and leaves old samples in the buffer, so
    // processInPlace must check the level before reading them.
    fInConnection.pull(buffer);
    processInPlace(buffer);
}

void abcFilter::wake(int32_t, int32_t tick) { wakeEndpoint(fOutEndpoint, tick); }

// ---- abcMidiFilter ----------------------------------------------------------

abcMidiFilter::abcMidiFilter(const cConstructData& data) : abcBlock(data)
{
    registerPort(&fInEndpoint, "inMidi", 0, 0);
    registerPort(&fOutEndpoint, "outMidi", kFirstOutputPort, 0);
}

void abcMidiFilter::prepare(float)
{
    // Reserved here so that up to 127 events per tick can be appended without allocating during
    // processing.
    if (fOutEvents.capacity() < 127)
        fOutEvents.reserve(127);
}

void abcMidiFilter::processMidi(int32_t, cMidiBatch& batch)
{
    if (batch.fTick != fLastTick) {
        // Stored before the pull: a loop that returns with the same tick then takes the else
        // branch instead of recursing.
        fLastTick = batch.fTick;
        cMidiBatch input;
        input.fTick = batch.fTick;
        if (!fInputPulledElsewhere && fInConnection.fActive && fInConnection.fSource) {
            // Clears the flag even when the source throws.
            struct cGuard {
                bool& f;
                ~cGuard() { f = false; }
            } guard{fPulling};
            fPulling = true;
            fInConnection.fSource->processMidi(fInConnection.fSourcePort, input);
            // Each pull uses up the active flag, so the source must wake this filter before a
            // later tick pulls it again.
            fInConnection.fActive = false;
        }
        fOutEvents.clear();
        // Runs with an empty input too, so a filter can still emit events when nothing was pulled.
        processEvents(input);
    } else if (fPulling) {
        // A MIDI loop came back here while this filter pulls its input.
        batch.fEvents = nullptr;
        batch.fCount = 0;
        return;
    }
    batch.fCount = static_cast<int32_t>(fOutEvents.size());
    batch.fEvents = fOutEvents.empty() ? nullptr : fOutEvents.data();
}

void abcMidiFilter::wake(int32_t, int32_t tick) { wakeEndpoint(fOutEndpoint, tick); }

}  // namespace Block
