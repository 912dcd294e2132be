#pragma once
// The host side of an AAX session: the objects a host hands a plug-in module (root, component
// factory, collection, descriptors, property maps, host services, controller), each recording
// what the plug-in tells it, and the module itself loaded by path. The interface layouts are
// the shared crossing ones; everything behind them is the host's own.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AAX_IACFEffectParameters.h"
#include "AAX_IACFHostInterfaces.h"
#include "AAX_IString.h"
#include "IACFDescriptionInterfaces.h"
#include "IACFUnknown.h"

namespace aaxhost {

// Results as the host answers them.
constexpr int32_t kOk = 0;
constexpr int32_t kNullObject = -20004;
constexpr int32_t kUnimplemented = -20009;
constexpr int32_t kNoInterface = static_cast<int32_t>(0x80000004u);
constexpr int32_t kBadPointer = static_cast<int32_t>(0x80000005u);

// Stem formats of no channels, one and two.
constexpr int32_t kStemNone = static_cast<int32_t>(0xFF9C0000u);
constexpr int32_t kStemMono = 0x00000001;
constexpr int32_t kStemStereo = 0x00010002;
// Channels of a stem format, 0 for one the host does not know.
int32_t channelsOfStem(int32_t format);

// ---- reference counting ----

// Host objects alive in this process; 0 once a session has let go of everything.
int32_t liveHostObjects();

// The counted part of every host object. A derived class answers its faces in findFace.
class cHostObject {
public:
    cHostObject();
    cHostObject(const cHostObject&) = delete;
    cHostObject& operator=(const cHostObject&) = delete;
    virtual ~cHostObject();

    uint32_t addRef() { return ++fRefs; }
    uint32_t release();
    virtual int32_t query(const AAX_GUID& iid, void** out);

protected:
    // The face for iid, or null.
    virtual void* findFace(const AAX_GUID& iid) = 0;

private:
    std::atomic<uint32_t> fRefs{0};
};

// The three root operations of every face, forwarded to the counted part.
#define AAXHOST_UNKNOWN                                                                        \
    int32_t QueryInterface(const AAX_GUID& iid, void** out) override { return query(iid, out); } \
    uint32_t AddRef() override { return addRef(); }                                             \
    uint32_t Release() override { return release(); }
// A slot the host gives no meaning.
#define AAXHOST_NO_OP(slot) \
    int32_t HostOp##slot(uint32_t, void*) override { return kUnimplemented; }

// Holds one reference to a host object and gives it back at the end.
template <class T>
class tRef {
public:
    tRef() = default;
    explicit tRef(T* object) : fObject(object) {}  // adopts a reference already counted
    tRef(const tRef& other) : fObject(other.fObject) { if (fObject) fObject->addRef(); }
    tRef& operator=(const tRef& other)
    {
        tRef copy(other);
        std::swap(fObject, copy.fObject);
        return *this;
    }
    ~tRef() { if (fObject) fObject->release(); }
    static tRef share(T* object)
    {
        if (object)
            object->addRef();
        return tRef(object);
    }
    T* get() const { return fObject; }
    T* operator->() const { return fObject; }
    explicit operator bool() const { return fObject != nullptr; }

private:
    T* fObject = nullptr;
};

// ---- the description the plug-in gives ----

class cPropertyMap final : public IACFPropertyMapV3, public cHostObject {
public:
    AAXHOST_UNKNOWN
    int32_t GetProperty(int32_t id, int32_t* value) override;
    int32_t AddProperty(int32_t id, int32_t value) override;
    int32_t RemoveProperty(int32_t id) override;
    int32_t ReservedSlot6() override { return kUnimplemented; }
    int32_t ReservedSlot7() override { return kUnimplemented; }
    int32_t GetPointerProperty(int32_t id, const void** value) override;
    int32_t AddPointerProperty(int32_t id, const void* value) override;

    // The value, or fallback when the plug-in set none.
    int32_t value(int32_t id, int32_t fallback) const;
    const std::map<int32_t, int32_t>& values() const { return fValues; }

protected:
    void* findFace(const AAX_GUID& iid) override;

private:
    std::map<int32_t, int32_t> fValues;
    std::map<int32_t, const void*> fPointers;
};

// A host-side property map behind an interface the plug-in handed over, or null when it is
// not one of ours.
tRef<cPropertyMap> propertyMapOf(IACFUnknown* object);

struct sAuxStem {
    uint32_t field = 0;
    int32_t format = 0;
    std::string name;
};
struct sDataPort {
    uint32_t field = 0;
    uint32_t packetSize = 0;
    int32_t kind = 0;
};
struct sMidiNode {
    uint32_t field = 0;
    int32_t kind = 0;
    std::string name;
    uint32_t channelMask = 0;
};
struct sPrivateData {
    uint32_t field = 0;
    int32_t size = 0;
    int32_t options = 0;
};

// What the host passes per instance to the native process procedure: one pointer per
// described field, in field order. A MIDI node is the packets of the current buffer.
struct sMidiPacket {
    uint32_t timestamp;  // frames into the buffer
    uint32_t length;     // bytes used of data
    uint8_t data[4];
    uint32_t immediate;
};
static_assert(sizeof(sMidiPacket) == 16, "MIDI packets are 16 bytes");
struct sMidiStream {
    uint32_t count;
    const sMidiPacket* packets;
};
// The component's fields, in order: audio in, audio out, buffer length, bypass port, MIDI node,
// private data.
constexpr uint32_t kProcessFields = 6;
using ProcessFields = void* [kProcessFields];

// The native process procedure: the instances the host passes, each a block of field pointers.
using NativeProcessProc = void (*)(void* const instancesBegin[], const void* instancesEnd);

class cComponentDescriptor final : public IACFComponentDescriptorV2, public cHostObject {
public:
    AAXHOST_UNKNOWN
    int32_t ReservedSlot3() override { return kUnimplemented; }
    int32_t ReservedSlot4() override { return kUnimplemented; }
    int32_t AddAudioIn(uint32_t fieldIndex) override;
    int32_t AddAudioOut(uint32_t fieldIndex) override;
    int32_t AddAudioBufferLength(uint32_t fieldIndex) override;
    int32_t ReservedSlot8() override { return kUnimplemented; }
    int32_t ReservedSlot9() override { return kUnimplemented; }
    int32_t ReservedSlot10() override { return kUnimplemented; }
    int32_t AddDataInPort(uint32_t fieldIndex, uint32_t packetSize, int32_t kind) override;
    int32_t AddAuxOutputStem(uint32_t fieldIndex, int32_t stemFormat, const char* name) override;
    int32_t AddPrivateData(uint32_t fieldIndex, int32_t dataSize, int32_t options) override;
    int32_t ReservedSlot14() override { return kUnimplemented; }
    int32_t AddMIDINode(uint32_t fieldIndex, int32_t nodeKind, const char* name, uint32_t channelMask) override;
    int32_t AddNativeProcessProc(void* processProc, IACFUnknown* propertyMap, void* initProc, void* backgroundProc,
                                 int32_t* idOut) override;
    int32_t AddDSPProcessProc(const char*, const char*, IACFUnknown*, void*, void*, int32_t* idOut) override;
    int32_t ReservedSlot18() override { return kUnimplemented; }
    int32_t ReservedSlot19() override { return kUnimplemented; }

    // What was described, in the order it came.
    int32_t audioInField = -1, audioOutField = -1, bufferLengthField = -1;
    std::vector<sDataPort> dataPorts;
    std::vector<sAuxStem> auxStems;
    std::vector<sMidiNode> midiNodes;
    std::vector<sPrivateData> privateData;
    NativeProcessProc processProc = nullptr;
    tRef<cPropertyMap> processProperties;
    int32_t dspProcs = 0;

protected:
    void* findFace(const AAX_GUID& iid) override;
};

class cEffectDescriptor final : public IACFEffectDescriptorV2, public cHostObject {
public:
    AAXHOST_UNKNOWN
    int32_t AddComponent(IACFUnknown* componentDescriptor) override;
    int32_t AddName(const char* name) override;
    int32_t AddCategory(uint32_t categoryBits) override;
    int32_t ReservedSlot6() override { return kUnimplemented; }
    int32_t AddProcPointer(void* proc, int32_t procID) override;
    int32_t SetProperties(IACFUnknown* propertyMap) override;
    int32_t ReservedSlot9() override { return kUnimplemented; }
    int32_t ReservedSlot10() override { return kUnimplemented; }
    int32_t ReservedSlot11() override { return kUnimplemented; }

    std::vector<tRef<cComponentDescriptor>> components;
    std::vector<std::string> names;
    uint32_t category = 0;
    std::map<int32_t, void*> procs;
    tRef<cPropertyMap> properties;

protected:
    void* findFace(const AAX_GUID& iid) override;
};

// The collection also stands for the plug-in's definition once registration is over.
class cCollection final : public IACFHostCollection, public cHostObject {
public:
    AAXHOST_UNKNOWN
    int32_t ReservedSlot3() override { return kUnimplemented; }
    int32_t ReservedSlot4() override { return kUnimplemented; }
    int32_t ReservedSlot5() override { return kUnimplemented; }
    int32_t ReservedSlot6() override { return kUnimplemented; }
    int32_t AddEffect(const char* effectID, IACFUnknown* effectDescriptor) override;
    int32_t SetManufacturerName(const char* name) override;
    int32_t AddPackageName(const char* name) override;
    int32_t SetPackageVersion(uint32_t version) override;
    int32_t SetProperties(IACFUnknown* propertyMap) override;

    struct sEffect {
        std::string id;
        tRef<cEffectDescriptor> descriptor;
    };
    std::vector<sEffect> effects;
    std::string manufacturer;
    std::vector<std::string> packageNames;
    uint32_t packageVersion = 0;

protected:
    void* findFace(const AAX_GUID& iid) override;
};

// ---- services and the controller ----

// Traces and assertions the plug-in reports, counted; assertions are printed.
class cHostServices final : public AAX_IACFHostServices3, public cHostObject {
public:
    AAXHOST_UNKNOWN
    AAXHOST_NO_OP(3)
    int32_t Trace(int32_t priority, const char* text) override;
    AAXHOST_NO_OP(5)
    int32_t HandleAssertFailure(const char* file, int32_t line, const char* text, int32_t flag) override;

protected:
    void* findFace(const AAX_GUID& iid) override;
};

struct sSessionCounts {
    std::atomic<int32_t> traces{0}, asserts{0}, automationChanges{0}, touches{0}, packets{0};
};
// Our plug-ins trace why an instance did not open after this mark; taken once (empty when none).
constexpr const char* kOpenProblemMark = "The instance did not open: ";
std::string takeOpenProblem();
sSessionCounts& sessionCounts();

// What the controller reports to the plug-in about the session.
struct sSessionSetup {
    float rate = 48000.0f;
    int32_t inputStem = kStemStereo;
    int32_t outputStem = kStemStereo;
    double tempo = 120.0;
};

// One per instance: sample rate, stem formats, latency, packets to the data-in ports,
// automation and transport, and the component factory the plug-in's wrappers ask for.
class cController final : public AAX_IACFController3,
                          public AAX_IACFController5,
                          public AAX_IACFAutomationDelegate1,
                          public AAX_IACFTransport2,
                          public IACFComponentFactory,
                          public cHostObject {
public:
    explicit cController(const sSessionSetup& setup) : fSetup(setup) {}
    ~cController() override { setEffectParameters(nullptr); }
    int32_t query(const AAX_GUID& iid, void** out) override;

    AAXHOST_UNKNOWN
    // controller
    AAXHOST_NO_OP(3)
    int32_t GetSampleRate(float* rate) override;
    int32_t GetInputStemFormat(int32_t* format) override;
    int32_t GetOutputStemFormat(int32_t* format) override;
    AAXHOST_NO_OP(7)
    AAXHOST_NO_OP(8)
    int32_t SetSignalLatency(int32_t samples) override;
    int32_t PostPacket(uint32_t port, const void* data, uint32_t size) override;
    AAXHOST_NO_OP(11)
    AAXHOST_NO_OP(13)
    AAXHOST_NO_OP(14)
    AAXHOST_NO_OP(15)
    AAXHOST_NO_OP(16)
    AAXHOST_NO_OP(17)
    AAXHOST_NO_OP(18)
    AAXHOST_NO_OP(19)
    int32_t HostOp20(uint32_t, uint32_t, uint32_t) override { return kUnimplemented; }
    AAXHOST_NO_OP(21)
    int32_t HostOp22(int64_t*) override { return kUnimplemented; }
    AAXHOST_NO_OP(23)
    AAXHOST_NO_OP(24)
    AAXHOST_NO_OP(25)
    int32_t CopyHostPageTable1(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, IACFUnknown*) override;
    int32_t CopyHostPageTable2(uint32_t, uint32_t, uint32_t, uint32_t, IACFUnknown*) override;
    int32_t CopyHostPageTable3(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                               IACFUnknown*) override;
    int32_t CopyHostPageTable4(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, IACFUnknown*) override;
    // automation
    int32_t RegisterParameter(const char* identifier) override;
    int32_t UnregisterParameter(const char* identifier) override;
    int32_t RequestValueChange(const char* identifier, double normalizedValue) override;
    int32_t ReportCurrentValue(const char* identifier, double normalizedValue) override;
    int32_t RequestTouch(const char* identifier) override;
    int32_t RequestRelease(const char* identifier) override;
    // transport
    int32_t GetTempo(double* beatsPerMinute) override;
    int32_t GetMeter(int32_t* numerator, int32_t* denominator) override;
    int32_t IsPlaying(bool* playing) override;
    int32_t GetTickPosition(int64_t* ticks) override;
    int32_t GetLoop(bool* looping, int64_t* startTicks, int64_t* endTicks) override;
    int32_t GetSamplePosition(int64_t* samples) override;
    int32_t GetStoppedPosition(int64_t* samples) override;
    int32_t GetTimeCodeInfo(int32_t* rateCode, int64_t* offset) override;
    AAXHOST_NO_OP(9)
    AAXHOST_NO_OP(10)
    AAXHOST_NO_OP(12)
    // factory
    int32_t CreateComponent(const AAX_GUID& classID, IACFUnknown* outer, const AAX_GUID& iid, void** out) override;

    int32_t latency() const { return fLatency.load(); }
    int32_t registeredParameters() const { return fRegistered.load(); }
    // The sample position the transport reports, set by the host before each block; while it
    // is not playing, it stands at stoppedAt.
    void setPosition(int64_t samples, bool playing, int64_t stoppedAt = 0)
    {
        fPosition.store(samples);
        fStoppedAt.store(stoppedAt);
        fPlaying.store(playing);
    }
    // A tempo and position of a song whose tempo changes, set by the host before each block
    // with the position: the transport reports them instead of the setup's one tempo.
    void setTempoAndQuarters(double bpm, double quarters)
    {
        fTempo.store(bpm);
        fQuarters.store(quarters);
        fFollowsMap.store(true);
    }
    // The last packet posted to a port, or an empty one.
    std::vector<uint8_t> lastPacket(uint32_t port) const;
    // Value changes the plug-in asked for since the last call, oldest first: the host answers
    // each by updating the plug-in's value, outside the plug-in's own call.
    std::vector<std::pair<std::string, double>> takeValueChanges();
    // The instance's effect parameters, which its GUI asks the controller for (a reference is
    // held until set to null).
    void setEffectParameters(AAX_IACFEffectParameters* parameters);

protected:
    void* findFace(const AAX_GUID& iid) override;

private:
    sSessionSetup fSetup;
    std::atomic<int32_t> fLatency{0};
    std::atomic<int32_t> fRegistered{0};
    std::atomic<int64_t> fPosition{0};
    std::atomic<int64_t> fStoppedAt{0};
    std::atomic<bool> fPlaying{false};
    std::atomic<bool> fFollowsMap{false};
    std::atomic<double> fTempo{120.0};
    std::atomic<double> fQuarters{0.0};
    std::map<uint32_t, std::vector<uint8_t>> fPackets;
    std::vector<std::pair<std::string, double>> fValueChanges;
    AAX_IACFEffectParameters* fParameters = nullptr;
};

// The object ACFStartup and ACFRegisterPlugin get: the component factory of every host
// object, and a description host without optional features.
class cHostRoot final : public IACFComponentFactory, public IACFDescriptionHost, public cHostObject {
public:
    AAXHOST_UNKNOWN
    int32_t CreateComponent(const AAX_GUID& classID, IACFUnknown* outer, const AAX_GUID& iid, void** out) override;
    int32_t AcquireFeatureInfo(const AAX_GUID& feature, IACFUnknown** out) override;

    // Collections made through this root, for the host to read once registration is over.
    std::vector<tRef<cCollection>> collections;

protected:
    void* findFace(const AAX_GUID& iid) override;
};

// The objects a root's factory (and the controller's) makes: collection, descriptors,
// property maps and host services. Answers kNoInterface for any other class.
int32_t createHostComponent(const AAX_GUID& classID, const AAX_GUID& iid, void** out, cHostRoot* root);

// ---- strings ----

class cHostString final : public AAX_IString {
public:
    cHostString() = default;
    explicit cHostString(const char* text) { Set(text); }
    uint32_t Length() const override { return static_cast<uint32_t>(fText.size()); }
    uint32_t MaxLength() const override { return kMaxLength; }
    const char* Get() const override { return fText.c_str(); }
    void Set(const char* text) override;
    AAX_IString& AssignText(const char* text) override;
    AAX_IString& AssignString(const AAX_IString& other) override;
    const std::string& text() const { return fText; }

private:
    static constexpr uint32_t kMaxLength = 4096;
    std::string fText;
};

// ---- the module ----

using StartupProc = int32_t (*)(IACFUnknown*);
using RegisterPluginProc = int32_t (*)(IACFUnknown*, IACFUnknown**);
using RegisterComponentProc = int32_t (*)(IACFUnknown*, uint32_t, IACFUnknown**);
using GetClassFactoryProc = int32_t (*)(IACFUnknown*, const AAX_GUID*, const AAX_GUID*, void**);
using GetSDKVersionProc = int32_t (*)(uint64_t*);
using CanUnloadNowProc = int32_t (*)();

// A plug-in module opened by path with its seven entry points; throws std::runtime_error with
// a clear text when it cannot be opened or lacks one. Unloaded at the end unless it refuses.
class cModule {
public:
    explicit cModule(const std::string& path);
    cModule(const cModule&) = delete;
    cModule& operator=(const cModule&) = delete;
    ~cModule();

    StartupProc startup = nullptr;
    StartupProc shutdown = nullptr;
    RegisterPluginProc registerPlugin = nullptr;
    RegisterComponentProc registerComponent = nullptr;
    GetClassFactoryProc getClassFactory = nullptr;
    GetSDKVersionProc getSDKVersion = nullptr;
    CanUnloadNowProc canUnloadNow = nullptr;

private:
    void* fHandle = nullptr;
};

// The text of a result code ("-20004", "0x80000004").
std::string resultText(int32_t result);

}  // namespace aaxhost
