#pragma once
// Runs one of the build's command-line tools as a user would, in a child process with a home
// folder of its own, and collects its exit code, its output and its peak memory.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace toolrun {

inline std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct sRun {
    int exitCode = -1;
    std::string out, err;
    long peakKb = 0;  // the child's peak resident set
};

// A tool started and not yet waited for.
struct sStarted {
    pid_t pid = -1;
    std::string outPath, errPath;
};

// Starts the program with the given arguments and a home folder inside the scratch folder (the
// process globals write their log below it); fileSizeLimit > 0 caps the size of the files it
// writes.
inline sStarted startTool(const std::string& program, const std::vector<std::string>& args, const std::string& scratch,
                          rlim_t fileSizeLimit = 0)
{
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string home = scratch + "/home";
    std::filesystem::create_directories(home);
    std::vector<std::string> variables = {"HOME=" + home};
    for (char** e = environ; *e; ++e) {
        const std::string variable = *e;
        const std::string name = variable.substr(0, variable.find('='));
        if (name != "HOME" && name != "XDG_CONFIG_HOME" && name != "XDG_DATA_HOME")
            variables.push_back(variable);
    }
    std::vector<char*> envp;
    for (std::string& v : variables)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    sStarted started;
    started.outPath = scratch + "/stdout.txt";
    started.errPath = scratch + "/stderr.txt";
    started.pid = fork();
    if (started.pid == 0) {
        const int out = open(started.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(started.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        if (fileSizeLimit > 0) {
            signal(SIGXFSZ, SIG_IGN);
            rlimit limit{fileSizeLimit, fileSizeLimit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return started;
}

// Waits for a started tool; a tool ended by a signal gets the shell's status, 128 + the signal.
inline sRun waitTool(const sStarted& started)
{
    sRun run;
    int status = 0;
    rusage usage{};
    if (started.pid < 0 || wait4(started.pid, &status, 0, &usage) != started.pid)
        return run;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.peakKb = usage.ru_maxrss;
    run.out = readText(started.outPath);
    run.err = readText(started.errPath);
    return run;
}

// Runs the program to its end (see startTool).
inline sRun runTool(const std::string& program, const std::vector<std::string>& args, const std::string& scratch,
                    rlim_t fileSizeLimit = 0)
{
    return waitTool(startTool(program, args, scratch, fileSizeLimit));
}

// Waits for a started tool, calling poll meanwhile; one still running after `seconds` is killed
// (exit code 128 + 9).
template <class tPoll>
inline sRun waitToolWithin(const sStarted& started, double seconds, tPoll poll)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        poll();
        // Ended (left for waitTool to collect)?
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(started.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid == started.pid)
            break;
        if (std::chrono::steady_clock::now() > end) {
            ::kill(started.pid, SIGKILL);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return waitTool(started);
}

// Runs the program with a named pipe made at pipePath, which this process reads and drops
// meanwhile, as a program that reads the tool's output would. A tool still running after
// `seconds` is killed (exit code 128 + 9).
inline sRun runToolIntoPipe(const std::string& program, const std::vector<std::string>& args,
                            const std::string& scratch, const std::string& pipePath, double seconds)
{
    if (::mkfifo(pipePath.c_str(), 0600) != 0)
        return sRun();
    const int reader = ::open(pipePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    char buffer[65536];
    const sRun run = waitToolWithin(startTool(program, args, scratch), seconds, [&] {
        while (reader >= 0 && ::read(reader, buffer, sizeof buffer) > 0) {
        }
    });
    if (reader >= 0)
        ::close(reader);
    return run;
}

// The line of a --list-params table whose first column is key; empty when there is none.
inline std::string listRow(const std::string& list, const std::string& key)
{
    const size_t at = list.find("\n" + key + " ");
    if (at == std::string::npos)
        return {};
    return list.substr(at + 1, list.find('\n', at + 1) - at - 1);
}

// A copy of a library cut short (a copy or a download that stopped): its headers and the start of
// its first segment, without the code and data its headers name. Returns to.
inline std::string cutCopy(const std::string& from, const std::string& to)
{
    const std::string bytes = readText(from);
    std::ofstream(to, std::ios::binary).write(bytes.data(), std::min<std::streamsize>(8192, bytes.size()));
    return to;
}

}  // namespace toolrun
