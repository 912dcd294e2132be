/*
 * Hosts a VST2 plug-in for one scripted session and reports what happened. runVst2Session loads
 * the library and sets it up, then plays generated drum events, transport changes and automation
 * through it block by block, while a second thread restores the saved state on request.
 * hostCallback answers the plug-in from gTime, which the playing loop rewrites before each block,
 * and from a per-thread flag that tells the audio thread from the others. With an editor, the
 * playing moves to a thread of its own and the calling thread idles the window. Both helper
 * threads are joined before the plug-in is closed and unloaded.
 */
#include "Vst2Session.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include "HostWindow.h"
#include "RtCheck.h"
#include "tools/host/HostAbi.h"

namespace rtcheck {
namespace {

using namespace hostabi;

// What the host shows the plug-in: one session runs at a time.
TimeInfo gTime{};
// Thread-local, so that two threads asking at the same moment can get different answers; play()
// sets it on the thread that runs the blocks.
thread_local bool tAudioThread = false;

// The host's idle call to the plug-in itself, beside the editor's.
constexpr int32_t kPluginIdle = 53;
// How often the message thread pumps the window and idles the editor and the plug-in.
constexpr auto kIdlePeriod = std::chrono::milliseconds(10);

// The plug-in can call this from inside its entry point already, before runVst2Session has a
// record, so nothing here may depend on the session being set up. The automation and edit notices
// are acknowledged with 1 and otherwise ignored.
intptr_t hostCallback(PluginRecord*, int32_t opcode, int32_t, intptr_t, void*, float)
{
    switch (opcode) {
    case hostop::version:
        return 2400;
    case hostop::timeInfo:
        return reinterpret_cast<intptr_t>(&gTime);
    case hostop::processLevel:
        return tAudioThread ? 2 : 1;  // real-time or user thread
    case hostop::automate:
    case hostop::beginEdit:
    case hostop::endEdit:
    case hostop::ioChanged:
        return 1;
    default:
        return 0;
    }
}

constexpr int kMaxEventsPerBlock = 256;
constexpr uint8_t kNoteOn = 0x99, kNoteOff = 0x89, kControl = 0xB9;  // the drum channel

struct sHit {
    uint8_t note;
    uint8_t velocity;
};

// Four bars of sixteenths: hi-hat (ride on odd bars) with accents, kick, snare with ghost
// notes, a crash on the one and a tom fill in the last bar.
std::vector<std::vector<sHit>> makePattern()
{
    std::vector<std::vector<sHit>> steps(64);
    for (int s = 0; s < 64; ++s) {
        const int bar = s / 16, pos = s % 16;
        // Adds 0 to 16, the same for a given step in every run: step 1 gives 37 % 17 = 3, so its
        // hi-hat has velocity 50 + 3 = 53. The largest sum, 110 + 16 = 126, stays within MIDI's
        // limit of 127; a larger base or factor below must respect that.
        const uint8_t vary = static_cast<uint8_t>((s * 37) % 17);
        const uint8_t accent = pos % 4 == 0 ? 110 : (pos % 2 == 0 ? 80 : 50);
        auto& hits = steps[static_cast<size_t>(s)];
        if (bar % 2)
            hits.push_back({51, static_cast<uint8_t>(accent + vary)});
        else
            hits.push_back({static_cast<uint8_t>(pos == 14 ? 46 : 42), static_cast<uint8_t>(accent + vary)});
        if (pos % 2 == 0)
            hits.push_back({44, static_cast<uint8_t>(60 + 2 * vary)});
        if (pos % 4 == 2)
            hits.push_back({53, static_cast<uint8_t>(70 + vary)});
        if (pos == 0 || pos == 3 || pos == 8 || pos == 10)
            hits.push_back({36, static_cast<uint8_t>(110 + vary)});
        if (pos == 4 || pos == 12)
            hits.push_back({38, static_cast<uint8_t>(108 + vary)});
        if (pos == 7 || pos == 15)
            hits.push_back({38, static_cast<uint8_t>(24 + vary)});
        if (s == 0)
            hits.push_back({49, 120});
        // pos is 12 to 15 here, so pos - 12 stays inside the four toms; the fill is added on top
        // of the step's other hits.
        if (bar == 3 && pos >= 12) {
            static const uint8_t toms[] = {50, 48, 47, 45};
            hits.push_back({toms[pos - 12], static_cast<uint8_t>(90 + 2 * vary)});
        }
    }
    return steps;
}

// Pseudo-random values in [0, 1), the same every run.
struct sRandom {
    uint32_t state = 12345;
    float next()
    {
        // Unsigned arithmetic wraps modulo 2^32, which the generator relies on.
        state = state * 1664525u + 1013904223u;
        // The upper 24 bits fit a float exactly, so the largest result is 16777215 / 16777216,
        // still below 1; converting all 32 bits could round up to 1. The first call gives 342300 /
        // 16777216, about 0.0204.
        return static_cast<float>(state >> 8) / 16777216.0f;
    }
};

}  // namespace

sVst2SessionResult runVst2Session(const sVst2SessionOptions& options)
{
    sVst2SessionResult result;
    // The rate is tested as a negated comparison so that a NaN is refused as well.
    if (options.block < 1 || options.block > 65536 || !(options.rate >= 1000.0) || options.seconds <= 0.0) {
        result.error = "bad session options";
        return result;
    }
    arm();
    void* library = ::dlopen(options.plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* e = ::dlerror();
        result.error = std::string("cannot load ") + options.plugin + ": " + (e ? e : "?");
        return result;
    }
    auto entry = reinterpret_cast<EntryPoint>(::dlsym(library, "VSTPluginMain"));
    // Older VST2 plug-ins export their entry point as "main".
    if (!entry)
        entry = reinterpret_cast<EntryPoint>(::dlsym(library, "main"));
    PluginRecord* r = entry ? entry(&hostCallback) : nullptr;
    if (!r || r->magic != kMagic) {
        result.error = "the plug-in made no effect";
        ::dlclose(library);
        return result;
    }
    // The playing loop, the restorer and the message thread all call the plug-in through this. It
    // holds the bare record pointer, so it must not be used once op::close has been sent.
    auto dispatch = [r](int32_t opcode, int32_t index = 0, intptr_t value = 0, void* ptr = nullptr, float opt = 0.0f) {
        return r->dispatcher(r, opcode, index, value, ptr, opt);
    };
    const int block = options.block;
    dispatch(op::open);
    dispatch(op::setRate, 0, 0, nullptr, static_cast<float>(options.rate));
    dispatch(op::setBlock, 0, block);

    // The parameters, and those kept on.
    result.parameters = std::max(0, r->parameterCount);
    std::vector<bool> keepOn(static_cast<size_t>(result.parameters), false);
    int groovePlay = -1;
    for (int i = 0; i < result.parameters; ++i) {
        // Zeroed for each parameter, so a plug-in that writes nothing leaves an empty name, not
        // the previous one.
        char name[256] = {};
        dispatch(op::paramName, i, 0, name);
        for (const std::string& wanted : options.keepOn)
            if (wanted == name) {
                keepOn[static_cast<size_t>(i)] = true;
                ++result.keptOn;
                if (wanted == "Groove Play")
                    groovePlay = i;
                r->setParameter(r, i, wanted == "Groove Play" ? 1.0f : 0.6f);
            }
    }
    // The editor's window before any audio: without an editor or a display there is no session.
    std::unique_ptr<hostwindow::cHostWindow> window;
    if (options.editor) {
        EditorRect* rect = nullptr;
        if (!(r->flags & kFlagHasEditor))
            result.error = "the plug-in has no editor";
        else if (dispatch(op::editorRect, 0, 0, &rect) == 0 || !rect)
            result.error = "the plug-in gives no editor size";
        else {
            result.editorWidth = rect->right - rect->left;
            result.editorHeight = rect->bottom - rect->top;
            // A window that cannot be made leaves its message in result.error, so the exit below
            // closes and unloads the plug-in for each kind of editor failure.
            try {
                window = std::make_unique<hostwindow::cHostWindow>(
                    result.editorWidth, result.editorHeight, std::string(kEditorWindowTitle) + " (opening)");
            } catch (const std::exception& e) {
                result.error = e.what();
            }
        }
        if (!result.error.empty()) {
            dispatch(op::close);
            ::dlclose(library);
            return result;
        }
    }

    // The state to restore is this one, on.
    std::vector<uint8_t> state;
    {
        // The chunk is copied because the buffer behind data is the plug-in's, while the restorer
        // hands the bytes back much later. Without a chunk, state stays empty and the restorer
        // marks requests done without calling the plug-in.
        void* data = nullptr;
        const intptr_t size = dispatch(op::getChunk, 0, 0, &data);
        if (size > 0 && data)
            state.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    }

    const int outputs = std::max(0, r->outputCount);
    std::vector<std::vector<float>> buffers(static_cast<size_t>(outputs), std::vector<float>(static_cast<size_t>(block)));
    // These point into buffers, which must not be resized from here on.
    std::vector<float*> pointers;
    for (auto& b : buffers)
        pointers.push_back(b.data());
    std::vector<MidiEvent> slots(kMaxEventsPerBlock);
    // EventList ends in an array of event pointers, so the bytes are sized by hand: the part
    // before the array plus room for 256 pointers. The pointers lead into slots, which keeps its
    // size for the same reason.
    std::vector<uint8_t> listBytes(offsetof(EventList, events) + sizeof(MidiEvent*) * kMaxEventsPerBlock);
    auto* list = reinterpret_cast<EventList*>(listBytes.data());
    const std::vector<std::vector<sHit>> pattern = makePattern();

    // The other thread's restores.
    std::atomic<int> restoreRequests{0}, restoresDone{0};
    std::atomic<bool> restoring{false}, quit{false};
    std::thread restorer([&] {
        // Requests are a running count, not a flag: if two arrive during one slow restore, done
        // lags by two and both are carried out, one after the other.
        int done = 0;
        while (!quit.load()) {
            if (restoreRequests.load() > done) {
                restoring = true;
                if (!state.empty())
                    dispatch(op::setChunk, 0, static_cast<intptr_t>(state.size()), state.data());
                restoring = false;
                restoresDone = ++done;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });

    dispatch(op::mains, 0, 1);
    const double rate = options.rate;
    // Rounded up to whole blocks: at 48000 Hz and 256 frames, 2 s of warm-up is 375 blocks and 30
    // s is 5625.
    const int64_t warmupBlocks = static_cast<int64_t>(std::ceil(options.warmupSeconds * rate / block));
    const int64_t countedBlocks = static_cast<int64_t>(std::ceil(options.seconds * rate / block));
    const int64_t totalBlocks = warmupBlocks + countedBlocks;
    // Rounded down, but at least 1, because two of these values are divisors of % in the loop.
    // With the same figures, stops come at block 937 of every 1312, starts at 1031, and jumps at
    // 468 of every 937.
    auto blocksOf = [&](double seconds) { return std::max<int64_t>(1, static_cast<int64_t>(seconds * rate / block)); };
    const int64_t stopEvery = blocksOf(7.0), stopAt = blocksOf(5.0), startAt = blocksOf(5.5);
    const int64_t jumpEvery = blocksOf(5.0), jumpAt = blocksOf(2.5);
    std::vector<int64_t> restoreBlocks;
    if (warmupBlocks > 2)
        restoreBlocks.push_back(warmupBlocks / 2);
    // Spread evenly inside the counted part: two restores over blocks 375 to 5999 fall on 375 +
    // 1875 = 2250 and 375 + 3750 = 4125. The one pushed above falls in the warm-up, at block 187.
    for (int i = 0; i < options.restores; ++i)
        restoreBlocks.push_back(warmupBlocks + countedBlocks * (i + 1) / (options.restores + 1));

    // A window shown while blocks race by would hardly be clicked before the session ends.
    const bool paced = options.realTime || options.editor;
    std::atomic<bool> abandon{false};  // the editor failed: the session stops
    auto play = [&] {
        // Time for the kit to load after resume, as a host gives between loading and playing;
        // a host may also play at once, while the kit is still loading.
        if (!options.atOnce)
            std::this_thread::sleep_for(std::chrono::seconds(1));
        tAudioThread = true;

        // The groove keeps 120 beats a minute whatever tempo the transport reports: 48000 * 60 /
        // 120 / 8 = 3000 frames a tick.
        const double framesPer32nd = rate * 60.0 / 120.0 / 8.0;
        bool playing = true, changed = true;
        double tempo = 120.0, ppq = 0.0, samplePos = 0.0;
        int64_t nextTick = 0;  // thirty-second ticks: even ones strike a step, odd ones release it
        int nextParam = 0, cycle = 0;
        sRandom random;
        // Paced blocks wait for a deadline counted from this one instant, 5.33 ms after it for the
        // first block of 256 frames, 10.67 ms for the second, so one late block does not shift
        // those that follow.
        const auto started = std::chrono::steady_clock::now();
        for (int64_t b = 0; b < totalBlocks && !abandon.load(std::memory_order_relaxed); ++b) {
            const bool counted = b >= warmupBlocks;
            // Counting starts between two blocks, on the playing thread, so no block is counted in
            // part.
            if (b == warmupBlocks) {
                reset();
                setCounting(true);
            }
            // Transport: a stop and a start every few seconds, and a jump (with a tempo change).
            if (b % stopEvery == stopAt) {
                playing = false;
                changed = true;
            } else if (b % stopEvery == startAt) {
                playing = true;
                changed = true;
            }
            if (b % jumpEvery == jumpAt) {
                // Forward by 37 quarter notes until past 64, then back by 48, so the plug-in meets
                // jumps both ways. The first, at block 468, goes from 4.992 to 41.992.
                ppq = ppq > 64.0 ? ppq - 48.0 : ppq + 37.0;
                samplePos = ppq * 60.0 / tempo * rate;
                tempo = tempo == 120.0 ? 126.0 : 120.0;
                changed = true;
            }
            if (changed && counted)
                ++result.transportChanges;
            // Filled before any of this block's calls, so that a timeInfo request made during them
            // gets this block's position.
            gTime = TimeInfo{};
            gTime.samplePos = samplePos;
            gTime.sampleRate = rate;
            gTime.tempo = tempo;
            gTime.ppqPos = ppq;
            // The last multiple of four quarter notes: 41.992 gives 40.
            gTime.barStartPos = std::floor(ppq / 4.0) * 4.0;
            gTime.timeSigNumerator = gTime.timeSigDenominator = 4;
            gTime.flags = (playing ? kTimePlaying : 0) | kTimePpqValid | kTimeTempoValid | kTimeBarsValid | kTimeSigValid |
                          (changed ? kTimeChanged : 0);
            // The flag is raised for one block per change; the first block has it too, from the
            // initial value.
            changed = false;

            // The groove's events in this block.
            const int64_t first = b * block, end = first + block;
            int32_t count = 0;
            // Each event takes the next slot, with its offset counted from the block's start; past
            // 256 events the rest are dropped. The slots are reused, so the list is good for this
            // block only.
            auto add = [&](uint8_t status, uint8_t data1, uint8_t data2, int64_t frame) {
                if (count >= kMaxEventsPerBlock)
                    return;
                MidiEvent& e = slots[static_cast<size_t>(count)];
                e = MidiEvent{};
                e.type = kMidiType;
                e.byteSize = sizeof(MidiEvent);
                e.deltaFrames = static_cast<int32_t>(frame - first);
                e.data[0] = status;
                e.data[1] = data1;
                e.data[2] = data2;
                list->events[count++] = &e;
            };
            // nextTick carries over between blocks, and a tick exactly on end waits for the next
            // one. Frames are rounded from the tick number, not summed, so rounding errors do not
            // build up. At 3000 frames a tick, tick 1 lands in block 11, which starts at 2816,
            // with offset 184.
            for (;; ++nextTick) {
                const int64_t frame = static_cast<int64_t>(std::llround(static_cast<double>(nextTick) * framesPer32nd));
                if (frame >= end)
                    break;
                // Ticks 2 and 3 both give step 1, so the odd tick releases the notes the even one
                // struck.
                const int64_t step = nextTick / 2;
                const auto& hits = pattern[static_cast<size_t>(step % 64)];
                for (const sHit& hit : hits)
                    add(nextTick % 2 ? kNoteOff : kNoteOn, hit.note, nextTick % 2 ? 64 : hit.velocity, frame);
                // The sustain pedal down on the one of even bars, up at the half bar.
                if (nextTick % 2 == 0 && step % 16 == 0 && (step / 16) % 2 == 0)
                    add(kControl, 64, 127, frame);
                if (nextTick % 2 == 0 && step % 16 == 8)
                    add(kControl, 64, 0, frame);
            }
            list->count = count;
            if (counted)
                result.midiEvents += count;

            const auto blockStart = std::chrono::steady_clock::now();
            {
                // Its scope marks what counts as the audio entry; the checker's own scans of the
                // output stay outside it.
                cAudioEntry inside;
                if (count > 0)
                    dispatch(op::events, 0, 0, list);
                // Automation: a parameter every third block, a handful at once now and then.
                if (b % 3 == 0 && result.parameters > 0) {
                    // A burst needs b divisible by both 3 and 64, so it comes every 192 blocks.
                    const int burst = b % 64 == 0 ? 6 : 1;
                    for (int i = 0; i < burst; ++i) {
                        const int index = nextParam;
                        // Drawn even when the groove switch replaces it, so the other parameters'
                        // values do not depend on whether that switch exists.
                        float value = random.next();
                        if (index == groovePlay)
                            value = cycle % 4 == 3 ? 0.0f : 1.0f;
                        else if (keepOn[static_cast<size_t>(index)])
                            value = 0.25f + 0.75f * value;
                        r->setParameter(r, index, value);
                        // Hosts read the value back on the audio thread too.
                        if (r->getParameter(r, index) < 0.0f)
                            result.finite = false;
                        if (counted)
                            ++result.automations;
                        if (++nextParam == result.parameters) {
                            nextParam = 0;
                            ++cycle;
                        }
                    }
                }
                r->process(r, nullptr, pointers.data(), block);
            }
            result.longestBlockSeconds = std::max(
                result.longestBlockSeconds,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - blockStart).count());
            // Looks through the warm-up as well and stops after the first hit. The time is that of
            // the block's start: sound in block 100 is noted as 25600 / 48000 = 0.533 s.
            if (result.firstSoundSeconds < 0.0)
                for (const auto& channel : buffers)
                    for (float v : channel)
                        if (std::fabs(v) > 0.001f)
                            result.firstSoundSeconds = static_cast<double>(b) * block / rate;

            // Sampled once after each block, so a restore that starts and ends between two samples
            // is not seen.
            if (restoring.load() && counted)
                ++result.blocksDuringRestores;
            // Requested after the block's calls, so the restore runs beside the blocks that
            // follow. A block number listed twice makes one request.
            if (std::find(restoreBlocks.begin(), restoreBlocks.end(), b) != restoreBlocks.end())
                restoreRequests.fetch_add(1);

            if (counted)
                for (const auto& channel : buffers)
                    for (float v : channel) {
                        result.finite = result.finite && std::isfinite(v);
                        // A NaN clears finite but leaves the peak as it was, since std::max finds
                        // no smaller-than relation to it.
                        result.peak = std::max(result.peak, std::fabs(v));
                    }
            if (playing) {
                samplePos += block;
                ppq += block / rate * tempo / 60.0;
            }
            // Room for the plug-in's own threads: the audio rate, or a rest now and then.
            if (paced)
                std::this_thread::sleep_until(started + std::chrono::duration<double>((b + 1) * block / rate));
            else if (b % 16 == 15)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        setCounting(false);
        // Without a window this is the calling thread, which goes on to close the plug-in and must
        // then be reported as a user thread again.
        tAudioThread = false;
        result.countedBlocks = countedBlocks;
    };

    if (!window) {
        play();
    } else {
        // The audio on a thread of its own; this one is the host's message thread.
        std::atomic<bool> played{false};
        std::thread audio([&] {
            play();
            played = true;
        });
        // The audio thread is already running. If the editor refuses, abandon makes play() leave
        // at its next block, and the idle loop below is skipped.
        if (dispatch(op::editorOpen, 0, 0, reinterpret_cast<void*>(window->id())) == 0) {
            result.error = "the plug-in did not open its editor";
            abandon = true;
        } else {
            result.editorOpen = true;
            // Whoever waits to click knows by the title that the editor is there.
            window->setTitle(kEditorWindowTitle);
            std::fflush(stdout);
        }
        while (result.editorOpen && !played.load()) {
            window->pump();
            dispatch(op::editorIdle);
            dispatch(kPluginIdle);
            ++result.editorIdles;
            std::this_thread::sleep_for(kIdlePeriod);
        }
        // Joined before the editor closes and before the fields play() wrote are read here.
        audio.join();
        if (result.editorOpen)
            dispatch(op::editorClose);
        window->pump();
    }

    // The last restore finishes before the plug-in goes.
    const int requested = restoreRequests.load();
    // Waits up to 3000 * 10 ms = 30 s for outstanding restores; the join then waits for one still
    // running, so no setChunk overlaps the closing calls.
    for (int i = 0; i < 3000 && restoresDone.load() < requested; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    quit = true;
    restorer.join();
    // Leaves out the warm-up's restore: with the defaults three are carried out and two reported.
    result.restoresDone = restoresDone.load() - (warmupBlocks > 2 ? 1 : 0);
    dispatch(op::mains, 0, 0);
    dispatch(op::close);
    // Must come before dlclose, while the plug-in's library is still loaded.
    noteModules();
    ::dlclose(library);
    // The window outlives the plug-in: its editor closed inside it first.
    window.reset();
    result.ok = result.error.empty();
    return result;
}

std::string describe(const sVst2SessionResult& r)
{
    // A failed session shows its error alone, even if some counters were filled.
    if (!r.ok)
        return "session failed: " + r.error + "\n";
    char text[1024];
    std::snprintf(text, sizeof(text),
                  "session: %d parameters (%d kept on), %lld blocks counted, %lld MIDI events, %lld automations, "
                  "%d transport changes, %d restores (%lld blocks while one ran), peak %.3f%s\n",
                  r.parameters, r.keptOn, static_cast<long long>(r.countedBlocks), static_cast<long long>(r.midiEvents),
                  static_cast<long long>(r.automations), r.transportChanges, r.restoresDone,
                  static_cast<long long>(r.blocksDuringRestores), r.peak, r.finite ? "" : ", NOT FINITE");
    std::string out = text;
    // The buffer can be reused because out holds its own copy. Without any sound the time prints
    // as -1.000.
    std::snprintf(text, sizeof(text), "longest block %.1f ms; first sound at %.3f s\n", r.longestBlockSeconds * 1000.0,
                  r.firstSoundSeconds);
    out += text;
    if (r.editorOpen) {
        std::snprintf(text, sizeof(text), "editor: open %dx%d while the session played; editor idle calls: %lld\n",
                      r.editorWidth, r.editorHeight, static_cast<long long>(r.editorIdles));
        out += text;
    }
    return out;
}

}  // namespace rtcheck
