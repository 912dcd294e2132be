// The engine's set-up: rows, the audio boot script, the fixed blocks around the root, the
// root hand-over, the debug monitor and the procs of the audio script.
#include "PelmorAudio.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "AllBlocks.h"
#include "Container.h"
#include "Alert.h"
#include "DspRecords.h"
#include "FileWaits.h"
#include "GuardedReads.h"
#include "LogUtils.h"
#include "MidiInBlock.h"
#include "PelmorGlobals.h"
#include "RoutingBlocks.h"
#include "VqException.h"

using namespace Block;

namespace {

// The connection that pulls a block's port, with no sink (source null when the port is unknown).
cConnection sourceConnection(iBlock* block, const std::string& portName)
{
    // The empty connection is the "unknown" answer: callers test fSource, and processBatch renders
    // nothing from the graph while both the monitor and the root output lack one.
    cConnection c;
    if (!block)
        return c;
    std::shared_ptr<iPortManager> ports = block->getPortManager();
    if (!ports)
        return c;
    const int32_t index = ports->findPort(portName);
    if (index != -1) {
        c.fSource = ports->getPortProcessor(index);
        // Source and port are set together: without a processor the port stays -1, so no index is
        // left beside a null source.
        c.fSourcePort = c.fSource ? index : -1;
    }
    return c;
}

// Wires two ports only when both resolve. A null block or an unknown port name leaves the graph as
// it is, with no error, so a renamed port shows up only as missing sound or MIDI.
void connectIfResolved(iBlock* from, const char* fromPort, iBlock* to, const char* toPort)
{
    if (!from || !to)
        return;
    cConnection c(from, fromPort, to, toPort, false);
    if (c.fSource && c.fSink)
        cConnection::attach(c);
}

// Undoes connectIfResolved: the source keeps no wire into a root that is about to go.
void disconnectIfResolved(iBlock* from, const char* fromPort, iBlock* to, const char* toPort)
{
    if (!from || !to)
        return;
    // Nothing kept the wire made earlier, so it is described again from the same blocks and port
    // names; these must match the ones given to connectIfResolved.
    cConnection c(from, fromPort, to, toPort, false);
    if (c.fSource && c.fSink)
        if (iPortManager* manager = managerOf(c.fSink))
            manager->removeConnection(c);
}

// A null block, a missing port manager and an unknown port all count as 0 channels, which prepare
// can feed straight into its buffer sizes.
int32_t portChannels(iBlock* block, const char* portName)
{
    if (!block || !block->getPortManager())
        return 0;
    const int32_t index = block->getPortManager()->findPort(portName);
    return index == -1 ? 0 : block->getPortManager()->getChannelCount(index);
}

// The reference points into params, so it is good only while that list lives. proc reads its
// arguments from index 1, so "connect" needs a list of at least three values.
const std::string& argString(const Diluculum::LuaValueList& params, size_t i, const std::string& name)
{
    if (i >= params.size())
        throw std::runtime_error("Too few arguments for proc (in audio): " + name);
    return params[i].asString();
}

double argNumber(const Diluculum::LuaValueList& params, size_t i, const std::string& name)
{
    if (i >= params.size())
        throw std::runtime_error("Too few arguments for proc (in audio): " + name);
    return params[i].asNumber();
}

// A script number as one byte: its integer part, low eight bits (NaN and infinities give 0).
uint8_t toByte(double v)
{
    // The range test comes before the cast because converting a double that does not fit in
    // int64_t is undefined. Anything beyond 1e15 also gives 0. Otherwise 3.9 gives 3, 300 gives 44
    // and -1 gives 255.
    if (!std::isfinite(v) || std::fabs(v) > 1e15)
        return 0;
    return static_cast<uint8_t>(static_cast<int64_t>(v) & 0xFF);
}

}  // namespace

// The new engine still needs init and then prepare, in that order: prepare uses the store and root
// that init sets, and process gives silence until prepare has finished.
std::shared_ptr<iAudioEngine> AudioEngine_createInstance()
{
    VEMORA_TRACE("AudioEngine_createInstance");
    return std::make_shared<cPelmorAudioEngine>();
}

// Only the store is taken from data; path, type and port layout are fixed here, so other fields a
// caller fills in have no effect.
std::shared_ptr<iBlock> createRootContainer(const std::shared_ptr<iBlockFactory>& factory,
                                            const cConstructData& data)
{
    cConstructData root;
    root.fPath = "Root";
    root.fType = "cContainer";
    root.fStore = data.fStore;
    char conf[64];
    // Gives "in,0,out,18"; the 18 agrees with the default init gives to "NumOutChannels".
    std::snprintf(conf, sizeof conf, "in,%d,out,%d", 0, 18);
    root.fConf = conf;
    root.fAddToStateSet = true;
    root.fAddToBlockSet = true;
    return factory->create(root);
}

cPelmorAudioEngine::cPelmorAudioEngine() : fBlockFactory(createBlockFactory())
{
    // Batch ticks run from 0 to 0x00FFFFFF, so -1 can match no real batch before the first one is
    // stamped.
    fOutputBatch.fTick = -1;
    fInputBatch.fTick = -1;
}

cPelmorAudioEngine::~cPelmorAudioEngine()
{
    // The float views and the listener registration go before the store does.
    fModelSyncDriveEnable.unbind();
    fProcessDriveMul.unbind();
    fMonitorGetCountMax.unbind();
    fMonitorSetCountMax.unbind();
    // Mirrors the registration in init. An engine destroyed without init has no store and a row of
    // -1, and so skips this.
    if (fStore && fListenerHandle && fRows.audioDebugMonitorPort != -1)
        fStore->removeListener(fListenerHandle, fRows.audioDebugMonitorPort, -1, this);
    // What refers to the graph goes before the graph: the monitor connection, the Lua state (whose
    // procs use this engine and its root), the output connection and the surrounding blocks, with
    // the root last.
    fDebugMonitor.reset();
    fLuaState.reset();
    fRootOutput.reset();
    fAudioIn.reset();
    fNoteOnOff.reset();
    fMidiIn.reset();
    fRoot.reset();
}

// Both row helpers use fStore unchecked, so they may be called only after init.
void cPelmorAudioEngine::setRow(int32_t row, float value) { fStore->setFloat(row, value); }
float cPelmorAudioEngine::getRow(int32_t row) const { return fStore->getFloat(row); }

// The order matters: rows first, since everything later refers to them by index; then the root,
// which the boot script fills through proc; then the blocks around it; and last the row that
// publishes the root.
void cPelmorAudioEngine::init(std::shared_ptr<Model::iStore> store,
                              std::shared_ptr<Model::iObserverHandle> listenerHandle,
                              std::shared_ptr<Model::iObserverHandle> parameterHandle,
                              std::shared_ptr<cDriveManager> driveManager)
{
    cTraceScope scope(true);
    scope.enter("cPelmorAudioEngine::init");
    fStore = std::move(store);
    fListenerHandle = std::move(listenerHandle);
    fParameterHandle = std::move(parameterHandle);
    fDriveManager = std::move(driveManager);
    Model::iStore& s = *fStore;

    sRows& r = fRows;
    // Names are resolved once here; the audio code then reaches its rows by index and does no name
    // lookup for them per buffer.
    r.monitorSetCountMax = Model::findOrCreateFloat(s, "MonitorSetCountMax", 0);
    r.monitorGetCountMax = Model::findOrCreateFloat(s, "MonitorGetCountMax", 0);
    r.processDriveMul = Model::findOrCreateFloat(s, "ProcessDriveMul", 1);
    r.modelSyncDriveEnable = Model::findOrCreateFloat(s, "ModelSyncDriveEnable", 1);
    r.timeStamp = Model::findOrCreateFloat(s, "TimeStamp", 0);
    r.sampleRate = Model::findOrCreateFloat(s, "SampleRate", 44100);
    r.hostTempo = Model::findOrCreateFloat(s, "HostTempo", 120);
    r.hostTimeSign = Model::findOrCreateString(s, "HostTimeSign", "4/4");
    r.hostTimeSignRatio = Model::findOrCreateFloat(s, "HostTimeSignRatio", 1);
    r.hostIsPlaying = Model::findOrCreateFloat(s, "HostIsPlaying", 0);
    r.hostPosition = Model::findOrCreateFloat(s, "HostPosition", 0);
    r.hostResyncPosition = Model::findOrCreateFloat(s, "HostResyncPosition", 0);
    r.hostResyncBeatPosition = Model::findOrCreateFloat(s, "HostResyncBeatPosition", 0);
    r.hostResyncTimeStamp = Model::findOrCreateFloat(s, "HostResyncTimeStamp", 0);
    r.hostPositionBeat = Model::findOrCreateFloat(s, "HostPositionBeat", 0);
    r.hostPositionFrac = Model::findOrCreateFloat(s, "HostPositionFrac", 0);
    r.hostMarkFirstBeat = Model::findOrCreateFloat(s, "HostMarkFirstBeat", 0);
    r.hostFirstBeatOffset = Model::findOrCreateFloat(s, "HostFirstBeatOffset", 0);
    r.forceResync = Model::findOrCreateFloat(s, "ForceResync", 0);
    r.overrideHostTransport = Model::findOrCreateFloat(s, "OverrideHostTransport", 0);
    r.numInChannels = Model::findOrCreateFloat(s, "NumInChannels", 0);
    r.numOutChannels = Model::findOrCreateFloat(s, "NumOutChannels", 18);
    // Only a row created here is given the null. swapRootIfChanged reads a null or empty row as
    // "no new root".
    if ((r.audioRootPtr = s.find("AudioRootPtr")) == -1) {
        r.audioRootPtr = s.findOrCreate("AudioRootPtr", 1);
        s.setData(r.audioRootPtr, nullptr, 0);
    }
    r.audioRootPtrCount = Model::findOrCreateFloat(s, "AudioRootPtrCount", 0);
    r.audioDebugMonitorPort = Model::findOrCreateString(s, "AudioDebugMonitorPort", "");
    r.verboseTraceAudio = Model::findOrCreateFloat(s, "VerboseTraceAudio", 0);
    r.lastMidiInMessage = Model::findOrCreateFloat(s, "LastMidiInMessage", 0);

    fMonitorSetCountMax.bind(fStore, r.monitorSetCountMax);
    fMonitorGetCountMax.bind(fStore, r.monitorGetCountMax);
    // processBody reads these two through their views for every host buffer: the multiplier sets
    // how many engine frames one buffer stands for, the other is passed on to the model sync.
    fProcessDriveMul.bind(fStore, r.processDriveMul, fParameterHandle);
    fModelSyncDriveEnable.bind(fStore, r.modelSyncDriveEnable, fParameterHandle);
    if (fListenerHandle)
        s.addListener(fListenerHandle, r.audioDebugMonitorPort, -1, this);

    fGlobals = getPelmorGlobals();

    cConstructData rootData;
    rootData.fStore = fStore;
    // Must exist before the script runs: "createBlock" and "connect" work directly on fRoot.
    fRoot = createRootContainer(fBlockFactory, rootData);

    // Without the script the engine still comes up with an empty root; fLuaState stays null, which
    // is why its later uses test it.
    if (fGlobals && fGlobals->resourceExists("app", "AudioBoot.lua", true)) {
        std::string text;
        fGlobals->getTextResource("app", "AudioBoot.lua", true, text);
        fLuaState = createLuaWithModelConnection(fStore, fGlobals, this, nullptr, true);
        const std::string chunkName = fGlobals->getFullPath("app", "AudioBoot.lua", true);
        // A failing script does not end init: blocks it had already made stay in the root, and the
        // remaining set-up still runs. bad_alloc is caught first because it is itself a
        // std::exception.
        try {
            fLuaState->doString(text, chunkName);
        } catch (const std::bad_alloc& e) {
            alert(getFatalErrorText(true) + "cPelmorAudioEngine::init() AudioBoot.txt exception: exception: " +
                  e.what());
        } catch (const std::exception& e) {
            const std::string cause = std::string("cPelmorAudioEngine::init() AudioBoot.txt exception: exception: ") +
                                      e.what();
            // Once exit has begun, what stopped the script (the exit signal, passed through it as an
            // error text) is no error: the opening stops at its next stage.
            if (filewaits::exiting())
                tracePrintf("cPelmorAudioEngine::init: AudioBoot.lua stopped, the process exits (%s)", e.what());
            // A file that did not answer is no broken install: say which rather than ask for a new one.
            else if (isGuardedReadStallText(e.what()))
                alert("Some of the instrument's files did not answer in time (a disk or network share that stopped "
                      "responding?), so its sound could not be fully built. Its settings in the project are kept; "
                      "open the instrument again once the files answer.\r\n\r\n Error information:\r\n\r\n" +
                      cause);
            else
                alert(getFatalErrorText(false) + cause);
        } catch (...) {
            if (filewaits::exiting())
                tracePrintf("cPelmorAudioEngine::init: AudioBoot.lua stopped, the process exits");
            else
                alert(getFatalErrorText(false) +
                      "cPelmorAudioEngine::init() AudioBoot.txt exception:unknown exception");
        }
        // Asked once, after the script ended or failed. processBatch calls the global "process" by
        // this flag, so defining it later has no effect.
        Diluculum::LuaValueList result = fLuaState->doString("return process ~= nil", "");
        fLuaHasProcess = !result.empty() && result[0].type() == LUA_TBOOLEAN && result[0].asBoolean();
    }
    // A finished root goes live with its pass-through ports bypassed, like any root handed to
    // the audio thread.
    if (auto* container = dynamic_cast<cContainer*>(fRoot.get()))
        container->optimise();

    // The fixed blocks around the root.
    cConstructData midiInData;
    midiInData.fPath = "MidiIn";
    midiInData.fType = "cMidiIn";
    midiInData.fStore = fStore;
    midiInData.fAddToStateSet = true;
    midiInData.fAddToBlockSet = true;
    // The block gets the address of fBatchMidi, which processBatch refills before each wake, so
    // the vector must stay this same member for the block's whole life.
    fMidiIn = createMidiInBlock(midiInData, &fBatchMidi);

    cConstructData toolData;
    toolData.fPath = "MidiInNoteOnNoteOff";
    toolData.fType = "cMidiTool";
    toolData.fStore = fStore;
    toolData.fListenerHandle = fListenerHandle;
    toolData.fParameterHandle = fParameterHandle;
    toolData.fModelPrefix = "MidiInNoteOnNoteOff_";
    fNoteOnOff = fBlockFactory->create(toolData);

    // MIDI runs from MidiIn through the note tool into the root. Only the second wire touches the
    // root, so only that one is remade when the root changes.
    connectIfResolved(fMidiIn.get(), "outMidi", fNoteOnOff.get(), "inMidi");
    connectIfResolved(fNoteOnOff.get(), "outMidi", fRoot.get(), "inMidi");

    cConstructData audioInData;
    audioInData.fPath = "AudioIn";
    audioInData.fType = "cAudioIn";
    audioInData.fStore = fStore;
    audioInData.fAddToStateSet = true;
    audioInData.fAddToBlockSet = true;
    // Like MidiIn, this block is given a pointer to an engine member: processBody fills
    // fInputBatch, and processBatch wakes the block when it finds signal there.
    fAudioIn = createAudioInBlock(audioInData, &fInputBatch);

    fRootOutput = sourceConnection(fRoot.get(), "outAudio");

    // The row holds addresses of shared_ptr objects, not of blocks: here one pointer, to the
    // member fRoot. swapRootIfChanged casts back to the same type, so any publisher must store the
    // same kind of pointer.
    fRootPointers.assign(1, &fRoot);
    s.setData(r.audioRootPtr, fRootPointers.data(),
              static_cast<int32_t>(fRootPointers.size() * sizeof(void*)));

    r.blockReflectionCSV = Model::findOrCreateString(s, "BlockReflectionCSV", "");
    // Differs from both 0 and 1, so the first processBody treats the override row as changed and
    // either anchors the engine's own transport or asks for a resync.
    fLastOverride = -1.0f;
    std::memset(fNoteOn, 0, sizeof fNoteOn);
    // Fetched now because reportAudioError builds its message on the audio thread.
    fAudioAlertPrefix = getFatalErrorText(false);
}

// Takes over a root that another party has published in the row. Called from prepare, before
// channel counts and the drive list are taken from the root. Only the first pointer in the row is
// used.
void cPelmorAudioEngine::swapRootIfChanged()
{
    std::vector<void*> pointers;
    Model::getRawDataPointers(fStore, fRows.audioRootPtr, pointers);
    if (pointers.empty() || pointers[0] == nullptr)
        return;
    fRootPointers.clear();
    for (void* p : pointers)
        fRootPointers.push_back(static_cast<std::shared_ptr<iBlock>*>(p));
    // A reference to the publisher's own shared_ptr, not a copy. When the row still points at
    // fRoot the two are equal and nothing happens.
    const std::shared_ptr<iBlock>& published = *fRootPointers[0];
    if (!published || published == fRoot)
        return;
    // Must come before the assignment below, which may release the last hold on the old root while
    // the note tool and the audio input still have wires into it.
    disconnectIfResolved(fNoteOnOff.get(), "outMidi", fRoot.get(), "inMidi");
    disconnectIfResolved(fAudioIn.get(), "out", fRoot.get(), "inAudio");
    fRoot = published;
    // The row points at our own root from now on: the publisher may let its pointer go once
    // the count below has grown.
    fRootPointers.assign(1, &fRoot);
    fStore->setData(fRows.audioRootPtr, fRootPointers.data(),
                    static_cast<int32_t>(fRootPointers.size() * sizeof(void*)));
    connectIfResolved(fNoteOnOff.get(), "outMidi", fRoot.get(), "inMidi");
    connectIfResolved(fAudioIn.get(), "out", fRoot.get(), "inAudio");
    fRootOutput = sourceConnection(fRoot.get(), "outAudio");
    // The count is the publisher's signal, so it grows only once fRoot holds its own share and the
    // row no longer uses the publisher's pointer.
    setRow(fRows.audioRootPtrCount, getRow(fRows.audioRootPtrCount) + 1);
    // The monitor pointed into the old root: look its port up again in the new one.
    objectChanged(fRows.audioDebugMonitorPort, -1);
}

// Sizes everything the audio thread uses and restarts the frame count. Needs init first; it may be
// called again, and then drops MIDI still pending.
void cPelmorAudioEngine::prepare(int numIn, int numOut, float sampleRate)
{
    cTraceScope scope(true);
    scope.enter("cPelmorAudioEngine::prepare");
    // Written as a negated range so that NaN, which fails both comparisons, is refused too. A
    // refused rate falls back to the previous one, or to 44100 on the first call.
    if (!(sampleRate >= 500.0f && sampleRate <= 500000.0f)) {
        VEMORA_TRACE("Warning! Ignoring bogus sample rate info received from host!");
        sampleRate = fSampleRate > 0.0f ? fSampleRate : 44100.0f;
    }
    if (sampleRate != fSampleRate) {
        fSampleRate = sampleRate;
        setRow(fRows.sampleRate, sampleRate);
    }
    VEMORA_TRACE("Sample rate: %f", static_cast<double>(fSampleRate));
    numIn = numIn < 0 ? 0 : numIn;
    numOut = numOut < 0 ? 0 : numOut;
    setRow(fRows.numInChannels, static_cast<float>(numIn));
    setRow(fRows.numOutChannels, static_cast<float>(numOut));
    VEMORA_TRACE("Channel config: %d In -> %d Out", numIn, numOut);

    swapRootIfChanged();

    fRootOutChannels = portChannels(fRoot.get(), "outAudio");
    // Wide enough for both sides: a root with 18 outputs and a stereo host give 18 channels, of
    // which processBody copies the first 2.
    fOutputBatch.setChannelCount(std::max(fRootOutChannels, numOut));
    // The first 64 frames the host receives are read from this buffer before any batch has run, so
    // it has to start silent.
    fOutputBatch.clear();
    fRootInChannels = portChannels(fRoot.get(), "inAudio");
    fInputBatch.setChannelCount(std::max(fRootInChannels, numIn));
    fInputBatch.clear();
    fFramesInBatch = 0;

    fRoot->prepare(fSampleRate);
    // As large as the pending list, so even a batch in which every pending event falls due does
    // not make processBatch allocate.
    fBatchMidi.reserve(kPendingMidiCapacity);
    // These three sit outside the root, so they and their ports are prepared separately.
    for (const std::shared_ptr<iBlock>& block : {fMidiIn, fNoteOnOff, fAudioIn}) {
        block->prepare(fSampleRate);
        prepareAllPorts(block->getPortManager(), fSampleRate);
    }
    // driveAll works from this list in each batch, so it is rebuilt after a possible root swap.
    if (fDriveManager)
        fDriveManager->rebuildListForRoot(fRoot.get());
    // No batches have passed yet, so the sync runs with a time step of 0.
    if (fLuaState)
        fLuaState->sendNotifications(0.0f, getRow(fRows.modelSyncDriveEnable) == 1.0f);
    // Looked up without creating it: a missing row means one sync per host buffer instead of one
    // before each batch. Read only here, so a change waits for the next prepare.
    const int32_t doSync = fStore->find("DoSyncEveryBatch");
    fSyncEveryBatch = doSync != -1 && fStore->getFloat(doSync) != 0.0f;

    // appendPending takes the current size as its limit. Before the first prepare that is 0, so a
    // "pushMidiEvent" from the boot script is counted as dropped.
    fPending.resize(kPendingMidiCapacity);
    fPendingScratch.resize(kPendingMidiCapacity);
    fPendingCount = 0;
    fFramesProcessed = 0;
    fBatchStartFrame = 0;
    fFramesSinceSync = 0;
    // The frame count starts over: the next transport report places the transport again.
    fAnchored = false;
    // Set last: process clears the host's outputs while this is false, and from here on
    // updateTransport leaves the time-signature text to update.
    fPrepared = true;
}

// Resolves the monitor text into a connection that processBatch pulls instead of the root output.
// "Root/A/B.out" gives block "A/B" and port "out".
void cPelmorAudioEngine::objectChanged(int32_t row, int32_t)
{
    if (row != fRows.audioDebugMonitorPort)
        return;
    // Cleared before parsing, so each early return below means the normal root output is heard.
    fDebugMonitor.reset();
    std::string text;
    fStore->getString(row, text);
    // "Root/" + block path + "." + port name; anything else leaves the monitor off.
    static const char kPrefix[] = "Root/";
    const size_t prefixLength = sizeof kPrefix - 1;
    if (text.size() <= prefixLength || text.compare(0, prefixLength, kPrefix) != 0)
        return;
    // The last dot splits block from port, so a block path may itself contain dots. A dot right
    // after the prefix, as in "Root/.out", names no block and is refused.
    const size_t dot = text.rfind('.');
    if (dot == std::string::npos || dot <= prefixLength || !fRoot || !fRoot->asConstruct())
        return;
    std::shared_ptr<iBlock> block = fRoot->asConstruct()->getBlock(text.substr(prefixLength, dot - prefixLength));
    if (block)
        fDebugMonitor = sourceConnection(block.get(), text.substr(dot + 1));
}

// Runs one call from the script. Too few arguments or an unknown name throws; during the boot
// script, init's handlers turn what escapes the script into an alert.
void cPelmorAudioEngine::proc(const std::string& name, const Diluculum::LuaValueList& params,
                              Diluculum::LuaValueList& results)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("cPelmorAudioEngine::proc");
    if (name == "createBlock") {
        cConstructData data;
        // The block's own path carries the prefix, while addBlock below registers it under the
        // bare name: "Osc" becomes path "Root/Osc" but is added as "Osc".
        data.fPath = "Root/" + argString(params, 1, name);
        data.fType = argString(params, 2, name);
        data.fConf = argString(params, 3, name);
        data.fModelPrefix = argString(params, 4, name);
        // The two flags are optional and default to true; the four texts before them are required,
        // and a short list throws before any block is made.
        data.fAddToStateSet = params.size() > 5 ? params[5].asBoolean() : true;
        data.fAddToBlockSet = params.size() > 6 ? params[6].asBoolean() : true;
        data.fStore = fStore;
        data.fListenerHandle = fListenerHandle;
        data.fParameterHandle = fParameterHandle;
        data.fGlobals = fGlobals;
        data.fDriveManager = fDriveManager;
        data.fDriveRoot = fRoot.get();
        std::shared_ptr<iBlock> block = fBlockFactory->create(data);
        fRoot->asConstruct()->addBlock(params[1].asString(), block);
    } else if (name == "connect") {
        const std::string& from = argString(params, 1, name);
        const std::string& to = argString(params, 2, name);
        fRoot->asConstruct()->connect(from, to);
    } else if (name == "pushMidiEvent") {
        const double time = argNumber(params, 1, name);
        PlugWrap::cMidiEvent event{};
        event.status = toByte(argNumber(params, 2, name));
        // Data bytes are cut to seven bits, so 200 becomes 72; the status byte keeps all eight,
        // since its top bit marks it as a status.
        event.data1 = toByte(argNumber(params, 3, name)) & 0x7F;
        event.data2 = toByte(argNumber(params, 4, name)) & 0x7F;
        event.spare = toByte(argNumber(params, 5, name));
        // Tested after all arguments are read, so a short list still throws, whereas a NaN or
        // infinite time just discards the event.
        if (!std::isfinite(time))
            return;
        // Far-off times wait (or fall due) like any other: keep them within 2^62 frames.
        const double limit = 4.6e18;
        const int64_t frame = static_cast<int64_t>(time < -limit ? -limit : (time > limit ? limit : time));
        // The time is an absolute frame since the last prepare, not an offset in a buffer; one
        // already past plays in the next batch. These events bypass mergeMidiInput, so they
        // neither update fNoteOn nor get its held-note repair.
        appendPending(frame, event);
    } else if (name == "getLatencySamples") {
        const double latency = argNumber(params, 1, name);
        // The rate comes from the row rather than fSampleRate, which is still 0 when the boot
        // script asks before the first prepare.
        results.push_back(Diluculum::LuaValue(static_cast<double>(
            latencyToSamples(static_cast<float>(latency), getRow(fRows.sampleRate), kBatchFrames))));
    } else {
        VEMORA_THROW(std::runtime_error("No such proc (in audio): " + name));
    }
}
