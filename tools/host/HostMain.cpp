// pelmor-host PLUGIN.so IN.mid OUT.wav [--rate HZ] [--block N] [--in IN.wav]
//             [--load-state F] [--save-state F] [--param NAME=V ...] [--settle S] [--tail S]
//             [--exit-with-instance]
// pelmor-host PLUGIN.so --list-params
// pelmor-host PLUGIN.so --editor [--screenshot OUT.png] [--events-wait S] [--events-until F]
//             [--screenshot-after OUT.png] [--reopen-screenshot OUT.png] [--opens N]
//             [--with-audio] [--host-calls LOG]
// Either way: [--host-product NAME]
//
// A VST2 host of our own: loads a plug-in, plays a MIDI file (and optionally a WAV file into
// its inputs) through it block by block with a running transport, and writes every output
// channel to one 32-bit float WAV file. With --editor it shows the plug-in's editor in an X
// window of its own instead.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BryAudioFiles.h"
#include "../common/ParamNames.h"
#include "../common/PartialWav.h"
#include "../common/PluginFile.h"
#include "BryWavWriter.h"
#include "HostAbi.h"
#include "HostWindow.h"
#include "KitRender.h"
#include "../common/PngOutput.h"
#include "../common/RenderTail.h"
#include "RenderProgress.h"
#include "StringUtils.h"
#include "ToolSupport.h"
#include "UnplayedNotes.h"

using namespace hostabi;

namespace {

// The text is one format string whose single %s takes rendertail::helpText(), so the wording of
// the tail option lives with the code that decides the tail. A literal percent sign added to the
// text must be doubled.
void usage(FILE* out)
{
    std::fprintf(out,
                 "usage: pelmor-host PLUGIN.so IN.mid OUT.wav [--rate HZ] [--block N] [--in IN.wav]\n"
                 "                   [--load-state F] [--save-state F] [--param NAME=V ...] [--settle S] [--tail S]\n"
                 "  IN.mid: the notes to play (a file without notes suits an effect), timed by the file's\n"
                 "          tempo map, which the transport follows\n"
                 "  --in: audio for the plug-in's inputs, channel by channel (missing channels are silent);\n"
                 "        its rate is the render's (default rate 48000 Hz, block 512 frames)\n"
                 "  --load-state/--save-state: the plug-in's state chunk as raw bytes (a chunk the plug-in\n"
                 "                             refuses ends the run)\n"
                 "  --param: the parameter NAME (regardless of case, or its index) set to the normalised\n"
                 "           value V (0..1); repeat for more\n"
                 "  --settle: seconds between resume and play (default 0: plays at once; the plug-in,\n"
                 "            told that the host renders offline, waits for its kit itself; a host\n"
                 "            that does not report offline rendering gets no such wait, so there\n"
                 "            let the kit finish loading before an export)\n"
                 "  --exit-with-instance: ends the process with the plug-in still open, as hosts may\n"
                 "%s"
                 "usage: pelmor-host PLUGIN.so --list-params\n"
                 "  lists the plug-in's parameters (index, name, default, the texts of 0 and 1) and exits\n"
                 "usage: pelmor-host PLUGIN.so --editor [--screenshot OUT.png] [--events-wait S]\n"
                 "                   [--events-until F] [--screenshot-after OUT.png] [--reopen-screenshot OUT.png] [--opens N]\n"
                 "                   [--with-audio] [--host-calls LOG]\n"
                 "  --editor: opens the plug-in's editor in an X window ($DISPLAY) until it has painted;\n"
                 "            the window's title becomes \"pelmor-host editor\" once it has\n"
                 "  --screenshot: the painted window as a PNG\n"
                 "  --events-wait: seconds the window then stays open for input (default 0)\n"
                 "  --events-until: the window stays open until file F exists, at most --events-wait\n"
                 "                  seconds (default 60 then): whoever sends input makes F when done\n"
                 "  --screenshot-after: the window as a PNG after that wait\n"
                 "  --opens: how many times the editor is opened into the window (default 1)\n"
                 "  --reopen-screenshot: then closes the editor, opens it again and saves it as a PNG\n"
                 "  --with-audio: the plug-in processes audio on a thread of its own meanwhile,\n"
                 "                and the editor is closed while it does\n"
                 "  --host-calls: logs every automation, gesture, size and display call of the plug-in,\n"
                 "                one a line: OPCODE INDEX VALUE THREAD (editor, audio or other)\n"
                 "either way: --host-product NAME: the product name the host gives (default pelmor-host),\n"
                 "            to pose as a host whose name the plug-in goes by\n"
                 "  -h, --help: this text\n"
                 "exit codes: 0 done, 1 the work failed (a bad input file or plug-in, a refused state, a\n"
                 "            failed write), 2 a usage error\n",
                 rendertail::helpText().c_str());
}

// The defaults double as "not given" marks: parseArguments compares opens with 1, eventsWait with
// 0 and the paths with empty to find editor options in a render call. Changing a default here
// means changing that check too.
struct sArguments {
    std::string pluginPath, midiPath, outPath, inPath, loadStatePath, saveStatePath;
    float rate = 48000.0f;
    // Tells an explicit --rate 48000 from the default of the same value. With --in, the default
    // gives way to the file's rate, while an explicit rate that differs ends the run.
    bool rateGiven = false;
    int block = 512;
    double settle = 0.0;
    double tail = -1.0;  // seconds past the last event by hand; < 0: until the sound ends
    // Kept in command-line order and applied in that order, so of two entries for one parameter
    // the later one holds. Names are resolved in run(), once the plug-in is loaded and can be
    // asked for them.
    std::vector<std::pair<std::string, float>> params;  // a name or an index
    bool listParams = false;
    // --editor
    bool editor = false;
    std::string screenshotPath, screenshotAfterPath;
    double eventsWait = 0.0;
    std::string eventsUntilPath;
    int opens = 1;
    bool withAudio = false;
    std::string reopenScreenshotPath, hostCallsPath;
    bool exitWithInstance = false;
    std::string hostProduct = "pelmor-host";
};

// Collects the options first and checks how they go together afterwards, so options and file names
// may come in any order. A wrong number of file names throws std::invalid_argument with an empty
// text; the other mistakes found here throw std::runtime_error with a message to show.
sArguments parseArguments(int argc, char** argv)
{
    sArguments a;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The loop itself moves one argument at a time, so stepping over an option's value is left
        // to the helpers, which is why they are handed i. The lambda captures i by reference for
        // the same reason.
        auto value = [&] { return kitrender::optionValue(argc, argv, i); };
        if (arg == "--rate") {
            a.rate = kitrender::rateOption(argc, argv, i);
            a.rateGiven = true;
        } else if (arg == "--block") {
            a.block = kitrender::blockOption(argc, argv, i);
        } else if (arg == "--tail") {
            a.tail = kitrender::secondsOption(argc, argv, i);
        } else if (arg == "--settle") {
            a.settle = kitrender::secondsOption(argc, argv, i);
        } else if (arg == "--editor") {
            a.editor = true;
        } else if (arg == "--screenshot") {
            a.screenshotPath = value();
        } else if (arg == "--screenshot-after") {
            a.screenshotAfterPath = value();
        } else if (arg == "--events-wait") {
            a.eventsWait = kitrender::secondsOption(argc, argv, i);
        } else if (arg == "--events-until") {
            a.eventsUntilPath = value();
        } else if (arg == "--opens") {
            const std::string text = value();
            if (!stringToInt(text, a.opens) || a.opens < 1 || a.opens > 100)
                throw std::runtime_error("--opens must be 1..100 (" + text + ")");
        } else if (arg == "--with-audio") {
            a.withAudio = true;
        } else if (arg == "--reopen-screenshot") {
            a.reopenScreenshotPath = value();
        } else if (arg == "--host-calls") {
            a.hostCallsPath = value();
        } else if (arg == "--host-product") {
            a.hostProduct = value();
        } else if (arg == "--exit-with-instance") {
            a.exitWithInstance = true;
        } else if (arg == "--in") {
            a.inPath = value();
        } else if (arg == "--load-state") {
            a.loadStatePath = value();
        } else if (arg == "--save-state") {
            a.saveStatePath = value();
        } else if (arg == "--param") {
            const std::string text = value();
            // A name may hold "=", a value never does.
            const size_t eq = text.rfind('=');
            // The range test is written as a negated "inside" so that NaN fails it as well.
            // "a=b=0.5" splits at the last "=" into the name "a=b" and 0.5, while "=0.5" is
            // refused for its empty name.
            double v = -1;
            if (eq == std::string::npos || eq == 0 || !stringToDouble(text.substr(eq + 1), v) || !(v >= 0.0 && v <= 1.0))
                throw std::runtime_error("--param wants NAME=VALUE (or INDEX=VALUE) with VALUE in 0..1 (" + text + ")");
            a.params.emplace_back(text.substr(0, eq), static_cast<float>(v));
        } else if (arg == "--list-params") {
            a.listParams = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            throw std::runtime_error("Unknown option " + arg);
        } else {
            // A lone "-" ends up here too, since the option branch above asks for more than one
            // character.
            positional.push_back(arg);
        }
    }
    // The two modes without a render return early with one file name each. For the list, --rate,
    // --block and --host-product still count, as listParams hands them to the plug-in.
    if (a.listParams) {
        if (positional.size() != 1 || a.editor)
            throw std::invalid_argument("");
        a.pluginPath = positional[0];
        return a;
    }
    if (a.editor) {
        if (positional.size() != 1)
            throw std::invalid_argument("");
        if (a.exitWithInstance)
            throw std::runtime_error("--exit-with-instance goes with a render, not --editor");
        a.pluginPath = positional[0];
        return a;
    }
    // From here on it is a render. The test sees values, not the options themselves, so "--opens
    // 1" or "--events-wait 0" passes unnoticed because it equals the default.
    if (!a.screenshotPath.empty() || !a.screenshotAfterPath.empty() || a.eventsWait > 0.0 ||
        !a.eventsUntilPath.empty() || a.opens != 1 ||
        a.withAudio || !a.reopenScreenshotPath.empty() || !a.hostCallsPath.empty())
        throw std::runtime_error("--screenshot, --screenshot-after, --reopen-screenshot, --events-wait, --events-until, --opens, "
                                 "--with-audio and --host-calls go with --editor");
    if (positional.size() != 3)
        throw std::invalid_argument("");
    a.pluginPath = positional[0];
    a.midiPath = positional[1];
    a.outPath = positional[2];
    return a;
}



// A state chunk larger than this is taken for a wrong size rather than read.
constexpr intptr_t kMaxChunkBytes = intptr_t(1) << 30;

// ---- the host's side of the conversation ----

struct sHostState {
    float rate = 48000.0f;
    int block = 512;
    // The plug-in gets the address of this structure, not a copy. run() rewrites it before each
    // block; in the editor and list modes it stays all zero, with no validity flag set.
    TimeInfo time{};
    // Atomic because the plug-in may call back from the editor thread, the audio thread or one of
    // its own. run() prints the totals at the end.
    std::atomic<int> automationBegins{0}, automationChanges{0}, automationEnds{0}, ioChanges{0};
    // The threads a host tells apart: the one that drives the editor and the audio thread.
    std::thread::id editorThread, audioThread;
    std::string product = "pelmor-host";
};
// One global, since hostCallback makes no use of the record it is handed. Rate, block and product
// must be filled in before a cPlugin is constructed: the plug-in may already ask for them while
// its entry point runs.
sHostState gHost;

// The calls that a plug-in's window causes, and the thread each came on.
struct sHostCall {
    int32_t opcode, index;
    double value;
    // Points at one of logCall's string literals, so entries can be copied and kept without owning
    // any text.
    const char* thread;
};
// Guards gCalls, which callbacks on several threads append to and saveHostCalls reads.
std::mutex gCallsMutex;
std::vector<sHostCall> gCalls;

// Names the calling thread by comparing its id with the two that gHost holds. In a render neither
// id is set, and a default-made id equals no running thread, so each call counts as "other". The
// name is worked out before the lock is taken, which keeps the locked part down to the append.
void logCall(int32_t opcode, int32_t index, double value)
{
    const std::thread::id self = std::this_thread::get_id();
    const char* thread = self == gHost.editorThread ? "editor" : self == gHost.audioThread ? "audio" : "other";
    std::lock_guard<std::mutex> lock(gCallsMutex);
    gCalls.push_back({opcode, index, value, thread});
}

// Writes exactly room bytes, as strncpy fills the rest with zeros, so the plug-in's buffer must
// really be that large and room at least 1. With room 64, a product name of 70 characters is cut
// to 63 plus the closing zero. A null pointer is passed over.
void copyText(void* ptr, const char* text, size_t room)
{
    if (ptr) {
        std::strncpy(static_cast<char*>(ptr), text, room - 1);
        static_cast<char*>(ptr)[room - 1] = 0;
    }
}

// The plug-in calls this on whatever thread it likes, and possibly before its entry point has
// returned, when cPlugin has no record yet. It therefore works from gHost and the call log alone.
// Opcodes without a case get 0.
intptr_t hostCallback(PluginRecord*, int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt)
{
    (void)index;
    (void)value;
    (void)opt;
    switch (opcode) {
    case hostop::automate:
        // The index names the parameter and opt carries its new value; both go into the log.
        ++gHost.automationChanges;
        logCall(opcode, index, opt);
        return 0;
    case hostop::version:
        return 2400;
    case hostop::wantMidi:
        return 1;
    case hostop::timeInfo:
        // Hands out the live structure: its contents hold for the current block and change with
        // the next. Which fields the plug-in asked for in value is not looked at; the flags say
        // which ones are filled.
        return reinterpret_cast<intptr_t>(&gHost.time);
    case hostop::ioChanged:
        ++gHost.ioChanges;
        logCall(opcode, index, 0.0);
        return 1;
    case hostop::sizeWindow:
        // The wish is logged and acknowledged, but the host window keeps the size it was created
        // with.
        logCall(opcode, index, static_cast<double>(value));
        return 1;
    case hostop::rate:
        // The answer is an integer, so a rate with a fraction loses it here. The plug-in gets the
        // full float through setRate.
        return static_cast<intptr_t>(gHost.rate);
    case hostop::block:
        return gHost.block;
    case hostop::processLevel:
        return 4;  // offline: a file render, not a live stream
    case hostop::automationState:
        return 1;
    case hostop::vendor:
        copyText(ptr, "Pelmor", 64);
        return 1;
    case hostop::product:
        copyText(ptr, gHost.product.c_str(), 64);
        return 1;
    case hostop::vendorVersion:
        return 1;
    case hostop::canDo: {
        static const char* const yes[] = {"sendVstEvents", "sendVstMidiEvent", "sendVstTimeInfo",
                                          "receiveVstEvents", "receiveVstMidiEvent", "supplyIdle"};
        // The question is a string in ptr, so there is nothing to compare without it. A string
        // that is not in the list, compared letter for letter, also gets 0.
        if (!ptr)
            return 0;
        for (const char* text : yes)
            if (std::strcmp(static_cast<const char*>(ptr), text) == 0)
                return 1;
        return 0;
    }
    case hostop::language:
        return 1;
    case hostop::updateDisplay:
        logCall(opcode, index, 0.0);
        return 1;
    case hostop::beginEdit:
        ++gHost.automationBegins;
        logCall(opcode, index, 0.0);
        return 1;
    case hostop::endEdit:
        ++gHost.automationEnds;
        logCall(opcode, index, 0.0);
        return 1;
    default:
        return 0;
    }
}

// ---- the plug-in ----

class cPlugin {
public:
    // A destructor does not run when its constructor throws, so each check after dlopen leaves
    // through fail(), which closes the library itself. Once the constructor is through, the record
    // has a dispatcher, a process function and channel counts within range.
    explicit cPlugin(const std::string& path)
    {
        // This has to come before dlopen, which maps the file: touching a mapped page beyond the
        // end of a shortened file can kill the process with SIGBUS instead of returning an error.
        if (pluginfile::isCutShort(path))
            throw std::runtime_error(pluginfile::cutShortMessage(path));
        // RTLD_NOW resolves functions at once, so a missing symbol is reported here with dlerror's
        // text and not in the middle of a render. RTLD_LOCAL keeps the plug-in's symbols from
        // serving libraries loaded later.
        fHandle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!fHandle) {
            const char* why = dlerror();
            throw std::runtime_error("Not a loadable plug-in (" + path + "): " + (why ? why : "unknown reason"));
        }
        auto entry = reinterpret_cast<EntryPoint>(dlsym(fHandle, "VSTPluginMain"));
        if (!entry)
            entry = reinterpret_cast<EntryPoint>(dlsym(fHandle, "main"));
        if (!entry)
            fail("The plug-in has no VST2 entry point, neither VSTPluginMain nor main (" + path + ")");
        // The plug-in builds its instance here and may already use the callback, which is why
        // gHost is filled in beforehand.
        fRecord = entry(&hostCallback);
        if (!fRecord)
            fail("The plug-in's entry point returned no effect (" + path + ")");
        if (fRecord->magic != kMagic)
            fail("The plug-in's entry point returned no VST2 effect record (" + path + ")");
        if (!fRecord->dispatcher || !fRecord->process)
            fail("The plug-in offers no replacing process function (" + path + ")");
        // These counts size the sample buffers and pointer arrays, so a negative or absurd number
        // must stop here. No inputs is normal for an instrument, but without an output there would
        // be nothing to write.
        if (fRecord->inputCount < 0 || fRecord->inputCount > 256 || fRecord->outputCount < 1 ||
            fRecord->outputCount > 256)
            fail("The plug-in reports " + std::to_string(fRecord->inputCount) + " inputs and " +
                 std::to_string(fRecord->outputCount) + " outputs (" + path + ")");
    }
    // Undoes resume, open and dlopen in reverse order. The library goes last because the
    // dispatcher's code lies in it. The flags skip steps that were never reached, for instance
    // when the run fails between open and resume. A thread that still calls process must have
    // ended before this.
    ~cPlugin()
    {
        if (fLeaveOpen)
            return;
        if (fRecord && fActive)
            dispatch(op::mains, 0, 0);
        if (fRecord && fOpen)
            dispatch(op::close);
        if (fHandle)
            dlclose(fHandle);
    }
    cPlugin(const cPlugin&) = delete;
    cPlugin& operator=(const cPlugin&) = delete;

    // What index, value, ptr and opt mean depends on the opcode, and so does the result; the
    // defaults suit calls that need none of them.
    intptr_t dispatch(int32_t opcode, int32_t index = 0, intptr_t value = 0, void* ptr = nullptr, float opt = 0)
    {
        return fRecord->dispatcher(fRecord, opcode, index, value, ptr, opt);
    }
    void open()
    {
        dispatch(op::open);
        fOpen = true;
    }
    // Value 1 switches processing on, and the destructor sends 0 to switch it off. Callers send
    // the rate and block size first, so that the plug-in starts with the settings it will run at.
    void resume()
    {
        dispatch(op::mains, 0, 1);
        fActive = true;
    }
    // A text the plug-in writes into a buffer far larger than the format's limits.
    std::string text(int32_t opcode, int32_t index = 0)
    {
        // Zeroed first, so a plug-in that ignores the opcode yields an empty string. The last byte
        // is forced to zero after the call in case the text came without an end.
        char buffer[512] = {};
        dispatch(opcode, index, 0, buffer);
        buffer[sizeof(buffer) - 1] = 0;
        return buffer;
    }
    PluginRecord* record() { return fRecord; }
    // As a host that quits without closing: the instance and the library stay.
    void leaveOpen() { fLeaveOpen = true; }

private:
    // For the constructor's use. The record belongs to the library, so the pointer is dropped
    // before the library is closed. The message is a finished string by then: callers may build it
    // from the record's fields, since that happens before this runs.
    [[noreturn]] void fail(const std::string& message)
    {
        fRecord = nullptr;
        dlclose(fHandle);
        fHandle = nullptr;
        throw std::runtime_error(message);
    }

    void* fHandle = nullptr;
    PluginRecord* fRecord = nullptr;
    bool fOpen = false;
    bool fActive = false;
    bool fLeaveOpen = false;
};

// The events of one block as the plug-in receives them, in storage made before the render.
class cEventBlock {
public:
    // Storage is sized once and not changed, as the list holds pointers into fEvents. The list is
    // raw bytes because its array is declared with one element: for 3 events it takes 16 + 3 * 8 =
    // 40 bytes. At least one slot exists even when the song has no events.
    explicit cEventBlock(size_t capacity)
        : fEvents(std::max<size_t>(capacity, 1)),
          fListBytes(offsetof(EventList, events) + sizeof(MidiEvent*) * std::max<size_t>(capacity, 1))
    {
    }
    // Moves the caller's cursor past the events it takes, so blocks must be asked for in order and
    // the events sorted by frame. For start 512 and 512 frames, an event at 600 gets offset 88 and
    // one at 1024 waits for the next block. There is no bounds check: the capacity must cover the
    // fullest block. The list stays owned here and is overwritten by the next call.
    EventList* fill(const std::vector<kitrender::sTimedEvent>& all, size_t& next, int64_t start, int frames)
    {
        int32_t count = 0;
        MidiEvent** slots = reinterpret_cast<MidiEvent**>(fListBytes.data() + offsetof(EventList, events));
        while (next < all.size() && all[next].frame < start + frames) {
            const kitrender::sTimedEvent& t = all[next++];
            MidiEvent& e = fEvents[static_cast<size_t>(count)];
            // Slots are reused from block to block, so the fields not set below must be cleared of
            // what the last block left.
            e = MidiEvent{};
            e.type = kMidiType;
            e.byteSize = sizeof(MidiEvent);
            // An event placed before the block plays at its first frame rather than getting a
            // negative offset.
            e.deltaFrames = static_cast<int32_t>(std::max<int64_t>(0, t.frame - start));
            e.data[0] = t.event.status;
            e.data[1] = t.event.data1;
            e.data[2] = t.event.data2;
            slots[count++] = &e;
        }
        EventList* list = reinterpret_cast<EventList*>(fListBytes.data());
        list->count = count;
        list->reserved = 0;
        return list;
    }

private:
    std::vector<MidiEvent> fEvents;
    std::vector<uint8_t> fListBytes;
};

// Gives cEventBlock its capacity by counting runs of neighbouring events that share a block
// number, which needs them sorted by frame. With block 512, frames 0, 100, 511 and 512 fall into
// blocks 0, 0, 0 and 1, so the answer is 3. It matches the render because blocks there start at
// multiples of the same size; a shorter last block can only hold fewer. No events give 0.
size_t mostEventsInABlock(const std::vector<kitrender::sTimedEvent>& events, int block)
{
    size_t most = 0, run = 0;
    int64_t current = -1;
    for (const kitrender::sTimedEvent& e : events) {
        const int64_t b = e.frame / block;
        run = b == current ? run + 1 : 1;
        current = b;
        most = std::max(most, run);
    }
    return most;
}

// A plug-in of ours whose instance did not open says why: playing its silence is no success.
void refuseUnopened(cPlugin& plugin)
{
    // Asked after open, as the answer concerns that attempt. Both an answer of 1 and a text are
    // needed to stop the run, so a plug-in that does not know the question and answers 0 goes on
    // as usual.
    char text[4096] = {};
    if (plugin.dispatch(op::vendorSpecific, kOpenProblemQuery, sizeof(text), text) == 1 && text[0] != 0) {
        text[sizeof(text) - 1] = 0;
        kitrender::failOnOpenProblem(text);
    }
}

// ---- the editor ----

// Runs the window's events and the plug-in's editor idle for a while.
void pumpFor(cPlugin& plugin, hostwindow::cHostWindow& window, double seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The body runs before the time is checked, so even 0 seconds gives the window and the editor
    // one turn. The pause limits this to about a hundred turns a second.
    do {
        window.pump();
        plugin.dispatch(op::editorIdle);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < end);
}

// Runs the window until the file exists, so that a slow sender of input is never cut short,
// then a little longer for the last events to reach the editor. False when the limit came first.
bool pumpUntilFile(cPlugin& plugin, hostwindow::cHostWindow& window, const std::string& path, double limitSeconds)
{
    // The file is looked for before the clock, so one that already exists counts even with a limit
    // of 0. The limit is checked between turns of 0.05 s and can be overrun by about that much.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limitSeconds);
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        pumpFor(plugin, window, 0.05);
    }
    pumpFor(plugin, window, 0.5);
    return true;
}

// Waits until the editor has painted: a window inside ours, none of our background showing,
// and three reads in a row alike. False when that takes longer than the limit.
bool waitUntilPainted(cPlugin& plugin, hostwindow::cHostWindow& window, std::vector<uint32_t>& pixels)
{
    constexpr double kLimitSeconds = 10.0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kLimitSeconds);
    std::vector<uint32_t> last;
    int alike = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        pumpFor(plugin, window, 0.05);
        if (!window.pump() || window.childCount() < 1)
            continue;
        std::vector<uint32_t> now = window.grab();
        // A single pixel in the host window's background colour counts as not yet covered.
        const bool covered = std::find(now.begin(), now.end(), hostwindow::kBackground) == now.end();
        // Counts equal neighbours, not reads: three equal reads give 0, 1, 2, hence the test for 2
        // below. The first read is compared with an empty vector and cannot match. Any change
        // starts the count again, so an editor that keeps moving runs into the limit.
        alike = covered && now == last ? alike + 1 : 0;
        last = std::move(now);
        if (alike >= 2) {
            pixels = std::move(last);
            return true;
        }
    }
    // On a timeout the caller still receives what the window showed last.
    pixels = window.grab();
    return false;
}

// Processes silence block after block on a thread of its own until it goes.
class cAudioThread {
public:
    // The plug-in must be resumed before this is made, and must outlive it, because the thread
    // calls process until stop(). An effect without inputs still gets one buffer, so the input
    // pointer array is never empty.
    cAudioThread(PluginRecord* record, int block)
        : fIn(static_cast<size_t>(std::max(record->inputCount, 1)), std::vector<float>(static_cast<size_t>(block))),
          fOut(static_cast<size_t>(record->outputCount), std::vector<float>(static_cast<size_t>(block)))
    {
        // The pointers are taken once the vectors have their final size; growing a buffer later
        // would leave them dangling. The thread starts after both arrays are complete, since it
        // reads them straight away.
        for (auto& b : fIn)
            fInPointers.push_back(b.data());
        for (auto& b : fOut)
            fOutPointers.push_back(b.data());
        fThread = std::thread([this, record, block] {
            // Set by the thread itself before its first process call, so that logCall can name it
            // for calls made from within process.
            gHost.audioThread = std::this_thread::get_id();
            while (!fStop.load()) {
                record->process(record, fInPointers.data(), fOutPointers.data(), block);
                fBlocks.fetch_add(1);
                // Blocks follow each other with a short pause, not at the pace of the sample rate;
                // the aim is activity during the editor's work, and the output is dropped.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~cAudioThread() { stop(); }
    // Returns once the block in progress is done, after which process is no longer called. It may
    // be called again, as the destructor does after runEditor's own call: a joined thread is no
    // longer joinable.
    void stop()
    {
        fStop.store(true);
        if (fThread.joinable())
            fThread.join();
    }
    long blocks() const { return fBlocks.load(); }

private:
    std::vector<std::vector<float>> fIn, fOut;
    std::vector<float*> fInPointers, fOutPointers;
    std::atomic<bool> fStop{false};
    std::atomic<long> fBlocks{0};
    std::thread fThread;
};

// The size is taken from the window, so the pixels must be a grab of that same window.
void savePng(const std::string& path, const std::vector<uint32_t>& pixels, const hostwindow::cHostWindow& window)
{
    toolfiles::writePng(path, pixels.data(), window.width(), window.height(), window.width());
    std::printf("screenshot %dx%d -> %s\n", window.width(), window.height(), path.c_str());
}

// Holds the lock for the whole write, so a plug-in thread that calls back meanwhile waits. The
// lines stand in the order in which the calls got the lock.
void saveHostCalls(const std::string& path)
{
    std::lock_guard<std::mutex> lock(gCallsMutex);
    std::ofstream out(path);
    int offThread = 0;
    for (const sHostCall& c : gCalls) {
        out << c.opcode << ' ' << c.index << ' ' << c.value << ' ' << c.thread << '\n';
        offThread += std::strcmp(c.thread, "editor") != 0;
    }
    // Tested after the writing, so that a file which could not be opened shows up here too: the
    // stream stays in its failed state.
    if (!out)
        throw std::runtime_error("Could not write " + path);
    std::printf("host calls: %zu, %d of them off the editor thread -> %s\n", gCalls.size(), offThread, path.c_str());
}

// Goes through one editor session in a fixed order: size, window, resume, audio, open, paint,
// input, close. Whatever fails throws, and then the order of the local variables decides the
// clean-up: audio thread first, then plug-in, then window.
int runEditor(const sArguments& a)
{
    gHost.rate = a.rate;
    gHost.product = a.hostProduct;
    gHost.block = a.block;
    // This thread drives the editor, as a host's GUI thread does.
    gHost.editorThread = std::this_thread::get_id();
    hostwindow::keepGoingOnXErrors();
    // The window outlives the plug-in: the editor inside it closes first.
    std::unique_ptr<hostwindow::cHostWindow> window;
    cPlugin plugin(a.pluginPath);
    PluginRecord* r = plugin.record();
    plugin.open();
    refuseUnopened(plugin);
    plugin.dispatch(op::setRate, 0, 0, nullptr, a.rate);
    plugin.dispatch(op::setBlock, 0, a.block);
    if (!(r->flags & kFlagHasEditor))
        throw std::runtime_error("The plug-in has no editor (" + a.pluginPath + ")");
    // The plug-in stores a pointer to its own rectangle here, so the result is read and not freed.
    // It is asked before the editor opens, because the window is made to that size.
    EditorRect* rect = nullptr;
    if (plugin.dispatch(op::editorRect, 0, 0, &rect) == 0 || !rect)
        throw std::runtime_error("The plug-in gives no editor size");
    const int width = rect->right - rect->left, height = rect->bottom - rect->top;
    std::printf("editor: %dx%d\n", width, height);
    window = std::make_unique<hostwindow::cHostWindow>(width, height, "pelmor-host editor (opening)");
    plugin.resume();
    // Declared after the plug-in so that an exception below joins the thread before the plug-in is
    // switched off and closed.
    std::unique_ptr<cAudioThread> audio;
    if (a.withAudio)
        audio = std::make_unique<cAudioThread>(r, a.block);

    // Opens again without closing in between, each time into the same window, to see how the
    // plug-in copes. The window's id itself travels in the pointer argument, not the address of a
    // variable that holds it.
    for (int i = 0; i < a.opens; ++i)
        if (plugin.dispatch(op::editorOpen, 0, 0, reinterpret_cast<void*>(window->id())) == 0)
            throw std::runtime_error("The plug-in did not open its editor");
    std::vector<uint32_t> pixels;
    if (!waitUntilPainted(plugin, *window, pixels))
        throw std::runtime_error("The editor did not paint its window");
    std::printf("editor windows: %d\n", window->childCount());
    if (!a.screenshotPath.empty())
        savePng(a.screenshotPath, pixels, *window);
    // Whoever waits to send input knows by the title that the editor is there.
    window->setTitle("pelmor-host editor");
    // When stdout is a pipe or a file it is buffered, so without this a waiting script would see
    // the lines above only much later.
    std::fflush(stdout);
    if (!a.eventsUntilPath.empty()) {
        // Running out of time is printed but does not end the run: the later screenshots and the
        // call log are still made.
        if (!pumpUntilFile(plugin, *window, a.eventsUntilPath, a.eventsWait > 0.0 ? a.eventsWait : 60.0))
            std::printf("the input was not done within the wait (%s)\n", a.eventsUntilPath.c_str());
    } else if (a.eventsWait > 0.0) {
        pumpFor(plugin, *window, a.eventsWait);
    }
    if (!a.screenshotAfterPath.empty()) {
        if (!waitUntilPainted(plugin, *window, pixels))
            throw std::runtime_error("The editor did not settle after the wait");
        savePng(a.screenshotAfterPath, pixels, *window);
    }
    if (!a.reopenScreenshotPath.empty()) {
        plugin.dispatch(op::editorClose);
        pumpFor(plugin, *window, 0.2);
        if (plugin.dispatch(op::editorOpen, 0, 0, reinterpret_cast<void*>(window->id())) == 0)
            throw std::runtime_error("The plug-in did not open its editor again");
        if (!waitUntilPainted(plugin, *window, pixels))
            throw std::runtime_error("The editor did not paint its window again");
        savePng(a.reopenScreenshotPath, pixels, *window);
    }

    // The audio thread is still running at this point, so closing is tried against live
    // processing. The short pump afterwards lets the window's destruction arrive before the
    // children are counted.
    plugin.dispatch(op::editorClose);
    pumpFor(plugin, *window, 0.2);
    std::printf("editor windows after close: %d\n", window->childCount());
    if (audio) {
        audio->stop();
        std::printf("audio blocks while the editor was open: %ld\n", audio->blocks());
    }
    // Written after the audio thread has stopped, so its calls are in the log. What the plug-in
    // calls while it is being switched off and closed comes too late for it.
    if (!a.hostCallsPath.empty())
        saveHostCalls(a.hostCallsPath);
    return 0;
}

// The position in the list is the parameter's index, which parameterIndex relies on. Names may be
// empty or occur twice.
std::vector<std::string> parameterNames(cPlugin& plugin)
{
    std::vector<std::string> names;
    for (int32_t i = 0; i < plugin.record()->parameterCount; ++i)
        names.push_back(plugin.text(op::paramName, i));
    return names;
}

// The index that --param's key names: an index, or a parameter's name.
int parameterIndex(cPlugin& plugin, const std::string& key)
{
    const int count = plugin.record()->parameterCount;
    int index = -1;
    // A key made of digits is taken as an index before names are tried: with 10 parameters, "12"
    // is an error even if a parameter has that name. Digits too long for an int fail the
    // conversion and are looked up as a name.
    if (key.find_first_not_of("0123456789") == std::string::npos && stringToInt(key, index)) {
        if (index >= count)
            throw kitrender::xUsageError("--param " + key + ": the plug-in has " + std::to_string(count) +
                                         " parameters");
        return index;
    }
    const std::vector<std::string> names = parameterNames(plugin);
    index = toolparams::findByName(names, key);
    if (index < 0)
        throw kitrender::xUsageError(toolparams::noSuchParameter(names, key));
    return index;
}

// The parameters as --list-params shows them: a fresh instance's values are its defaults; the
// texts of 0 and 1 are the plug-in's own, read with the value set, which is then put back.
int listParams(const sArguments& a)
{
    gHost.rate = a.rate;
    gHost.product = a.hostProduct;
    gHost.block = a.block;
    cPlugin plugin(a.pluginPath);
    PluginRecord* r = plugin.record();
    plugin.open();
    refuseUnopened(plugin);
    plugin.dispatch(op::setRate, 0, 0, nullptr, a.rate);
    plugin.dispatch(op::setBlock, 0, a.block);
    // Reads the texts for the current value, so the value must be set before the call. "-6.0" with
    // the label "dB" becomes "-6.0 dB"; without a label no space is added.
    auto shown = [&](int32_t index) {
        const std::string label = plugin.text(op::paramLabel, index);
        return plugin.text(op::paramDisplay, index) + (label.empty() ? "" : " " + label);
    };
    std::vector<toolparams::sParamRow> rows;
    for (int32_t i = 0; i < r->parameterCount; ++i) {
        toolparams::sParamRow row;
        row.key = std::to_string(i);
        row.name = plugin.text(op::paramName, i);
        // Read before the value is touched, as it is both the default shown and what is put back.
        // Restoring it before the next row keeps one parameter's extremes from colouring the texts
        // of another.
        const float value = r->getParameter(r, i);
        row.defaultValue = value;
        row.defaultText = shown(i);
        r->setParameter(r, i, 0.0f);
        row.atZero = shown(i);
        r->setParameter(r, i, 1.0f);
        row.atOne = shown(i);
        r->setParameter(r, i, value);
        rows.push_back(row);
    }
    toolparams::printParams(stdout, "index", rows);
    return 0;
}

// Takes the arguments by value because the rate of an --in file replaces a.rate. The order counts:
// cheap checks of paths and input files, then loading, state, parameters and resume, then the
// blocks, and last the saved state and the report.
int run(sArguments a)
{
    if (a.listParams)
        return listParams(a);
    if (a.editor)
        return runEditor(a);
    // Outputs first: one that cannot be written costs no render.
    toolfiles::checkWavOutputPath(a.outPath);
    if (!a.saveStatePath.empty())
        kitrender::checkOutputPath(a.saveStatePath);
    // Files first: a bad one costs no plug-in load.
    std::vector<std::vector<float>> input;
    if (!a.inPath.empty()) {
        BryAudioFiles::MemoryByteReader bytes(kitrender::readFile(a.inPath));
        BryAudioFiles::WAVReader wav(bytes);
        // Half a hertz of slack allows for rounding in the header or on the command line. The
        // message shows whole numbers.
        if (a.rateGiven && std::fabs(wav.getSampleRate() - a.rate) > 0.5)
            throw std::runtime_error("--in has " + std::to_string(static_cast<int>(wav.getSampleRate())) +
                                     " Hz, --rate asks for " + std::to_string(static_cast<int>(a.rate)));
        // Written as a negated range so that NaN is refused as well.
        if (!(wav.getSampleRate() >= 8000.0 && wav.getSampleRate() <= 384000.0))
            throw std::runtime_error("--in has an unusable sample rate (" + a.inPath + ")");
        // Must happen before the MIDI file is read, since its events are placed in frames of this
        // rate.
        a.rate = static_cast<float>(wav.getSampleRate());
        const int channels = wav.getNumChannels(), frames = wav.getNumFrames();
        // The reader plays the frames that are there: a copy that stopped early would pass for
        // the whole.
        uint8_t size[4] = {};
        // The data chunk's size stands in the four bytes just before its first sample, lowest byte
        // first. The bytes 00 EE 02 00 mean 192000 bytes, which at 4 bytes a frame announces 48000
        // frames. The max(1, ...) keeps the division from meeting a zero.
        bytes.read(wav.getDataOffset() - 4, 4, size);
        const uint64_t announced =
            (size[0] | uint64_t(size[1]) << 8 | uint64_t(size[2]) << 16 | uint64_t(size[3]) << 24) /
            static_cast<uint64_t>(std::max(1, wav.getBytesPerFrame()));
        if (announced > static_cast<uint64_t>(frames))
            throw std::runtime_error("The --in file is cut short (" + a.inPath + "): its header announces " +
                                     std::to_string(announced) + " frames, it holds " + std::to_string(frames));
        // The file holds its channels interleaved, while the plug-in wants one array per channel.
        // Sample f of channel c sits at f * channels + c, so frame 3 of the right channel in a
        // stereo file is number 7.
        std::vector<float> interleaved(static_cast<size_t>(channels) * static_cast<size_t>(frames));
        wav.readFloat(0, frames, interleaved.data());
        input.assign(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(frames)));
        for (int f = 0; f < frames; ++f)
            for (int c = 0; c < channels; ++c)
                input[static_cast<size_t>(c)][static_cast<size_t>(f)] =
                    interleaved[static_cast<size_t>(f) * static_cast<size_t>(channels) + static_cast<size_t>(c)];
    }
    const kitrender::sMidiSong song = kitrender::readMidiSong(a.midiPath, a.rate);
    const std::vector<kitrender::sTimedEvent>& events = song.events;
    std::vector<uint8_t> state;
    if (!a.loadStatePath.empty()) {
        state = kitrender::readFile(a.loadStatePath);
        if (state.empty())
            throw std::runtime_error("The state file is empty (" + a.loadStatePath + ")");
    }

    gHost.rate = a.rate;
    gHost.product = a.hostProduct;
    gHost.block = a.block;
    // The clock covers the library's loading, the instance, the state and the parameters up to the
    // end of resume.
    const auto loadStart = std::chrono::steady_clock::now();
    cPlugin plugin(a.pluginPath);
    PluginRecord* r = plugin.record();
    plugin.open();
    refuseUnopened(plugin);
    plugin.dispatch(op::setRate, 0, 0, nullptr, a.rate);
    plugin.dispatch(op::setBlock, 0, a.block);

    // The id is four characters packed with the first in the highest byte: 0x41424344 prints as
    // ABCD. Bytes outside printable ASCII become "?" so that they cannot upset a terminal.
    char id[5] = {static_cast<char>(r->id >> 24), static_cast<char>(r->id >> 16), static_cast<char>(r->id >> 8),
                  static_cast<char>(r->id), 0};
    for (int i = 0; i < 4; ++i)
        if (id[i] < 32 || id[i] > 126)
            id[i] = '?';
    std::printf("plug-in: %s\n", plugin.text(op::effectName).c_str());
    std::printf("vendor: %s\n", plugin.text(op::vendorName).c_str());
    std::printf("product: %s, version %ld, id %s, %d inputs, %d outputs, %d parameters, latency %d\n",
                plugin.text(op::productName).c_str(), static_cast<long>(plugin.dispatch(op::vendorVersion)), id,
                r->inputCount, r->outputCount, r->parameterCount, r->latency);
    // Read once here; the buffers, the pointer arrays and the WAV writer are all sized by these
    // two numbers.
    const int inputs = r->inputCount, outputs = r->outputCount;
    std::printf("output channels:");
    for (int c = 0; c < outputs; ++c) {
        PinProperties pin{};
        std::string name;
        if (plugin.dispatch(op::outputPin, c, 0, &pin) != 0) {
            pin.label[sizeof(pin.label) - 1] = 0;
            name = pin.label;
        }
        // A plug-in that answers nothing, or an empty label, still gets a numbered name, so the
        // list has one entry for each channel.
        if (name.empty())
            name = "Out " + std::to_string(c + 1);
        std::printf("%s %d %s", c ? "," : "", c + 1, name.c_str());
    }
    std::printf("\n");

    if ((!a.loadStatePath.empty() || !a.saveStatePath.empty()) && !(r->flags & kFlagChunks))
        throw std::runtime_error("The plug-in keeps no state chunk (--load-state, --save-state)");
    // The state goes in before the --param values, because a chunk may replace every parameter; in
    // this order the command line wins. The bytes stay in our vector for the length of the call.
    if (!a.loadStatePath.empty() && plugin.dispatch(op::setChunk, 0, static_cast<intptr_t>(state.size()), state.data()) == 0)
        throw std::runtime_error("The plug-in refused the state (" + a.loadStatePath + ")");
    for (const auto& [key, value] : a.params) {
        const int index = parameterIndex(plugin, key);
        r->setParameter(r, index, value);
        // The texts are asked for after setting, so the line shows what the plug-in made of the
        // value.
        std::printf("param %d %s = %s %s\n", index, plugin.text(op::paramName, index).c_str(),
                    plugin.text(op::paramDisplay, index).c_str(), plugin.text(op::paramLabel, index).c_str());
    }
    plugin.resume();
    // A host may give a plug-in time between loading a project and playing it (--settle); a
    // batch renderer plays at once, and the offline plug-in waits for its kit itself.
    const double readySeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - loadStart).count();
    std::this_thread::sleep_for(std::chrono::duration<double>(a.settle));

    // The end is decided on the output lined up with the MIDI, as the render tool's; the file
    // holds the latency's frames before it too.
    const int64_t inputFrames = input.empty() ? 0 : static_cast<int64_t>(input[0].size());
    // The last event stands for the latest one, as the list is sorted by frame.
    const int64_t last = std::max(inputFrames, events.empty() ? 0 : events.back().frame);
    int64_t minimum = inputFrames;
    if (!events.empty())
        minimum = std::max(minimum, events.back().frame + static_cast<int64_t>(a.rate * rendertail::kMinSeconds));
    // With neither notes nor input audio there is no length to go by, so a second of output is
    // rendered.
    if (minimum == 0)
        minimum = static_cast<int64_t>(a.rate);
    rendertail::cRenderEnd end(last, minimum, a.rate, a.tail);
    // A negative latency counts as none. The latency is added to the length because the sound
    // comes out that much later: a limit of 96000 frames with a latency of 256 needs 96256.
    const int64_t latency = std::max<int32_t>(0, r->latency);
    const int64_t frames = end.limit() + latency;
    // Checked against the longest possible render before the writer exists, so that a hopeless run
    // stops before it starts.
    if (!BryAudioFiles::cWavStreamWriter::fits(outputs, static_cast<uint64_t>(frames)))
        throw std::runtime_error("Output too long for a WAV file");
    toolfiles::cWavOutput writer(a.outPath, outputs, static_cast<int>(a.rate));

    const size_t block = static_cast<size_t>(a.block);
    std::vector<std::vector<float>> inBuffers(static_cast<size_t>(inputs), std::vector<float>(block));
    std::vector<std::vector<float>> outBuffers(static_cast<size_t>(outputs), std::vector<float>(block));
    std::vector<float*> inPointers, outPointers;
    for (auto& b : inBuffers)
        inPointers.push_back(b.data());
    for (auto& b : outBuffers)
        outPointers.push_back(b.data());
    cEventBlock eventBlock(mostEventsInABlock(events, a.block));
    size_t nextEvent = 0;

    // Measured against the shortest possible render, as the true end is known only once the sound
    // has died away.
    kitrender::cProgress progress(end.minimum() + latency, a.rate);
    std::vector<const float*> lined(static_cast<size_t>(outputs));
    double processSeconds = 0, firstBlockSeconds = 0;
    const auto playStart = std::chrono::steady_clock::now();
    // The last block may be shorter: 1000 frames at block 512 are played as 512 and 488. The
    // buffers keep their full size and the plug-in is told n.
    for (int64_t start = 0; start < frames; start += a.block) {
        const int n = static_cast<int>(std::min<int64_t>(a.block, frames - start));
        for (size_t c = 0; c < inBuffers.size(); ++c) {
            // Cleared for each block, since the last one's audio is still in there. The plug-in's
            // inputs beyond the file's channels stay silent, as do the frames after the file's
            // end; file channels beyond the inputs are not used.
            std::fill(inBuffers[c].begin(), inBuffers[c].end(), 0.0f);
            if (c < input.size())
                for (int i = 0; i < n && start + i < static_cast<int64_t>(input[c].size()); ++i)
                    inBuffers[c][static_cast<size_t>(i)] = input[c][static_cast<size_t>(start + i)];
        }
        // This is the structure that the timeInfo call hands out, so it must be complete before
        // the events and process calls, in which the plug-in may ask for it.
        TimeInfo& t = gHost.time;
        t = TimeInfo{};
        t.samplePos = static_cast<double>(start);
        t.sampleRate = a.rate;
        // One tempo keeps the plain product (the transport of every render before tempo maps).
        t.tempo = song.tempo.isConstant() ? song.tempo.firstBpm() : song.tempo.bpmAtSeconds(t.samplePos / a.rate);
        // Quarter notes since the start: frame 24000 at 48000 Hz is 0.5 s, which at 120 beats a
        // minute is 0.5 * 120 / 60 = 1.
        t.ppqPos = song.tempo.isConstant() ? t.samplePos / a.rate * t.tempo / 60.0
                                           : song.tempo.quartersAtSeconds(t.samplePos / a.rate);
        // The transport reports 4/4 throughout, so a bar is four quarters: position 9.5 lies in
        // the bar that starts at 8.
        t.barStartPos = std::floor(t.ppqPos / 4.0) * 4.0;
        t.timeSigNumerator = 4;
        t.timeSigDenominator = 4;
        t.flags = kTimePlaying | kTimePpqValid | kTimeTempoValid | kTimeBarsValid | kTimeSigValid |
                  (start == 0 ? kTimeChanged : 0);

        const auto before = std::chrono::steady_clock::now();
        // Events belong to the process call that follows, as their offsets count from this block's
        // first frame. A block without events sends no list at all.
        EventList* list = eventBlock.fill(events, nextEvent, start, n);
        if (list->count > 0)
            plugin.dispatch(op::events, 0, 0, list);
        r->process(r, inPointers.data(), outPointers.data(), n);
        const auto after = std::chrono::steady_clock::now();
        // Elapsed time by the steady clock, covering the event and process calls but not the
        // writing or the search for the end.
        processSeconds += std::chrono::duration<double>(after - before).count();
        // playStart is taken after the settle pause, so adding readySeconds gives the wait for the
        // first block without that pause.
        if (start == 0)
            firstBlockSeconds = readySeconds + std::chrono::duration<double>(after - playStart).count();
        // Frames ahead of the latency are written as they come; the rest up to the end.
        const int64_t skip = std::min<int64_t>(n, std::max<int64_t>(0, latency - start));
        // Shifts the channels so that frame 0 lines up with the MIDI. With latency 700 and block
        // 512, the first block is skipped whole, the second skips 188 and delivers 324 frames from
        // position 0, and the third starts at 324.
        for (size_t c = 0; c < lined.size(); ++c)
            lined[c] = outPointers[c] + skip;
        // The unshifted pointers are written, so the latency's frames come first and then as many
        // as take() keeps. A block that lies wholly within the latency still calls take(), with 0
        // frames and a negative position, -188 in the example above.
        writer.write(outPointers.data(),
                     skip + end.take(lined.data(), outputs, start + skip - latency, n - skip));
        progress.update(start + n);
        // The loop's bound is the longest render; most of the deciding is done here, once take()
        // has found the end.
        if (end.done())
            break;
    }
    progress.clear();
    writer.finish();

    if (!a.saveStatePath.empty()) {
        void* data = nullptr;
        // Asked after the render, so the state includes what playing and automation changed. The
        // plug-in sets the pointer to memory of its own, which is why the bytes are written out
        // before it is called again.
        const intptr_t size = plugin.dispatch(op::getChunk, 0, 0, &data);
        if (size <= 0 || !data)
            throw std::runtime_error("The plug-in gave no state chunk");
        if (size > kMaxChunkBytes)
            throw std::runtime_error("The plug-in claims a state chunk of " + std::to_string(size) + " bytes");
        kitrender::writeFile(a.saveStatePath, static_cast<const uint8_t*>(data), static_cast<size_t>(size));
    }
    // Counts the frames in the file, the latency's included.
    const double seconds = static_cast<double>(writer.getFramesWritten()) / a.rate;
    std::printf("rendered %.2f s of audio, %d channels, %zu MIDI events -> %s\n", seconds, outputs, events.size(),
                a.outPath.c_str());
    std::printf("automation from the plug-in: %d begin, %d changes, %d end; %d i/o changes\n",
                gHost.automationBegins.load(), gHost.automationChanges.load(), gHost.automationEnds.load(),
                gHost.ioChanges.load());
    std::printf("loaded and resumed in %.3f s\n", readySeconds);
    std::printf("first block %.3f s after loading (the %.2f s settle not counted)\n", firstBlockSeconds, a.settle);
    // Audio length over processing time: 10 s of audio in 0.5 s prints 20.0x. With no measurable
    // time it prints 0 instead of dividing by zero.
    std::printf("real-time multiple: %.1fx (%.3f s CPU)\n", processSeconds > 0 ? seconds / processSeconds : 0.0,
                processSeconds);
    // Our plug-in says which notes reached no kit piece; another answers nothing.
    char unplayed[4096] = {};
    // Notes that were not played are reported on stderr and leave the exit code at 0.
    if (plugin.dispatch(op::vendorSpecific, Block::kUnplayedNotesQuery, sizeof unplayed, unplayed) == 1 && unplayed[0])
        std::fprintf(stderr, "pelmor-host: %s\n", unplayed);
    if (a.exitWithInstance) {
        // Must be set before returning, since the plug-in's destructor runs on the way out of this
        // function.
        plugin.leaveOpen();
        std::printf("exiting with the plug-in open\n");
    }
    return 0;
}

}  // namespace

// toolMain receives the parser, the work and the usage text as functions, and what it returns
// becomes the exit code.
int main(int argc, char** argv)
{
    return kitrender::toolMain("pelmor-host", argc, argv, parseArguments, run, usage);
}
