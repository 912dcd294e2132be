// The instance's audio side (prepare, transport, process with its measurement), its idle tick
// and the named calls of the boot script. An instance without an engine renders silence.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "AEWavSample.h"
#include "Alert.h"
#include "FileWaits.h"
#include "GGUI.h"
#include "IOResourceInstance.h"
#include "LogUtils.h"
#include "PelmorAudio.h"
#include "PelmorGlobals.h"
#include "PelmorInstance.h"

namespace {

// The measurement's clock. Durations are not measured yet: every call lasts 0, and the history
// receives zeros at its pace.
int64_t measureClock() { return 1; }

void silence(int numFrames, float** channels, int numOut) {
    if (!channels || numFrames <= 0)
        return;
    for (int k = 0; k < numOut; ++k)
        if (channels[k])
            std::memset(channels[k], 0, static_cast<size_t>(numFrames) * sizeof(float));
}

// The script argument at i (after the proc name), nil when the script gave fewer.
const Diluculum::LuaValue& procArgument(const Diluculum::LuaValueList& params, size_t i) {
    return i < params.size() ? params[i] : Diluculum::Nil;
}

}  // namespace

void cPelmorInstance::prepare(int numIn, int numOut, float sampleRate, int maxFramesPerCall) {
    (void)maxFramesPerCall;
    cTraceScope scope(isTraceEnabled());
    scope.enter("cPelmorInstance::prepare");
    // Read here, off the audio thread: getFatalErrorText locks.
    fProcessAlertPrefix[0] = getFatalErrorText(false);
    fProcessAlertPrefix[1] = getFatalErrorText(true);
    if (!fEngine)
        return;
    try {
        fEngine->prepare(numIn, numOut, sampleRate);
    } catch (const std::bad_alloc& e) {
        alert(getFatalErrorText(true) + "cPelmorInstance::prepare exception: " + e.what());
    } catch (const std::exception& e) {
        alert(getFatalErrorText(false) + "cPelmorInstance::prepare exception: " + e.what());
    } catch (...) {
        alert(getFatalErrorText(false) + "cPelmorInstance::prepareunknown exception");
    }
}

void cPelmorInstance::updateTransport(float tempo, int timeSigNumerator, int timeSigDenominator, bool playing,
                                      double ppqPosition, bool jumped) {
    cTraceScope scope(isTraceEnabled());
    scope.enter("cPelmorInstance::updateTransport");
    if (fEngine)
        fEngine->updateTransport(tempo, timeSigNumerator, timeSigDenominator, playing, ppqPosition, jumped);
}

void cPelmorInstance::stopTransport() {
    cTraceScope scope(true);
    scope.enter("cPelmorInstance::stopTransport");
    if (fEngine)
        fEngine->stopTransport();
}

void cPelmorInstance::process(int numFrames, float** channels, int numIn, int numOut, int eventCount,
                              const PlugWrap::cMidiEvent* events) {
    // Hot path: nothing but the flag test while verbose tracing is off.
    const bool verbose = isTraceEnabled();
    cTraceScope scope(verbose);
    if (verbose)
        scope.enter("cPelmorInstance::process");
    // Store values this call lets go of are freed by the idle tick, not here.
    Model::cRealTimeScope realTime;
    if (!fEngine) {
        silence(numFrames, channels, numOut);
        return;
    }
    if (fMeasuring && fMeasuredCalls > 32) {
        fProcessTimeHistory.push(0.0f);
        fTotalTime = 0;
        fLongestTime = 0;
        fMeasuredCalls = 0;
    }
    if (fMeasuring && ++fNestingDepth == 1)
        fCallStart = measureClock();

    // Never a box on the audio thread: the text waits for the message thread (idle). It is
    // built inside the handler, while the exception's text still exists.
    char text[kPostedAlertMaxBytes];
    text[0] = 0;
    try {
        if (fStore && fQueuedHandle)
            fStore->flushObserver(fQueuedHandle);
        if (fLuaConnection)
            fLuaConnection->sendNotifications(0.0f, true);
        if (processMayWaitForKit())
            waitForKit();
        fEngine->process(numFrames, channels, numIn, numOut, eventCount, events);
    } catch (const std::bad_alloc& e) {
        std::snprintf(text, sizeof text, "%scPelmorInstance::process exception: %s",
                      fProcessAlertPrefix[1].c_str(), e.what());
    } catch (const std::exception& e) {
        std::snprintf(text, sizeof text, "%scPelmorInstance::process exception: %s",
                      fProcessAlertPrefix[0].c_str(), e.what());
    } catch (...) {
        std::snprintf(text, sizeof text, "%scPelmorInstance::processunknown exception",
                      fProcessAlertPrefix[0].c_str());
    }
    if (text[0] != 0) {
        // The measurement's end does not run: the depth stays raised until
        // "MeasurePerformance" is written again.
        if ((fProcessErrorCount++ & 1023) == 0)
            tracePrintf("cPelmorInstance::process: exception (%lld so far): %s",
                        static_cast<long long>(fProcessErrorCount), text);
        postAlert(text);
        silence(numFrames, channels, numOut);
        return;
    }

    if (fMeasuring && fNestingDepth > 0 && --fNestingDepth == 0) {
        const int64_t duration = measureClock() - fCallStart;
        fTotalTime += duration;
        ++fMeasuredCalls;
        if (duration > fLongestTime)
            fLongestTime = duration;
        fCallStart = 0;
    }
}

void cPelmorInstance::idle() {
    Model::freeDeferredReleases();
    if (fEngine)
        fEngine->update();
    if (fGUI)
        fGUI->idle();
    findKitLoadingRows();
    if (fIdleTicks.load(std::memory_order_relaxed) < kKitReadyIdleTicks)
        fIdleTicks.fetch_add(1, std::memory_order_release);
    // The log says when a kit that was loading is in: what a user (or a host's test) waits for
    // before an export in a host that never says it renders offline.
    if (fStore) {
        const bool ready = kitRowsSayReady();
        if (!ready && !fKitLoadingSince)
            fKitLoadingSince = std::chrono::steady_clock::now();
        else if (ready && fKitLoadingSince) {
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - *fKitLoadingSince;
            fKitLoadingSince.reset();
            tracePrintf("cPelmorInstance: the kit is in (loaded in %.1f s)", took.count());
        }
    }
    showPostedAlert();
}

void cPelmorInstance::findKitLoadingRows() {
    if (!fStore)
        return;
    const int32_t count = fStore->getObjectCount();
    if (count == fKitRowsScannedAt)
        return;
    fKitRowsScannedAt = count;
    static const char kSuffix[] = "LoadingData";
    const size_t suffixLength = sizeof kSuffix - 1;
    int32_t found = 0;
    for (int32_t row = 0; row < count && found < kMaxKitLoadingRows; ++row) {
        const char* name = fStore->getName(row);
        const size_t length = name ? std::strlen(name) : 0;
        if (length >= suffixLength && std::strcmp(name + length - suffixLength, kSuffix) == 0) {
            const std::string prefix(name, length - suffixLength);
            sKitRows& rows = fKitRows[found++];
            rows.loading.store(row, std::memory_order_relaxed);
            rows.requests.store(fStore->find(prefix + "KitRequests"), std::memory_order_relaxed);
            rows.loaded.store(fStore->find(prefix + "LoadedRequests"), std::memory_order_relaxed);
        }
    }
    fKitLoadingRowCount.store(found, std::memory_order_release);
}

bool cPelmorInstance::isKitReady() {
    // Changes still queued for the blocks (a new kit piece, say) reach them first; they would
    // reach them at the next batch anyway.
    if (fParameterHandle)
        fStore->flushObserver(fParameterHandle);
    if (fListenerHandle)
        fStore->flushObserver(fListenerHandle);
    if (fIdleTicks.load(std::memory_order_acquire) < kKitReadyIdleTicks)
        return false;
    return kitRowsSayReady();
}

bool cPelmorInstance::kitRowsSayReady() const {
    // A sampler's kit is in when its tick cleared "LoadingData" and had seen every request
    // made so far: a request that came while the tick cleared it is not.
    const int32_t count = fKitLoadingRowCount.load(std::memory_order_acquire);
    for (int32_t i = 0; i < count; ++i) {
        const sKitRows& rows = fKitRows[i];
        if (fStore->getFloat(rows.loading.load(std::memory_order_relaxed)) != 0.0f)
            return false;
        const int32_t requests = rows.requests.load(std::memory_order_relaxed);
        const int32_t loaded = rows.loaded.load(std::memory_order_relaxed);
        if (requests >= 0 && loaded >= 0 && fStore->getFloat(loaded) != fStore->getFloat(requests))
            return false;
    }
    return true;
}

bool cPelmorInstance::isKitGivenUp() const {
    const int32_t count = fKitLoadingRowCount.load(std::memory_order_acquire);
    if (count != fKitGaveUpCount)
        return false;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t requests = fKitRows[i].requests.load(std::memory_order_relaxed);
        if (requests != fKitGaveUpRows[i] || fStore->getFloat(requests) != fKitGaveUpRequests[i])
            return false;
    }
    return true;
}

void cPelmorInstance::rememberKitGivenUp() {
    const int32_t count = fKitLoadingRowCount.load(std::memory_order_acquire);
    for (int32_t i = 0; i < count; ++i) {
        fKitGaveUpRows[i] = fKitRows[i].requests.load(std::memory_order_relaxed);
        fKitGaveUpRequests[i] = fStore->getFloat(fKitGaveUpRows[i]);
    }
    fKitGaveUpCount = count;
}

void cPelmorInstance::waitForKit() {
    // Offline there is time: a block that would play before the idle ticks have swapped the
    // kit in and loaded it waits for them, so a render is the same however soon it starts.
    // Each kit asked for gets its wait, whatever blocks (offline or not) came since the last
    // one ran out.
    if (!fStore)
        return;
    if (isKitReady()) {
        fKitGaveUpCount = -1;
        return;
    }
    if (isKitGivenUp())
        return;
    const auto start = std::chrono::steady_clock::now();
    const filewaits::cScope waiting;
    while (!isKitReady()) {
        // Exit waits for this call: the render will not be heard.
        if (filewaits::exiting())
            return;
        if (std::chrono::steady_clock::now() - start > fKitWaitLimit) {
            rememberKitGivenUp();
            // Offline the log may be written here.
            cAudioThreadLogMute offline(false);
            tracePrintf("cPelmorInstance::process: the kit was still not in after %.1f s of an offline render; "
                        "playing on without it",
                        static_cast<double>(fKitWaitLimit.count()) / 1000.0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void cPelmorInstance::proc(const std::string& name, const Diluculum::LuaValueList& params,
                           Diluculum::LuaValueList& results) {
    (void)results;
    if (name == "restartAsAdmin") {
        const Diluculum::LuaValue& argument = procArgument(params, 1);
        std::string text;
        if (argument.type() != LUA_TNIL)
            text = argument.asString();
        VEMORA_TRACE("cPelmorInstance::proc restartAsAdmin: %s", text.empty() ? "(no arguments)" : text.c_str());
        if (!fGlobals)
            return;
        if (iIOResourceInstance* io = fGlobals->getIOResourceInstance())
            io->restartAsAdmin(text.empty() ? nullptr : text.c_str());
    } else if (name == "testme") {
        (void)procArgument(params, 1).asNumber();
        (void)procArgument(params, 2).asString();
    } else if (name == "OnVolumeChange") {
        (void)procArgument(params, 1).asNumber();
    }
}
