#pragma once
// A host's life in a child process of the test: forked from a test process that has loaded no
// plug-in yet (one thread), its standard error kept, waited for a bounded time. And the signal
// state that a plug-in must leave as it found it: the process's crash signal actions and the
// calling thread's alternate stack.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace hostchild {

struct sChild {
    bool ended = false;  // false: killed at its time limit
    int status = 0;
    std::string err;
};

inline bool exitedWith(const sChild& child, int code)
{
    return child.ended && WIFEXITED(child.status) && WEXITSTATUS(child.status) == code;
}

inline bool killedBy(const sChild& child, int signal)
{
    return child.ended && WIFSIGNALED(child.status) && WTERMSIG(child.status) == signal;
}

inline std::string describe(const sChild& child)
{
    std::string how;
    if (!child.ended)
        how = "still running at its time limit";
    else if (WIFEXITED(child.status))
        how = "exited " + std::to_string(WEXITSTATUS(child.status));
    else if (WIFSIGNALED(child.status))
        how = "killed by signal " + std::to_string(WTERMSIG(child.status)) + " (" + ::strsignal(WTERMSIG(child.status)) + ")";
    return how + "; its standard error:\n" + child.err;
}

// Runs `host` in a child that ends with _exit(0) should it return. Its standard error goes to
// `errFile`, read back once it has ended.
inline sChild run(const std::function<void()>& host, const std::string& errFile, std::chrono::seconds limit)
{
    std::fflush(nullptr);
    sChild child;
    const pid_t pid = ::fork();
    if (pid < 0)
        return child;
    if (pid == 0) {
        std::FILE* err = std::fopen(errFile.c_str(), "w");
        if (err) {
            ::dup2(::fileno(err), 2);
            std::fclose(err);
        }
        host();
        std::fflush(nullptr);
        ::_exit(0);
    }
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const pid_t done = ::waitpid(pid, &child.status, WNOHANG);
        if (done == pid) {
            child.ended = true;
            break;
        }
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &child.status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::ifstream in(errFile);
    child.err.assign(std::istreambuf_iterator<char>(in), {});
    return child;
}

// A fresh HOME of the test's own (no XDG folders) for the hosts it runs.
inline std::string freshHome(const std::string& prefix)
{
    const std::string home = std::filesystem::temp_directory_path().string() + "/" + prefix + std::to_string(::getpid());
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
    return home;
}

// ---- a host's engine ----

// Made by a host before it loads the plug-in, so that exit destroys it after the library's
// statics; its destructor stops the audio thread and joins it, as a host's engine object does.
struct cJoiningEngine {
    std::atomic<bool> stop{false};
    std::thread audio;
    void (*beforeJoin)() = nullptr;
    ~cJoiningEngine()
    {
        stop.store(true);
        if (beforeJoin)
            beforeJoin();
        if (audio.joinable())
            audio.join();
    }
};

// ---- how long a child's exit takes ----

// What a sanitizer adds to any host's exit (its own bookkeeping at exit, every thread several
// times slower), in seconds: the bounds below are the plain build's, plus this. ThreadSanitizer's
// exit alone takes 2 s on a quiet machine, and past 6 s with its cores loaded (its static
// destructors, and its own pause when threads still run); the plain tree keeps the tight bounds.
#if defined(__SANITIZE_THREAD__)
constexpr double kSanitizerExitSeconds = 10.0;
#elif defined(__SANITIZE_ADDRESS__)
constexpr double kSanitizerExitSeconds = 3.0;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr double kSanitizerExitSeconds = 10.0;
#elif __has_feature(address_sanitizer)
constexpr double kSanitizerExitSeconds = 3.0;
#else
constexpr double kSanitizerExitSeconds = 0.0;
#endif
#else
constexpr double kSanitizerExitSeconds = 0.0;
#endif

// The monotonic clock, which the test and its children share, in seconds.
inline double monotonicSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// A child notes the time as it calls exit; 0 read back when it never did.
inline void noteTime(const std::string& file)
{
    std::ofstream(file) << std::setprecision(17) << monotonicSeconds() << "\n";
}

inline double notedTime(const std::string& file)
{
    double seconds = 0.0;
    std::ifstream(file) >> seconds;
    return seconds;
}

// One host, host(noteFile), in a child under a fresh home of its own: "" when it exited with 0
// within `bound` seconds of its exit call (more under a sanitizer), else what happened.
inline std::string exitsWithin(const std::function<void(const std::string&)>& host, const std::string& homePrefix,
                               double bound)
{
    const std::string home = freshHome(homePrefix);
    const std::string note = home + "/quit-at.txt";
    const sChild child = run([&host, &note] { host(note); }, home + "/child-err.txt", std::chrono::seconds(90));
    const double ended = monotonicSeconds();
    const double quit = notedTime(note);
    const double took = quit > 0.0 ? ended - quit : -1.0;
    std::printf("exit took %.2f s\n", took);
    std::string failure;
    if (!exitedWith(child, 0))
        failure = describe(child);
    else if (took < 0.0)
        failure = "the host never quit";
    else if (took >= bound + kSanitizerExitSeconds)
        failure = "exit took " + std::to_string(took) + " s";
    if (failure.empty())
        std::filesystem::remove_all(home);
    return failure;
}

inline std::string logFolder(const std::string& home);
inline std::string exitLogFaults(const std::string& home, bool mustBeThere = true);

// Twenty-six hosts, each host(delayMs) in a child, quitting 0 to 1,100 ms in: every 25 ms over
// the first opening (which takes only that long on a fast machine), then every 50 ms (opening
// takes up to about that long on a busy one). Returns those that did not exit with 0, described,
// and, given the hosts' home, those whose log tells of an exit as of files that did not answer.
inline std::vector<std::string> quitAtEachDelay(const std::function<void(int)>& host, const std::string& errFile,
                                                const std::string& home = "")
{
    std::vector<int> delays;
    for (int delayMs = 0; delayMs < 150; delayMs += 25)
        delays.push_back(delayMs);
    for (int delayMs = 150; delayMs <= 1100; delayMs += 50)
        delays.push_back(delayMs);
    std::vector<std::string> failed;
    for (const int delayMs : delays) {
        if (!home.empty())
            std::filesystem::remove_all(logFolder(home));
        const sChild child = run([&host, delayMs] { host(delayMs); }, errFile, std::chrono::seconds(120));
        if (!exitedWith(child, 0))
            failed.push_back("quitting after " + std::to_string(delayMs) + " ms: " + describe(child));
        else if (const std::string faults = home.empty() ? "" : exitLogFaults(home, false); !faults.empty())
            failed.push_back("quitting after " + std::to_string(delayMs) + " ms, the log holds:\n" + faults);
    }
    std::printf("%zu of %zu hosts did not exit cleanly\n", failed.size(), delays.size());
    return failed;
}

// ---- the signal state ----

inline bool sameAction(const struct sigaction& a, const struct sigaction& b)
{
    const bool withInfo = (a.sa_flags & SA_SIGINFO) != 0;
    const void* handlerA = withInfo ? reinterpret_cast<const void*>(a.sa_sigaction) : reinterpret_cast<const void*>(a.sa_handler);
    const void* handlerB = (b.sa_flags & SA_SIGINFO) != 0 ? reinterpret_cast<const void*>(b.sa_sigaction)
                                                           : reinterpret_cast<const void*>(b.sa_handler);
    // The C library adds SA_RESTORER (its return trampoline) to every action it sets: an action
    // set back to the default carries it, one never set does not, and both act the same.
    constexpr int kRestorer = 0x04000000;  // SA_RESTORER, which the C library's headers do not name
    const int flagsA = a.sa_flags & ~kRestorer, flagsB = b.sa_flags & ~kRestorer;
    if (handlerA != handlerB || flagsA != flagsB)
        return false;
    for (int s = 1; s < NSIG; ++s)
        if (sigismember(&a.sa_mask, s) != sigismember(&b.sa_mask, s))
            return false;
    return true;
}

struct sSignalState {
    struct sigaction segv {};
    struct sigaction abrt {};
    stack_t alternate{};
};

inline sSignalState signalState()
{
    sSignalState state;
    ::sigaction(SIGSEGV, nullptr, &state.segv);
    ::sigaction(SIGABRT, nullptr, &state.abrt);
    ::sigaltstack(nullptr, &state.alternate);
    return state;
}

inline bool sameAlternateStack(const stack_t& a, const stack_t& b)
{
    const bool offA = (a.ss_flags & SS_DISABLE) != 0, offB = (b.ss_flags & SS_DISABLE) != 0;
    return offA == offB && (offA || (a.ss_sp == b.ss_sp && a.ss_size == b.ss_size));
}

// What differs between two states, "" when nothing does.
inline std::string differences(const sSignalState& before, const sSignalState& after)
{
    auto handler = [](const struct sigaction& a) {
        char text[64];
        std::snprintf(text, sizeof text, "%p flags %#x",
                      (a.sa_flags & SA_SIGINFO) != 0 ? reinterpret_cast<void*>(a.sa_sigaction)
                                                     : reinterpret_cast<void*>(a.sa_handler),
                      static_cast<unsigned>(a.sa_flags));
        return std::string(text);
    };
    std::string text;
    if (!sameAction(before.segv, after.segv))
        text += "SIGSEGV action " + handler(before.segv) + " became " + handler(after.segv) + "; ";
    if (!sameAction(before.abrt, after.abrt))
        text += "SIGABRT action " + handler(before.abrt) + " became " + handler(after.abrt) + "; ";
    if (!sameAlternateStack(before.alternate, after.alternate)) {
        char line[160];
        std::snprintf(line, sizeof line, "alternate stack %p (%s) became %p (%s); ", before.alternate.ss_sp,
                      (before.alternate.ss_flags & SS_DISABLE) != 0 ? "off" : "on", after.alternate.ss_sp,
                      (after.alternate.ss_flags & SS_DISABLE) != 0 ? "off" : "on");
        text += line;
    }
    return text;
}

// ---- the user's crash log switch ----

// A home whose user folder has "Settings/do_trace.txt" (the plug-in's crash logging on), as the
// plug-in finds it under a plain home.
inline std::string makeTracingHome(const std::string& home)
{
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home + "/Documents/Brontal 2/-1/Settings");
    std::ofstream(home + "/Documents/Brontal 2/-1/Settings/do_trace.txt") << "";
    return home;
}

inline std::string logFolder(const std::string& home) { return home + "/Documents/Brontal 2 Logs"; }

// The text of the crash files (" Minidump" ones) in the home's log folder, "" when none.
inline std::string crashTexts(const std::string& home)
{
    std::string text;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(logFolder(home), error))
        if (entry.path().filename().string().find(" Minidump") != std::string::npos) {
            std::ifstream in(entry.path());
            text.append(std::istreambuf_iterator<char>(in), {});
        }
    return text;
}

// The text of the log files in a folder (not the crash files), "" when none.
inline std::string logTexts(const std::string& folder)
{
    std::string text;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (entry.path().filename().string().find(" Minidump") == std::string::npos) {
            std::ifstream in(entry.path());
            text.append(std::istreambuf_iterator<char>(in), {});
        }
    return text;
}

// What a host's log (in the folder) must not hold when it quit while an instance opened: an exit
// is no file that did not answer (no false stall, no alert), nor an error (no fatal text that
// sends the user to an installer, logged in place of an alert once exit began). "" when clean,
// else the lines at fault (or that there is no log, when one must be there).
inline std::string exitLogFaultsIn(const std::string& folder, bool mustBeThere = true)
{
    const std::string text = logTexts(folder);
    if (text.empty())
        return mustBeThere ? "no log in " + folder : "";
    std::string faults;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        for (const char* fault : {"did not answer in time", "given up", "Alert not shown (no display)",
                                  "A serious error occurred", "Installer again"})
            if (line.find(fault) != std::string::npos) {
                faults += line + "\n";
                break;
            }
        start = end + 1;
    }
    return faults;
}

// The same for the log in the home's log folder.
inline std::string exitLogFaults(const std::string& home, bool mustBeThere)
{
    return exitLogFaultsIn(logFolder(home), mustBeThere);
}

}  // namespace hostchild
