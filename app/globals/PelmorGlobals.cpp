// The process globals object: its set-up, construction, lifetime and the process-wide
// get-or-build.
#include "PelmorGlobalsImpl.h"

#include <juce_core/juce_core.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>

#include "AESampleManager.h"
#include "Alert.h"
#include "BryThreads.h"
#include "FileWaits.h"
#include "GuardedReads.h"
#include "HttpClient.h"
#include "IOResourceInstance.h"
#include "LogUtils.h"
#include "OnceInstance.h"
#include "ProductConstants.h"
#include "ScanForResources.h"
#include "StringUtils.h"
#include "VqException.h"

// The framework's logger: its messages become trace lines while verbose tracing is on.
class cJuceLoggerAdapter : public juce::Logger {
public:
    void logMessage(const juce::String& message) override {
        if (isTraceEnabled())
            tracePrintf("%s", message.toRawUTF8());
    }
};

namespace {

struct sGlobalsState {
    // Held only to look at or change what follows, never over a file: the globals are built
    // outside it (their set-up waits on the disk), one build at a time.
    std::mutex mutex;
    std::weak_ptr<iPelmorGlobals> globals;
    bool building = false;
    std::condition_variable built;  // a build ended
    uint64_t releases = 0;          // releasePelmorGlobalsReference calls: a build begun before one is not kept
    std::mutex overridesMutex;
    std::vector<std::pair<std::string, std::string>> overrides;
    std::shared_ptr<iProgramLauncher> launcher;
    // The process's log, its name's lock and the logs folder it lies in, kept for the process's
    // life: globals built after the last ones went write to it too, so the process keeps one log.
    std::mutex logMutex;
    std::shared_ptr<cResourceLock> logLock;
    std::string logFolder;
    std::string logPath;
    // Whether each install-data folder beside the module exists: asked once per process (the
    // module's folder does not change under it), not by every new set of globals.
    std::mutex foldersMutex;
    std::map<std::string, bool> installDataFolders;
};

// Never destroyed by static destructors: holders may let go of the globals while they run.
// Freed by releasePelmorGlobalsState when the plug-in library is unloaded.
std::atomic<sGlobalsState*> gGlobalsState{nullptr};

sGlobalsState& globalsState() {
    return onceInstance(gGlobalsState);
}

// Appends the bare names of the files that a scan reports.
class cBareNameScanner : public iScanForResourcesAction {
public:
    explicit cBareNameScanner(std::vector<std::string>& names) : fNames(names) {}
    void onResourceFound(const std::string&, const std::string& name,
                         const sResourceEntryRef&) override {
        if (!name.empty())
            fNames.push_back(name);
    }

private:
    std::vector<std::string>& fNames;
};

// The HTTP client's files ("cacert.pem" and its like) are flat files of the app domain of the
// current globals; none while no globals are current.
std::string locateHttpResource(const std::string& name) {
    std::shared_ptr<iPelmorGlobals> globals;
    {
        sGlobalsState& state = globalsState();
        std::lock_guard<std::mutex> lock(state.mutex);
        globals = state.globals.lock();
    }
    return globals ? globals->getFullPath("app", name.c_str(), true) : std::string();
}

std::atomic<bool> gFirstLogFile{true};
// Numbered log names tried after the plain one (" Plugin 2 Log.txt" and on).
constexpr int kMaxLogNameNumber = 100;
// The framework's current logger is a plain pointer: set and cleared under this.
std::mutex gLoggerMutex;

void installLoggerAdapter(sPelmorGlobalsSetup& setup) {
    setup.logger = std::make_shared<cJuceLoggerAdapter>();
    std::lock_guard<std::mutex> lock(gLoggerMutex);
    juce::Logger::setCurrentLogger(setup.logger.get());
}

// Whether an install-data folder exists, asked once per process (from the guarded domain
// resolution below).
bool installDataFolderExists(const WideString& folder) {
    const std::string path = wideToUtf8(folder);
    sGlobalsState& state = globalsState();
    {
        std::lock_guard<std::mutex> lock(state.foldersMutex);
        auto found = state.installDataFolders.find(path);
        if (found != state.installDataFolders.end())
            return found->second;
    }
    struct stat st;
    const bool exists = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    std::lock_guard<std::mutex> lock(state.foldersMutex);
    return state.installDataFolders.emplace(path, exists).first->second;
}

// Resolves a domain of the process's IO on the guarded reader: its redirect tables and folders
// may lie on a share that hangs, stat included, and the wait counts as one on a file for exit.
// A resolution that did not answer throws; the domain is asked again next time (at once failing
// while the stuck one has not returned). A reader's own lookups resolve where they are.
WideString resolveDomainGuarded(const std::weak_ptr<cIOResourceInstance>& weakIO, cIOResourceInstance& io,
                                const std::string& domainKey) {
    std::shared_ptr<cIOResourceInstance> owned = weakIO.lock();
    if (!owned || filewaits::callReturnedSlot() != nullptr)
        return io.resolveDomain(domainKey);
    auto folder = std::make_shared<WideString>();
    runGuardedRead("the folder of domain " + domainKey, "the folder of domain " + domainKey,
                   [owned, domainKey, folder] { *folder = owned->resolveDomain(domainKey); });
    return *folder;
}

}  // namespace

// ---- Set-up ----

void setPelmorDomainOverrides(const std::vector<std::pair<std::string, std::string>>& domains) {
    sGlobalsState& state = globalsState();
    std::lock_guard<std::mutex> lock(state.overridesMutex);
    state.overrides = domains;
}

void setPelmorProgramLauncherOverride(std::shared_ptr<iProgramLauncher> launcher) {
    sGlobalsState& state = globalsState();
    std::lock_guard<std::mutex> lock(state.overridesMutex);
    state.launcher = std::move(launcher);
}

sPelmorGlobalsSetup makePelmorGlobalsSetup(std::shared_ptr<iIOResourceInstance> io) {
    setAlertCaption(getPluginName());
    sPelmorGlobalsSetup setup;
    setup.startDate = formatDateTime(0);
    // The process's own globals share one log; those made over a given IO (another process's,
    // in the tests) claim their own.
    const bool processGlobals = !io;
    if (!io) {
        sGlobalsState& state = globalsState();
        std::lock_guard<std::mutex> lock(state.overridesMutex);
        auto processIO = std::make_shared<cIOResourceInstance>(nullptr, state.launcher);
        processIO->setInstallDataFolderCheck(&installDataFolderExists);
        std::weak_ptr<cIOResourceInstance> weakIO = processIO;
        processIO->setDomainResolver([weakIO](cIOResourceInstance& self, const std::string& domainKey) {
            return resolveDomainGuarded(weakIO, self, domainKey);
        });
        io = processIO;
        for (const auto& domain : state.overrides)
            io->setDomainPath(domain.first, utf8ToWide(domain.second));
    }
    setup.io = io;

    std::string logsFolder;
    std::string logPath;
    bool logsUnknown = false;
    try {
        if (processGlobals)
            logsFolder = wideToUtf8(io->getResourcePath("logs", ""));
    } catch (const std::exception& e) {
        logsUnknown = true;
        tracePrintf("Logs folder not available: %s", e.what());
    }
    bool joined = false;
    if (processGlobals) {
        // The process's log, unless the logs folder was set elsewhere since.
        sGlobalsState& state = globalsState();
        std::lock_guard<std::mutex> lock(state.logMutex);
        if (!state.logPath.empty() && (logsFolder.empty() || state.logFolder == logsFolder)) {
            setup.logLock = state.logLock;
            logPath = state.logPath;
            joined = true;
        } else if (!logsFolder.empty()) {
            // A log in another folder: its name is let go once no globals write to it.
            state.logLock.reset();
        }
    }
    if (joined) {
        if (getLogFilePath(std::string()) != logPath)
            setLogFilePath(logPath);
        tracePrintf("Process globals: %s (%s), writing to the process's log", getPluginName().c_str(),
                    setup.startDate.c_str());
        installLoggerAdapter(setup);
        return setup;
    }

    // The log's name is the process's while it holds the name's lock, which it keeps for its
    // life. Another process that started within the same second holds its own likewise, and
    // opening its log again would truncate it: after one wait the next free numbered name is
    // taken. A name whose file exists belongs to a log already written within that second.
    std::string logName = setup.startDate + " Plugin" + " Log.txt";
    bool busy = false;
    auto claim = [&io, &setup, &busy](const std::string& name) {
        setup.logLock = io->lockResource("logs", name.c_str());
        busy = !setup.logLock;
        if (setup.logLock && io->fileExists("logs", name.c_str()))
            setup.logLock.reset();
        return setup.logLock != nullptr;
    };
    // Without a logs folder (it did not answer) there is no log to claim.
    if (!logsUnknown) {
        try {
            if (!claim(logName)) {
                if (busy)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
                for (int n = 1; n < kMaxLogNameNumber && !claim(logName); ++n)
                    logName = setup.startDate + " Plugin " + std::to_string(n + 1) + " Log.txt";
                if (!setup.logLock) {
                    // No lock to be had: the process id keeps the name apart from the living ones.
                    logName = setup.startDate + " Plugin (process " + std::to_string(::getpid()) +
                              ") Log.txt";
                    tracePrintf("Log file: no free name; using %s unlocked", logName.c_str());
                }
            }
            io->createFolder("logs", logName.c_str(), true);
            logPath = wideToUtf8(io->getResourcePath("logs", logName.c_str()));
        } catch (const std::exception& e) {
            tracePrintf("Log file not available: %s", e.what());
        }
    }
    if (!logPath.empty()) {
        setLogFilePath(logPath);
        if (processGlobals && !logsFolder.empty()) {
            sGlobalsState& state = globalsState();
            std::lock_guard<std::mutex> lock(state.logMutex);
            state.logLock = setup.logLock;
            state.logFolder = logsFolder;
            state.logPath = logPath;
        }
        // The first file of the process gets the header with the start-up buffer; later ones
        // need it written again.
        if (!gFirstLogFile.exchange(false))
            tracePrintf("%s", getLogHeaderText().c_str());
    }
    tracePrintf("Process globals: %s (%s)", getPluginName().c_str(), setup.startDate.c_str());

    installLoggerAdapter(setup);
    return setup;
}

// ---- The object ----

cPelmorGlobals::cPelmorGlobals(const sPelmorGlobalsSetup& setup)
    : fSetup(setup),
      fIO(setup.io),
      fInstallSlotLock(setup.lockFolder.empty() ? getDefaultLockFolder() : setup.lockFolder) {
    if (!fIO)
        VEMORA_THROW(std::runtime_error("cPelmorGlobals: no IO instance"));
    // The HTTP transfer library sets itself up with the first request (it does so safely from
    // any thread), not here: its set-up also sets up the TLS library, which a host's exit may be
    // tearing down while one of the host's threads opens an instance.
    setHttpResourceLocator(&locateHttpResource);
    try {
        sUsage.store(0);
        sLimit.store(129000000);

        std::vector<std::string> luaInitFiles;
        cBareNameScanner luaInit(luaInitFiles);
        scanInto("app", &luaInit, "luaInit", false, false);
        fLuaInitFiles = std::move(luaInitFiles);
        scanInto("user", nullptr, nullptr, false, false);

        if (resourceExists("user", "Settings/do_trace.txt", false)) {
            installCrashLogging();
            fCrashHandlerInstalled = true;
        }
        registerUserResourceLoaders(loaders(), processors());
    } catch (...) {
        if (fCrashHandlerInstalled)
            uninstallCrashLogging();
        releaseLogger();
        throw;
    }
}

cPelmorGlobals::~cPelmorGlobals() {
    // Stacks before the manager: they point into its sources.
    {
        std::lock_guard<std::recursive_mutex> kitLock(fKitMutex);
        std::lock_guard<std::recursive_mutex> lock(fResourceMutex);
        fPublished.store(nullptr);
        fPublishedOwner.reset();
        fRetiredTables.clear();
        {
            // What the kit's load kept for a re-read (a re-read out keeps its own share).
            std::lock_guard<std::mutex> givenUpLock(fGivenUpMutex);
            fGivenUp.clear();
            fReadingAgain.reset();
        }
        fBuilding = sStackTable();
        if (fSampleManager)
            fSampleManager->stop();
    }
    // The process's signal actions and this thread's alternate stack as they were before these
    // globals (a host may unload the library next).
    if (fCrashHandlerInstalled)
        uninstallCrashLogging();
    releaseLogger();
}

void cPelmorGlobals::releaseLogger() {
    std::lock_guard<std::mutex> lock(gLoggerMutex);
    if (fSetup.logger && juce::Logger::getCurrentLogger() == fSetup.logger.get())
        juce::Logger::setCurrentLogger(nullptr);
}

void cPelmorGlobals::scanInto(const std::string& domain, iScanForResourcesAction* extra,
                              const char* extraFilter, bool forceRescan, bool doNotCache) {
    if (!forceRescan && !doNotCache)
        warmScanGuarded(fIO, domain);
    // No lock over the walk: the indexer takes the resource lock for each file it adds.
    cResourceIndexer index(*this, domain);
    std::shared_ptr<cScanForResources> scanner = createScanForResources();
    scanner->addAction(&index, nullptr);
    if (extra)
        scanner->addAction(extra, extraFilter);
    scanner->scan(*fIO, domain, false, forceRescan, doNotCache);
}

const std::vector<std::string>& cPelmorGlobals::getLuaInitFiles() { return fLuaInitFiles; }

iIOResourceInstance* cPelmorGlobals::getIOResourceInstance() { return fIO.get(); }

const std::string& cPelmorGlobals::getStartDate() { return fSetup.startDate; }

// ---- The process's globals ----

std::shared_ptr<iPelmorGlobals> getPelmorGlobals() {
    sGlobalsState& state = globalsState();
    std::unique_lock<std::mutex> lock(state.mutex);
    for (;;) {
        if (std::shared_ptr<iPelmorGlobals> globals = state.globals.lock())
            return globals;
        if (!state.building)
            break;
        // Another thread builds them: its waits on files are bounded, and it gives up once the
        // process exits. This thread waits on its files meanwhile.
        const filewaits::cScope waiting;
        state.built.wait(lock);
    }
    state.building = true;
    const uint64_t releases = state.releases;
    lock.unlock();
    std::shared_ptr<cPelmorGlobals> globals;
    try {
        const sPelmorGlobalsSetup setup = makePelmorGlobalsSetup();
        globals = std::make_shared<cPelmorGlobals>(setup);
    } catch (...) {
        lock.lock();
        state.building = false;
        state.built.notify_all();
        throw;
    }
    lock.lock();
    state.building = false;
    // A reference released meanwhile lets go of what was being built too: later callers build
    // anew, as they would have after it.
    if (state.releases == releases)
        state.globals = globals;
    state.built.notify_all();
    return globals;
}

std::shared_ptr<iPelmorGlobals> currentPelmorGlobals() {
    sGlobalsState& state = globalsState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.globals.lock();
}

bool releasePelmorGlobalsState() {
    if (sGlobalsState* state = gGlobalsState.load(std::memory_order_acquire)) {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (!state->globals.expired() || state->building)
                return false;
        }
        gGlobalsState.store(nullptr, std::memory_order_release);
        delete state;
    }
    releaseUserResourceTables();
    return true;
}

void releasePelmorGlobalsReference() {
    // Globals being built now are let go of too (the build keeps them from no one else).
    sGlobalsState& state = globalsState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.globals.reset();
    ++state.releases;
}
