#pragma once
// Plays MIDI through the plug-in the way a host does: the reboot proxy over an app domain
// folder, a small standalone host, latency compensation, transport, idle ticks between
// buffers, and output handed on as it is rendered.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Alert.h"
#include "KitRender.h"
#include "platform/PlugWrap/PlugWrap.h"

class cPlugWrapRebootProxy;
class cPelmorInstance;
namespace Model {
class iStore;
}

namespace plugrender {

using kitrender::BlockSink;
using kitrender::sTimedEvent;

// The host that the plug-in sees: a standalone program named "pelmor-render" that takes no
// automation back.
class cRenderHost : public PlugWrap::iHost {
public:
    bool beginEditParam(int) override { return true; }
    void setEditParam(int, float) override {}
    void endEditParam(int) override {}
    std::string getWrapperType() override { return "Standalone"; }
    std::string getHostName() override { return "pelmor-render"; }
    std::string getCommandLine() override { return std::string(); }
    void requestReboot(int) override {}
    void* getHostObject() override { return nullptr; }
};

// An alert's text as one line for a tool's stderr: the reason alone (without the window's
// advice ahead of it), line ends as spaces, and bytes that are no printable text as \xNN.
std::string alertAsLine(const std::string& text);

// Keeps the text of every alert instead of showing a box.
class cAlertRecorder : public iAlertHandler {
public:
    bool showAlert(const std::string& caption, const std::string& text) override;
    std::vector<std::string> fTexts;
};

struct sRenderStats {
    int64_t frames = 0;      // output frames handed on
    double cpuSeconds = 0;   // the render's CPU time, without the sink's
};

class cPlugRenderer {
public:
    // Points the app domain at appDir (the other domains at `domains`, when given) and boots
    // the plug-in. Throws std::runtime_error for a folder that does not exist and with the
    // alert's text when the boot shows one. With freshGlobals false, process globals that are
    // still alive (another renderer's over the same folder) are shared, as a second plug-in
    // instance in a host shares them.
    explicit cPlugRenderer(const std::string& appDir,
                           const std::vector<std::pair<std::string, std::string>>& domains = {},
                           bool freshGlobals = true);
    ~cPlugRenderer();
    cPlugRenderer(const cPlugRenderer&) = delete;
    cPlugRenderer& operator=(const cPlugRenderer&) = delete;

    PlugWrap::iPlug& getPlug();
    // The instance behind the proxy now; null when it is not one of ours.
    cPelmorInstance* getInstance() const;
    std::shared_ptr<Model::iStore> getStore() const;
    double getBootSeconds() const { return fBootSeconds; }
    // Alerts shown since the boot ended, with the one the audio thread may have posted.
    std::vector<std::string> takeAlerts();
    // Whether an alert was shown since the last takeAlerts (posted ones show at idle ticks).
    bool hasNewAlerts() const { return fAlerts.fTexts.size() > fAlertsSeen; }

    // The index of the host parameter of that name (regardless of case), or -1.
    int findParam(const std::string& name);
    std::vector<std::string> getParamNames();
    // "NAME=VALUE" with VALUE a normalised value in 0..1. Throws std::runtime_error naming an
    // unknown parameter or a bad value.
    void setParamText(const std::string& assignment);

    // Applies a state blob's bytes; throws std::runtime_error with the reason for a refused one.
    void setStateBlob(const std::vector<uint8_t>& blob);
    std::vector<uint8_t> getStateBlob();

    // prepare with the plug-in's output channels and no input.
    void prepare(float sampleRate, int blockFrames);
    // Idle ticks with short sleeps until every "...LoadingData" row holds 0. Throws
    // std::runtime_error after the timeout.
    void waitForKit(double timeoutSeconds = 60.0);

    int getChannelCount() const { return fChannels; }
    std::vector<std::string> getChannelNames();
    // The frames that the output lags the MIDI, dropped from the start of every render.
    int getLatency() const { return fLatency; }

    // Runs before (true) and after (false) every process call (tests watch the audio work).
    using ProcessHook = std::function<void(bool before)>;
    void setProcessHook(ProcessHook hook) { fProcessHook = std::move(hook); }

    // A jump of the transport: from the host buffer that holds output frame `frame` (counted as
    // the events are), the position goes on from `quarters`, and that buffer reports the jump.
    struct sTransportJump {
        int64_t frame = 0;
        double quarters = 0.0;
    };
    // Used by the following renders; the jumps are taken in frame order.
    void setTransportJumps(std::vector<sTransportJump> jumps);

    // Plays the events (frames from the start of the song at the prepared rate) in host
    // buffers of the prepared size, with the transport running at bpm from the song's start,
    // and hands on frames of output lined up with the MIDI: channels[c][0..n) per call, valid
    // during the call. What the sink throws ends the render (kitrender::sEndOfRender: as a
    // finished one).
    sRenderStats render(const std::vector<sTimedEvent>& events, double bpm, int64_t frames, const BlockSink& sink);
    // The same into out: one vector per channel, frames long.
    sRenderStats render(const std::vector<sTimedEvent>& events, double bpm, int64_t frames,
                        std::vector<std::vector<float>>& out);
    // With the transport's tempo and position following a song's tempo map: every buffer
    // reports the tempo at its first frame and the position the map gives there.
    sRenderStats render(const std::vector<sTimedEvent>& events, const kitrender::cTempoMap& tempo, int64_t frames,
                        const BlockSink& sink);

private:
    cRenderHost fHost;
    cAlertRecorder fAlerts;
    std::unique_ptr<cPlugWrapRebootProxy> fProxy;
    double fBootSeconds = 0;
    size_t fAlertsSeen = 0;
    float fSampleRate = 48000.0f;
    int fBlockFrames = 512;
    int fChannels = 0;
    int fLatency = 0;
    bool fPrepared = false;
    ProcessHook fProcessHook;
    std::vector<std::vector<float>> fBuffers;
    std::vector<float*> fPointers;
    std::vector<const float*> fSinkPointers;
    std::vector<PlugWrap::cMidiEvent> fEvents;
    std::vector<sTransportJump> fJumps;
};

}  // namespace plugrender
