// pelmor-open-once PLUGIN.so [--home DIR] [--block N] [--memory]
// pelmor-open-once --pair A.so B.so [--pairs N] [--home DIR] [--block N]
//
// What one open of the plug-in costs the whole process: loads a VST2 plug-in library, opens one
// instance as an offline host (whose first block waits for the kit), plays that block with a
// snare hit, and exits. Nothing else is linked in, so the process's CPU time is the library's
// load, the open and the kit's load.
//
// With --pair it runs itself over two libraries in turn (A B, B A, A B, ...: each pair's order
// swapped, after one run of each not counted) and prints each run's user and system CPU, and
// the median of the per-pair ratios B/A. Pin it to one core (taskset) for figures that mean
// something; the runs inherit it.
#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "../host/HostAbi.h"

using namespace hostabi;

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

void usage(FILE* out)
{
    std::fprintf(out,
                 "usage: pelmor-open-once PLUGIN.so [--home DIR] [--block N] [--memory]\n"
                 "       pelmor-open-once --pair A.so B.so [--pairs N] [--home DIR] [--block N]\n"
                 "  Loads the plug-in, opens one instance as a host that renders offline, plays its\n"
                 "  first block (which waits for the kit) with a snare hit, and exits: what one open\n"
                 "  costs the whole process. The plug-in finds its app folder beside its real path.\n"
                 "  --home: the HOME the plug-in sees (default: the one given; with --pair, a fresh\n"
                 "          folder per library under DIR, default a temporary one, removed after)\n"
                 "  --block: frames of the block (default 256, 16..8192)\n"
                 "  --memory: prints the process's threads and memory once the block is played\n"
                 "  --pair: runs this program over A and B in turn, each pair's order swapped after\n"
                 "          one run of each not counted, and prints each run's CPU time and the\n"
                 "          median of the per-pair ratios B/A (user, system and both); pin it to a\n"
                 "          core with taskset\n"
                 "  --pairs: how many pairs (default 6, 1..1000)\n"
                 "  -h, --help: this text\n"
                 "exit codes: 0 done, 1 the work failed (no plug-in, no instance, a silent block, a run\n"
                 "            that failed), 2 a usage error\n");
}

// What parse makes of the command line. An empty home leaves HOME alone for a single open and asks
// for a temporary folder with --pair; other and pairs matter only with --pair.
struct sArguments {
    std::string plugin, other;
    bool pair = false;
    int pairs = 6;
    int block = 256;
    std::string home;
    bool memory = false;
};

// Not a std::exception: main catches it by this type, prints the text and the usage, and exits 2.
struct xUsage {
    std::string text;
};

// Takes the whole text or throws: "12x" stops before its end and an empty text converts nothing. A
// number too big for long comes back as the largest or smallest long, which the range check
// refuses.
int number(const char* option, const char* text, int low, int high)
{
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != 0 || value < low || value > high)
        throw xUsage{std::string(option) + " must be a whole number " + std::to_string(low) + ".." +
                     std::to_string(high) + " (" + text + ")"};
    return static_cast<int>(value);
}

sArguments parse(int argc, char** argv)
{
    sArguments a;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Moves i onto the value, so the loop goes on behind it. The value is taken as it stands,
        // even when it starts with a dash.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc)
                throw xUsage{arg + " needs a value"};
            return argv[++i];
        };
        // Options and libraries may come in any order. A lone "-" counts as a library name.
        if (arg == "--pair")
            a.pair = true;
        else if (arg == "--pairs")
            a.pairs = number("--pairs", value(), 1, 1000);
        else if (arg == "--block")
            a.block = number("--block", value(), 16, 8192);
        else if (arg == "--home")
            a.home = value();
        else if (arg == "--memory")
            a.memory = true;
        else if (arg.size() > 1 && arg[0] == '-')
            throw xUsage{"unknown option " + arg};
        else
            files.push_back(arg);
    }
    // Checked after the loop because --pair may follow the file names.
    if (files.size() != (a.pair ? 2u : 1u))
        throw xUsage{a.pair ? "--pair needs two plug-in libraries" : "needs one plug-in library"};
    a.plugin = files[0];
    if (a.pair)
        a.other = files[1];
    return a;
}

// ---- one open ----

intptr_t offlineHost(PluginRecord*, int32_t opcode, int32_t, intptr_t, void*, float)
{
    // Questions not listed here get 0.
    switch (opcode) {
    case hostop::version:
        return 2400;
    case hostop::processLevel:
        return 4;  // offline: the first block waits for the kit
    default:
        return 0;
    }
}

// What the process holds once the kit is in: its threads, its memory and how much of it is in
// huge pages.
void printMemory()
{
    // The two files share the list of keys. One that cannot be opened is passed over, so its lines
    // are just absent. The keys include the colon, so a match is on the whole name.
    for (const char* path : {"/proc/self/status", "/proc/self/smaps_rollup"}) {
        FILE* f = std::fopen(path, "r");
        char line[256];
        while (f && std::fgets(line, sizeof line, f))
            for (const char* key : {"VmHWM:", "VmRSS:", "Threads:", "Anonymous:", "AnonHugePages:"})
                if (std::strncmp(line, key, std::strlen(key)) == 0)
                    std::fputs(line, stdout);
        if (f)
            std::fclose(f);
    }
}

// One complete life of an instance: load, open, rate and block size, switch on, events, one block,
// switch off, close. The return value becomes the process's exit code, by which runOnce tells
// whether the run counts.
int openOnce(const sArguments& a)
{
    // Before the load, so that code run while the library loads sees this HOME too.
    if (!a.home.empty())
        ::setenv("HOME", a.home.c_str(), 1);
    // RTLD_NOW binds the library's functions here, so a missing symbol fails at the load and not
    // in the middle of the block.
    void* library = ::dlopen(a.plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "pelmor-open-once: could not load %s: %s\n", a.plugin.c_str(), ::dlerror());
        return kExitFailure;
    }
    const auto entry = reinterpret_cast<EntryPoint>(::dlsym(library, "VSTPluginMain"));
    if (!entry) {
        std::fprintf(stderr, "pelmor-open-once: %s has no VSTPluginMain\n", a.plugin.c_str());
        return kExitFailure;
    }
    PluginRecord* r = entry(&offlineHost);
    // The output count sizes the buffers below, so it is bounded before it is used.
    if (!r || r->magic != kMagic || r->outputCount <= 0 || r->outputCount > 256) {
        std::fprintf(stderr, "pelmor-open-once: %s made no usable instance\n", a.plugin.c_str());
        return kExitFailure;
    }
    // The rate travels in the float argument and the block size in the integer one. Both are set
    // before the instance is switched on.
    r->dispatcher(r, op::open, 0, 0, nullptr, 0.0f);
    r->dispatcher(r, op::setRate, 0, 0, nullptr, 48000.0f);
    r->dispatcher(r, op::setBlock, 0, a.block, nullptr, 0.0f);
    r->dispatcher(r, op::mains, 0, 1, nullptr, 0.0f);
    // A note-on on channel 10, the General MIDI drum channel: note 38 is the snare, struck at
    // velocity 120. The braces zero the other fields.
    MidiEvent snare{};
    snare.type = kMidiType;
    snare.byteSize = sizeof(MidiEvent);
    snare.data[0] = 0x99;
    snare.data[1] = 38;
    snare.data[2] = 120;
    // Holds a pointer to the snare, not a copy; both live until the function returns, so they are
    // still there when the block is played.
    EventList list{};
    list.count = 1;
    list.events[0] = &snare;
    r->dispatcher(r, op::events, 0, 0, &list, 0.0f);
    std::vector<std::vector<float>> buffers(static_cast<size_t>(r->outputCount),
                                            std::vector<float>(static_cast<size_t>(a.block)));
    std::vector<float*> outputs;
    for (auto& b : buffers)
        outputs.push_back(b.data());
    std::vector<float> silence(static_cast<size_t>(a.block));
    // All inputs share one silent buffer. There is at least one entry, so the array has an address
    // even when the plug-in has no inputs.
    std::vector<float*> inputs(static_cast<size_t>(std::max(r->inputCount, 1)), silence.data());
    r->process(r, inputs.data(), outputs.data(), a.block);
    // Before the instance is closed, so that the figures include what it holds.
    if (a.memory)
        printMemory();
    // NaN and infinite samples are left out, so a block of nothing else counts as silent.
    float peak = 0.0f;
    for (const auto& b : buffers)
        for (float v : b)
            if (std::isfinite(v))
                peak = std::max(peak, std::fabs(v));
    r->dispatcher(r, op::mains, 0, 0, nullptr, 0.0f);
    r->dispatcher(r, op::close, 0, 0, nullptr, 0.0f);
    // Judged after the close, so a silent run still shuts the instance down. In a pair run the
    // exit code 1 makes the parent stop.
    if (peak <= 0.0f) {
        std::fprintf(stderr, "pelmor-open-once: the first block is silent: the kit was not in\n");
        return kExitFailure;
    }
    // Exits with the library loaded, as a host that quits does.
    return 0;
}

// ---- pairs ----

struct sRun {
    // What the kernel counted for one child process. Linux gives the peak memory in kilobytes.
    double user = 0.0, system = 0.0;
    long maxRssKb = 0, minorFaults = 0, voluntary = 0, involuntary = 0;
};

std::string selfPath()
{
    char path[4096];
    // readlink does not end the text with a zero; the size leaves one byte for it.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return {};
    path[n] = 0;
    return path;
}

// Runs this program again as a child that does a single open. A process per run means that each
// load starts afresh and that wait4 gives the figures of that child alone. `out` is filled only on
// success.
bool runOnce(const std::string& self, const std::string& plugin, const std::string& home, int block, sRun& out)
{
    const std::string blockText = std::to_string(block);
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        const char* argv[] = {self.c_str(), plugin.c_str(), "--home", home.c_str(), "--block", blockText.c_str(), nullptr};
        ::execv(self.c_str(), const_cast<char* const*>(argv));
        // Reached only when execv failed. _Exit leaves the output buffers copied from the parent
        // unflushed, so its lines are not printed twice, and 127 reads as a failed run.
        std::_Exit(127);
    }
    int status = 0;
    rusage usage{};
    // A child ended by a signal fails as well. The status printed is the raw one from wait4: exit
    // code 1 shows as 256.
    if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "pelmor-open-once: the run over %s failed (status %d)\n", plugin.c_str(), status);
        return false;
    }
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    out.user = seconds(usage.ru_utime);
    out.system = seconds(usage.ru_stime);
    out.maxRssKb = usage.ru_maxrss;
    out.minorFaults = usage.ru_minflt;
    out.voluntary = usage.ru_nvcsw;
    out.involuntary = usage.ru_nivcsw;
    return true;
}

// Sorts its own copy. The list must not be empty; callers ask only after at least one pair has
// succeeded. With 6 values it is the mean of the third and the fourth.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// Runs each library once uncounted, then the pairs, then prints the medians. The first failed run
// sets rc, which ends the loops and skips the medians but still reaches the removal of the
// temporary folder.
int pairRuns(const sArguments& a)
{
    const std::string self = selfPath();
    if (self.empty()) {
        std::fprintf(stderr, "pelmor-open-once: could not find this program's path\n");
        return kExitFailure;
    }
    // A folder given with --home stays afterwards, with home-a and home-b in it; only one made
    // here is removed.
    std::string base = a.home;
    bool made = false;
    if (base.empty()) {
        // An array and not a literal, because mkdtemp writes the final name over the X's.
        char pattern[] = "/tmp/pelmor-open-once-XXXXXX";
        if (!::mkdtemp(pattern)) {
            std::fprintf(stderr, "pelmor-open-once: could not make a folder in /tmp: %s\n", std::strerror(errno));
            return kExitFailure;
        }
        base = pattern;
        made = true;
    }
    // One home per library, so that neither finds files the other left. Homes that already exist
    // are used again.
    const std::string homes[2] = {base + "/home-a", base + "/home-b"};
    for (const std::string& h : homes)
        if (::mkdir(h.c_str(), 0700) != 0 && errno != EEXIST) {
            std::fprintf(stderr, "pelmor-open-once: could not make %s: %s\n", h.c_str(), std::strerror(errno));
            return kExitFailure;
        }
    const std::string plugins[2] = {a.plugin, a.other};
    int rc = 0;
    // Index 0 is A and 1 is B here, in plugins, in homes and in got, whatever order the runs took.
    std::vector<sRun> runs[2];
    // One run of each first: the files in the page cache, the homes set up.
    for (int k = 0; k < 2 && rc == 0; ++k) {
        sRun ignored;
        if (!runOnce(self, plugins[k], homes[k], a.block, ignored))
            rc = kExitFailure;
    }
    std::printf("pair order   user A  sys A   user B  sys B   (s)   B/A: user  sys   both\n");
    std::vector<double> ratioUser, ratioSystem, ratioBoth;
    for (int p = 0; p < a.pairs && rc == 0; ++p) {
        // Swapping the order lets any advantage of running second fall on both libraries in turn.
        const int first = p % 2;  // A B, B A, A B, ...
        sRun got[2];
        for (int k : {first, 1 - first})
            if (!runOnce(self, plugins[k], homes[k], a.block, got[k]))
                rc = kExitFailure;
        if (rc)
            break;
        runs[0].push_back(got[0]);
        runs[1].push_back(got[1]);
        // Dividing within a pair cancels slow drift of the machine, which touches both runs alike.
        // 0.60 s for B against 0.50 s for A gives 1.2.
        const double u = got[1].user / got[0].user, s = got[1].system / got[0].system,
                     b = (got[1].user + got[1].system) / (got[0].user + got[0].system);
        ratioUser.push_back(u);
        ratioSystem.push_back(s);
        ratioBoth.push_back(b);
        std::printf("%4d %s    %6.3f %6.3f   %6.3f %6.3f         %5.3f %5.3f %5.3f\n", p + 1, first ? "BA" : "AB",
                    got[0].user, got[0].system, got[1].user, got[1].system, u, s, b);
        // Shows each pair as it finishes, also through a pipe.
        std::fflush(stdout);
    }
    if (rc == 0) {
        // Picks one field out of the runs as a double, so that times and counts share one median.
        auto medianOf = [](const std::vector<sRun>& v, auto field) {
            std::vector<double> values;
            for (const sRun& r : v)
                values.push_back(static_cast<double>(field(r)));
            return median(values);
        };
        for (int k = 0; k < 2; ++k)
            std::printf("%c median: user %.3f s, system %.3f s, peak RSS %.1f MB, minor faults %.0f, "
                        "switches %.0f voluntary %.0f involuntary (%s)\n",
                        k ? 'B' : 'A', medianOf(runs[k], [](const sRun& r) { return r.user; }),
                        medianOf(runs[k], [](const sRun& r) { return r.system; }),
                        medianOf(runs[k], [](const sRun& r) { return r.maxRssKb; }) / 1024.0,
                        medianOf(runs[k], [](const sRun& r) { return r.minorFaults; }),
                        medianOf(runs[k], [](const sRun& r) { return r.voluntary; }),
                        medianOf(runs[k], [](const sRun& r) { return r.involuntary; }), plugins[k].c_str());
        std::printf("median of per-pair ratios B/A over %d pairs: user %.3f, system %.3f, both %.3f\n", a.pairs,
                    median(ratioUser), median(ratioSystem), median(ratioBoth));
    }
    // Takes the error code form, which does not throw: a folder that will not go is reported but
    // leaves the exit code as it is.
    if (made) {
        std::error_code error;
        std::filesystem::remove_all(base, error);
        if (error)
            std::fprintf(stderr, "pelmor-open-once: could not remove %s: %s\n", base.c_str(), error.message().c_str());
    }
    return rc;
}

}  // namespace

int main(int argc, char** argv)
{
    // Looked for before parsing, so help is given even when the other arguments are wrong.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            usage(stdout);
            return 0;
        }
    sArguments a;
    try {
        a = parse(argc, argv);
    } catch (const xUsage& e) {
        std::fprintf(stderr, "pelmor-open-once: %s\n", e.text.c_str());
        usage(stderr);
        return kExitUsage;
    }
    return a.pair ? pairRuns(a) : openOnce(a);
}
