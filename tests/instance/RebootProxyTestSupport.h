/*
 * Supplies fake instances, GUIs and a host GUI whose calls end up as text lines in one sWorld.
 * fakeFactory hands out instances numbered from the world's nextId; each enters livePlugs when
 * built and leaves it when destroyed, and a dying GUI looks its owner up there. An instance copies
 * throwIn, quiet and ring when it is built, so a test sets these first, lets the proxy make the
 * instance, and then searches the log. The world is held by reference everywhere, so it must
 * outlive all that was made over it.
 */
#pragma once
// Stand-in instances and GUIs for the reboot proxy: each records what reaches it in one shared
// log, and the world notes a GUI that is released after the instance that made it.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "RebootProxy.h"
#include "platform/PlugWrap/PlugWrap.h"

namespace rebootproxytest {

// The mutex is not recursive: code that already holds it must not call note, has, lines or
// isAlive, or it deadlocks.
struct sWorld {
    std::mutex mutex;  // the log and the live sets are written from several threads in one test
    std::vector<std::string> log;
    std::set<int> livePlugs;
    int nextId = 1;
    bool guiOutlivedPlug = false;

    // Behaviour of the instances made from now on.
    bool noGUI = false;                // createGUI returns null (no window) from now on
    // Each instance compares its own copy with the first four names; "factory" is read from the
    // world at every factory call.
    std::string throwIn;               // "prepare", "setState", "createGUI", "getState" or "factory"
    bool factoryMakesNothing = false;  // the factory returns null
    bool quiet = false;                // instances log only their life and their GUI calls
    // When set, instances play a 200 Hz cosine of this peak on every output (0: silence) instead
    // of writing their id into the first sample; it starts at its peak.
    std::optional<float> ring;

    // Back to a new world (no instance may be alive).
    void reset() {
        // Ids start again at 1, so the next instance logs "p1.made" whatever ran before. An
        // instance still alive here would be missing from livePlugs, and its GUI would then count
        // as having outlived it.
        std::lock_guard<std::mutex> lock(mutex);
        log.clear();
        livePlugs.clear();
        nextId = 1;
        guiOutlivedPlug = false;
        noGUI = false;
        throwIn.clear();
        factoryMakesNothing = false;
        quiet = false;
        ring.reset();
    }

    void note(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        log.push_back(line);
    }
    // Log lines that start with prefix, in order.
    std::vector<std::string> lines(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        // rfind from position 0 can match only at the start: "p1." finds "p1.made" but neither
        // "p11.made" nor "~p1". The matches are copied, so the result stays valid while other
        // threads log.
        for (const std::string& l : log)
            if (l.rfind(prefix, 0) == 0)
                out.push_back(l);
        return out;
    }
    // Compares whole lines, so "p1.process" does not find "p1.process 64 0"; use lines for a
    // prefix.
    bool has(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const std::string& l : log)
            if (l == line)
                return true;
        return false;
    }
    bool isAlive(int id) {
        std::lock_guard<std::mutex> lock(mutex);
        return livePlugs.count(id) != 0;
    }
    void clearLog() {
        std::lock_guard<std::mutex> lock(mutex);
        log.clear();
    }
};

class cFakeGUI : public PlugWrap::iGUI {
public:
    cFakeGUI(sWorld& world, int owner, int serial) : fWorld(world), fOwner(owner), fName(makeName(owner, serial)) {}
    ~cFakeGUI() override {
        // The owner drops its id in its own destructor, so a GUI deleted later finds it gone. The
        // flag then stays set until reset.
        if (!fWorld.isAlive(fOwner))
            fWorld.guiOutlivedPlug = true;
        fWorld.note("~" + fName);
    }
    // Static, so a test can build the expected name without holding the GUI: the second GUI of
    // instance 3 is "gui3.2".
    static std::string makeName(int owner, int serial) {
        return "gui" + std::to_string(owner) + "." + std::to_string(serial);
    }
    void mouseMove(float x, float y) override { note("mouseMove", x, y); }
    bool mouseDown(float x, float y, int button) override { return note("mouseDown", x, y, button); }
    bool mouseUp(float x, float y, int button) override { return note("mouseUp", x, y, button); }
    bool mouseWheelMove(float x, float y, float dx, float dy, bool reversed) override {
        return note("mouseWheelMove", x, y, dx, dy, reversed);
    }
    // Builds its line by hand because toText has no overload for text: a const char* would convert
    // to bool and be logged as "true".
    bool keyPressed(const char* keyName) override {
        fWorld.note(fName + ".keyPressed " + keyName);
        return true;
    }
    void draw(int x, int y, int w, int h, std::vector<PlugWrap::cPixelRect>& rects, float scale,
              bool& highResolution) override {
        note("draw", x, y, w, h, scale);
        // Appends one rect the size of the request, with a null last field, so there is no image
        // behind it to read.
        rects.push_back({x, y, w, h, w * 4, nullptr});
        highResolution = true;
    }
    void filesDropped(float x, float y, const std::vector<WideString>& files) override {
        // Logs the number of files, not their names. The cast is needed because a size_t converts
        // equally well to float, int and bool, which makes the toText call ambiguous.
        note("filesDropped", x, y, static_cast<int>(files.size()));
    }
    void textEditorChanged(const WideString& text, bool finished) override {
        note("textEditorChanged", static_cast<int>(text.size()), finished);
    }
    void setSize(int width, int height) override { note("setSize", width, height); }

    const std::string& name() const { return fName; }

private:
    // The fold appends each argument after a space, so mouseDown(3.7f, 4, 1) on gui1.1 logs
    // "gui1.1.mouseDown 3 4 1". It returns true so that the bool handlers can log and answer in
    // one statement.
    template <class... tArgs>
    bool note(const char* op, tArgs... args) {
        std::string line = fName + "." + op;
        ((line += " " + toText(args)), ...);
        fWorld.note(line);
        return true;
    }
    // Truncates toward zero, so a draw scale of 1.5 is logged as 1; expected lines must use the
    // cut value.
    static std::string toText(float v) { return std::to_string(static_cast<int>(v)); }
    static std::string toText(int v) { return std::to_string(v); }
    static std::string toText(bool v) { return v ? "true" : "false"; }

    sWorld& fWorld;
    int fOwner;
    std::string fName;
};

// Results are made from the instance's id, so a test sees which instance answered.
class cFakePlug : public PlugWrap::iPlug {
public:
    cFakePlug(sWorld& world, int id, PlugWrap::iHost* host)
        : fWorld(world), fId(id), fHost(host), fPrefix("p" + std::to_string(id) + "."), fThrowIn(world.throwIn),
          fTouched(new std::atomic<int>[16]()), fQuiet(world.quiet), fRing(world.ring) {
        // Writes to the log directly because note would lock the same mutex again. One lock covers
        // both steps, so no thread sees the id alive without its "made" line.
        std::lock_guard<std::mutex> lock(fWorld.mutex);
        fWorld.livePlugs.insert(id);
        fWorld.log.push_back(fPrefix + "made");
    }
    ~cFakePlug() override {
        {
            // The inner scope releases the mutex before note takes it again.
            std::lock_guard<std::mutex> lock(fWorld.mutex);
            fWorld.livePlugs.erase(fId);
        }
        fWorld.note("~p" + std::to_string(fId));
    }

    int id() const { return fId; }
    PlugWrap::iHost* host() const { return fHost; }

    // The comma operator logs the call first and then yields the answer; the getters below use the
    // same form.
    bool hasEditor() override { return call("hasEditor"), true; }
    PlugWrap::iGUI* createGUI(PlugWrap::iHostGUI*) override {
        call("createGUI");
        if (fThrowIn == "createGUI")
            throw std::runtime_error("createGUI failed");
        // Read from the world at each call, unlike the copied throwIn, so a change also reaches
        // instances that already exist.
        if (fWorld.noGUI)
            return nullptr;
        // The serial grows only when a GUI is really made, so a throw or a null uses up no number.
        // The caller receives the new object.
        return new cFakeGUI(fWorld, fId, ++fGUISerial);
    }
    std::string getName() override { return call("getName"), "plug" + std::to_string(fId); }
    int getWidth() override { return call("getWidth"), 100 * fId; }
    int getHeight() override { return call("getHeight"), 10 * fId; }
    float getZoom() override { return call("getZoom"), 1.5f * fId; }
    float getIdleRate() override { return call("getIdleRate"), 30.0f + fId; }
    int getParamCount() override { return call("getParamCount"), fId + 2; }
    const char* getParamName(int index) override {
        call("getParamName " + std::to_string(index));
        // Kept in a member so that the returned pointer outlives the call; the next getParamName
        // on this instance invalidates it.
        fParamName = "param" + std::to_string(fId) + "_" + std::to_string(index);
        return fParamName.c_str();
    }
    float getParamDefault(int index) override { return call("getParamDefault " + std::to_string(index)), 0.25f * fId; }
    int getParamNumSteps(int index) override { return call("getParamNumSteps " + std::to_string(index)), fId; }
    int getNumInChannels() override { return call("getNumInChannels"), 2 * fId; }
    int getNumOutChannels() override { return call("getNumOutChannels"), 3 * fId; }
    std::string getInChannelName(int channel) override {
        return call("getInChannelName " + std::to_string(channel)), "in" + std::to_string(fId);
    }
    std::string getOutChannelName(int channel) override {
        return call("getOutChannelName " + std::to_string(channel)), "out" + std::to_string(fId);
    }
    int getLatencySamples(float sampleRate) override {
        return call("getLatencySamples " + std::to_string(static_cast<int>(sampleRate))), fId * 7;
    }
    float getParam(int index) override {
        // Comes before the quiet test, so that quiet instances touch their memory too.
        touch();
        if (fQuiet)
            return 0.5f * fId;
        return call("getParam " + std::to_string(index)), 0.5f * fId;
    }
    std::string getParamAsText(int index, float value) override {
        return call("getParamAsText " + std::to_string(index) + " " + std::to_string(static_cast<int>(value))),
               "text" + std::to_string(fId);
    }
    void setParam(int index, float value) override {
        call("setParam " + std::to_string(index) + " " + std::to_string(static_cast<int>(value)));
    }
    void prepare(int numIn, int numOut, float sampleRate, int maxFrames) override {
        call("prepare " + std::to_string(numIn) + " " + std::to_string(numOut) + " " +
             std::to_string(static_cast<int>(sampleRate)) + " " + std::to_string(maxFrames));
        if (fThrowIn == "prepare")
            throw std::runtime_error("prepare failed");
    }
    void updateTransport(float tempo, int num, int den, bool playing, double ppq, bool jumped) override {
        // For example "p1.updateTransport 120 4/4 playing 8 jumped"; tempo and ppq are cut to
        // whole numbers, so 8.75 logs as 8.
        call("updateTransport " + std::to_string(static_cast<int>(tempo)) + " " + std::to_string(num) + "/" +
             std::to_string(den) + " " + (playing ? "playing" : "stopped") + " " +
             std::to_string(static_cast<int>(ppq)) + (jumped ? " jumped" : ""));
    }
    void stopTransport() override { call("stopTransport"); }
    void process(int numFrames, float** channels, int, int numOut, int eventCount,
                 const PlugWrap::cMidiEvent*) override {
        touch();
        // fRing tests whether a peak was set, not its value: a peak of 0 takes this branch and
        // writes silence instead of the id.
        if (channels != nullptr && numFrames > 0 && fRing) {
            for (int i = 0; i < numFrames; ++i, ++fRingFrame) {
                // fRingFrame runs on from one call to the next, so the wave has no break between
                // blocks, and a new instance starts at the peak. The 44100 is fixed whatever
                // prepare was given; one period is 220.5 frames.
                const float x = *fRing * static_cast<float>(std::cos(2.0 * M_PI * 200.0 * fRingFrame / 44100.0));
                for (int c = 0; c < numOut; ++c)
                    channels[c][i] = x;
            }
        } else if (channels != nullptr && numFrames > 0) {
            // Marks only the first sample of the first channel and leaves the rest of the buffers
            // as they were, so at least one channel is needed.
            channels[0][0] = static_cast<float>(fId);
        }
        if (!fQuiet)
            call("process " + std::to_string(numFrames) + " " + std::to_string(eventCount));
        // Waits after the output and the log line are written, so a test that sees the line of a
        // non-quiet instance knows the call has begun.
        if (fBlockProcess != nullptr)
            while (fBlockProcess->load())
                std::this_thread::yield();
    }
    void getState(PlugWrap::tStateMap& state) override {
        if (!fQuiet)
            call("getState");
        if (fBlockGetState != nullptr)
            while (fBlockGetState->load())
                std::this_thread::yield();
        // Comes after the wait on purpose: if the instance is released while getState is held
        // inside, this access lands in freed memory.
        touch();
        if (fThrowIn == "getState")
            throw std::runtime_error("getState failed");
        state["from"] = "p" + std::to_string(fId);
    }
    void setState(const PlugWrap::tStateMap& state) override {
        std::string line = "setState";
        for (const auto& e : state)
            line += " " + e.first + "=" + e.second;
        // Logged before the throw, so a failed setState still shows what it was given, such as
        // "p2.setState from=p1".
        call(line);
        if (fThrowIn == "setState")
            throw std::runtime_error("setState failed");
    }
    void idle() override { call("idle"); }

    // The instance fails there from now on.
    void setThrowIn(const std::string& where) { fThrowIn = where; }
    // While the flag is set, the call waits inside the instance.
    void blockGetStateWhile(std::atomic<bool>* flag) { fBlockGetState = flag; }
    void blockProcessWhile(std::atomic<bool>* flag) { fBlockProcess = flag; }

private:
    void call(const std::string& what) { fWorld.note(fPrefix + what); }
    // Touches the instance's heap memory, so that a call into a released instance is seen.
    void touch() { fTouched[fId % 16].fetch_add(1, std::memory_order_relaxed); }

    sWorld& fWorld;
    int fId;
    PlugWrap::iHost* fHost;
    std::string fPrefix;
    std::string fThrowIn;
    int fGUISerial = 0;
    std::string fParamName;
    // Indexed by fId % 16, so id 17 shares slot 1 in its own array. The counts are never read, so
    // relaxed order is enough; they are atomic because calls may come from several threads.
    std::unique_ptr<std::atomic<int>[]> fTouched;
    // Only getParam, process and getState look at this; prepare, setState and the other calls are
    // logged either way.
    bool fQuiet;
    std::optional<float> fRing;
    int64_t fRingFrame = 0;
    // Not owned; the flag must live as long as calls can wait on it, and null means no wait.
    std::atomic<bool>* fBlockGetState = nullptr;
    std::atomic<bool>* fBlockProcess = nullptr;
};

// Only repaint leaves a trace, without an instance prefix; the other calls do nothing or answer
// null or false.
class cFakeHostGUI : public PlugWrap::iHostGUI {
public:
    explicit cFakeHostGUI(sWorld& world) : fWorld(world) {}
    void repaint(int x, int y, int w, int h) override {
        fWorld.note("repaint " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(w) + " " +
                    std::to_string(h));
    }
    PlugWrap::iWebBrowser* createWebBrowser(int, int, int, int, PlugWrap::iWebBrowserEvents*) override {
        return nullptr;
    }
    void showTextEditor(int, int, int, int, const WideString&, bool, int, WideChar) override {}
    void grabKeyboardFocus() override {}
    bool performExternalDragDropOfFiles(const std::vector<WideString>&, bool) override { return false; }

private:
    sWorld& fWorld;
};

// A factory of fake instances over the world; the proxy under test is given it.
inline cPlugWrapRebootProxy::tInstanceFactory fakeFactory(sWorld& world) {
    return [&world](PlugWrap::iHost* host) -> PlugWrap::iPlug* {
        // Both failures come before nextId is used, so the next instance that is made gets the
        // number this one would have had.
        if (world.throwIn == "factory")
            throw std::runtime_error("factory failed");
        if (world.factoryMakesNothing)
            return nullptr;
        return new cFakePlug(world, world.nextId++, host);
    };
}

// The cast is unchecked: call this only while the proxy has a current instance and that instance
// came from fakeFactory.
inline cFakePlug& currentFake(cPlugWrapRebootProxy& proxy) { return *static_cast<cFakePlug*>(proxy.getCurrentPlug()); }

}  // namespace rebootproxytest
