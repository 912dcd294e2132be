// Starting programs, documents and web addresses; the host program's name.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "Alert.h"
#include "BryFiles.h"
#include "IOResourceInstance.h"
#include "LogUtils.h"
#include "StringUtils.h"
#include "VqException.h"

extern char** environ;

namespace {

std::string utf8(const WideString& text) { return BryFiles::toSystemPath(text); }
WideString wide(const std::string& text) { return BryFiles::fromSystemPath(text); }

// Points into the given strings, which must outlive the result.
std::vector<char*> argv(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<char*> out;
    out.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : arguments)
        out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

const char* const kOpener = "xdg-open";

// Where the search path would find the opener, in order ("." for an empty entry).
std::vector<std::string> openerCandidates() {
    const char* path = std::getenv("PATH");
    const std::string search = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::vector<std::string> folders;
    splitString(search, ":", folders);
    std::vector<std::string> out;
    for (const std::string& folder : folders)
        out.push_back((folder.empty() ? std::string(".") : folder) + "/" + kOpener);
    return out;
}

// In the forked opener: the first candidate that starts replaces this process; when none
// does, the reason goes down the pipe.
[[noreturn]] void execOpener(const std::vector<std::string>& candidates, char* const* args,
                             int statusPipe) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int error = ENOENT;
    for (const std::string& candidate : candidates) {
        ::execve(candidate.c_str(), args, environ);
        if (errno != ENOENT && errno != ENOTDIR)
            error = errno;
    }
    (void)!::write(statusPipe, &error, sizeof error);
    ::_exit(127);
}

class cPosixProgramLauncher : public iProgramLauncher {
public:
    int startProgram(const std::string& file, const std::vector<std::string>& arguments,
                     bool /*background*/) override {
        reapFinished();
        std::vector<char*> args = argv(file, arguments);
        pid_t pid = 0;
        const int code = ::posix_spawn(&pid, file.c_str(), nullptr, nullptr, args.data(), environ);
        if (code != 0)
            return code;
        std::lock_guard<std::mutex> lock(fMutex);
        fRunning.push_back(pid);
        return 0;
    }

    bool openWithDesktop(const std::string& target, const std::string& arguments) override {
        if (!arguments.empty())
            VEMORA_TRACE("openWithDesktop: arguments not passed on: %s", arguments.c_str());
        // The opener may wait for the browser or viewer that it starts: it runs detached, in a
        // session of its own under a child that ends at once, so nothing waits for it and no
        // zombie is left. Everything the children need is made here: after a fork in a
        // threaded process they make only async-signal-safe calls.
        const std::vector<std::string> candidates = openerCandidates();
        // argv() points into its strings: they must outlive the children's use.
        const std::string opener = kOpener;
        const std::vector<std::string> targets = {target};
        std::vector<char*> args = argv(opener, targets);
        int status[2];
        if (::pipe2(status, O_CLOEXEC) != 0)
            return false;
        const pid_t child = ::fork();
        if (child < 0) {
            ::close(status[0]);
            ::close(status[1]);
            return false;
        }
        if (child == 0) {
            ::close(status[0]);
            ::setsid();
            const pid_t grandchild = ::fork();
            if (grandchild == 0)
                execOpener(candidates, args.data(), status[1]);
            if (grandchild < 0) {
                const int error = errno;
                (void)!::write(status[1], &error, sizeof error);
            }
            ::_exit(0);
        }
        ::close(status[1]);
        int childStatus = 0;
        pid_t done;
        do
            done = ::waitpid(child, &childStatus, 0);
        while (done < 0 && errno == EINTR);
        // The write end closes once the opener's program runs; an errno comes when it cannot.
        int error = 0;
        ssize_t n;
        do
            n = ::read(status[0], &error, sizeof error);
        while (n < 0 && errno == EINTR);
        ::close(status[0]);
        if (n > 0) {
            VEMORA_TRACE("openWithDesktop: %s not started: %s", kOpener, std::strerror(error));
            return false;
        }
        return done == child && WIFEXITED(childStatus) && WEXITSTATUS(childStatus) == 0;
    }

private:
    // Started programs are collected once they end, so that none lingers as a zombie.
    void reapFinished() {
        std::lock_guard<std::mutex> lock(fMutex);
        for (size_t i = 0; i < fRunning.size();) {
            int status = 0;
            if (::waitpid(fRunning[i], &status, WNOHANG) != 0) {
                fRunning[i] = fRunning.back();
                fRunning.pop_back();
            } else {
                ++i;
            }
        }
    }

    std::mutex fMutex;
    std::vector<pid_t> fRunning;
};

bool endsWithZip(const std::string& path) {
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos)
        return false;
    const std::string extension = path.substr(dot + 1);
    return extension.size() == 3 && (extension[0] | 0x20) == 'z' &&
           (extension[1] | 0x20) == 'i' && (extension[2] | 0x20) == 'p';
}

}  // namespace

std::shared_ptr<iProgramLauncher> createPosixProgramLauncher() {
    return std::make_shared<cPosixProgramLauncher>();
}

std::vector<std::string> splitCommandLine(const std::string& text) {
    std::vector<std::string> out;
    std::string current;
    bool inWord = false, quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\' && i + 1 < text.size() && text[i + 1] == '"') {
            current.push_back('"');
            inWord = true;
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if (!quoted && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
            if (inWord)
                out.push_back(current);
            current.clear();
            inWord = false;
        } else {
            current.push_back(c);
            inWord = true;
        }
    }
    if (inWord)
        out.push_back(current);
    return out;
}

bool cIOResourceInstance::execute(const std::string& kind, const std::string& domain,
                                  const char* path, const char* arguments, bool elevate) {
    const std::string pathText = path ? path : "";
    const WideString argumentText = wide(arguments ? arguments : "");
    if (kind == "web")
        return systemExecute(kind, wide(pathText), argumentText, elevate);
    WideString file = getResourcePath(domain, path);
    if (endsWithZip(pathText)) {
        // An archive named after a program plus ".zip" is unpacked beside itself first.
        const size_t slash = pathText.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string()
                                                              : pathText.substr(0, slash);
        extractFile(domain, path, domain, folder.c_str());
        file = file.substr(0, file.size() - 4);
    }
    return systemExecute(kind, file, argumentText, elevate);
}

bool cIOResourceInstance::systemExecute(const std::string& kind, const WideString& file,
                                        const WideString& arguments, bool elevate) {
    const std::string fileText = utf8(file);
    if (kind == "exe" || kind == "exe_bg") {
        if (elevate) {
            // There is no elevation here: say so rather than pretend it worked.
            VEMORA_TRACE("systemExecute: elevation not supported: %s", fileText.c_str());
            alert("Starting a program with administrator rights is not supported on this "
                  "system.");
            return false;
        }
        const int code =
            fLauncher->startProgram(fileText, splitCommandLine(utf8(arguments)), kind == "exe_bg");
        if (code == 0)
            return true;
        if (code == EACCES || code == EPERM) {
            alert("Access Denied! The program could not be started: " + fileText);
            return false;
        }
        if (code == ENOEXEC) {
            alert("Your system seem to have a broken exe association. Contact support if you "
                  "need help.");
            VEMORA_THROW(std::runtime_error("Error: program start failed: broken exe association"));
        }
        const std::string text = "Error: program start failed: nr" + std::to_string(code) +
                                 "  " + fileText;
        alert(text);
        VEMORA_THROW(std::runtime_error(text));
    }
    if (kind == "web" || kind == "file") {
        try {
            return fLauncher->openWithDesktop(fileText, utf8(arguments));
        } catch (const std::exception& e) {
            VEMORA_TRACE("systemExecute: %s", e.what());
            return false;
        }
    }
    VEMORA_THROW(std::runtime_error("Error: systemExecute expected 'exe', 'web' or 'file'"));
    return false;
}

void cIOResourceInstance::restartAsAdmin(const char* arguments) {
    std::string command = "admin";
    if (arguments)
        command += std::string(" ") + arguments;
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    const std::string program = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
    // Reports that elevation is not supported. The host's message loop is never stopped from
    // inside a plug-in.
    if (!systemExecute("exe", wide(program), wide(command), true))
        VEMORA_TRACE("restartAsAdmin not supported");
}

std::string cIOResourceInstance::getBinaryName() {
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0)
        return std::string();
    const std::string path(buffer, static_cast<size_t>(n));
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
