/*
 * Plays the host to an AAX plug-in: it loads the module, supplies the objects the plug-in
 * describes itself with, and answers its calls while it runs. The plug-in asks cHostRoot or
 * cController for components, createHostComponent builds them, and the filled property maps and
 * descriptors end up in a collection that the root keeps. Interfaces handed back go through
 * oursBehind, which turns them into host classes again or yields nothing. An object has one
 * reference count for all its interfaces, so each pointer given out must be released. Packets and
 * value changes share a mutex, because they may come from different threads.
 */
#include "AaxHost.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "../common/PluginFile.h"

namespace aaxhost {

namespace {
// Goes up in the cHostObject constructor and down in its destructor, so a count that does not
// return to its start means references are still held.
std::atomic<int32_t> gLiveObjects{0};

// The face pointer with one reference added, or the refusal.
int32_t answer(void* face, cHostObject& owner, void** out)
{
    if (!face) {
        *out = nullptr;
        return kNoInterface;
    }
    // The reference goes to the owner whichever interface is handed out, because its faces share
    // one count. The caller owes a release for it.
    owner.addRef();
    *out = face;
    return kOk;
}

// One of our objects behind an interface the plug-in hands back, or null for anything else.
template <class Ours, class Face>
tRef<Ours> oursBehind(IACFUnknown* object, const AAX_GUID& iid)
{
    if (!object)
        return {};
    void* face = nullptr;
    if (object->QueryInterface(iid, &face) != kOk || !face)
        return {};
    Ours* ours = dynamic_cast<Ours*>(static_cast<Face*>(face));
    if (!ours) {
        static_cast<Face*>(face)->Release();
        return {};
    }
    return tRef<Ours>(ours);
}

// Packets and value changes may come from any of the plug-in's threads.
std::mutex gPacketMutex;
}  // namespace

int32_t channelsOfStem(int32_t format)
{
    if (format == kStemNone)
        return 0;
    // Unsigned, so a negative format gets a large upper half and is refused below. For example
    // 0x00010002 gives 2 channels, while 0x000D0002, with index 13, and 0x00010009, with 9
    // channels, give 0.
    const uint32_t bits = static_cast<uint32_t>(format);
    const uint32_t channels = bits & 0xFFFF;
    // The known layouts carry their channel count in the low half and an index up to 12 above.
    return (bits >> 16) <= 12 && channels >= 1 && channels <= 8 ? static_cast<int32_t>(channels) : 0;
}

int32_t liveHostObjects() { return gLiveObjects.load(); }

cHostObject::cHostObject() { ++gLiveObjects; }
cHostObject::~cHostObject() { --gLiveObjects; }

// The count left over is taken from the decrement itself, since the member may not be read once
// the object has deleted itself. Objects must therefore come from new.
uint32_t cHostObject::release()
{
    const uint32_t left = --fRefs;
    if (left == 0)
        delete this;
    return left;
}

// The common lookup: findFace names the pointer for an interface and answer adds the reference.
// cController puts its own step in front of it.
int32_t cHostObject::query(const AAX_GUID& iid, void** out)
{
    if (!out)
        return kBadPointer;
    return answer(findFace(iid), *this, out);
}

// ---- property maps ----

void* cPropertyMap::findFace(const AAX_GUID& iid)
{
    // A newer interface extends the older ones, so one pointer serves all four identifiers. The
    // cast matters because the result is a void pointer: it fixes which base's address is handed
    // out.
    if (iid == IID_IACFUnknown || iid == IID_IACFPropertyMap || iid == IID_IACFPropertyMapV2 ||
        iid == IID_IACFPropertyMapV3)
        return static_cast<IACFPropertyMapV3*>(this);
    return nullptr;
}

// Found answers non-zero, as truth values cross.
int32_t cPropertyMap::GetProperty(int32_t id, int32_t* value)
{
    const auto found = fValues.find(id);
    if (found == fValues.end())
        return 0;
    // The value pointer may be null, in which case the call only tells whether the property
    // exists.
    if (value)
        *value = found->second;
    return 1;
}

int32_t cPropertyMap::AddProperty(int32_t id, int32_t value)
{
    // A second value for the same id replaces the first.
    fValues[id] = value;
    return kOk;
}

int32_t cPropertyMap::RemoveProperty(int32_t id)
{
    // Numbers and pointers are kept in separate maps and an id may be in both, so both are
    // cleared. An id in neither is still a success.
    fValues.erase(id);
    fPointers.erase(id);
    return kOk;
}

int32_t cPropertyMap::GetPointerProperty(int32_t id, const void** value)
{
    const auto found = fPointers.find(id);
    if (found == fPointers.end())
        return 0;
    if (value)
        *value = found->second;
    return 1;
}

int32_t cPropertyMap::AddPointerProperty(int32_t id, const void* value)
{
    // Only the address is kept; what it points to must stay valid for as long as the property is
    // read.
    fPointers[id] = value;
    return kOk;
}

// The fallback is for a missing property only, so a stored 0 comes back as 0.
int32_t cPropertyMap::value(int32_t id, int32_t fallback) const
{
    const auto found = fValues.find(id);
    return found == fValues.end() ? fallback : found->second;
}

tRef<cPropertyMap> propertyMapOf(IACFUnknown* object)
{
    return oursBehind<cPropertyMap, IACFPropertyMap>(object, IID_IACFPropertyMap);
}

// ---- component descriptors ----

void* cComponentDescriptor::findFace(const AAX_GUID& iid)
{
    if (iid == IID_IACFUnknown || iid == IID_IACFComponentDescriptor || iid == IID_IACFComponentDescriptorV2)
        return static_cast<IACFComponentDescriptorV2*>(this);
    return nullptr;
}

// The plug-in names the place in its own field list. A later call replaces the earlier index,
// whereas ports, stems, private data and MIDI nodes are collected in lists.
int32_t cComponentDescriptor::AddAudioIn(uint32_t fieldIndex)
{
    audioInField = static_cast<int32_t>(fieldIndex);
    return kOk;
}

int32_t cComponentDescriptor::AddAudioOut(uint32_t fieldIndex)
{
    audioOutField = static_cast<int32_t>(fieldIndex);
    return kOk;
}

int32_t cComponentDescriptor::AddAudioBufferLength(uint32_t fieldIndex)
{
    bufferLengthField = static_cast<int32_t>(fieldIndex);
    return kOk;
}

int32_t cComponentDescriptor::AddDataInPort(uint32_t fieldIndex, uint32_t packetSize, int32_t kind)
{
    dataPorts.push_back({fieldIndex, packetSize, kind});
    return kOk;
}

int32_t cComponentDescriptor::AddAuxOutputStem(uint32_t fieldIndex, int32_t stemFormat, const char* name)
{
    // A null name becomes an empty text.
    auxStems.push_back({fieldIndex, stemFormat, name ? name : ""});
    return kOk;
}

int32_t cComponentDescriptor::AddPrivateData(uint32_t fieldIndex, int32_t dataSize, int32_t options)
{
    privateData.push_back({fieldIndex, dataSize, options});
    return kOk;
}

int32_t cComponentDescriptor::AddMIDINode(uint32_t fieldIndex, int32_t nodeKind, const char* name,
                                          uint32_t channelMask)
{
    midiNodes.push_back({fieldIndex, nodeKind, name ? name : "", channelMask});
    return kOk;
}

int32_t cComponentDescriptor::AddNativeProcessProc(void* proc, IACFUnknown* propertyMap, void*, void*,
                                                   int32_t* idOut)
{
    // Refused before anything is stored, so an earlier procedure stays in place.
    if (!proc)
        return kNullObject;
    processProc = reinterpret_cast<NativeProcessProc>(proc);
    // A null or foreign map gives an empty reference here and is no reason to refuse the
    // procedure.
    processProperties = propertyMapOf(propertyMap);
    if (idOut)
        *idOut = 1;
    return kOk;
}

int32_t cComponentDescriptor::AddDSPProcessProc(const char*, const char*, IACFUnknown*, void*, void*, int32_t* idOut)
{
    // No signal processors here: counted, never run.
    ++dspProcs;
    // The success code lets the plug-in carry on with its registration, while the id of 0 differs
    // from the 1 given for a native procedure.
    if (idOut)
        *idOut = 0;
    return kOk;
}

// ---- effect descriptors and the collection ----

void* cEffectDescriptor::findFace(const AAX_GUID& iid)
{
    if (iid == IID_IACFUnknown || iid == IID_IACFEffectDescriptor || iid == IID_IACFEffectDescriptorV2)
        return static_cast<IACFEffectDescriptorV2*>(this);
    return nullptr;
}

int32_t cEffectDescriptor::AddComponent(IACFUnknown* componentDescriptor)
{
    tRef<cComponentDescriptor> component =
        oursBehind<cComponentDescriptor, IACFComponentDescriptor>(componentDescriptor, IID_IACFComponentDescriptor);
    if (!component)
        return kNullObject;
    // The list holds a reference of its own, so the component survives when the plug-in releases
    // its descriptor.
    components.push_back(component);
    return kOk;
}

int32_t cEffectDescriptor::AddName(const char* name)
{
    if (!name)
        return kNullObject;
    names.emplace_back(name);
    return kOk;
}

int32_t cEffectDescriptor::AddCategory(uint32_t categoryBits)
{
    // Categories add up over several calls: 0x1 and then 0x4 leave 0x5.
    category |= categoryBits;
    return kOk;
}

int32_t cEffectDescriptor::AddProcPointer(void* proc, int32_t procID)
{
    if (!proc)
        return kNullObject;
    // One procedure per id; a later one replaces it.
    procs[procID] = proc;
    return kOk;
}

int32_t cEffectDescriptor::SetProperties(IACFUnknown* propertyMap)
{
    // Unlike the native procedure's map, this one is required. The old map is replaced before the
    // check, so after a refusal the effect has no properties.
    properties = propertyMapOf(propertyMap);
    return properties ? kOk : kNullObject;
}

void* cCollection::findFace(const AAX_GUID& iid)
{
    if (iid == IID_IACFUnknown || iid == IID_IACFHostCollection || iid == IID_IACFPluginDefinition)
        return static_cast<IACFHostCollection*>(this);
    return nullptr;
}

int32_t cCollection::AddEffect(const char* effectID, IACFUnknown* effectDescriptor)
{
    tRef<cEffectDescriptor> effect =
        oursBehind<cEffectDescriptor, IACFEffectDescriptor>(effectDescriptor, IID_IACFEffectDescriptor);
    // Both are checked before the entry is added, so the list holds no effect without an
    // identifier or descriptor.
    if (!effect || !effectID)
        return kNullObject;
    effects.push_back({effectID, effect});
    return kOk;
}

int32_t cCollection::SetManufacturerName(const char* name)
{
    manufacturer = name ? name : "";
    return kOk;
}

int32_t cCollection::AddPackageName(const char* name)
{
    if (name)
        packageNames.emplace_back(name);
    return kOk;
}

int32_t cCollection::SetPackageVersion(uint32_t version)
{
    packageVersion = version;
    return kOk;
}

int32_t cCollection::SetProperties(IACFUnknown*) { return kOk; }

// ---- services ----

sSessionCounts& sessionCounts()
{
    // Built on first use and shared by the whole process, so the counts run on across plug-in
    // instances.
    static sSessionCounts counts;
    return counts;
}

void* cHostServices::findFace(const AAX_GUID& iid)
{
    if (iid == IID_IACFUnknown || iid == IID_AAX_HostServices1 || iid == IID_AAX_HostServices2 ||
        iid == IID_AAX_HostServices3)
        return static_cast<AAX_IACFHostServices3*>(this);
    return nullptr;
}

namespace {
// Guards the text below, which Trace writes and takeOpenProblem reads.
std::mutex gOpenProblemMutex;
std::string gOpenProblem;
}  // namespace

std::string takeOpenProblem()
{
    std::lock_guard<std::mutex> lock(gOpenProblemMutex);
    // Taking the text also empties it, so one problem is reported once and a second call gives an
    // empty string.
    return std::exchange(gOpenProblem, std::string());
}

int32_t cHostServices::Trace(int32_t, const char* text)
{
    ++sessionCounts().traces;
    const size_t mark = std::strlen(kOpenProblemMark);
    // Only a text that starts with the mark is kept, without the mark. A later one replaces it if
    // nobody has taken the first.
    if (text && std::strncmp(text, kOpenProblemMark, mark) == 0) {
        std::lock_guard<std::mutex> lock(gOpenProblemMutex);
        gOpenProblem = text + mark;
    }
    return kOk;
}

int32_t cHostServices::HandleAssertFailure(const char* file, int32_t line, const char* text, int32_t)
{
    ++sessionCounts().asserts;
    // Null texts are replaced because printf must not be given a null string. The call then
    // reports success, so a failed assertion is shown and counted but does not stop the host.
    std::fprintf(stderr, "plug-in assertion: %s:%d: %s\n", file ? file : "?", static_cast<int>(line),
                 text ? text : "?");
    return kOk;
}

// ---- the controller ----

void* cController::findFace(const AAX_GUID& iid)
{
    // The class has several interface bases, each at its own address inside the object, so every
    // group needs its own cast. The plain unknown interface goes through the first group, which
    // gives the object one steady identity.
    if (iid == IID_IACFUnknown || iid == IID_AAX_Controller1 || iid == IID_AAX_Controller2 ||
        iid == IID_AAX_Controller3)
        return static_cast<AAX_IACFController3*>(this);
    if (iid == IID_AAX_Controller4 || iid == IID_AAX_Controller5)
        return static_cast<AAX_IACFController5*>(this);
    if (iid == IID_AAX_AutomationDelegate1)
        return static_cast<AAX_IACFAutomationDelegate1*>(this);
    if (iid == IID_AAX_Transport1 || iid == IID_AAX_Transport2)
        return static_cast<AAX_IACFTransport2*>(this);
    if (iid == IID_IACFComponentFactory)
        return static_cast<IACFComponentFactory*>(this);
    return nullptr;
}

int32_t cController::query(const AAX_GUID& iid, void** out)
{
    // The plug-in's own object answers for itself.
    if (out && fParameters &&
        (iid == IID_AAX_EffectParameters1 || iid == IID_AAX_EffectParameters2 || iid == IID_AAX_EffectParameters3 ||
         iid == IID_AAX_EffectParameters4))
        return fParameters->QueryInterface(iid, out);
    return cHostObject::query(iid, out);
}

void cController::setEffectParameters(AAX_IACFEffectParameters* parameters)
{
    // The new object is held before the old one is let go. If the same object is set again,
    // releasing first could destroy it. Null just drops the current one.
    if (parameters)
        parameters->AddRef();
    AAX_IACFEffectParameters* old = fParameters;
    fParameters = parameters;
    if (old)
        old->Release();
}

int32_t cController::GetSampleRate(float* rate)
{
    if (!rate)
        return kBadPointer;
    *rate = fSetup.rate;
    return kOk;
}

int32_t cController::GetInputStemFormat(int32_t* format)
{
    if (!format)
        return kBadPointer;
    *format = fSetup.inputStem;
    return kOk;
}

int32_t cController::GetOutputStemFormat(int32_t* format)
{
    if (!format)
        return kBadPointer;
    *format = fSetup.outputStem;
    return kOk;
}

int32_t cController::SetSignalLatency(int32_t samples)
{
    // A negative latency is stored as 0.
    fLatency.store(samples < 0 ? 0 : samples);
    return kOk;
}

int32_t cController::PostPacket(uint32_t port, const void* data, uint32_t size)
{
    // Null data is fine for an empty packet, which is then stored with no bytes.
    if (!data && size > 0)
        return kBadPointer;
    ++sessionCounts().packets;
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::lock_guard<std::mutex> lock(gPacketMutex);
    // The bytes are copied, so the plug-in may reuse its buffer at once. Only the newest packet of
    // each port is kept.
    fPackets[port].assign(bytes, bytes + size);
    return kOk;
}

std::vector<uint8_t> cController::lastPacket(uint32_t port) const
{
    std::lock_guard<std::mutex> lock(gPacketMutex);
    const auto found = fPackets.find(port);
    // Returned as a copy made under the lock, so a packet posted meanwhile cannot change it. A
    // port without a packet looks the same as one with an empty packet.
    return found == fPackets.end() ? std::vector<uint8_t>() : found->second;
}

// No page tables here: the plug-in keeps its own layout.
int32_t cController::CopyHostPageTable1(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, IACFUnknown*)
{
    return kUnimplemented;
}
int32_t cController::CopyHostPageTable2(uint32_t, uint32_t, uint32_t, uint32_t, IACFUnknown*) { return kUnimplemented; }
int32_t cController::CopyHostPageTable3(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                        IACFUnknown*)
{
    return kUnimplemented;
}
int32_t cController::CopyHostPageTable4(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, IACFUnknown*)
{
    return kUnimplemented;
}

int32_t cController::RegisterParameter(const char* identifier)
{
    if (!identifier)
        return kBadPointer;
    // Only the number is tracked; the identifier is checked for null and not kept.
    ++fRegistered;
    return kOk;
}

int32_t cController::UnregisterParameter(const char* identifier)
{
    if (!identifier)
        return kBadPointer;
    --fRegistered;
    return kOk;
}

int32_t cController::RequestValueChange(const char* identifier, double normalizedValue)
{
    if (!identifier)
        return kBadPointer;
    ++sessionCounts().automationChanges;
    std::lock_guard<std::mutex> lock(gPacketMutex);
    // The change is queued, not applied. It takes effect when the owner of the controller collects
    // it with takeValueChanges.
    fValueChanges.emplace_back(identifier, normalizedValue);
    return kOk;
}

std::vector<std::pair<std::string, double>> cController::takeValueChanges()
{
    std::lock_guard<std::mutex> lock(gPacketMutex);
    std::vector<std::pair<std::string, double>> taken;
    // The swap empties the queue in one short step under the lock, so each change is handed over
    // once and in its original order.
    taken.swap(fValueChanges);
    return taken;
}

int32_t cController::ReportCurrentValue(const char*, double) { return kOk; }

int32_t cController::RequestTouch(const char*)
{
    ++sessionCounts().touches;
    return kOk;
}

int32_t cController::RequestRelease(const char*) { return kOk; }

int32_t cController::GetTempo(double* beatsPerMinute)
{
    if (!beatsPerMinute)
        return kBadPointer;
    *beatsPerMinute = fFollowsMap.load() ? fTempo.load() : fSetup.tempo;
    return kOk;
}

int32_t cController::GetMeter(int32_t* numerator, int32_t* denominator)
{
    if (!numerator || !denominator)
        return kBadPointer;
    *numerator = 4;
    *denominator = 4;
    return kOk;
}

int32_t cController::IsPlaying(bool* playing)
{
    if (!playing)
        return kBadPointer;
    *playing = fPlaying.load();
    return kOk;
}

// Ticks of 960000 to the quarter note.
int32_t cController::GetTickPosition(int64_t* ticks)
{
    if (!ticks)
        return kBadPointer;
    // With a tempo map the quarters are given directly, since one tempo cannot convert a position
    // that crosses tempo changes. Otherwise they come from the position: 22050 samples at 44100 Hz
    // and 120 beats per minute are 0.5 s, 1 quarter, 960000 ticks. The position is made a double
    // before the division to keep the fraction.
    const double quarters = fFollowsMap.load() ? fQuarters.load()
                                               : static_cast<double>(fPosition.load()) / fSetup.rate * fSetup.tempo / 60.0;
    *ticks = static_cast<int64_t>(quarters * 960000.0);
    return kOk;
}

int32_t cController::GetLoop(bool* looping, int64_t* startTicks, int64_t* endTicks)
{
    if (!looping || !startTicks || !endTicks)
        return kBadPointer;
    *looping = false;
    *startTicks = *endTicks = 0;
    return kOk;
}

int32_t cController::GetSamplePosition(int64_t* samples)
{
    if (!samples)
        return kBadPointer;
    *samples = fPosition.load();
    return kOk;
}

int32_t cController::GetStoppedPosition(int64_t* samples)
{
    if (!samples)
        return kBadPointer;
    *samples = fStoppedAt.load();
    return kOk;
}

int32_t cController::GetTimeCodeInfo(int32_t* rateCode, int64_t* offset)
{
    if (!rateCode || !offset)
        return kBadPointer;
    *rateCode = 0;
    *offset = 0;
    return kOk;
}

int32_t cController::CreateComponent(const AAX_GUID& classID, IACFUnknown*, const AAX_GUID& iid, void** out)
{
    // No root is passed, so a collection made through the controller is not added to any root's
    // list.
    return createHostComponent(classID, iid, out, nullptr);
}

// ---- the root ----

void* cHostRoot::findFace(const AAX_GUID& iid)
{
    // Two unrelated interfaces live in this class. The unknown interface is always answered with
    // the factory's address, because callers compare that pointer to tell objects apart.
    if (iid == IID_IACFUnknown || iid == IID_IACFComponentFactory)
        return static_cast<IACFComponentFactory*>(this);
    if (iid == IID_IACFDescriptionHost)
        return static_cast<IACFDescriptionHost*>(this);
    return nullptr;
}

int32_t cHostRoot::CreateComponent(const AAX_GUID& classID, IACFUnknown*, const AAX_GUID& iid, void** out)
{
    return createHostComponent(classID, iid, out, this);
}

int32_t cHostRoot::AcquireFeatureInfo(const AAX_GUID&, IACFUnknown** out)
{
    // Cleared as well as refused, so the caller is not left with an old pointer.
    if (out)
        *out = nullptr;
    return kUnimplemented;
}

int32_t createHostComponent(const AAX_GUID& classID, const AAX_GUID& iid, void** out, cHostRoot* root)
{
    if (!out)
        return kBadPointer;
    *out = nullptr;
    cHostObject* made = nullptr;
    if (classID == CLSID_AAXHostCollection) {
        auto* collection = new cCollection;
        // The root takes its own reference, so the collection and its effects can be read after
        // the plug-in has released it.
        if (root)
            root->collections.push_back(tRef<cCollection>::share(collection));
        made = collection;
    } else if (classID == CLSID_AAXHostEffectDescriptor) {
        made = new cEffectDescriptor;
    } else if (classID == CLSID_AAXHostComponentDescriptor) {
        made = new cComponentDescriptor;
    } else if (classID == CLSID_AAXHostPropertyMap) {
        made = new cPropertyMap;
    } else if (classID == CLSID_AAX_HostServices) {
        made = new cHostServices;
    } else {
        // The out pointer is already null at this point.
        return kNoInterface;
    }
    // The query holds the only reference; a refused interface frees the object.
    made->addRef();
    const int32_t result = made->query(iid, out);
    // Drops the reference that kept the object alive during the query. After a success, the one
    // added by the query remains for the caller.
    made->release();
    return result;
}

// ---- strings ----

void cHostString::Set(const char* text)
{
    fText = text ? text : "";
    // Longer texts are cut to the limit without an error, so callers see a shortened string.
    if (fText.size() > kMaxLength)
        fText.resize(kMaxLength);
}

AAX_IString& cHostString::AssignText(const char* text)
{
    Set(text);
    return *this;
}

AAX_IString& cHostString::AssignString(const AAX_IString& other)
{
    Set(other.Get());
    return *this;
}

// ---- the module ----

cModule::cModule(const std::string& path)
{
    // Checked before the loader maps the file, so an incomplete file gives a clear message.
    if (pluginfile::isCutShort(path))
        throw std::runtime_error(pluginfile::cutShortMessage(path));
    // Resolving all symbols now makes a missing one fail here and not in the middle of a later
    // call. Local scope keeps the entry points, which have the same names in each such module,
    // from getting mixed up.
    fHandle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!fHandle) {
        // Read once and kept, because asking clears the loader's message, and it may be null.
        const char* why = ::dlerror();
        throw std::runtime_error("Could not load the plug-in module " + path + ": " + (why ? why : "unknown error"));
    }
    // A constructor that throws does not run the destructor, so the module is closed here before
    // the exception leaves. All seven entry points are required.
    auto find = [&](const char* name) {
        void* symbol = ::dlsym(fHandle, name);
        if (!symbol) {
            ::dlclose(fHandle);
            fHandle = nullptr;
            throw std::runtime_error("Not an AAX plug-in module (" + path + " has no " + name + ")");
        }
        return symbol;
    };
    startup = reinterpret_cast<StartupProc>(find("ACFStartup"));
    shutdown = reinterpret_cast<StartupProc>(find("ACFShutdown"));
    registerPlugin = reinterpret_cast<RegisterPluginProc>(find("ACFRegisterPlugin"));
    registerComponent = reinterpret_cast<RegisterComponentProc>(find("ACFRegisterComponent"));
    getClassFactory = reinterpret_cast<GetClassFactoryProc>(find("ACFGetClassFactory"));
    getSDKVersion = reinterpret_cast<GetSDKVersionProc>(find("ACFGetSDKVersion"));
    canUnloadNow = reinterpret_cast<CanUnloadNowProc>(find("ACFCanUnloadNow"));
}

cModule::~cModule()
{
    // A module that still has live objects stays mapped: they may yet call into it.
    if (fHandle && canUnloadNow && canUnloadNow() == 0)
        ::dlclose(fHandle);
}

std::string resultText(int32_t result)
{
    char text[32];
    // Small negative codes read best as decimals, others as eight hex digits: -20001 stays -20001,
    // 0 becomes 0x00000000, and -2147467262 becomes 0x80004002.
    if (result < 0 && result > -100000)
        std::snprintf(text, sizeof text, "%d", static_cast<int>(result));
    else
        std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(result));
    return text;
}

}  // namespace aaxhost
