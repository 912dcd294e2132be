/*
 * Carries audio and MIDI between blocks on demand: a sink calls process or processMidi on the port
 * it reads, and the port pulls its own sources in turn, back to the block that makes the signal. A
 * tick number marks a batch, so a second request for the same tick is answered from what was
 * stored. Wakes travel the other way, from a port to its sinks. Connection records are held at the
 * sink end, while the source end keeps bare pointers to them, so records have to be detached
 * before they move. Ports are registered and connected first, then prepared, then pulled.
 */
#include "PortManager.h"

#include <algorithm>

#include "LogUtils.h"
#include "VqException.h"

namespace Block {

namespace {

// Clears a flag when the scope ends, also through an exception.
struct cFlagGuard {
    bool& fFlag;
    explicit cFlagGuard(bool& flag) : fFlag(flag) { fFlag = true; }
    // Writes false rather than the earlier value, so one flag must not be guarded twice at the
    // same time.
    ~cFlagGuard() { fFlag = false; }
};

const std::vector<cConnection>& noSources()
{
    // Gives getPortSources something to refer to for an unknown index; being static, it outlives
    // the call.
    static const std::vector<cConnection> empty;
    return empty;
}

constexpr size_t kReservedEvents = 127;
// A MIDI port gathers (and, with several sources, sorts) on the audio thread: room for dense
// batches is made here, so that neither gathering nor sorting allocates.
constexpr size_t kReservedMidiEvents = 2048;

}  // namespace

iPortManager* managerOf(iProcessor* processor)
{
    if (!processor)
        return nullptr;
    // An owning manager wins over the block's own one, so a port leads to the manager that holds
    // it. The result is a bare pointer and does not keep the manager alive.
    if (iPortManager* m = processor->getOwnerPortManager())
        return m;
    if (iBlock* b = processor->asBlock())
        return b->getPortManager().get();
    return nullptr;
}

void prepareAllPorts(iPortManager& portManager, float sampleRate)
{
    for (int32_t index : portManager.getPortIndexes())
        if (iProcessor* p = portManager.getPortProcessor(index))
            p->prepare(sampleRate);
}

// ---- cConnection ----------------------------------------------------------

cConnection::cConnection(iBlock* iFromBlock, const std::string& iFromPortName, iBlock* iToBlock,
                         const std::string& iToPortName, bool check)
{
    fActive = true;
    std::shared_ptr<iPortManager> from = iFromBlock->getPortManager();
    fSourcePort = from->findPort(iFromPortName);
    // Without check, an unknown name leaves the port at -1 and the processor null; the pull loops
    // below skip a record with a null source.
    if (check && fSourcePort == -1)
        VEMORA_THROW(cConnectException("Unknown port", iFromBlock->getPath() + '.' + iFromPortName));
    fSource = fSourcePort == -1 ? nullptr : from->getPortProcessor(fSourcePort);

    std::shared_ptr<iPortManager> to = iToBlock->getPortManager();
    fSinkPort = to->findPort(iToPortName);
    if (check && fSinkPort == -1)
        VEMORA_THROW(cConnectException("Unknown port", iToBlock->getPath() + '.' + iToPortName));
    fSink = fSinkPort == -1 ? nullptr : to->getPortProcessor(fSinkPort);
}

void cConnection::attach(const cConnection& connection)
{
    // The sink's manager takes the connection, because it stores the record and hooks up the
    // source end from there. A null sink has no manager, so nothing is attached.
    if (iPortManager* m = managerOf(connection.fSink))
        m->addConnection(connection);
}

// ---- cPortData ------------------------------------------------------------

cPortData::cPortData(cPortManager* owner, const std::string& name, const std::string& fullName, int32_t channels)
    : fName(name), fFullName(fullName), fChannels(channels), fOwner(owner)
{
    fCache.fTick = -1;
}

iPortManager* cPortData::getOwnerPortManager() { return fOwner; }

void cPortData::prepare(float)
{
    // An audio port with 2 channels and one source reserves 127 events; a second source or a
    // channel count of 0 asks for 2048. The choice rests on the sources present now, so wiring has
    // to come before this call.
    const size_t reserved = fSources.size() > 1 || fChannels == 0 ? kReservedMidiEvents : kReservedEvents;
    if (fEvents.capacity() < reserved)
        fEvents.reserve(reserved);
    // Resized rather than reserved, because processMidi passes the size of this vector to the sort
    // as its working room.
    if (fSources.size() > 1 && fSortScratch.size() < reserved)
        fSortScratch.resize(reserved);
    // The cache serves as scratch for mixing a further source and as the stored copy for further
    // sinks. With one source and one sink neither is needed.
    if (fSources.size() > 1 || fSinks.size() > 1) {
        fCache.setChannelCount(fChannels);
        fCache.clear();
        fCache.fLevel = 0.0f;
    }
}

void cPortData::process(int32_t, cAudioBatchBuffer& buffer)
{
    if (buffer.fTick == fLastAudioTick) {
        if (fBusy) {
            // The pull came back here through a loop: cut it for this tick.
            buffer.clear();
            // The samples are zero but the level is not, so that the cut is not taken for silence,
            // which would switch off the record that pulled it.
            buffer.fLevel = 1.0f;
        } else {
            buffer.copyFrom(fCache);
        }
        return;
    }
    fLastAudioTick = buffer.fTick;
    cFlagGuard busy(fBusy);
    buffer.fLevel = 0.0f;
    for (size_t i = 0; i < fSources.size(); ++i) {
        cConnection& r = fSources[i];
        if (!r.fActive || !r.fSource)
            continue;
        // While the mix is still silent, a source writes straight into the caller's buffer, which
        // saves a copy. Of two sounding sources the first lands in buffer, the second in fCache
        // and is then added.
        if (buffer.isSilent()) {
            r.fSource->process(r.fSourcePort, buffer);
            if (buffer.isSilent())
                r.fActive = false;
        } else {
            fCache.fLevel = 0.0f;
            fCache.fTick = fLastAudioTick;
            r.fSource->process(r.fSourcePort, fCache);
            if (fCache.isSilent())
                r.fActive = false;
            buffer.mixFrom(fCache);
        }
    }
    // Stored last, because the mixing above uses the same cache as scratch.
    if (fSinks.size() > 1)
        fCache.copyFrom(buffer);
}

void cPortData::processMidi(int32_t, cMidiBatch& batch)
{
    if (batch.fTick != fLastMidiTick) {
        fLastMidiTick = batch.fTick;
        if (fSources.empty())
            VEMORA_THROW(cConnectException("Port not connected: ", fName));
        fEvents.clear();
        {
            cFlagGuard busy(fMidiBusy);
            for (size_t i = 0; i < fSources.size(); ++i) {
                cConnection& r = fSources[i];
                if (!r.fActive || !r.fSource)
                    continue;
                cMidiBatch in;
                in.fTick = batch.fTick;
                r.fSource->processMidi(r.fSourcePort, in);
                // A MIDI source is switched off after one pull even if it delivered events; its
                // record must be made active again before it is read for another tick.
                r.fActive = false;
                // Events are copied out of the source's batch into this port's own list. Two
                // sources with 3 and 2 events give 5 entries, one source after the other, hence
                // the sort below.
                for (int32_t k = 0; k < in.fCount; ++k) {
                    PlugWrap::cMidiEvent e = in.fEvents[k];
                    maskMidiDataBytes(e);
                    fEvents.push_back(e);
                }
            }
        }
        if (fSources.size() > 1 && fEvents.size() > 1)
            sortMidiEvents(fEvents.data(), fEvents.data() + fEvents.size(), fSortScratch.data(),
                           static_cast<int32_t>(fSortScratch.size()));
    } else if (fMidiBusy) {
        // A MIDI loop came back to this port while it gathers: nothing from here.
        batch.fEvents = nullptr;
        // Handing out fEvents here would expose a list that is still being filled and may yet move
        // in memory.
        batch.fCount = 0;
        return;
    }
    // The batch points into this port's list, so it stays valid until the port gathers for another
    // tick.
    batch.fCount = static_cast<int32_t>(fEvents.size());
    batch.fEvents = fEvents.empty() ? nullptr : fEvents.data();
}

void cPortData::wake(int32_t, int32_t tick)
{
    for (size_t i = 0; i < fSinks.size(); ++i)
        wakeEndpoint(fSinks[i], tick);
}

// ---- cPortManager ---------------------------------------------------------

cPortManager::cPortManager(iBlock* owner) : fOwner(owner) {}

std::shared_ptr<iPortManager> createPortManager(iBlock* block) { return std::make_shared<cPortManager>(block); }

int32_t cPortManager::findPort(const std::string& name)
{
    for (auto& p : fPorts)
        if (p.second.fName == name)
            return p.first;
    return -1;
}

// The two directions treat endpoint differently. For an input port, *endpoint must already point
// to a record of the block, which is filled in; for an output port, *endpoint is set to the record
// that the port stores.
void cPortManager::registerPort(cConnection** endpoint, const std::string& iPortName, int32_t index,
                                int32_t channels)
{
    if (findPort(iPortName) != -1)
        VEMORA_THROW(cConnectException("Port already registred", iPortName));
    // A known index under a new name replaces the port and keeps its place in fPortIndexes.
    auto old = fPorts.find(index);
    if (old != fPorts.end()) {
        fPorts.erase(old);
        fEndpoints.erase(index);
    } else {
        fPortIndexes.push_back(index);
    }
    const std::string fullName = (fOwner ? fOwner->getPath() : std::string()) + "." + iPortName;
    // Built in place in a map, whose nodes do not move, so records can hold pointers to the port.
    auto it = fPorts.emplace(std::piecewise_construct, std::forward_as_tuple(index),
                             std::forward_as_tuple(this, iPortName, fullName, channels))
                  .first;
    if (!endpoint)
        return;
    // Entered before addConnection, which looks the endpoint up by index.
    fEndpoints[index] = endpoint;
    cPortData* port = &it->second;
    if (isOutputPort(index))
        addConnection(cConnection(fOwner, index, port, index, true));
    else
        addConnection(cConnection(port, index, fOwner, index, true));
}

cPortData* cPortManager::getPortData(int32_t index)
{
    auto it = fPorts.find(index);
    return it == fPorts.end() ? nullptr : &it->second;
}

std::string cPortManager::getPortName(int32_t index, bool full)
{
    cPortData* p = getPortData(index);
    if (!p)
        return std::string();
    return full ? p->fFullName : p->fName;
}

int32_t cPortManager::getChannelCount(int32_t index)
{
    cPortData* p = getPortData(index);
    return p ? p->fChannels : 0;
}

const std::vector<cConnection>& cPortManager::getPortSources(int32_t index)
{
    cPortData* p = getPortData(index);
    return p ? p->fSources : noSources();
}

iProcessor* cPortManager::getPortProcessor(int32_t index) { return getPortData(index); }

void cPortManager::collectInputRecords(std::vector<cConnection*>& out)
{
    for (auto& e : fEndpoints)
        if (!isOutputPort(e.first) && e.second && *e.second)
            out.push_back(*e.second);
}

bool cPortManager::ownsPort(iProcessor* p) { return p && p->getOwnerPortManager() == this; }

// Tells the source end where the record lives, so r must be the stored record and not a temporary.
void cPortManager::attachSource(cConnection& r)
{
    if (!r.fSource)
        return;
    if (fOwner && r.fSource->asBlock() == fOwner) {
        auto e = fEndpoints.find(r.fSourcePort);
        if (e != fEndpoints.end() && e->second)
            *e->second = &r;
        return;
    }
    if (ownsPort(r.fSource)) {
        static_cast<cPortData*>(r.fSource)->fSinks.push_back(&r);
        return;
    }
    iPortManager* m = managerOf(r.fSource);
    // The test against this keeps the call from coming back to the same manager without end.
    if (m && m != this)
        m->addConnection(r);
}

void cPortManager::detachSource(cConnection& r)
{
    if (!r.fSource)
        return;
    if (fOwner && r.fSource->asBlock() == fOwner) {
        auto e = fEndpoints.find(r.fSourcePort);
        // Another record may have taken the endpoint over, and that one is left alone.
        if (e != fEndpoints.end() && e->second && *e->second == &r)
            *e->second = nullptr;
        return;
    }
    if (ownsPort(r.fSource)) {
        auto& sinks = static_cast<cPortData*>(r.fSource)->fSinks;
        auto it = std::find(sinks.begin(), sinks.end(), &r);
        if (it != sinks.end())
            sinks.erase(it);
        return;
    }
    iPortManager* m = managerOf(r.fSource);
    if (m && m != this)
        m->removeConnection(r);
}

void cPortManager::addConnection(const cConnection& c)
{
    if (fOwner && c.fSink && c.fSink->asBlock() == fOwner) {
        auto e = fEndpoints.find(c.fSinkPort);
        if (e == fEndpoints.end() || !e->second || !*e->second)
            return;
        cConnection* record = *e->second;
        *record = c;
        attachSource(*record);
        return;
    }
    if (ownsPort(c.fSink)) {
        cPortData* port = static_cast<cPortData*>(c.fSink);
        // push_back may move the records and leave the source ends with dangling pointers, so the
        // whole list is detached, changed and attached again. With 2 records present, 2 are
        // detached and 3 attached.
        for (auto& r : port->fSources)
            detachSource(r);
        port->fSources.push_back(c);
        for (auto& r : port->fSources)
            attachSource(r);
        return;
    }
    // The connection arrived from its sink's manager: wire the source end here.
    attachSource(const_cast<cConnection&>(c));
}

void cPortManager::removeConnection(const cConnection& c)
{
    if (fOwner && c.fSink && c.fSink->asBlock() == fOwner) {
        auto e = fEndpoints.find(c.fSinkPort);
        if (e == fEndpoints.end() || !e->second || !*e->second)
            return;
        cConnection* record = *e->second;
        detachSource(*record);
        record->reset();
        return;
    }
    if (ownsPort(c.fSink)) {
        cPortData* port = static_cast<cPortData*>(c.fSink);
        // Erasing shifts the later records, so the list is detached and attached as in
        // addConnection. If no record equals c, it is wired again as it was.
        for (auto& r : port->fSources)
            detachSource(r);
        auto it = std::find(port->fSources.begin(), port->fSources.end(), c);
        if (it != port->fSources.end())
            port->fSources.erase(it);
        for (auto& r : port->fSources)
            attachSource(r);
        return;
    }
    // The source end finds its entry by address, so c has to be the same record that was attached.
    detachSource(const_cast<cConnection&>(c));
}

}  // namespace Block
