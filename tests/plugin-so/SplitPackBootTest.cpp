// The demo app's kit on a share where some of its files hang and the rest answer every call
// late: the kit split into two packs (Ride and Crash in one that hangs, the other six pieces in
// one that is slow), and the kit unpacked (one stack file hangs, the scripts and tables are slow). The
// open returns within the stall limit, the pieces whose files answer play, the window and the
// log never ask for a new install, and the log says which pieces were left out. A table the kit
// plays without that hangs (the packed demo's e-kit map, mix effects or room reverb) is left out,
// the log names it and one alert tells the user; a project saved meanwhile keeps what it held. An
// audio script that hangs leaves an instance that stays silent through the host's prepare and
// blocks. Run in a child
// process under the preloaded stall library (tests/plugin-so/stall), over a copy of the demo app
// that the test makes in a temporary folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AESampleManager.h"
#include "AEWavSample.h"
#include "GuardedReads.h"
#include "LogUtils.h"
#include "PelmorGlobals.h"
#include "PelmorInstance.h"
#include "PlugRender.h"
#include "RebootProxy.h"
#include "ScanForResources.h"
#include "StateBlob.h"
#include "TarnboxWriter.h"
#include "instance-demo/DemoTestSupport.h"
#include "TestPaths.h"
#include "ToolRun.h"
#include "plugin-so/stall/StallControls.h"

namespace splitpack {

namespace fs = std::filesystem;
using stalltest::sStall;
using stalltest::stallControls;
using stalltest::waitFor;

using namespace demotest;

constexpr std::chrono::milliseconds kStall(3000);
// What an open may take on top of the stall limit (a loaded machine boots slowly).
constexpr std::chrono::seconds kOpenSlack(15);
// The child finds the app folder that its parent made here.
constexpr const char* kFolderVariable = "PELMOR_SPLITPACK_FOLDER";
// The kit pieces of the pack that hangs: their files' names start with these ids.
constexpr const char* kCrashId = "100007";
constexpr const char* kRideId = "100008";

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The process's trace lines, from every thread, kept for the checks (made once, never freed: a
// stuck read traces when it returns).
class cTraceLines {
public:
    static cTraceLines& install()
    {
        static cTraceLines* lines = new cTraceLines;
        setTraceCallback(&cTraceLines::add, reinterpret_cast<intptr_t>(lines));
        return *lines;
    }
    std::string text()
    {
        std::lock_guard<std::mutex> lock(fMutex);
        return fText;
    }

private:
    static void add(const char* line, intptr_t user)
    {
        auto* self = reinterpret_cast<cTraceLines*>(user);
        std::lock_guard<std::mutex> lock(self->fMutex);
        self->fText += line;
        self->fText += '\n';
    }
    std::mutex fMutex;
    std::string fText;
};

[[noreturn]] void endChild(int code, const std::string& text)
{
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    std::_Exit(code);
}

// A child's start: the app folder its parent made, and the stall limit of the case.
std::string childApp()
{
    sSampleStreamingSettings settings = getSampleStreamingSettings();
    settings.stallLimitMilliseconds = kStall.count();
    setSampleStreamingSettings(settings);
    return std::string(std::getenv(kFolderVariable)) + "/App";
}

// Where a user reads: neither may send them to reinstall a whole install that only hangs. The
// installer is not named at all, but by the log's line of the product's names.
void refuseReinstallText(const std::string& alerts, const std::string& log)
{
    for (const char* word : {"Installer", "reinstall"})
        for (const std::string* text : {&alerts, &log})
            for (size_t at = text->find(word); at != std::string::npos; at = text->find(word, at + 1)) {
                const size_t begin = text->rfind('\n', at);
                const size_t from = begin == std::string::npos ? 0 : begin + 1;
                const std::string line = text->substr(from, text->find('\n', at) - from);
                if (text == &log && line.rfind("OnlineInstallerName: ", 0) == 0)
                    continue;
                endChild(12, std::string(text == &log ? "the log" : "an alert") + " says \"" + word +
                                 "\" for files that only answer late or hang: " + line);
            }
}

// The log's line on the kit pieces that the load left out must name each of ids.
void requireLeftOut(const std::string& log, std::initializer_list<const char*> ids)
{
    const size_t at = log.find("kit pieces left out: ");
    const std::string said = at == std::string::npos ? std::string() : log.substr(at, log.find('\n', at) - at);
    for (const char* id : ids)
        if (said.find(id) == std::string::npos)
            endChild(13, std::string("the log does not name piece ") + id + " as left out (" +
                             (said.empty() ? "no such line" : said) + ")");
    std::fprintf(stderr, "the log says: %s\n", said.c_str());
}

// An instance made on a thread of its own, as a host's thread makes it: null when it did not
// return within the bound (the child then ends), else the renderer or the reason it did not boot.
struct sOpened {
    std::unique_ptr<plugrender::cPlugRenderer> renderer;
    std::string error;
};

std::shared_ptr<sOpened> openWithin(const std::string& app, const std::vector<std::pair<std::string, std::string>>& domains,
                                    bool freshGlobals, std::chrono::milliseconds bound, const sStall& stall)
{
    auto opened = std::make_shared<sOpened>();
    auto made = std::make_shared<std::promise<void>>();
    std::future<void> madeFuture = made->get_future();
    const auto start = std::chrono::steady_clock::now();
    std::thread([opened, made, app, domains, freshGlobals] {
        try {
            opened->renderer = std::make_unique<plugrender::cPlugRenderer>(app, domains, freshGlobals);
        } catch (const std::exception& e) {
            opened->error = e.what();
        }
        made->set_value();
    }).detach();
    if (madeFuture.wait_for(bound) != std::future_status::ready)
        endChild(5, "the open did not return within " + std::to_string(bound.count()) + " ms (" +
                    std::to_string(stall.held()) + " calls held)");
    std::fprintf(stderr, "opened in %.1f s (stall limit %.1f s)%s%s\n", secondsSince(start), kStall.count() / 1000.0,
                 opened->error.empty() ? "" : ": ", opened->error.c_str());
    return opened;
}

// The names of the pieces heard in a render of everyPiece, ", " between them.
std::string piecesIn(const std::vector<std::vector<float>>& out)
{
    std::string heard;
    for (const sPiece& piece : pieces())
        if (static_cast<size_t>(piece.channel) < out.size() && peak(out[static_cast<size_t>(piece.channel)]) >= 1e-3f)
            heard += (heard.empty() ? "" : ", ") + std::string(piece.name);
    return heard;
}

// Renders one hit of every piece; the names of the pieces heard, ", " between them.
std::string piecesHeard(plugrender::cPlugRenderer& renderer, double kitWithin)
{
    renderer.prepare(kRate, 512);
    renderer.waitForKit(kitWithin);
    std::vector<std::vector<float>> out;
    renderer.render(everyPiece(0, 9600), 120.0, 9600 * 9, out);
    return piecesIn(out);
}

// An instance opened as a host opens one: the reboot proxy made on a thread of its own, the alerts
// it shows kept. Unlike the render library's renderer, an instance whose open alerted is kept, so
// that the host's later calls (state, prepare, blocks) reach it.
struct sHostOpen {
    plugrender::cRenderHost host;
    plugrender::cAlertRecorder alerts;
    std::unique_ptr<cPlugWrapRebootProxy> plug;
    cPelmorInstance* instance() const { return dynamic_cast<cPelmorInstance*>(plug->getCurrentPlug()); }
    std::string alertTexts() const
    {
        std::string text;
        for (const std::string& alert : alerts.fTexts)
            text += alert + "\n";
        return text;
    }
};

// Opens over the app folder (the other domains at `domains`); the child ends when the open does
// not return within the bound.
std::shared_ptr<sHostOpen> openAsHostWithin(const std::string& app,
                                            const std::vector<std::pair<std::string, std::string>>& domains,
                                            bool freshGlobals, std::chrono::milliseconds bound, const sStall& stall)
{
    std::vector<std::pair<std::string, std::string>> overrides = domains;
    overrides.emplace_back("app", app + "/");
    setPelmorDomainOverrides(overrides);
    if (freshGlobals) {
        releasePelmorGlobalsReference();
        clearScanCache();
    }
    auto opened = std::make_shared<sHostOpen>();
    setAlertHandler(&opened->alerts);
    auto made = std::make_shared<std::promise<void>>();
    std::future<void> madeFuture = made->get_future();
    const auto start = std::chrono::steady_clock::now();
    std::thread([opened, made] {
        opened->plug = std::make_unique<cPlugWrapRebootProxy>(&opened->host);
        made->set_value();
    }).detach();
    if (madeFuture.wait_for(bound) != std::future_status::ready)
        endChild(5, "the open did not return within " + std::to_string(bound.count()) + " ms (" +
                    std::to_string(stall.held()) + " calls held)");
    std::fprintf(stderr, "opened in %.1f s (stall limit %.1f s), %zu alerts\n", secondsSince(start),
                 kStall.count() / 1000.0, opened->alerts.fTexts.size());
    return opened;
}

// Plays the events through an opened instance as a host does: prepared for 512-frame blocks of
// every output, idle ticks until its kit is in (bounded), then the blocks (offline: they may wait
// for sample data). Every output channel, the plug-in's latency left in. With prepared, the host
// plays on as prepared before.
std::vector<std::vector<float>> playAsHost(sHostOpen& opened, const std::vector<plugrender::sTimedEvent>& events,
                                           int64_t frames, bool offline, bool prepared = false)
{
    constexpr int kBlock = 512;
    const int channels = static_cast<int>(channelNames().size());
    if (!prepared)
        opened.plug->prepare(0, channels, kRate, kBlock);
    const bool kitIn = waitFor(
        [&] {
            opened.plug->idle();
            cPelmorInstance* instance = opened.instance();
            const std::shared_ptr<Model::iStore> store = instance ? instance->getStore() : nullptr;
            if (store)
                for (int32_t row = 0; row < store->getObjectCount(); ++row) {
                    const std::string name = store->getName(row) ? store->getName(row) : "";
                    if (name.size() > 11 && name.compare(name.size() - 11, 11, "LoadingData") == 0 &&
                        store->getFloat(row) != 0.0f)
                        return false;
                }
            return true;
        },
        std::chrono::seconds(60));
    if (!kitIn)
        endChild(11, "the kit did not load within 60 s");
    std::vector<std::vector<float>> out(static_cast<size_t>(channels));
    std::vector<std::vector<float>> buffers(static_cast<size_t>(channels), std::vector<float>(kBlock));
    std::vector<float*> pointers;
    for (std::vector<float>& buffer : buffers)
        pointers.push_back(buffer.data());
    size_t next = 0;
    for (int64_t position = 0; position < frames; position += kBlock) {
        std::vector<PlugWrap::cMidiEvent> block;
        for (; next < events.size() && events[next].frame < position + kBlock; ++next) {
            PlugWrap::cMidiEvent e = events[next].event;
            e.time = static_cast<int32_t>(std::max<int64_t>(0, events[next].frame - position));
            block.push_back(e);
        }
        for (std::vector<float>& buffer : buffers)
            std::fill(buffer.begin(), buffer.end(), 0.0f);
        {
            cSampleReadWaitScope reads(offline);
            cKitWaitScope kit(offline);
            opened.plug->process(kBlock, pointers.data(), 0, channels, static_cast<int>(block.size()),
                                 block.empty() ? nullptr : block.data());
        }
        for (int c = 0; c < channels; ++c)
            out[size_t(c)].insert(out[size_t(c)].end(), buffers[size_t(c)].begin(), buffers[size_t(c)].end());
        opened.plug->idle();
    }
    return out;
}

bool hears(const std::string& heard, const char* piece)
{
    return (", " + heard + ",").find(", " + std::string(piece) + ",") != std::string::npos;
}

// The files answer again: the held reads go on, and all of them return (exit 8 if not).
void releaseTheHeldReads(const sStall& stall)
{
    stall.release();
    if (!waitFor([&] { return stall.held() == 0 && guardedReadsOutstanding() == 0; }, std::chrono::seconds(30)))
        endChild(8, "the held reads did not return: " + std::to_string(stall.held()) + " held, " +
                    std::to_string(guardedReadsOutstanding()) + " guarded");
}

// Once the files answer again: the stuck reads return and a new instance plays every piece.
[[noreturn]] void releaseAndPlayAll(const std::string& app, const std::vector<std::pair<std::string, std::string>>& domains,
                                    const sStall& stall)
{
    releaseTheHeldReads(stall);
    try {
        plugrender::cPlugRenderer next(app, domains, false);
        const std::string heard = piecesHeard(next, 60.0);
        for (const sPiece& piece : pieces())
            if (!hears(heard, piece.name))
                endChild(9, std::string(piece.name) + " is silent in the new instance (heard: " + heard + ")");
    } catch (const std::exception& e) {
        endChild(10, std::string("the new instance did not boot: ") + e.what());
    }
    endChild(0, "every piece played");
}

// The child: the kit's pack of Ride and Crash hangs while an instance plays; the pack of the
// other pieces answers every call late (as the parent set). The instance is closed and the
// project reopened: the reopen returns, kick and snare play within playsWithin seconds of the
// first open's start, and the log names Ride and Crash as left out.
[[noreturn]] void reopenWhileOnePackHangs(const std::vector<std::pair<std::string, std::string>>& domains,
                                          double playsWithin)
{
    const std::string app = childApp();
    const sStall stall = stallControls();
    cTraceLines& log = cTraceLines::install();
    const auto start = std::chrono::steady_clock::now();
    try {
        plugrender::cPlugRenderer first(app, domains);
        first.prepare(kRate, 512);
        first.waitForKit(playsWithin);
        std::fprintf(stderr, "the first instance played at %.1f s\n", secondsSince(start));
        // From now on the pack of Ride and Crash hangs; the instance plays on a little, then is closed.
        stall.arm();
        std::vector<std::vector<float>> out;
        first.render(everyPiece(0, 2400), 120.0, 24000, out);
    } catch (const std::exception& e) {
        endChild(4, std::string("the first instance did not play: ") + e.what());
    }

    // The reopen, as a second instance of a host (the process's walk of the app is kept).
    const auto reopenStart = std::chrono::steady_clock::now();
    std::shared_ptr<sOpened> reopened = openWithin(app, domains, false, kStall + kOpenSlack, stall);
    if (!reopened->renderer)
        endChild(6, "the reopen did not boot: " + reopened->error);
    std::string heard;
    try {
        heard = piecesHeard(*reopened->renderer, std::max(1.0, playsWithin - secondsSince(start)));
    } catch (const std::exception& e) {
        endChild(11, std::string("the reopened instance did not play: ") + e.what());
    }
    const double played = secondsSince(start);
    std::string alerts;
    for (const std::string& text : reopened->renderer->takeAlerts())
        alerts += text + "\n";
    std::fprintf(stderr, "the reopened instance played at %.1f s (%.1f s after the reopen began): %s\n", played,
                 secondsSince(reopenStart), heard.c_str());
    if (!hears(heard, "Kick") || !hears(heard, "Snare"))
        endChild(9, "kick and snare, whose pack answers, are not both heard (heard: " + heard + ")");
    if (played > playsWithin)
        endChild(11, "kick and snare played only after " + std::to_string(played) + " s");
    refuseReinstallText(alerts, log.text());
    requireLeftOut(log.text(), {kCrashId, kRideId});
    releaseAndPlayAll(app, domains, stall);
}

// The child: the unpacked kit's stack file of the ride hangs from the start, the app's scripts and
// tables answer every call late (as the parent set). A fresh open returns, every piece but the
// ride plays, and nothing sends the user to reinstall.
[[noreturn]] void openLooseKitWithOneStackHung(const std::vector<std::pair<std::string, std::string>>& domains,
                                               std::chrono::milliseconds openWithinMs)
{
    const std::string app = childApp();
    const sStall stall = stallControls();
    cTraceLines& log = cTraceLines::install();
    std::shared_ptr<sOpened> opened = openWithin(app, domains, true, openWithinMs, stall);
    if (!opened->renderer) {
        refuseReinstallText(opened->error, log.text());
        endChild(6, "the open did not boot: " + opened->error);
    }
    std::string heard;
    try {
        heard = piecesHeard(*opened->renderer, 60.0);
    } catch (const std::exception& e) {
        endChild(11, std::string("the instance did not play: ") + e.what());
    }
    std::string alerts;
    for (const std::string& text : opened->renderer->takeAlerts())
        alerts += text + "\n";
    std::fprintf(stderr, "heard: %s\n", heard.c_str());
    refuseReinstallText(alerts, log.text());
    for (const sPiece& piece : pieces())
        if (std::string(piece.name) != "Ride" && !hears(heard, piece.name))
            endChild(9, std::string(piece.name) + ", whose files answer, is silent (heard: " + heard + ")");
    requireLeftOut(log.text(), {kRideId});
    endChild(0, "the pieces whose files answer played");
}

// A host's open of the demo app at the tests' stall limit, whose alerts and log send no one to
// reinstall (or the child ends).
std::shared_ptr<sHostOpen> openTheDemoWithTheStallLimit(const std::vector<std::pair<std::string, std::string>>& domains,
                                                        const sStall& stall, cTraceLines& log)
{
    sSampleStreamingSettings settings = getSampleStreamingSettings();
    settings.stallLimitMilliseconds = kStall.count();
    setSampleStreamingSettings(settings);
    std::shared_ptr<sHostOpen> opened = openAsHostWithin(PELMOR_DEMO_APP_DIR, domains, true, kStall + kOpenSlack, stall);
    refuseReinstallText(opened->alertTexts(), log.text());
    return opened;
}

// The child: tables of the packed demo that the kit plays without (the e-kit map, the mix
// effects, the room reverb) hang from the start; the kit pack answers. A fresh open returns, kick
// and snare play, the mix sounds, the log names each table as left out, one alert names them all
// and says that reopening brings them back, and nothing sends the user to reinstall.
[[noreturn]] void openWithTablesHung(const std::vector<std::pair<std::string, std::string>>& domains,
                                     const std::vector<std::string>& tables)
{
    const sStall stall = stallControls();
    cTraceLines& log = cTraceLines::install();
    const std::shared_ptr<sHostOpen> opened = openTheDemoWithTheStallLimit(domains, stall, log);
    const std::string alerts = opened->alertTexts();
    if (!opened->instance() || !opened->instance()->isBooted())
        endChild(6, "the open did not boot: " + alerts);
    if (opened->alerts.fTexts.size() != 1)
        endChild(14, std::to_string(opened->alerts.fTexts.size()) + " alerts, not one: " + alerts);
    for (const std::string& table : tables)
        if (alerts.find(table) == std::string::npos)
            endChild(14, "the alert does not name " + table + ": " + alerts);
    if (alerts.find("Open the instrument again") == std::string::npos)
        endChild(14, "the alert does not say that reopening brings the tables back: " + alerts);
    std::fprintf(stderr, "the alert: %s\n", plugrender::alertAsLine(alerts).c_str());
    std::vector<std::vector<float>> out = playAsHost(*opened, everyPiece(0, 9600), 9600 * 9, true);
    const std::string heard = piecesIn(out);
    out = playAsHost(*opened, {noteOn(0, 36)}, 9600, true);
    const float mix = peak(out[0]);
    std::fprintf(stderr, "heard: %s; the mix peaks at %g\n", heard.c_str(), mix);
    if (!hears(heard, "Kick") || !hears(heard, "Snare"))
        endChild(9, "kick and snare, whose pack answers, are not both heard (heard: " + heard + ")");
    if (mix < 1e-3f)
        endChild(9, "the mix is silent");
    const std::string text = log.text();
    for (const std::string& table : tables) {
        const std::string said = "AudioBoot: " + table + " could not be read";
        const size_t at = text.find(said);
        if (at == std::string::npos)
            endChild(13, "the log does not say that " + table + " was left out");
        std::fprintf(stderr, "the log says: %s\n", text.substr(at, text.find('\n', at) - at).c_str());
    }
    if (opened->alerts.fTexts.size() != 1)
        endChild(14, "playing added alerts: " + opened->alertTexts());
    releaseTheHeldReads(stall);
    endChild(0, "kick and snare played without the tables");
}

// The child: the audio script hangs from the start (its stat too). The open returns with one
// alert that names it and sends no one to reinstall, and the instance keeps the state the host
// gives it as given; the host then resumes it (prepare) and plays blocks, live and offline: the
// instance stays silent and the process alive.
[[noreturn]] void openWithTheAudioScriptHung(const std::vector<std::pair<std::string, std::string>>& domains)
{
    const sStall stall = stallControls();
    cTraceLines& log = cTraceLines::install();
    const std::shared_ptr<sHostOpen> opened = openTheDemoWithTheStallLimit(domains, stall, log);
    const std::string alerts = opened->alertTexts();
    if (opened->alerts.fTexts.size() != 1 || alerts.find("AudioBoot.lua") == std::string::npos)
        endChild(14, "not one alert that names AudioBoot.lua: " + alerts);
    if (!opened->instance() || opened->instance()->isBooted())
        endChild(6, "the open booted, or is no instance of ours");
    const PlugWrap::tStateMap given = {{"StateProductName", "Brontal 2"}, {"Kick Volume", "0.3125"}, {"Unknown", "x"}};
    opened->plug->setState(given);
    PlugWrap::tStateMap back;
    opened->plug->getState(back);
    if (back != given)
        endChild(7, "the state came back with " + std::to_string(back.size()) + " values of the " +
                    std::to_string(given.size()) + " given");
    for (const bool offline : {false, true}) {
        const std::vector<std::vector<float>> out = playAsHost(*opened, everyPiece(0, 2400), 2400 * 9, offline);
        for (size_t c = 0; c < out.size(); ++c)
            if (peak(out[c]) != 0.0f)
                endChild(9, std::string(offline ? "offline" : "live") + ": channel " + std::to_string(c + 1) +
                                " sounds");
    }
    if (opened->alerts.fTexts.size() != 1)
        endChild(14, "playing added alerts: " + opened->alertTexts());
    releaseTheHeldReads(stall);
    endChild(0, "silent through prepare and blocks");
}

// Note 36 on channel 10 (General MIDI's kick, through the e-kit map): the mix's peak.
float generalMidiKickOnTheMix(plugrender::cPlugRenderer& renderer)
{
    plugrender::sTimedEvent kick = noteOn(0, 36);
    kick.event.status = 0x99;
    renderer.prepare(kRate, 512);
    renderer.waitForKit(60.0);
    std::vector<std::vector<float>> out;
    renderer.render({kick}, 120.0, 9600, out);
    return peak(out[0]);
}

// The child: a project plays on a healthy share and is saved. Then the key map hangs (the share
// stops answering for it) and the project is opened, restored and saved again: the instance,
// which left the map's block out, hands back every value it was given. Once the share answers,
// that save restored into a new instance plays General MIDI's kick as the first did.
[[noreturn]] void saveWhileTheKeyMapHangs(const std::vector<std::pair<std::string, std::string>>& domains)
{
    sSampleStreamingSettings settings = getSampleStreamingSettings();
    settings.stallLimitMilliseconds = kStall.count();
    setSampleStreamingSettings(settings);
    const sStall stall = stallControls();
    PlugWrap::tStateMap saved;
    float before = 0.0f;
    try {
        plugrender::cPlugRenderer first(PELMOR_DEMO_APP_DIR, domains);
        first.getPlug().getState(saved);
        before = generalMidiKickOnTheMix(first);
    } catch (const std::exception& e) {
        endChild(4, std::string("the first instance did not play: ") + e.what());
    }
    stall.arm();
    PlugWrap::tStateMap again;
    {
        std::shared_ptr<sHostOpen> opened =
            openAsHostWithin(PELMOR_DEMO_APP_DIR, domains, false, kStall + kOpenSlack, stall);
        if (!opened->instance() || !opened->instance()->isBooted())
            endChild(6, "the open did not boot: " + opened->alertTexts());
        if (opened->alertTexts().find("EKitMap.csv") == std::string::npos)
            endChild(14, "the open does not say that the key map was left out: " + opened->alertTexts());
        opened->plug->setState(saved);
        opened->plug->getState(again);
        std::fprintf(stderr, "the state: %zu bytes given, %zu bytes taken back\n", PlugWrap::makeStateBlob(saved).size(),
                     PlugWrap::makeStateBlob(again).size());
        if (again != saved) {
            size_t lost = 0;
            for (const auto& entry : saved)
                lost += again.count(entry.first) == 0 || again.at(entry.first) != entry.second;
            endChild(7, std::to_string(lost) + " of the " + std::to_string(saved.size()) +
                            " values given did not come back as given");
        }
    }
    releaseTheHeldReads(stall);
    float after = 0.0f;
    try {
        plugrender::cPlugRenderer next(PELMOR_DEMO_APP_DIR, domains, false);
        next.getPlug().setState(again);
        after = generalMidiKickOnTheMix(next);
    } catch (const std::exception& e) {
        endChild(10, std::string("the new instance did not play: ") + e.what());
    }
    std::fprintf(stderr, "General MIDI's kick on the mix: %.3f saved on a healthy share, %.3f from the save made "
                 "while the key map hung\n", before, after);
    if (!(before >= 0.1f) || std::fabs(after - before) > 0.01f * before)
        endChild(9, "the kick does not sound as before");
    endChild(0, "the kick sounds as before");
}

// The child: the packed demo's kit pack stops answering part way through the kit's load (after
// the calls the parent set), with its stack files' reads under way. The open returns; one alert
// names the pieces that play silent or incomplete and says that they come back. Once the pack
// answers, what was given up is read again and, with no reopen, every piece sounds live.
[[noreturn]] void openWhileTheKitPackHangs(const std::vector<std::pair<std::string, std::string>>& domains)
{
    const sStall stall = stallControls();
    cTraceLines& log = cTraceLines::install();
    const std::shared_ptr<sHostOpen> opened = openTheDemoWithTheStallLimit(domains, stall, log);
    if (!opened->instance() || !opened->instance()->isBooted())
        endChild(6, "the open did not boot: " + opened->alertTexts());
    if (log.text().find("kit pieces left out: ") == std::string::npos)
        endChild(13, "no stack file was given up: the hang did not land in the kit's load");
    // The sampler's idle tick tells.
    waitFor(
        [&] {
            opened->plug->idle();
            return !opened->alerts.fTexts.empty();
        },
        std::chrono::seconds(20));
    std::string alerts = opened->alertTexts();
    if (opened->alerts.fTexts.size() != 1)
        endChild(14, std::to_string(opened->alerts.fTexts.size()) + " alerts, not one: " + alerts);
    size_t named = 0;
    for (const char* slot : {"Kick", "Snare", "HiHat", "TomLow", "TomMid", "TomHigh", "Crash", "Ride"})
        named += alerts.find(std::string("- ") + slot) != std::string::npos;
    if (named == 0 || alerts.find("come back") == std::string::npos)
        endChild(14, "the alert names no kit piece, or does not say that they come back: " + alerts);
    std::fprintf(stderr, "the alert names %zu pieces: %s\n", named, plugrender::alertAsLine(alerts).c_str());
    // The host plays meanwhile (its prepare comes before the files answer).
    std::fprintf(stderr, "heard while the pack hangs: %s\n",
                 piecesIn(playAsHost(*opened, everyPiece(0, 9600), 9600 * 9, false)).c_str());

    releaseTheHeldReads(stall);
    if (!waitFor(
            [&] {
                opened->plug->idle();
                return log.text().find("the kit is whole again") != std::string::npos;
            },
            std::chrono::seconds(60)))
        endChild(8, "the log does not say that the kit is whole again");
    const std::string heard = piecesIn(playAsHost(*opened, everyPiece(0, 9600), 9600 * 9, false, true));
    std::fprintf(stderr, "heard after the pack answered: %s\n", heard.c_str());
    for (const sPiece& piece : pieces())
        if (!hears(heard, piece.name))
            endChild(9, std::string(piece.name) + " is silent after the pack answered (heard: " + heard + ")");
    if (opened->alerts.fTexts.size() != 1)
        endChild(14, "playing added alerts: " + opened->alertTexts());
    endChild(0, "every piece played again");
}

// The demo app in a folder of the test's own: its scripts and tables linked, its kit as the case
// needs. Made by the test, found by its child (this program run again) through kFolderVariable.
class SplitPackBoot : public DemoTest {
protected:
    void SetUp() override
    {
        DemoTest::SetUp();
        if (IsSkipped())
            return;
        if (!fs::exists(PELMOR_STALL_SO) || !fs::exists(std::string(PELMOR_DEMO_KIT_DIR) + "/kit.txt"))
            GTEST_SKIP() << "needs the stall library and the unpacked demo kit";
        fSaved.emplace(
            {"LD_PRELOAD", "PELMOR_STALL_PATHS", "PELMOR_STALL_ARM", "PELMOR_SLOW_MS", "PELMOR_SLOW_PATHS", kFolderVariable});
    }
    void TearDown() override
    {
        fSaved.reset();
        if (!fFolder.empty())
            fs::remove_all(fFolder);
        DemoTest::TearDown();
    }

    // The app folder with the scripts and tables linked; true in the child, where the parent made it.
    bool makeApp()
    {
        if (std::getenv(kFolderVariable))
            return true;
        fFolder = fs::temp_directory_path().string() + "/pelmor-splitpack-" + std::to_string(::getpid());
        fs::remove_all(fFolder);
        fs::create_directories(fFolder + "/App");
        for (const fs::directory_entry& e : fs::directory_iterator(PELMOR_DEMO_APP_DIR))
            if (e.path().extension() != ".tarnbox")
                fs::create_symlink(e.path(), fFolder + "/App/" + e.path().filename().string());
        ::setenv(kFolderVariable, fFolder.c_str(), 1);
        return false;
    }

    // The kit in two packs: Ride and Crash in DemoKitA-wav.tarnbox, the rest in DemoKitB-wav.tarnbox,
    // packed as the build packs the demo kit.
    void makeSplitPacks()
    {
        if (makeApp())
            return;
        const std::string stage = fFolder + "/stage";
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(PELMOR_DEMO_KIT_DIR)) {
            if (!e.is_regular_file())
                continue;
            const std::string name = e.path().filename().string();
            const bool hangs = name.rfind(kCrashId, 0) == 0 || name.rfind(kRideId, 0) == 0;
            const fs::path to = fs::path(stage) / (hangs ? "A" : "B") / fs::relative(e.path(), PELMOR_DEMO_KIT_DIR);
            fs::create_directories(to.parent_path());
            fs::copy_file(e.path(), to);
        }
        tarnbox::sFolderOptions options;
        options.rules = {{"*.kpinfo", "C"}, {"*.stackv3", "C"}, {"*.stackdata", "C"}, {"*_mods.txt", "c"}, {"*.txt", "Cx"}};
        for (const char* pack : {"A", "B"})
            tarnbox::writePackFromFolder(fFolder + "/App/DemoKit" + pack + "-wav.tarnbox", stage + "/" + pack, options);
        fs::remove_all(stage);
    }

    // The kit unpacked in the app folder's DemoKit.
    void makeLooseKit()
    {
        if (!makeApp())
            fs::copy(PELMOR_DEMO_KIT_DIR, fFolder + "/App/DemoKit", fs::copy_options::recursive);
    }

    std::string fFolder;
    std::optional<stalltest::cSavedEnvironment> fSaved;
};

TEST_F(SplitPackBoot, AReopenWhileOnePackHangsAndTheOtherAnswersLatePlaysThePiecesOfTheSlowPack)
{
    makeSplitPacks();
    // The child is this program run again, with the stall library preloaded.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::setenv("LD_PRELOAD", PELMOR_STALL_SO, 1);
    ::setenv("PELMOR_STALL_PATHS", "*/DemoKitA-wav.tarnbox", 1);
    ::setenv("PELMOR_STALL_ARM", "call", 1);
    ::setenv("PELMOR_SLOW_PATHS", "*/DemoKitB-wav.tarnbox", 1);
    // Late enough that the walk of the packs takes longer than the stall limit in all.
    ::setenv("PELMOR_SLOW_MS", "50-100", 1);
    EXPECT_EXIT(reopenWhileOnePackHangs(domains(), 60.0), ::testing::ExitedWithCode(0), "every piece played");
}

TEST_F(SplitPackBoot, AnOpenOfALooseKitWithOneStackHungAndTheRestLatePlaysThePiecesThatAnswer)
{
    makeLooseKit();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::setenv("LD_PRELOAD", PELMOR_STALL_SO, 1);
    ::setenv("PELMOR_STALL_PATHS", "*/DemoKit/Stacks/100008_hit.stackv3", 1);
    ::unsetenv("PELMOR_STALL_ARM");
    // Calls over half a second: after the stall, the window script's read of a table takes more
    // than a second in all and must still be waited for. The samples and stacks answer at once,
    // which keeps the run short.
    ::setenv("PELMOR_SLOW_PATHS", "*/App/*.lua:*/App/*.csv:*/App/*.txt", 1);
    ::setenv("PELMOR_SLOW_MS", "550-750", 1);
    EXPECT_EXIT(openLooseKitWithOneStackHung(domains(), std::chrono::seconds(45)), ::testing::ExitedWithCode(0),
                "the pieces whose files answer played");
}

TEST_F(SplitPackBoot, AnOpenWithATableTheKitPlaysWithoutHungLeavesItOutAndPlays)
{
    if (!fs::exists(std::string(PELMOR_DEMO_APP_DIR) + "/DemoKit-wav.tarnbox"))
        GTEST_SKIP() << "needs the demo content's kit pack";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<std::vector<std::string>> cases = {
        {"EKitMap.csv"}, {"MixFX.txt"}, {"RoomVerb.txt"}, {"MixFX.txt", "RoomVerb.txt"}};
    for (const std::vector<std::string>& tables : cases) {
        std::string paths;
        for (const std::string& table : tables)
            paths += (paths.empty() ? "*/" : ":*/") + table;
        SCOPED_TRACE(paths);
        ::setenv("LD_PRELOAD", PELMOR_STALL_SO, 1);
        ::setenv("PELMOR_STALL_PATHS", paths.c_str(), 1);
        ::unsetenv("PELMOR_STALL_ARM");
        ::unsetenv("PELMOR_SLOW_PATHS");
        ::unsetenv("PELMOR_SLOW_MS");
        EXPECT_EXIT(openWithTablesHung(domains(), tables), ::testing::ExitedWithCode(0),
                    "kick and snare played without the tables");
    }
}

// The instance whose audio script hung never plays through a half-built engine.
TEST_F(SplitPackBoot, AnOpenWithTheAudioScriptHungStaysSilentThroughPrepareAndBlocks)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::setenv("LD_PRELOAD", PELMOR_STALL_SO, 1);
    ::setenv("PELMOR_STALL_PATHS", "*/AudioBoot.lua", 1);
    ::unsetenv("PELMOR_STALL_ARM");
    ::unsetenv("PELMOR_SLOW_PATHS");
    ::unsetenv("PELMOR_SLOW_MS");
    EXPECT_EXIT(openWithTheAudioScriptHung(domains()), ::testing::ExitedWithCode(0), "silent through prepare and blocks");
}

// For the children (put back by the fixture): the demo's kit pack hangs from the kit's load on
// (the window script that starts it is opened just before).
void hangTheKitPackFromItsLoad()
{
    ::setenv("LD_PRELOAD", PELMOR_STALL_SO, 1);
    ::setenv("PELMOR_STALL_PATHS", "*/DemoKit-wav.tarnbox", 1);
    ::setenv("PELMOR_STALL_ARM", "open:*/GUIBoot.lua", 1);
    ::unsetenv("PELMOR_SLOW_PATHS");
    ::unsetenv("PELMOR_SLOW_MS");
}

// A kit whose pack stops answering during its load is told, comes back once the pack answers,
// and is never rendered as if whole.
TEST_F(SplitPackBoot, AKitPackThatHangsDuringTheLoadIsToldAndPlaysOnceItAnswers)
{
    if (!fs::exists(std::string(PELMOR_DEMO_APP_DIR) + "/DemoKit-wav.tarnbox"))
        GTEST_SKIP() << "needs the demo content's kit pack";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    hangTheKitPackFromItsLoad();
    EXPECT_EXIT(openWhileTheKitPackHangs(domains()), ::testing::ExitedWithCode(0), "every piece played again");
}

// pelmor-render of the demo's pop.mid (at the stall limit it ships with, under the hang set for
// the children) refuses within twice that limit and a slack for a loaded machine: exit 1, said
// names the hang on stderr, no WAV file left.
void expectTheRenderToolRefuses(const std::string& said)
{
    constexpr double kWithinSeconds = 2 * 60.0 + 60.0;
    const std::string scratch = fs::temp_directory_path().string() + "/pelmor-splitpack-render-" + std::to_string(::getpid());
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    const std::string wav = scratch + "/out.wav";
    const toolrun::sRun run = toolrun::waitToolWithin(
        toolrun::startTool(std::string(PELMOR_BIN_DIR) + "/pelmor-render",
                           {PELMOR_DEMO_APP_DIR, std::string(PELMOR_SOURCE_DIR) + "/content/demo/grooves/pop.mid", wav},
                           scratch),
        kWithinSeconds, [] {});
    EXPECT_EQ(run.exitCode, 1) << "(137: still rendering after " << kWithinSeconds << " s)\n" << run.out << run.err;
    EXPECT_NE(run.err.find(said), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(wav));
    for (const fs::directory_entry& e : fs::directory_iterator(scratch))
        EXPECT_NE(e.path().extension(), ".wav") << e.path();
    if (!::testing::Test::HasFailure())
        fs::remove_all(scratch);
}

// The render tool over the same hang refuses.
TEST_F(SplitPackBoot, TheRenderToolRefusesAKitWhosePackHungDuringTheLoad)
{
    if (!fs::exists(std::string(PELMOR_DEMO_APP_DIR) + "/DemoKit-wav.tarnbox"))
        GTEST_SKIP() << "needs the demo content's kit pack";
    hangTheKitPackFromItsLoad();
    expectTheRenderToolRefuses("kit pieces left out: ");
}

// The kit is in whole, then its pack hangs as the render begins (its output file is opened): the
// samples' data past what the load kept in memory is given up at the stall limit, and the render
// is refused as well, the files named.
TEST_F(SplitPackBoot, TheRenderToolRefusesARenderWhoseSampleReadsHung)
{
    if (!fs::exists(std::string(PELMOR_DEMO_APP_DIR) + "/DemoKit-wav.tarnbox"))
        GTEST_SKIP() << "needs the demo content's kit pack";
    ::setenv("LD_PRELOAD", PELMOR_STALL_SO, 1);
    ::setenv("PELMOR_STALL_PATHS", "*/DemoKit-wav.tarnbox", 1);
    ::setenv("PELMOR_STALL_ARM", "open:*/out.wav.*.part", 1);
    ::unsetenv("PELMOR_SLOW_PATHS");
    ::unsetenv("PELMOR_SLOW_MS");
    expectTheRenderToolRefuses("sample files given up: ");
}

// A project saved while the key map hung loses none of it.
TEST_F(SplitPackBoot, AProjectSavedWhileTheKeyMapHungKeepsItsKeyMap)
{
    if (!fs::exists(std::string(PELMOR_DEMO_APP_DIR) + "/DemoKit-wav.tarnbox"))
        GTEST_SKIP() << "needs the demo content's kit pack";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::setenv("LD_PRELOAD", PELMOR_STALL_SO, 1);
    ::setenv("PELMOR_STALL_PATHS", "*/EKitMap.csv", 1);
    ::setenv("PELMOR_STALL_ARM", "call", 1);
    ::unsetenv("PELMOR_SLOW_PATHS");
    ::unsetenv("PELMOR_SLOW_MS");
    EXPECT_EXIT(saveWhileTheKeyMapHangs(domains()), ::testing::ExitedWithCode(0), "the kick sounds as before");
}

}  // namespace splitpack
