/*
 * Boots the plug-in from an app folder without a host and renders it offline. The constructor
 * checks the folder, points the app domain at it and makes the proxy, collecting alerts so that a
 * failed boot becomes one exception. After that, prepare must come before render, because it sets
 * the rate, block size, latency and buffers that render uses. Render then feeds events and
 * transport to the plug-in buffer by buffer, ticks its idle call in between, and passes the output
 * to a sink with the latency cut off. Alerts raised after the boot wait in the recorder until
 * takeAlerts fetches them.
 */
#include "PlugRender.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "AEWavSample.h"
#include "LuaWithModel.h"
#include "Model.h"
#include "PelmorGlobals.h"
#include "PelmorInstance.h"
#include "RebootProxy.h"
#include "ScanForResources.h"
#include "StringUtils.h"
#include "platform/PlugWrap/StateBlob.h"
#include "../common/ParamNames.h"

namespace plugrender {

namespace {

// Processor time of the process, not time on the clock; render uses only differences between two
// calls.
double cpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// The alerts as one line.
std::string joinLines(const std::vector<std::string>& texts)
{
    std::string all;
    for (const std::string& text : texts)
        all += (all.empty() ? "" : "; ") + alertAsLine(text);
    return all;
}

// The length of the UTF-8 sequence at p (up to end), 0 when it is none.
size_t utf8Length(const unsigned char* p, const unsigned char* end)
{
    size_t n = *p >= 0xF0 && *p <= 0xF4 ? 4 : *p >= 0xE0 ? 3 : *p >= 0xC2 && *p <= 0xDF ? 2 : 0;
    // A sequence cut off by the end of the text counts as none: 0xE2 with a single byte after it
    // needs 3 bytes and has 2.
    if (n == 0 || static_cast<size_t>(end - p) < n)
        return 0;
    for (size_t i = 1; i < n; ++i)
        if ((p[i] & 0xC0) != 0x80)
            return 0;
    return n;
}

// The app domain finds a file by its name anywhere below the folder: a folder holding two apps
// would boot from a mix of both. An app is a folder with a boot script. A folder with none of
// an app's files would boot an instance that plays nothing: a kit folder, most likely.
void refuseSeveralApps(const std::filesystem::path& folder, const std::string& appDir)
{
    namespace fs = std::filesystem;
    std::vector<std::string> apps;
    bool appFile = false, kitFile = false;
    std::error_code error;
    // The error_code forms do not throw. A failing walk just ends, and the checks below judge what
    // was seen until then.
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
    for (; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        appFile = appFile || name == "Params.csv" || name == "GUIBoot.lua";
        kitFile = kitFile || name == "kit.txt" || name == "Sampler.txt";
        if (name != "Boot.lua" && name != "AudioBoot.lua")
            continue;
        appFile = true;
        // Boot.lua in the folder itself gives "." and is listed as "./"; one in a sub-folder "a"
        // is listed as "a/".
        std::string app = it->path().parent_path().lexically_relative(folder).generic_string();
        app = app == "." ? "./" : app + "/";
        // A folder with both Boot.lua and AudioBoot.lua is one app, so it is listed once.
        if (std::find(apps.begin(), apps.end(), app) == apps.end())
            apps.push_back(app);
    }
    // Kit files alone mark a kit folder; an app that contains kits has app files as well and
    // passes.
    if (!appFile && kitFile)
        throw std::runtime_error(appDir + " is a kit folder, not an app folder: pelmor-kit-render plays kit folders");
    if (!appFile)
        throw std::runtime_error(appDir + " is no app folder: it holds none of an app's files (Params.csv, Boot.lua)");
    if (apps.size() < 2)
        return;
    // Directory walks come in no fixed order; sorting keeps the message the same from run to run.
    std::sort(apps.begin(), apps.end());
    std::string names;
    for (const std::string& app : apps)
        names += (names.empty() ? "" : ", ") + app;
    throw std::runtime_error(appDir + ": holds more than one app (" + names + "); give the folder of one");
}

bool endsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

// Cuts an alert down to its cause and makes it fit one printable line. Known lead-ins are dropped,
// a script position is rewritten, then line breaks and unprintable bytes are replaced. Text
// without any of the marks only goes through the later steps.
std::string alertAsLine(const std::string& text)
{
    std::string reason = text;
    // The window asks to reinstall, then gives the reason after this mark.
    static const std::string kMark = "Error information:";
    const size_t mark = reason.find(kMark);
    if (mark != std::string::npos)
        reason = reason.substr(mark + kMark.size());
    static const std::string kBootFailed = "cPelmorInstance::doBoot() FAILED! exception: ";
    const size_t failed = reason.find(kBootFailed);
    if (failed != std::string::npos)
        reason = reason.substr(failed + kBootFailed.size());
    reason = scriptErrorReason(reason);
    // A script's error names it as Lua does ([string "PATH"]:LINE: message): as PATH:LINE: message.
    static const std::string kChunk = "[string \"";
    // The last chunk name counts, and what stands before it is dropped: [string "a/B.lua"]:12: bad
    // becomes a/B.lua:12: bad. Skipping two characters at the end removes the quote and bracket
    // but keeps the colon. Names not ending in ".lua" are left alone.
    const size_t chunk = reason.rfind(kChunk);
    const size_t chunkEnd = chunk == std::string::npos ? chunk : reason.find("\"]:", chunk);
    if (chunkEnd != std::string::npos) {
        const std::string name = reason.substr(chunk + kChunk.size(), chunkEnd - chunk - kChunk.size());
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".lua") == 0)
            reason = name + reason.substr(chunkEnd + 2);
    }
    std::string line;
    const auto* p = reinterpret_cast<const unsigned char*>(reason.data());
    const auto* end = p + reason.size();
    while (p < end) {
        // A run of line breaks becomes one space, and none is added at the start: "a", CR, LF, LF,
        // "b" gives "a b".
        if (*p == '\r' || *p == '\n') {
            if (!line.empty() && line.back() != ' ')
                line += ' ';
            ++p;
        } else if (*p >= 0x20 && *p < 0x7F) {
            line += static_cast<char>(*p++);
        } else if (const size_t n = *p >= 0x80 ? utf8Length(p, end) : 0) {
            line.append(reinterpret_cast<const char*>(p), n);
            p += n;
        } else {
            // Control bytes and stray high bytes are shown as hex, so a tab prints as \x09 and
            // cannot upset the line.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(*p++));
            line += escaped;
        }
    }
    const size_t first = line.find_first_not_of(' ');
    const size_t last = line.find_last_not_of(' ');
    return first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
}

// Stores the text as it came and in order of arrival; joinLines shortens it only for the boot
// error, while takeAlerts returns it whole.
bool cAlertRecorder::showAlert(const std::string&, const std::string& text)
{
    fTexts.push_back(text);
    return true;
}

// Either leaves a booted plug-in behind or throws with the reasons. The folder is checked before
// the domain overrides are set, so a refused folder changes no shared state.
cPlugRenderer::cPlugRenderer(const std::string& appDir,
                             const std::vector<std::pair<std::string, std::string>>& domains, bool freshGlobals)
{
    std::error_code error;
    const std::filesystem::path path = std::filesystem::absolute(appDir, error);
    if (appDir.empty() || error || !std::filesystem::is_directory(path, error))
        throw std::runtime_error("No such app folder (" + appDir + ")");
    std::string folder = path.string();
    if (folder.back() != '/')
        folder += '/';
    refuseSeveralApps(path, appDir);
    std::vector<std::pair<std::string, std::string>> overrides = domains;
    overrides.emplace_back("app", folder);
    setPelmorDomainOverrides(overrides);
    // New globals over a fresh walk of the folder, whatever an earlier renderer walked.
    if (freshGlobals) {
        releasePelmorGlobalsReference();
        clearScanCache();
    }

    // Has to be in place before the proxy is made, because alerts from the boot are the only
    // account of why it failed.
    setAlertHandler(&fAlerts);
    const auto start = std::chrono::steady_clock::now();
    try {
        fProxy = std::make_unique<cPlugWrapRebootProxy>(&fHost);
    } catch (const std::exception& e) {
        // Recorded as an alert, so that an exception and an alert box end in the same error below.
        fAlerts.fTexts.push_back(std::string("The plug-in could not be made: ") + e.what());
    }
    fBootSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cPelmorInstance* instance = fProxy ? getInstance() : nullptr;
    // A general message, added only when nothing more exact was recorded.
    if (fAlerts.fTexts.empty() && (!instance || !instance->isBooted()))
        fAlerts.fTexts.push_back("The plug-in did not boot (" + appDir + ")");
    if (!fAlerts.fTexts.empty()) {
        // The destructor does not run for a constructor that throws, so its work is done here. The
        // joined text is built from the recorder, which still exists at this point.
        fProxy.reset();
        setAlertHandler(nullptr);
        throw std::runtime_error(joinLines(fAlerts.fTexts));
    }
    fAlertsSeen = fAlerts.fTexts.size();
}

cPlugRenderer::~cPlugRenderer()
{
    // The proxy goes first, while the handler can still take an alert from its shutdown. The
    // handler is then cleared, because it points at a member that is about to be destroyed.
    fProxy.reset();
    setAlertHandler(nullptr);
}

PlugWrap::iPlug& cPlugRenderer::getPlug() { return *fProxy; }

cPelmorInstance* cPlugRenderer::getInstance() const
{
    // Looked up on each call and not stored, since the proxy decides which plug-in is current.
    // Gives null when that is not a cPelmorInstance, which callers have to test.
    return dynamic_cast<cPelmorInstance*>(fProxy->getCurrentPlug());
}

std::shared_ptr<Model::iStore> cPlugRenderer::getStore() const
{
    cPelmorInstance* instance = getInstance();
    return instance ? instance->getStore() : nullptr;
}

std::vector<std::string> cPlugRenderer::takeAlerts()
{
    // What the audio thread left for the message thread since the last idle tick.
    showPostedAlert();
    // Returns only what came since the last call: with three texts recorded and one seen, two are
    // returned now and none next time.
    std::vector<std::string> texts(fAlerts.fTexts.begin() + static_cast<std::ptrdiff_t>(fAlertsSeen),
                                   fAlerts.fTexts.end());
    fAlertsSeen = fAlerts.fTexts.size();
    return texts;
}

std::vector<std::string> cPlugRenderer::getParamNames()
{
    std::vector<std::string> names;
    const int count = fProxy->getParamCount();
    for (int i = 0; i < count; ++i) {
        const char* text = fProxy->getParamName(i);
        // A missing name becomes an empty string instead of being left out, so that positions in
        // the list stay equal to parameter indices.
        names.push_back(text ? text : "");
    }
    return names;
}

int cPlugRenderer::findParam(const std::string& name)
{
    return toolparams::findByName(getParamNames(), name);
}

// Splits at the last "=", so "A=B=0.5" sets the parameter "A=B" to 0.5. An assignment without a
// name or without "=" throws.
void cPlugRenderer::setParamText(const std::string& assignment)
{
    // A value never holds "=": a name may.
    const size_t equals = assignment.rfind('=');
    if (equals == std::string::npos || equals == 0)
        throw std::runtime_error("A parameter is set as NAME=VALUE (" + assignment + ")");
    const std::string name = assignment.substr(0, equals);
    const std::string text = assignment.substr(equals + 1);
    const int index = findParam(name);
    if (index < 0)
        throw std::runtime_error(toolparams::noSuchParameter(getParamNames(), name));
    double value = 0.0;
    // Written as a negated range so that NaN, which fails both comparisons, is refused as well.
    if (!stringToDouble(text, value) || !(value >= 0.0 && value <= 1.0))
        throw std::runtime_error("The value of " + name + " must be a number from 0 to 1 (" + text + ")");
    fProxy->setParam(index, static_cast<float>(value));
}

void cPlugRenderer::setStateBlob(const std::vector<uint8_t>& blob)
{
    PlugWrap::tStateMap state;
    std::string error;
    // Parsing and checking both come before setState, so a state that fails either is never
    // applied.
    if (!PlugWrap::parseStateBlob(blob.data(), blob.size(), state, error) || !fProxy->checkState(state, error))
        throw std::runtime_error(error.empty() ? std::string("Not a state") : error);
    fProxy->setState(state);
}

std::vector<uint8_t> cPlugRenderer::getStateBlob()
{
    PlugWrap::tStateMap state;
    fProxy->getState(state);
    return PlugWrap::makeStateBlob(state);
}

// Fixes the rate and block size and builds the buffers to match; call it again to change either.
// The checks run before any member changes, and their negated form also refuses a NaN rate.
void cPlugRenderer::prepare(float sampleRate, int blockFrames)
{
    if (!(sampleRate >= 8000.0f && sampleRate <= 384000.0f) || blockFrames < 1 || blockFrames > 65536)
        throw std::runtime_error("The rate must be 8000..384000 Hz and the block 1..65536 frames");
    fSampleRate = sampleRate;
    fBlockFrames = blockFrames;
    fChannels = std::max(0, fProxy->getNumOutChannels());
    fProxy->prepare(0, fChannels, sampleRate, blockFrames);
    fLatency = std::max(0, fProxy->getLatencySamples(sampleRate));
    fBuffers.assign(static_cast<size_t>(fChannels), std::vector<float>(static_cast<size_t>(blockFrames), 0.0f));
    // These pointers lead into fBuffers, so they are rebuilt together with it; render only
    // overwrites the samples and never resizes.
    fPointers.clear();
    for (std::vector<float>& buffer : fBuffers)
        fPointers.push_back(buffer.data());
    fSinkPointers.assign(static_cast<size_t>(fChannels), nullptr);
    fPrepared = true;
}

// Ticks the plug-in until no store row whose name ends in "LoadingData" is above or below zero, or
// throws once the time is up.
void cPlugRenderer::waitForKit(double timeoutSeconds)
{
    // The idle tick swaps the selected kit pieces in and then reports how their loading goes.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    for (int tick = 1;; ++tick) {
        fProxy->idle();
        // Fetched anew on every tick, as the current instance may change while idle runs. No store
        // counts as nothing loading.
        std::shared_ptr<Model::iStore> store = getStore();
        bool loading = false;
        if (store)
            for (int32_t row = 0; row < store->getObjectCount() && !loading; ++row) {
                const char* name = store->getName(row);
                loading = name && endsWith(name, "LoadingData") && store->getFloat(row) != 0.0f;
            }
        // At least three ticks are made, so that a loading flag not yet raised on the first ones
        // is not mistaken for a finished kit.
        if (tick > 2 && !loading)
            return;
        if (std::chrono::steady_clock::now() > end)
            throw std::runtime_error("The kit did not load within " + floatToString(timeoutSeconds) + " s");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::vector<std::string> cPlugRenderer::getChannelNames()
{
    std::vector<std::string> names;
    for (int c = 0; c < fProxy->getNumOutChannels(); ++c)
        names.push_back(fProxy->getOutChannelName(c));
    return names;
}

void cPlugRenderer::setTransportJumps(std::vector<sTransportJump> jumps)
{
    // Render walks the list once from front to back and so needs it ordered by frame. Jumps on the
    // same frame keep the order given, and the later one wins.
    std::stable_sort(jumps.begin(), jumps.end(),
                     [](const sTransportJump& a, const sTransportJump& b) { return a.frame < b.frame; });
    fJumps = std::move(jumps);
}

sRenderStats cPlugRenderer::render(const std::vector<sTimedEvent>& events, double bpm, int64_t frames,
                                   const BlockSink& sink)
{
    // Zero, negative, huge and NaN tempos all fall back to 120.
    if (!(bpm > 0.0 && bpm < 1e6))
        bpm = 120.0;
    return render(events, kitrender::cTempoMap::constant(bpm), frames, sink);
}

// Events must come sorted by frame, since one index moves through them; a late one is played at
// the start of the buffer being filled. Each call starts again at frame 0 with the stored jumps,
// while the plug-in keeps its state from before.
sRenderStats cPlugRenderer::render(const std::vector<sTimedEvent>& events, const kitrender::cTempoMap& tempo,
                                   int64_t frames, const BlockSink& sink)
{
    if (!fPrepared)
        throw std::logic_error("cPlugRenderer::render before prepare");
    const bool constant = tempo.isConstant();
    const double bpm = tempo.firstBpm();
    fEvents.reserve(events.size());
    sRenderStats stats;
    double sinkSeconds = 0.0;
    const double cpuStart = cpuSeconds();
    // The output lags the MIDI by the latency: render that much longer and drop the start.
    const int64_t total = std::max<int64_t>(0, frames) + fLatency;
    // At 48000 Hz this is a tick every 1600 frames; the lower bound of 1 keeps the catch-up loop
    // below moving.
    const int64_t idleEvery = std::max<int64_t>(1, static_cast<int64_t>(fSampleRate / 30.0f));
    int64_t nextIdle = idleEvery;
    size_t next = 0;
    size_t nextJump = 0;
    // The transport's position at frame `base` and whether the next buffer reports a jump.
    int64_t base = 0;
    double baseQuarters = 0.0;
    bool jumped = true;
    for (int64_t position = 0; position < total;) {
        const int n = static_cast<int>(std::min<int64_t>(fBlockFrames, total - position));
        fEvents.clear();
        for (; next < events.size() && events[next].frame < position + n; ++next) {
            PlugWrap::cMidiEvent e = events[next].event;
            // Times are relative to the buffer: frame 1000 in the buffer starting at 512 becomes
            // 488.
            e.time = static_cast<int32_t>(std::max<int64_t>(0, events[next].frame - position));
            fEvents.push_back(e);
        }
        for (std::vector<float>& buffer : fBuffers)
            std::fill(buffer.begin(), buffer.begin() + n, 0.0f);
        // A jump takes effect at the start of the buffer that contains its frame. When several
        // fall in one buffer, the last sets the position.
        for (; nextJump < fJumps.size() && fJumps[nextJump].frame < position + n; ++nextJump) {
            base = position;
            baseQuarters = fJumps[nextJump].quarters;
            jumped = true;
        }
        // One tempo keeps the plain product (the transport of every render before tempo maps).
        const double seconds = static_cast<double>(position) / fSampleRate;
        // Adds the quarters passed since the last jump to that jump's position: 24000 frames at
        // 48000 Hz and 120 bpm are one quarter. With a tempo map, the tempo follows the render's
        // own time and is not moved by jumps.
        const double quarters =
            constant ? baseQuarters + static_cast<double>(position - base) / fSampleRate * bpm / 60.0
                     : baseQuarters + tempo.quartersAtSeconds(seconds) -
                           tempo.quartersAtSeconds(static_cast<double>(base) / fSampleRate);
        const double bpmNow = constant ? bpm : tempo.bpmAtSeconds(seconds);
        fProxy->updateTransport(static_cast<float>(bpmNow), 4, 4, true, quarters, jumped);
        jumped = false;
        if (fProcessHook)
            fProcessHook(true);
        // A file render: sample data not in memory yet is read, never dropped.
        cSampleReadWaitScope waitForSamples(true);
        // The wait scope above lasts until the end of this turn, so it also covers the sink and
        // the idle ticks.
        fProxy->process(n, fPointers.data(), 0, fChannels, static_cast<int>(fEvents.size()),
                        fEvents.empty() ? nullptr : fEvents.data());
        if (fProcessHook)
            fProcessHook(false);
        // With a latency of 700 and blocks of 512, the first buffer is skipped whole, the second
        // loses 188 frames and passes on 324, and later ones pass complete.
        const int skip = static_cast<int>(std::min<int64_t>(n, std::max<int64_t>(0, fLatency - position)));
        if (skip < n) {
            for (int c = 0; c < fChannels; ++c)
                fSinkPointers[static_cast<size_t>(c)] = fBuffers[static_cast<size_t>(c)].data() + skip;
            // The sink's processor time is measured apart and taken off at the end, so the figure
            // covers the rendering and not what the caller does with it.
            const double sinkStart = cpuSeconds();
            bool ended = false;
            try {
                sink(fSinkPointers.data(), n - skip);
            } catch (const kitrender::sEndOfRender&) {
                // The sink throws this to stop early. The buffer it was given still counts in the
                // frames; other exceptions leave render.
                ended = true;
            }
            sinkSeconds += cpuSeconds() - sinkStart;
            stats.frames += n - skip;
            if (ended)
                break;
        }
        // Large blocks can owe several ticks: after a first block of 4096 at 1600 frames a tick,
        // two run in a row.
        position += n;
        // About 30 idle ticks per second of audio, between buffers as a host's timer falls.
        for (; position >= nextIdle; nextIdle += idleEvery)
            fProxy->idle();
    }
    stats.cpuSeconds = cpuSeconds() - cpuStart - sinkSeconds;
    return stats;
}

sRenderStats cPlugRenderer::render(const std::vector<sTimedEvent>& events, double bpm, int64_t frames,
                                   std::vector<std::vector<float>>& out)
{
    // Replaces what the caller's vectors held, with one per prepared channel. The lambda appends
    // to them buffer by buffer, and since the latency is already removed, each ends up with the
    // frames asked for.
    out.assign(static_cast<size_t>(fChannels), std::vector<float>());
    for (std::vector<float>& channel : out)
        channel.reserve(static_cast<size_t>(std::max<int64_t>(0, frames)));
    return render(events, bpm, frames, [&](const float* const* channels, int n) {
        for (size_t c = 0; c < out.size(); ++c)
            out[c].insert(out[c].end(), channels[c], channels[c] + n);
    });
}

}  // namespace plugrender
