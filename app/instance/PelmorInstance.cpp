// The instance's life: construction and boot, the instance's own model listeners, the
// broadcast listener and destruction.
#include "PelmorInstance.h"

#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <stdexcept>

#include <juce_core/juce_core.h>

#include "Alert.h"
#include "CSVTable.h"
#include "DriveManager.h"
#include "FileWaits.h"
#include "GGUI.h"
#include "GuardedReads.h"
#include "IOResourceInstance.h"
#include "LogUtils.h"
#include "PelmorAudio.h"
#include "PelmorGlobals.h"
#include "ProductConstants.h"
#include "StringUtils.h"
#include "VqException.h"

namespace {

// User ids of the instance's own listeners.
enum : int32_t {
    // The ids are negative so that they cannot meet the ids of host-exposed parameters, which
    // count up from 0; objectChanged() tells the two groups apart by the sign.
    kDoTraceId = -100,
    kRebootId = -101,
    kMeasurePerformanceId = -102,
    kModelTraceMonitorId = -103,
};

// An app folder that is not there, or holds none of the app's files: the instance would open
// with no parameters and play silence.
class xAppMissing : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One of the four files is enough. An app that has only some of them passes here, so the later
// stages must still test for the file they want, as doBoot() does for Boot.lua.
bool hasApp(iPelmorGlobals& globals) {
    for (const char* file : {"Params.csv", "Boot.lua", "AudioBoot.lua", "GUIBoot.lua"})
        if (globals.resourceExists("app", file, true))
            return true;
    return false;
}

// Names the folders looked in: the one beside the library that an install fills, and the
// folder the app domain came to without it.
std::string missingAppText(iPelmorGlobals& globals) {
    std::string folder = globals.getFullPath("app", "", false);
    std::string beside;
    // A failure to find the library's own folder must not hide the message being built: beside
    // then stays empty and the text names the app folder alone.
    try {
        beside = globals.getFullPath("binary", "installData/installData_app", false);
    } catch (const std::exception& e) {
        VEMORA_TRACE("missingAppText: no module folder: %s", e.what());
    }
    // The two paths may differ by a closing slash only. When they match, the install folder was
    // found but is empty of app files, which calls for another message than a folder that was not
    // found.
    if (!beside.empty() && (folder == beside || folder == beside + "/"))
        return "The app folder " + beside + " holds no app (Params.csv, Boot.lua): install the plug-in again";
    return "The plug-in's app is missing: it was looked for in " +
           (beside.empty() ? std::string() : beside + " (beside the plug-in) and in ") + folder +
           "; install the plug-in with its app folder";
}

// An alert's reason as one line, for the host that asks why the instance did not open: without
// the wrapping of a script's error, which says nothing to the user.
std::string oneLine(const std::string& error) {
    std::string text = scriptErrorReason(error);
    // Line breaks and tabs become spaces first, so that the loop below has one kind of gap to deal
    // with.
    for (char& c : text)
        if (c == '\r' || c == '\n' || c == '\t')
            c = ' ';
    // A space is kept only after a character that is not a space, which drops leading spaces and
    // shortens runs: " a\r\n b " becomes "a b " here, and the last loop cuts the closing space to
    // give "a b".
    std::string line;
    for (char c : text)
        if (c != ' ' || (!line.empty() && line.back() != ' '))
            line += c;
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    return line;
}

constexpr int32_t kDefaultRowCapacity = 10000;
// The settle loop ends when nothing is pending; scripts that keep answering each other's
// changes would otherwise keep the boot going for ever.
constexpr int kMaxSettlePasses = 1000;

// A new random (version 4) UUID as 32 lower-case hexadecimal digits.
std::string makeUuid() {
    std::random_device device;
    // The clock's ticks are mixed into the seed, so that two runs differ even where random_device
    // repeats its sequence.
    std::mt19937_64 generator((static_cast<uint64_t>(device()) << 32) ^ device() ^
                              static_cast<uint64_t>(juce::Time::getHighResolutionTicks()));
    uint8_t bytes[16];
    // Each draw of the generator fills 8 bytes, so two draws fill all 16.
    for (int i = 0; i < 16; i += 8) {
        const uint64_t v = generator();
        std::memcpy(bytes + i, &v, 8);
    }
    // The version and variant bits of a random UUID are fixed. A byte 6 of 0xFF becomes 0x4F, so
    // the 13th digit is 4; a byte 8 of 0xFF becomes 0xBF, so the 17th digit is one of 8, 9, a and
    // b.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += kHex[b >> 4];
        text += kHex[b & 0x0F];
    }
    return text;
}

// The compile date as YYMMDD ("Jun 17 2019" gives "190617").
std::string buildDate() {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const char* date = __DATE__;
    int month = 0;
    for (int m = 0; m < 12; ++m)
        if (std::strncmp(date, kMonths[m], 3) == 0)
            month = m + 1;
    // __DATE__ has fixed columns: the day starts at offset 4 and the year at offset 7. A day below
    // 10 is padded with a space, which atoi skips, so "Jun  7 2019" gives day 7 and the text
    // "190607".
    const int day = std::atoi(date + 4);
    const int year = std::atoi(date + 7) % 100;
    char text[16];
    std::snprintf(text, sizeof text, "%02d%02d%02d", year, month, day);
    return text;
}

std::string localeName(int category) {
    // With a null locale, setlocale only reports the current setting and changes nothing.
    const char* name = std::setlocale(category, nullptr);
    return name != nullptr ? name : "";
}

std::string computerName() {
    // The zeroed buffer and the length of one less keep a terminating zero even when the name
    // fills the buffer.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return "";
    return name;
}

// The log path without the logs folder in front of it.
std::string currentLogFile(iPelmorGlobals& globals) {
    const std::string path = getLogFilePath("");
    std::string folder;
    try {
        folder = wideToUtf8(globals.getIOResourceInstance()->getResourcePath("logs", nullptr));
    } catch (const std::exception&) {
        // Without a known logs folder the whole path is the best answer available.
        return path;
    }
    // The cut is limited to the path's length, because substr throws when its start lies past the
    // end.
    return path.substr(std::min(folder.size(), path.size()));
}

// Between the boot's stages once the process's exit has begun: exit waits for the host's call
// that opens the instance, which then stops at once rather than finishing an instance no one
// will play (a guarded read left at exit throws the same).
void stopIfExiting() {
    // doBoot() calls this between its stages and catches xExitBegun without an alert, so a boot
    // cut short by exit stays silent.
    if (filewaits::exiting())
        throw xExitBegun();
}

// A value that a script wrote as a number, as an int (NaN and far-off values give 0).
int32_t toInt32(float v) {
    // The test is written so that NaN, for which both comparisons are false, also ends here.
    // Converting a float outside the int range is undefined, so the range is checked before the
    // cast: 2.9 gives 2, while 3e9 gives 0.
    if (!(v > -2147483648.0f && v < 2147483648.0f))
        return 0;
    return static_cast<int32_t>(v);
}

// ---- Broadcasts ----

std::mutex& broadcastMutex() {
    // Guards the listener set, both its pointer and its content. As a local static it is
    // constructed on first use, whichever thread comes first.
    static std::mutex m;
    return m;
}

// The listeners and the command-line queue are made by the first instance as it opens, and are
// never destroyed at exit (another thread may still be opening one); freed at unload.
std::set<cPelmorBroadcastCallback*>*& broadcastListenersSlot() {
    // The slot is handed out by reference so that broadcastListeners() can fill it and
    // releaseBroadcastState() can set it back to null.
    static std::set<cPelmorBroadcastCallback*>* listeners = nullptr;
    return listeners;
}

// Makes the set on first use. The caller must hold broadcastMutex(), since both the test for null
// and the returned set are shared between threads.
std::set<cPelmorBroadcastCallback*>& broadcastListeners() {
    std::set<cPelmorBroadcastCallback*>*& listeners = broadcastListenersSlot();
    if (!listeners)
        listeners = new std::set<cPelmorBroadcastCallback*>;
    return *listeners;
}

std::deque<std::string>*& commandLineQueueSlot() {
    static std::deque<std::string>* queue = nullptr;
    return queue;
}

}  // namespace

// ---- Broadcast listener and command-line queue ----

cPelmorBroadcastCallback::cPelmorBroadcastCallback() {
    // The set keeps a plain pointer and does not own the listener; the destructor takes it out
    // again under the same lock.
    std::lock_guard<std::mutex> lock(broadcastMutex());
    broadcastListeners().insert(this);
}

cPelmorBroadcastCallback::~cPelmorBroadcastCallback() {
    std::lock_guard<std::mutex> lock(broadcastMutex());
    broadcastListeners().erase(this);
}

void cPelmorBroadcastCallback::actionListenerCallback(const std::string& message) {
    VEMORA_TRACE("cPelmorBroadcastCallback: %s", message.c_str());
    getCommandLineQueue().push_back(message);
}

void pelmorBroadcastMessage(const std::string& message) {
    // The listeners are copied under the lock and called after it is released. The mutex is not
    // recursive, so a callback that creates or destroys a listener would otherwise wait for
    // itself.
    std::vector<cPelmorBroadcastCallback*> listeners;
    {
        std::lock_guard<std::mutex> lock(broadcastMutex());
        listeners.assign(broadcastListeners().begin(), broadcastListeners().end());
    }
    for (cPelmorBroadcastCallback* listener : listeners)
        listener->actionListenerCallback(message);
}

// Makes the queue on first use. The reference stays valid until releaseBroadcastState() deletes
// the queue, so it must not be kept beyond that.
std::deque<std::string>& getCommandLineQueue() {
    std::deque<std::string>*& queue = commandLineQueueSlot();
    if (!queue)
        queue = new std::deque<std::string>;
    return *queue;
}

void releaseBroadcastState() {
    {
        std::lock_guard<std::mutex> lock(broadcastMutex());
        // Deletes the set but not the listeners, which belong to others. The null put in the slot
        // lets a later use start with a new, empty set instead of a freed one.
        delete broadcastListenersSlot();
        broadcastListenersSlot() = nullptr;
    }
    delete commandLineQueueSlot();
    commandLineQueueSlot() = nullptr;
}

// ---- Construction and destruction ----

PlugWrap::iPlug* cPelmorInstance::createInstance(PlugWrap::iHost* host) {
    // The caller gets an instance even when its boot failed, because doBoot() catches exceptions
    // and records the reason in fOpenProblem.
    return new cPelmorInstance(host);
}

cPelmorInstance::cPelmorInstance(PlugWrap::iHost* host) {
    cTraceScope scope(true);
    scope.enter("cPelmorInstance::cPelmorInstance");
    doBoot(host);
}

cPelmorInstance::~cPelmorInstance() {
    {
        // The trace scope has a block of its own, so it closes before the members it has nothing
        // to do with are torn down.
        cTraceScope scope(true);
        scope.enter("cPelmorInstance::~cPelmorInstance");
    }
    // Teardown runs roughly against the boot's order. Bindings to the store go first, then the GUI
    // and the engine that were given the store and the observer handles, then the script
    // connection, the handles, the store and last the globals that created it.
    fZoom.unbind();
    fAlwaysPushAutomation.unbind();
    fBlockAutomation.unbind();
    fProcessTimeHistory = Model::cModelHistory();
    fGestureFlags.clear();
    fGestureSent.clear();
    fParamTextStyles.clear();
    fParamNames.clear();
    fHostExposedParamIdToModelId.clear();
    fAutomationMirror.clear();
    fGUI.reset();
    fEngine.reset();
    // Still set only when the engine's init() threw during the boot; otherwise doBoot() has moved
    // it to fEngine.
    fUnfinishedEngine.reset();
    fLuaConnection.reset();
    fDriveManager.reset();
    fParameterHandle.reset();
    fListenerHandle.reset();
    fQueuedHandle.reset();
    fDirectHandle.reset();
    fStore.reset();
    fGlobals.reset();
}

// ---- Boot ----

void cPelmorInstance::addToParameterSet(Model::iStore& store, const std::string& setName,
                                        const std::string& rowName) {
    // A set is a row of its own that lists the row numbers of its members: setName "State" gives
    // the row "Set_State". The set is created with its first member. readHostExposedParams() reads
    // a row of the same form.
    const std::string name = "Set_" + setName;
    int32_t set = store.find(name);
    if (set == -1) {
        set = store.findOrCreate(name, Model::kObjectRow);
        store.setData(set, "", 1);
    }
    Model::appendRawDataInts(store, set, {Model::requireRow(store, rowName)}, true);
}

void readModelPointerArray(Model::iStore& store, int32_t row, std::vector<uint64_t>& out) {
    Model::getRawDataRecords(store, row, out);
}

// Publishes the facts about product, host and machine as model rows and writes the same list into
// the log's header. Texts and numbers are collected first, so that both outputs come from one
// list. It needs fGlobals and fStore, and must run before Boot.lua so that the script finds the
// rows.
void cPelmorInstance::writeSystemKeys(PlugWrap::iHost* host) {
    Model::iStore& s = *fStore;
    iIOResourceInstance* io = fGlobals->getIOResourceInstance();
    const std::string uuid = makeUuid();
    std::vector<std::pair<std::string, std::string>> texts;
    auto add = [&texts](const char* key, std::string value) { texts.emplace_back(key, std::move(value)); };

    // Scripts test "Platform" before anything else, so it is there at once.
    Model::findOrCreateString(s, "Platform", "linux");
    add("Platform", "linux");
    // Both ids start as the same UUID. StateInstanceUUID alone joins the "State" set later in
    // doBoot().
    add("StateInstanceUUID", uuid);
    add("SessionUUID", uuid);
    add("ProductId", getProductId());
    add("ProductLineName", getProductLineName());
    add("PluginName", getPluginName());
    add("PluginManufacturer", getManufacturerName());
    add("OnlineInstallerName", getOnlineInstallerName());
    std::string version;
    const std::string versionFile = getProductId() + ".version";
    // The version file is optional: without it the "Version" row is an empty text, while
    // "BinaryVersion" still comes from the code.
    if (fGlobals->resourceExists("app", versionFile, true))
        fGlobals->getTextResource("app", versionFile, true, version);
    add("Version", version);
    add("BinaryVersion", getVersionString());
    add("PelmorJuceVersion", versionToString(0x020108));
    add("CurrentLogFile", currentLogFile(*fGlobals));
    add("BinaryISA", "x64");
    add("PlatformISA", "x64");
    add("PlatformDescription", juce::SystemStats::getOperatingSystemName().toStdString());
    add("BinBuildDate", buildDate());
    add("BinaryName", io != nullptr ? io->getBinaryName() : std::string());
    std::string location;
    // A location that cannot be found costs only this one key: the error is traced and the row
    // stays empty.
    try {
        if (io != nullptr)
            location = wideToUtf8(io->getResourcePath("binary", nullptr));
    } catch (const std::exception& e) {
        tracePrintf("cPelmorInstance: no binary location: %s", e.what());
    }
    add("BinaryLocation", location);
    add("BinaryType", host != nullptr ? host->getWrapperType() : std::string());
    add("HostDescription", host != nullptr ? host->getHostName() : std::string());
    add("CommandLine", host != nullptr ? host->getCommandLine() : std::string());
    add("ComputerName", computerName());
    add("LocaleALL", localeName(LC_ALL));
    add("LocaleCOLLATE", localeName(LC_COLLATE));
    add("LocaleCTYPE", localeName(LC_CTYPE));
    add("LocaleMONETARY", localeName(LC_MONETARY));
    add("LocaleNUMERIC", localeName(LC_NUMERIC));
    add("LocaleTIME", localeName(LC_TIME));
    add("StartDate", fGlobals->getStartDate());

    const std::pair<const char*, int64_t> numbers[] = {
        {"RELEASE_BUILD", 1},
        {"Standalone", 0},
        {"MemorySizeMB", juce::SystemStats::getMemorySizeInMegabytes()},
        {"CPUSpeedMHz", juce::SystemStats::getCpuSpeedInMegahertz()},
        {"CPUCores", juce::SystemStats::getNumCpus()},
    };

    char line[64];
    // The InstanceId row has to be there already: no earlier step of doBoot() creates it, so it
    // must come with the new model.
    std::snprintf(line, sizeof line, "InstanceId: %d\r\n", toInt32(s.getFloat(Model::requireRow(s, "InstanceId"))));
    std::string header = std::string("\r\nPelmor Boot\r\n") + line;
    for (const auto& key : texts) {
        // Platform already has its row from the top of this method; it is in the list only for the
        // header.
        if (key.first != std::string("Platform"))
            Model::findOrCreateString(s, key.first, key.second);
        header += key.first + ": " + key.second + "\r\n";
    }
    for (const auto& key : numbers) {
        // The row holds a float, which is exact for whole numbers up to 16777216, while the header
        // prints the full integer.
        Model::findOrCreateFloat(s, key.first, static_cast<float>(key.second));
        header += std::string(key.first) + ": " + std::to_string(key.second) + "\r\n";
    }
    setLogHeaderText(header);
}

// Gives each member of "Set_HostExposed" the next free index, which is at once its place in the
// parallel arrays, its parameter id towards the host and the user id of its listener. Without that
// set the host sees no parameters from here.
void cPelmorInstance::readHostExposedParams() {
    Model::iStore& s = *fStore;
    const int32_t setRow = s.find("Set_HostExposed");
    if (setRow == -1)
        return;
    std::vector<int32_t> members;
    Model::getRawDataInts(s, setRow, members);
    for (int32_t row : members) {
        // A row number outside the model is skipped without using up an index: with members 40, -1
        // and 52, row 40 becomes parameter 0 and row 52 becomes parameter 1.
        if (row < 0 || row >= s.getObjectCount()) {
            tracePrintf("Set_HostExposed: no row %d; skipped", row);
            continue;
        }
        const std::string name = s.getName(row);
        const int32_t index = static_cast<int32_t>(fParamNames.size());

        auto style = std::make_shared<cHostExposedParamTextStyle>();
        std::string display;
        // The readout comes from the ".meta" row when that gives a format or a value list. Only
        // otherwise is a HostTextStyle row looked up, and a parameter that has neither stops the
        // boot.
        const int32_t metaRow = s.find(name + ".meta");
        if (metaRow != -1) {
            std::string meta;
            s.getString(metaRow, meta);
            Model::cMetaData::parse(meta, style->fMeta, true);
            if (style->fMeta.format) {
                style->fUseTextStyle = false;
                display = *style->fMeta.format;
            } else if (style->fMeta.taper.valueList) {
                style->fUseTextStyle = false;
                display = "<options>";
            }
        }
        if (style->fUseTextStyle) {
            const int32_t styleRow = findMetaParam(s, row, "HostTextStyle", false, Model::kObjectRow);
            if (styleRow == -1)
                VEMORA_THROW(std::runtime_error("Automation parameter has no readout spec: " + name));
            s.getString(styleRow, style->fTextStyle);
        }
        // Appended only once the parameter is complete: the arrays stay the same length
        // when a later parameter stops the boot.
        fParamNames.push_back(name);
        fHostExposedParamIdToModelId.push_back(row);
        fAutomationMirror.push_back(0.0f);
        fParamTextStyles.push_back(style);
        fGestureFlags.push_back(false);
        fGestureSent.push_back(0.0f);
        // The listener is added after the arrays are filled, so that a change reported with this
        // index finds its entries in place.
        s.addListener(fDirectHandle, row, index, nullptr, false);
        VEMORA_TRACE("HostExposed parameter: %d: %s: %s", index, name.c_str(), display.c_str());
    }
}

void cPelmorInstance::doBoot(PlugWrap::iHost* host) {
    // The host's thread waits for the boot's reads: once one has stalled, the others wait only
    // briefly, so that a share that stopped answering costs the open about one stall limit.
    cHostReadScope reads;
    try {
        // 1.
        fDirectHandle.reset();
        fQueuedHandle.reset();
        fStore.reset();
        fGlobals.reset();
        fHost = host;

        stopIfExiting();
        // 2.
        fGlobals = getPelmorGlobals();
        if (!hasApp(*fGlobals))
            throw xAppMissing(missingAppText(*fGlobals));

        // 3.
        float doTrace = 0.0f;
        // Tracing is switched on directly, because the do_trace row and its listener do not exist
        // yet. The value is kept in doTrace to give that row its matching start value later.
        if (fGlobals->resourceExists("user", "Settings/do_trace.txt", false)) {
            setTraceEnabled(true);
            VEMORA_TRACE("\r\nVERBOSE TRACING IS ON DUE do_trace.txt\r\n");
            doTrace = 1.0f;
        }

        // 4.
        int32_t capacity = kDefaultRowCapacity;
        if (fGlobals->resourceExists("app", "MaxModelObjects.txt", true)) {
            std::string text;
            fGlobals->getTextResource("app", "MaxModelObjects.txt", true, text);
            int value = 0;
            // A number from 2 to 1048576 is taken as it stands, so "500" gives 500 rows. "1" is
            // out of range: it is traced and 10000 is kept. Text that is not a number also leaves
            // 10000, without a trace.
            if (stringToInt(text, value)) {
                if (value >= 2 && value <= 1048576)
                    capacity = value;
                else
                    tracePrintf("MaxModelObjects.txt: %d rows is out of range; using %d", value,
                                kDefaultRowCapacity);
            }
        }

        stopIfExiting();
        // 5.
        fStore = fGlobals->createModel(capacity);
        Model::iStore& s = *fStore;

        // 6.
        fResetMeasurementsRow = Model::findOrCreateFloat(s, "ResetMeasurements", 0.0f);
        fStartTimedMeasurementsRow = Model::findOrCreateFloat(s, "StartTimedMeasurements", 0.0f);
        fTimeStampRow = Model::findOrCreateFloat(s, "TimeStamp", 0.0f);
        fSampleRateRow = Model::findOrCreateFloat(s, "SampleRate", 0.0f);

        // 7., 8.
        writeSystemKeys(host);

        stopIfExiting();
        // 9.
        std::string monitor;
        if (fGlobals->resourceExists("user", "Settings/model_trace_monitor.txt", false))
            fGlobals->getTextResource("user", "Settings/model_trace_monitor.txt", false, monitor);
        Model::findOrCreateString(s, "model_trace_monitor", monitor);
        // The monitor is started by hand because its listener is added only further down. Later
        // changes of the row restart it through objectChanged().
        if (!monitor.empty())
            restartModelTraceMonitor(false);

        // 10.
        const int32_t bigDebug = Model::findOrCreateFloat(s, "big_debug", 0.0f);
        if (fGlobals->resourceExists("user", "Settings/big_debug.txt", false)) {
            std::string text;
            fGlobals->getTextResource("user", "Settings/big_debug.txt", false, text);
            // Only the first character counts: "1" and "10" both switch the option on, an empty
            // file or "0" switches it off.
            s.setFloat(bigDebug, !text.empty() && text[0] == '1' ? 1.0f : 0.0f);
        }
        for (int i = 1; i <= 9; ++i) {
            const std::string name = "traceText" + std::to_string(i);
            Model::findOrCreateString(s, name, name);
        }
        if (s.getFloat(bigDebug) == 1.0f)
            startBigDebugTracing();

        // 11.
        addToParameterSet(s, "State", "StateInstanceUUID");
        std::string uuid;
        s.getString(Model::requireRow(s, "StateInstanceUUID"), uuid);
        Model::findOrCreateMemberString(s, "StateInstanceUUID", "Default", uuid);
        Model::findOrCreateString(s, "StateProductName", getPluginName());
        addToParameterSet(s, "State", "StateProductName");
        Model::findOrCreateFloat(s, "SetStateCounter", 0.0f);
        fBinaryTypeRow = Model::findOrCreateString(s, "BinaryType", "");

        // 12.
        fDirectHandle = s.createObserverHandle(this, true);
        fQueuedHandle = s.createObserverHandle(this, false);

        // 13.
        s.addListener(fDirectHandle, Model::findOrCreateFloat(s, "do_trace", doTrace), kDoTraceId);
        s.addListener(fDirectHandle, Model::findOrCreateFloat(s, "reboot", 0.0f), kRebootId);
        s.addListener(fDirectHandle, Model::requireRow(s, "model_trace_monitor"), kModelTraceMonitorId);
        fMeasurePerformanceRow = Model::findOrCreateFloat(s, "MeasurePerformance", 0.0f);
        s.addListener(fQueuedHandle, fMeasurePerformanceRow, kMeasurePerformanceId);

        // 14.
        fProcessTimeHistory.init(fStore, "MeasuredProcessTimeHistory", 128, 0.0f, false);

        // 15.
        fZoom.bind(fStore, Model::findOrCreateFloat(s, "PelmorZoom", 1.0f));

        stopIfExiting();
        // 16.
        fLuaConnection = createLuaWithModelConnection(fStore, fGlobals, this, nullptr, true);

        stopIfExiting();
        // 17.
        if (fGlobals->resourceExists("app", "Boot.lua", true)) {
            std::string script;
            fGlobals->getTextResource("app", "Boot.lua", true, script);
            fLuaConnection->doString(script, fGlobals->getFullPath("app", "Boot.lua", true));
        }

        stopIfExiting();
        // 18.
        float userId = -1.0f;
        std::string userName;
        const std::string userDomain = getOnlineInstallerName() + "/user";
        bool haveUser = false;
        // A domain that cannot be resolved counts as no user. The reading of user.csv below is
        // outside this try, so an error there does stop the boot.
        try {
            haveUser = fGlobals->resourceExists(userDomain, "user.csv", true);
        } catch (const std::exception& e) {
            VEMORA_TRACE("No user domain %s: %s", userDomain.c_str(), e.what());
        }
        if (haveUser) {
            std::string text;
            fGlobals->getTextResource(userDomain, "user.csv", true, text);
            const cCSVTable table(text.data(), static_cast<ptrdiff_t>(text.size()), ',', '"', '\r', '\n');
            // The first row of the table holds the id in column 0 and the name in column 1.
            userId = static_cast<float>(table.getInt(0, 0));
            userName = table.getCell(0, 1);
        }
        Model::findOrCreateFloat(s, "UserId", userId);
        Model::findOrCreateString(s, "UserForumNameCached", userName);

        // 19.
        fListenerHandle = s.createObserverHandle(this, false);
        fParameterHandle = s.createObserverHandle(this, false);
        fDriveManager = std::make_shared<Block::cDriveManager>();

        stopIfExiting();
        // 20.
        fUnfinishedEngine = AudioEngine_createInstance();
        fUnfinishedEngine->init(fStore, fListenerHandle, fParameterHandle, fDriveManager);
        fEngine = std::move(fUnfinishedEngine);

        stopIfExiting();
        // 21.
        fGUI = GGUI_createInstance();
        fGUI->createWindow(fStore, fListenerHandle, fParameterHandle, fDriveManager, this);

        stopIfExiting();
        // 22.
        readHostExposedParams();

        stopIfExiting();
        // 23.
        fBlockAutomation.bind(fStore, Model::findOrCreateFloat(s, "BlockAutomationFromHost", 0.0f));
        fAlwaysPushAutomation.bind(fStore, Model::findOrCreateFloat(s, "AlwaysPushAutomationToHost", 0.0f));
        VEMORA_TRACE("BlockAutomationFromHost = %d; AlwaysPushAutomationToHost = %d",
                     toInt32(fBlockAutomation.getValue()), toInt32(fAlwaysPushAutomation.getValue()));

        // 24.
        int passes = 0;
        // Each pass lets the engine, the scripts, the GUI and the instance's own queued listeners
        // take in changes, and adds up how many were handled. One part may cause work for another,
        // so only a pass in which all four report 0 ends the loop. If changes stop after three
        // passes, the fourth counts 0 and leaves. At the 1000th busy pass the boot goes on anyway,
        // with a trace.
        for (;;) {
            stopIfExiting();
            uint32_t n = static_cast<uint32_t>(fEngine->update());
            n += fLuaConnection->sendNotifications(0.0f, true);
            n += static_cast<uint32_t>(fGUI->flush());
            n += static_cast<uint32_t>(s.flushObserver(fQueuedHandle));
            if (n == 0)
                break;
            if (++passes == kMaxSettlePasses) {
                tracePrintf("cPelmorInstance::doBoot: the scripts still deliver changes after %d passes; "
                            "going on",
                            kMaxSettlePasses);
                break;
            }
        }

        // The samplers' rows are known before the first block, so that a wait that runs out
        // before any idle tick knows which requests it gave up on.
        findKitLoadingRows();

        // 25.
        VEMORA_TRACE("Creating cPelmorInstance");
        VEMORA_TRACE("Testing Vemora_TRACE: %s %d, %f", "testing", 1, 2.0);
        // Set as the last step, so a boot that throws at any earlier stage never gets here.
        fBooted = true;
    } catch (const xExitBegun&) {
        // Nothing to tell: the host is quitting.
    } catch (const std::bad_alloc& e) {
        // This handler must stay ahead of the one for std::exception, from which bad_alloc
        // derives; behind it, it would never be reached.
        fOpenProblem = oneLine(e.what());
        alert(getFatalErrorText(true) + "cPelmorInstance::doBoot() FAILED! exception: " + e.what());
    } catch (const std::exception& e) {
        // Once exit has begun, whatever stopped the opening (the exit signal, passed through a
        // script as an error text) is told to no one.
        if (filewaits::exiting()) {
            tracePrintf("cPelmorInstance::doBoot: stopped, the process exits (%s)", e.what());
        // A file that did not answer is no broken install: say so rather than ask for a new one.
        } else if (cHostReadScope::anyStalled()) {
            // This test comes before the one for a missing app, because a stalled read can also
            // make the app look absent.
            fOpenProblem = "Some of the instrument's files did not answer in time: " + oneLine(e.what());
            alert("Some of the instrument's files did not answer in time (a disk or network share that "
                  "stopped responding?). Its settings in the project are kept; open the instrument again "
                  "once the files answer.\r\n\r\n Error information:\r\n\r\n" +
                  std::string(e.what()));
        } else if (dynamic_cast<const xAppMissing*>(&e)) {
            // The text of xAppMissing is already written for the user, so it goes out without the
            // fatal-error introduction and without oneLine().
            fOpenProblem = e.what();
            alert(e.what());
        } else {
            // The host gets the reason as a single line, while the alert keeps the full text of
            // the exception.
            fOpenProblem = oneLine(e.what());
            alert(getFatalErrorText(false) + "cPelmorInstance::doBoot() FAILED! exception: " + e.what());
        }
    } catch (...) {
        // An exception that is not a std::exception carries no text to pass on. During exit it is
        // dropped like the others.
        if (!filewaits::exiting()) {
            fOpenProblem = "unknown exception";
            alert(getFatalErrorText(false) + "cPelmorInstance::doBoot() FAILED!unknown exception");
        }
    }
}

// ---- The instance's own listeners ----

void cPelmorInstance::objectChanged(int32_t row, int32_t userId) {
    // An id of 0 or more is the index that readHostExposedParams() gave the parameter, not its row
    // number.
    if (userId >= 0) {
        onHostExposedParamChanged(userId);
        return;
    }
    switch (userId) {
    case kDoTraceId:
        setTraceEnabled(fStore->getFloat(row) != 0.0f);
        break;
    case kRebootId: {
        const float v = fStore->getFloat(row);
        // The row works as a button: a value other than 0 is passed to the host and the row is
        // then set back to 0. The test for 0 keeps that write from asking for another reboot.
        if (v != 0.0f) {
            if (fHost != nullptr)
                fHost->requestReboot(toInt32(v));
            fStore->setFloat(row, 0.0f);
        }
        break;
    }
    case kMeasurePerformanceId:
        fMeasuring = fStore->getFloat(row) != 0.0f;
        // Depth and start time are cleared on every change of the switch, so a new measurement
        // does not continue from a call that was open when the last one ended.
        fNestingDepth = 0;
        fCallStart = 0;
        break;
    case kModelTraceMonitorId:
        restartModelTraceMonitor(true);
        break;
    default:
        break;
    }
}
