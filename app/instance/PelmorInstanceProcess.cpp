// The instance's audio side (prepare, transport, process with its measurement), its idle tick
// and the named calls of the boot script. An instance without an engine renders silence.
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "Alert.h"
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
    showPostedAlert();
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
