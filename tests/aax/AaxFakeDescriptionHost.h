// A recording AAX host for registration: root object, component factory, collection,
// description host, effect and component descriptors and property maps. Every call the
// plug-in makes lands in one log of readable lines; every object checks its references.
#pragma once

#include <cinttypes>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AAX_Errors.h"
#include "IACFDescriptionInterfaces.h"

// Plays the host's side of a registration in memory, so that a test can inspect it afterwards. The
// plug-in starts at the root, queries it for the component factory and has that create the
// collection, descriptors and property maps. These write the calls that describe the plug-in to
// one shared log and answer them from the configured results. The host object owns every fake
// until it is destroyed, whatever the reference counts say, so wrong counts can be reported
// instead of crashing. The expected log at the end is what a full description is compared with.
class cFakeDescriptionHost;

// Which interfaces the host offers and how it answers.
struct sFakeHostConfig {
    bool factory = true;              // the root and descriptors answer the component factory
    // Takes effect only while factory is true, because QueryInterface asks Answers first.
    bool factorySuccessNull = false;  // ... with success and a null pointer
    bool collection = true;           // the factory makes collections
    // Read after collection, so it needs that flag left on.
    bool collectionSuccessNull = false;
    // With a version flag off, the query for that version fails while the object still answers its
    // base interface.
    bool effectV2 = true;
    bool componentV2 = true;
    bool componentV3 = true;
    bool propertyMapV2 = true;
    bool propertyMapV3 = true;
    bool descriptionHost = true;      // the root answers the description-host interfaces
    bool definition = true;           // the collection answers the plug-in definition
    // Needs definition to be on as well; otherwise the query is refused in the normal way.
    bool definitionSuccessNull = false;
    // Results of named operations ("component.AddAudioIn"); 0 when absent.
    std::map<std::string, int32_t> results;
};

// Implements the root interface once for all the fakes. References are counted but never delete
// anything: an object released too often stays readable and shows up in Unbalanced.
template <class Face>
class cFakeObject : public Face {
public:
    // Keeps a reference to the host, which must therefore outlive the object; the host's ownership
    // of its objects ensures that.
    cFakeObject(cFakeDescriptionHost& host, std::string name) : fHost(host), fName(std::move(name)) {}
    virtual ~cFakeObject() = default;
    int32_t QueryInterface(const AAX_GUID& iid, void** out) override;
    uint32_t AddRef() override { return static_cast<uint32_t>(++fRefs); }
    // The count is signed, so releases below zero remain visible in Refs. The returned value wraps
    // instead: a count of -1 is returned as 4294967295.
    uint32_t Release() override { return static_cast<uint32_t>(--fRefs); }
    const std::string& Name() const { return fName; }
    int Refs() const { return fRefs; }

protected:
    // Interfaces this object answers besides the root interface.
    virtual bool Answers(const AAX_GUID& iid) const = 0;
    cFakeDescriptionHost& fHost;

private:
    std::string fName;
    int fRefs = 1; // the host's own
};

class cFakeDescriptionHost {
public:
    explicit cFakeDescriptionHost(sFakeHostConfig config = sFakeHostConfig());

    // Lends the pointer without adding a reference, so the caller must not release it.
    IACFUnknown* Root() { return fRoot; }

    void Log(const std::string& line) { log.push_back(line); }
    // The key names the kind of object, not the instance: an entry for "component.AddAudioIn"
    // applies to component1 and component2 alike.
    int32_t Result(const std::string& operation) const
    {
        const auto found = config.results.find(operation);
        return found == config.results.end() ? 0 : found->second;
    }
    // Compares addresses only, so it can be given a pointer of unknown origin without
    // dereferencing it. It relies on an interface pointer having the same address as its object,
    // which holds for fakes with a single chain of bases.
    std::string NameOf(const void* object) const
    {
        if (!object)
            return "null";
        for (const auto& held : fObjects)
            if (held->Is(object))
                return held->ObjectName();
        return "foreign";
    }
    // Objects whose reference count is not back to the host's own one.
    std::vector<std::string> Unbalanced() const
    {
        // An effect the plug-in never released is listed as "effect1 refs 2", one released twice
        // as "effect1 refs 0". An empty list means that every count is back at 1.
        std::vector<std::string> names;
        for (const auto& held : fObjects)
            if (held->ObjectRefs() != 1)
                names.push_back(held->ObjectName() + " refs " + std::to_string(held->ObjectRefs()));
        return names;
    }
    // The ids the component descriptors handed out for process procs.
    int32_t nextProcID = 100;
    // The last native process procedure registered, as a host calls it.
    void* nativeProcess = nullptr;

    // Property maps by name, to read what the plug-in stored.
    std::map<int32_t, int32_t>* Properties(const std::string& name);

    // Read at the time of each call, so a change made after construction affects the calls that
    // follow.
    sFakeHostConfig config;
    std::vector<std::string> log;

    // The factory's CreateComponent.
    int32_t Create(const AAX_GUID& classID, const AAX_GUID& iid, void** out);
    IACFUnknown* Factory();

    // Hides the concrete type, since the fakes implement different interfaces and have no common
    // base that one vector could own. The virtual destructor is needed because the holders are
    // deleted through this type.
    struct sHeld {
        virtual ~sHeld() = default;
        virtual bool Is(const void* object) const = 0;
        virtual std::string ObjectName() const = 0;
        virtual int ObjectRefs() const = 0;
    };
    template <class T>
    struct sHeldOf : sHeld {
        std::unique_ptr<T> object;
        bool Is(const void* p) const override { return p == static_cast<const void*>(object.get()); }
        std::string ObjectName() const override { return object->Name(); }
        int ObjectRefs() const override { return object->Refs(); }
    };
    // Objects handed to the plug-in carry one reference for it besides the host's own.
    template <class T>
    T* MakeHanded(const std::string& name)
    {
        // Make leaves the count at 1 and AddRef raises it to 2, so a single Release by the plug-in
        // brings the object back into balance.
        T* object = Make<T>(name);
        object->AddRef();
        return object;
    }
    template <class T>
    T* Make(const std::string& name)
    {
        auto held = std::make_unique<sHeldOf<T>>();
        // Requires T to accept the host and a name, which is why each fake inherits the
        // constructors of cFakeObject.
        held->object = std::make_unique<T>(*this, name);
        T* raw = held->object.get();
        // Only the owning pointer moves into the vector, not the object, so raw stays valid while
        // the vector grows and for as long as the host lives.
        fObjects.push_back(std::move(held));
        return raw;
    }
    // Both name and type must match; a holder with the right name but another type is passed over.
    // With duplicate names the oldest object is returned.
    template <class T>
    T* Find(const std::string& name) const
    {
        for (const auto& held : fObjects)
            if (held->ObjectName() == name)
                if (auto* typed = dynamic_cast<sHeldOf<T>*>(held.get()))
                    return typed->object.get();
        return nullptr;
    }
    // Supplies the running numbers in object names. Only names that begin with the prefix count:
    // with "map1" and "featuremap" held, Count("map") is 1 and the next map becomes "map2". A new
    // kind whose name starts with an existing prefix would disturb the numbering.
    int Count(const std::string& prefix) const
    {
        int n = 0;
        for (const auto& held : fObjects)
            n += held->ObjectName().rfind(prefix, 0) == 0;
        return n;
    }

    // Only declared here, since their bodies use members of the host and so need this class to be
    // complete.
    class cRoot;
    class cFactory;
    class cCollection;
    class cDescriptionHost;
    class cEffect;
    class cComponent;
    class cPropertyMap;
    class cFeatureInfo;

private:
    IACFUnknown* fRoot = nullptr;
    IACFUnknown* fFactory = nullptr;
    // Owns all fakes, including those fRoot and fFactory point to. Entries are never removed, so a
    // number in a name is not used twice.
    std::vector<std::unique_ptr<sHeld>> fObjects;
};

// Defined after the host class because it uses the host's configuration and factory, for which a
// forward declaration is not enough.
template <class Face>
int32_t cFakeObject<Face>::QueryInterface(const AAX_GUID& iid, void** out)
{
    if (!out)
        return kACFResultPointer;
    *out = nullptr;
    // The factory is a separate object, so the query hands out that object and counts the
    // reference there, not on the one queried. Only the root's Answers lets this id through.
    if (iid == IID_IACFComponentFactory && Answers(iid)) {
        // The out pointer is already null at this point, which gives the combination of success
        // and no object.
        if (fHost.config.factorySuccessNull)
            return 0;
        IACFUnknown* factory = fHost.Factory();
        factory->AddRef();
        *out = factory;
        return 0;
    }
    if (iid == IID_IACFUnknown || Answers(iid)) {
        // Every successful query costs the caller one Release, even though it gets the same object
        // back.
        AddRef();
        *out = static_cast<Face*>(this);
        return 0;
    }
    return kACFResultNoInterface;
}

// The quotes keep a null pointer apart from the text "null" in the log.
inline std::string fakeText(const char* text)
{
    return text ? std::string("\"") + text + "\"" : std::string("null");
}
inline std::string fakeHex(int32_t value)
{
    char text[16];
    // The cast matches the unsigned type the format expects. The value 65538 gives "0x00010002",
    // and with its terminator the text takes 11 of the 16 characters.
    std::snprintf(text, sizeof text, "0x%08" PRIX32, static_cast<uint32_t>(value));
    return text;
}

// The root doubles as the description host (and its second interface) when configured so.
class cFakeDescriptionHost::cRoot : public cFakeObject<IACFDescriptionHost> {
public:
    using cFakeObject::cFakeObject;
    int32_t AcquireFeatureInfo(const AAX_GUID& feature, IACFUnknown** out) override;

protected:
    // The factory and the description host are switched independently, while the two
    // description-host ids go on and off together.
    bool Answers(const AAX_GUID& iid) const override
    {
        if (iid == IID_IACFComponentFactory)
            return fHost.config.factory;
        return (iid == IID_IACFDescriptionHost || iid == IID_IACFDefinition) && fHost.config.descriptionHost;
    }
};

class cFakeDescriptionHost::cFactory : public cFakeObject<IACFComponentFactory> {
public:
    using cFakeObject::cFakeObject;
    int32_t CreateComponent(const AAX_GUID& classID, IACFUnknown* outer, const AAX_GUID& iid, void** out) override
    {
        // The null check has to come before Create, which writes to out straight away. A non-null
        // outer object is refused as well.
        if (outer || !out)
            return kACFResultUnexpected;
        return fHost.Create(classID, iid, out);
    }

protected:
    // Even the factory's own id is refused here; the plug-in gets this object through the root's
    // query, which does not ask it.
    bool Answers(const AAX_GUID&) const override { return false; }
};

class cFakeDescriptionHost::cCollection : public cFakeObject<IACFHostCollection> {
public:
    using cFakeObject::cFakeObject;
    // A call to a reserved slot fails and also leaves a line in the log, so a comparison with the
    // expected log catches it even if the plug-in ignores the result.
    int32_t ReservedSlot3() override { return Unexpected("ReservedSlot3"); }
    int32_t ReservedSlot4() override { return Unexpected("ReservedSlot4"); }
    int32_t ReservedSlot5() override { return Unexpected("ReservedSlot5"); }
    int32_t ReservedSlot6() override { return Unexpected("ReservedSlot6"); }
    // Records the effect's name and takes no reference, so the plug-in's own Release is still what
    // balances the effect.
    int32_t AddEffect(const char* effectID, IACFUnknown* effect) override
    {
        return Call("AddEffect", fakeText(effectID) + ", " + fHost.NameOf(effect));
    }
    int32_t SetManufacturerName(const char* name) override { return Call("SetManufacturerName", fakeText(name)); }
    int32_t AddPackageName(const char* name) override { return Call("AddPackageName", fakeText(name)); }
    int32_t SetPackageVersion(uint32_t version) override
    {
        return Call("SetPackageVersion", fakeHex(static_cast<int32_t>(version)));
    }
    int32_t SetProperties(IACFUnknown* map) override { return Call("SetProperties", fHost.NameOf(map)); }

protected:
    bool Answers(const AAX_GUID& iid) const override
    {
        return iid == IID_IACFHostCollection || (iid == IID_IACFPluginDefinition && fHost.config.definition);
    }
    int32_t Call(const std::string& operation, const std::string& arguments)
    {
        // Logged before the result is looked up, so a call the configuration refuses still
        // appears. The line carries the instance name, the lookup the fixed kind.
        fHost.Log(Name() + "." + operation + "(" + arguments + ")");
        return fHost.Result("collection." + operation);
    }
    int32_t Unexpected(const std::string& operation)
    {
        fHost.Log(Name() + "." + operation + " (unexpected)");
        return kACFResultUnexpected;
    }

public:
    int32_t QueryInterface(const AAX_GUID& iid, void** out) override
    {
        // Handled ahead of the base class, which cannot report success without an object. A null
        // out argument goes on to the base and gets the pointer error there.
        if (iid == IID_IACFPluginDefinition && fHost.config.definition && fHost.config.definitionSuccessNull && out) {
            *out = nullptr;
            return 0;
        }
        return cFakeObject::QueryInterface(iid, out);
    }
};

class cFakeDescriptionHost::cEffect : public cFakeObject<IACFEffectDescriptorV2> {
public:
    using cFakeObject::cFakeObject;
    int32_t AddComponent(IACFUnknown* component) override { return Call("AddComponent", fHost.NameOf(component)); }
    int32_t AddName(const char* name) override { return Call("AddName", fakeText(name)); }
    int32_t AddCategory(uint32_t bits) override { return Call("AddCategory", fakeHex(static_cast<int32_t>(bits))); }
    int32_t ReservedSlot6() override { return Call("ReservedSlot6", ""); }
    int32_t AddProcPointer(void* proc, int32_t procID) override
    {
        // Stored whatever the configured result is; a second procedure with the same id replaces
        // the first.
        procs[procID] = proc;
        return Call("AddProcPointer", "proc, " + std::to_string(procID));
    }
    int32_t SetProperties(IACFUnknown* map) override { return Call("SetProperties", fHost.NameOf(map)); }
    int32_t ReservedSlot9() override { return Call("ReservedSlot9", ""); }
    int32_t ReservedSlot10() override { return Call("ReservedSlot10", ""); }
    int32_t ReservedSlot11() override { return Call("ReservedSlot11", ""); }
    std::map<int32_t, void*> procs;

protected:
    bool Answers(const AAX_GUID& iid) const override
    {
        return iid == IID_IACFEffectDescriptor || (iid == IID_IACFEffectDescriptorV2 && fHost.config.effectV2);
    }
    int32_t Call(const std::string& operation, const std::string& arguments)
    {
        fHost.Log(Name() + "." + operation + "(" + arguments + ")");
        return fHost.Result("effect." + operation);
    }
};

class cFakeDescriptionHost::cComponent : public cFakeObject<IACFComponentDescriptorV3> {
public:
    using cFakeObject::cFakeObject;
    int32_t ReservedSlot3() override { return Call("ReservedSlot3", ""); }
    int32_t ReservedSlot4() override { return Call("ReservedSlot4", ""); }
    int32_t AddAudioIn(uint32_t field) override { return Call("AddAudioIn", std::to_string(field)); }
    int32_t AddAudioOut(uint32_t field) override { return Call("AddAudioOut", std::to_string(field)); }
    int32_t AddAudioBufferLength(uint32_t field) override
    {
        return Call("AddAudioBufferLength", std::to_string(field));
    }
    int32_t ReservedSlot8() override { return Call("ReservedSlot8", ""); }
    int32_t ReservedSlot9() override { return Call("ReservedSlot9", ""); }
    int32_t ReservedSlot10() override { return Call("ReservedSlot10", ""); }
    int32_t AddDataInPort(uint32_t field, uint32_t size, int32_t kind) override
    {
        return Call("AddDataInPort", std::to_string(field) + ", " + std::to_string(size) + ", " + std::to_string(kind));
    }
    int32_t AddAuxOutputStem(uint32_t field, int32_t format, const char* name) override
    {
        return Call("AddAuxOutputStem", std::to_string(field) + ", " + fakeHex(format) + ", " + fakeText(name));
    }
    int32_t AddPrivateData(uint32_t field, int32_t size, int32_t options) override
    {
        return Call("AddPrivateData",
                    std::to_string(field) + ", " + std::to_string(size) + ", " + std::to_string(options));
    }
    int32_t ReservedSlot14() override { return Call("ReservedSlot14", ""); }
    int32_t AddMIDINode(uint32_t field, int32_t kind, const char* name, uint32_t mask) override
    {
        return Call("AddMIDINode", std::to_string(field) + ", " + std::to_string(kind) + ", " + fakeText(name) + ", " +
                                       fakeHex(static_cast<int32_t>(mask)));
    }
    int32_t AddNativeProcessProc(void* proc, IACFUnknown* map, void* init, void* background, int32_t* idOut) override
    {
        // Pointers are logged only as present or null, because their addresses differ from run to
        // run and would spoil a comparison of text.
        const int32_t result = Call("AddNativeProcessProc", std::string(proc ? "proc" : "null") + ", " +
                                                                fHost.NameOf(map) + ", " + (init ? "init" : "null") +
                                                                ", " + (background ? "background" : "null") + ", " +
                                                                (idOut ? "id" : "null"));
        // An id is used up only when the call succeeds and the caller asked for one. The first two
        // such calls get 100 and 101.
        if (idOut && result == 0)
            *idOut = fHost.nextProcID++;
        // A refused registration leaves the previous procedure in place, so a test that calls it
        // runs the last accepted one.
        if (result == 0)
            fHost.nativeProcess = proc;
        return result;
    }
    int32_t AddDSPProcessProc(const char* file, const char* procName, IACFUnknown* map, void* init, void* background,
                              int32_t* idOut) override
    {
        const int32_t result =
            Call("AddDSPProcessProc", fakeText(file) + ", " + fakeText(procName) + ", " + fHost.NameOf(map) + ", " +
                                          (init ? "init" : "null") + ", " + (background ? "background" : "null"));
        // Draws from the same counter as the native procedures, so ids are unique across both
        // kinds.
        if (idOut && result == 0)
            *idOut = fHost.nextProcID++;
        return result;
    }
    int32_t ReservedSlot18() override { return Call("ReservedSlot18", ""); }
    int32_t ReservedSlot19() override { return Call("ReservedSlot19", ""); }
    int32_t AddProcessProcs(IACFUnknown* map, int32_t* ids, int32_t capacity) override
    {
        const int32_t result = Call("AddProcessProcs", fHost.NameOf(map) + ", " + std::to_string(capacity));
        // Written whatever the result is; the capacity check prevents a write into an array
        // without elements.
        if (ids && capacity > 0)
            ids[0] = 0;
        return result;
    }

protected:
    // Each version has its own flag, so a host that answers the third but not the second can be
    // set up too.
    bool Answers(const AAX_GUID& iid) const override
    {
        return iid == IID_IACFComponentDescriptor ||
               (iid == IID_IACFComponentDescriptorV2 && fHost.config.componentV2) ||
               (iid == IID_IACFComponentDescriptorV3 && fHost.config.componentV3);
    }
    int32_t Call(const std::string& operation, const std::string& arguments)
    {
        fHost.Log(Name() + "." + operation + "(" + arguments + ")");
        return fHost.Result("component." + operation);
    }
};

class cFakeDescriptionHost::cPropertyMap : public cFakeObject<IACFPropertyMapV3> {
public:
    using cFakeObject::cFakeObject;
    // The return value is a found flag, 1 or 0, not a result code. A null value pointer is allowed
    // and merely tests whether the id exists. Reads are not logged.
    int32_t GetProperty(int32_t id, int32_t* value) override
    {
        const auto found = values.find(id);
        if (found == values.end())
            return 0;
        if (value)
            *value = found->second;
        return 1;
    }
    int32_t AddProperty(int32_t id, int32_t value) override
    {
        const int32_t result = Call("AddProperty", std::to_string(id) + ", " + fakeHex(value));
        // A refused property is logged but not stored, so values holds what the host accepted.
        // Adding an id again overwrites its value.
        if (result == 0)
            values[id] = value;
        return result;
    }
    int32_t RemoveProperty(int32_t id) override
    {
        const int32_t result = Call("RemoveProperty", std::to_string(id));
        if (result == 0)
            values.erase(id);
        return result;
    }
    int32_t ReservedSlot6() override { return Call("ReservedSlot6", ""); }
    int32_t ReservedSlot7() override { return Call("ReservedSlot7", ""); }
    int32_t GetPointerProperty(int32_t id, const void** value) override
    {
        const auto found = pointers.find(id);
        // Unlike GetProperty, a null value pointer gives 0 here even if the id exists.
        if (found == pointers.end() || !value)
            return 0;
        *value = found->second;
        return 1;
    }
    int32_t AddPointerProperty(int32_t id, const void* value) override
    {
        // Only the id is logged, since the pointer's value changes between runs; tests can read it
        // from pointers.
        const int32_t result = Call("AddPointerProperty", std::to_string(id));
        if (result == 0)
            pointers[id] = value;
        return result;
    }
    std::map<int32_t, int32_t> values;
    // Kept apart from values, so one id can hold both a number and a pointer without a clash.
    std::map<int32_t, const void*> pointers;

protected:
    bool Answers(const AAX_GUID& iid) const override
    {
        return iid == IID_IACFPropertyMap || (iid == IID_IACFPropertyMapV2 && fHost.config.propertyMapV2) ||
               (iid == IID_IACFPropertyMapV3 && fHost.config.propertyMapV3);
    }
    int32_t Call(const std::string& operation, const std::string& arguments)
    {
        fHost.Log(Name() + "." + operation + "(" + arguments + ")");
        return fHost.Result("map." + operation);
    }
};

class cFakeDescriptionHost::cFeatureInfo : public cFakeObject<IACFFeatureInfo> {
public:
    using cFakeObject::cFakeObject;
    int32_t SupportLevel(int32_t* level) override
    {
        // The level is written even when a failure is configured, so a caller has to check the
        // result before using it.
        if (level)
            *level = 2;
        return fHost.Result("feature.SupportLevel");
    }
    // Hands out the map without adding a reference. It stays at the host's count of 1, and a
    // caller that released it would make Unbalanced report "featuremap refs 0".
    int32_t AcquireProperties(IACFUnknown** out) override
    {
        if (!out)
            return kACFResultPointer;
        *out = map;
        return map ? 0 : kACFResultNoInterface;
    }
    // Set by AcquireFeatureInfo right after construction; the host owns the map, this is only a
    // link to it.
    cPropertyMap* map = nullptr;

protected:
    bool Answers(const AAX_GUID& iid) const override { return iid == IID_IACFFeatureInfo; }
};

// Inside the initializer's parentheses config means the parameter, outside them the member. Root
// and factory are created with Make rather than MakeHanded, as the plug-in owns no reference to
// either at the start.
inline cFakeDescriptionHost::cFakeDescriptionHost(sFakeHostConfig config) : config(std::move(config))
{
    fRoot = Make<cRoot>("root");
    fFactory = Make<cFactory>("factory");
}

inline IACFUnknown* cFakeDescriptionHost::Factory()
{
    return fFactory;
}

inline int32_t cFakeDescriptionHost::Create(const AAX_GUID& classID, const AAX_GUID& iid, void** out)
{
    *out = nullptr;
    // Class and interface must both match. Asking for a later interface directly is refused; the
    // plug-in has to create the object with its base interface and query for the rest.
    if (classID == CLSID_AAXHostCollection && iid == IID_IACFHostCollection) {
        if (!config.collection)
            return kACFResultNoInterface;
        // In the case of success with null no collection is created at all, so there is no extra
        // reference to balance.
        if (!config.collectionSuccessNull)
            *out = static_cast<IACFHostCollection*>(MakeHanded<cCollection>("collection"));
        return 0;
    }
    if (classID == CLSID_AAXHostEffectDescriptor && iid == IID_IACFEffectDescriptor) {
        *out = static_cast<IACFEffectDescriptor*>(MakeHanded<cEffect>("effect" + std::to_string(Count("effect") + 1)));
        return 0;
    }
    // Numbers follow the order of creation, starting at component1. The expected description
    // depends on this, as it refers to the second descriptor by name.
    if (classID == CLSID_AAXHostComponentDescriptor && iid == IID_IACFComponentDescriptor) {
        *out = static_cast<IACFComponentDescriptor*>(
            MakeHanded<cComponent>("component" + std::to_string(Count("component") + 1)));
        return 0;
    }
    if (classID == CLSID_AAXHostPropertyMap && iid == IID_IACFPropertyMap) {
        *out = static_cast<IACFPropertyMap*>(MakeHanded<cPropertyMap>("map" + std::to_string(Count("map") + 1)));
        return 0;
    }
    return kACFResultNoInterface;
}

inline int32_t cFakeDescriptionHost::cRoot::AcquireFeatureInfo(const AAX_GUID& feature, IACFUnknown** out)
{
    if (!out)
        return kACFResultPointer;
    *out = nullptr;
    const int32_t result = fHost.Result("root.AcquireFeatureInfo");
    // Only one feature is known, recognized by the first field of its id alone. A configured
    // failure takes precedence over the refusal of an unknown feature.
    if (result != 0 || feature.data1 != 0xFEA70001u)
        return result != 0 ? result : kACFResultNoInterface;
    // Each call makes a new pair under the same two names, and Find returns the first of them.
    // Make adds no reference for the caller, so the info object must not be released either.
    auto* info = fHost.Make<cFeatureInfo>("feature");
    info->map = fHost.Make<cPropertyMap>("featuremap");
    // Written directly rather than through AddProperty, which would put a line the plug-in did not
    // cause into the log.
    info->map->values[77] = 5;
    *out = info;
    return 0;
}

// Gives access to the live map, not a copy, and null if no property map has that name. The pointer
// stays valid as long as the host.
inline std::map<int32_t, int32_t>* cFakeDescriptionHost::Properties(const std::string& name)
{
    cPropertyMap* map = Find<cPropertyMap>(name);
    return map ? &map->values : nullptr;
}

// What the stand-in create procedures, GUI support and host-services factory (defined in
// AaxDescribeTest.cpp) were asked to do.
struct sFakeProcs {
    int guiSupportInits = 0;
    int guiSupportShutdowns = 0;
    // Tests compare this total before and after a call, whereas hostServicesAlive is compared with
    // fixed values.
    int hostServicesMade = 0;
    int hostServicesAlive = 0;
    bool hostServicesThrow = false;
    // Serves only for comparing addresses; the host it points to may be gone once its test has
    // ended.
    IACFUnknown* lastServicesRoot = nullptr;
};
extern sFakeProcs gFakeProcs;

// The calls the whole description makes, in order, for a host that offers everything.
inline std::vector<std::string> fakeExpectedDescription()
{
    // Compared with the host's log as a whole, so order, repetition and object numbers all count.
    // Creating one more descriptor or map earlier would shift the names and fail the comparison.
    std::vector<std::string> log = {
        "effect1.AddName(\"Brontal 2\")",
        "effect1.AddName(\"Brontal 2\")",
        "effect1.AddCategory(0x00000800)",
        "effect1.AddProcPointer(proc, 1)",
        "effect1.AddProcPointer(proc, 0)",
        // Configuration 0 (18 outputs) gets a descriptor but is not described.
        "component2.AddAudioIn(0)",
        "component2.AddAudioOut(1)",
        "component2.AddAudioBufferLength(2)",
        "component2.AddDataInPort(3, 4, 1)",
        "component2.AddMIDINode(4, 0, \"Brontal 2\", 0x0000FFFF)",
        "component2.AddPrivateData(5, 8, 0)",
        "map1.AddProperty(11, 0x76656D41)",
        "map1.AddProperty(12, 0x78547132)",
        "map1.AddProperty(60, 0x00000001)",
        "map1.AddProperty(51, 0x00010002)",
        "map1.AddProperty(52, 0x00010002)",
        "map1.AddProperty(13, 0x6A636162)",
        "component2.AddNativeProcessProc(proc, map1, null, null, null)",
    };
    // The ten mono outputs come before the three stereo ones, each with field 0. They add 13 lines
    // to the 18 above.
    for (const char* mono : {"Kick", "Snare", "HiHat", "Tom 1", "Tom 2", "Tom 3", "Tom 4", "Flex 1", "Flex 2", "Flex 3"})
        log.push_back(std::string("component2.AddAuxOutputStem(0, 0x00000001, \"") + mono + "\")");
    for (const char* stereo : {"Overhead", "Room", "Bus"})
        log.push_back(std::string("component2.AddAuxOutputStem(0, 0x00010002, \"") + stereo + "\")");
    // The component joins its effect only after it is fully described, and the effect joins the
    // collection only after its properties are set.
    const std::vector<std::string> tail = {
        "effect1.AddComponent(component2)",
        "map2.AddProperty(308, 0x00000001)",
        "effect1.SetProperties(map2)",
        "collection.AddEffect(\"com.vemoraaudio.brontal2\", effect1)",
        "collection.SetManufacturerName(\"Vemora Audio\")",
        "collection.AddPackageName(\"Brontal 2\")",
        "collection.AddPackageName(\"Brontal 2\")",
        "collection.SetPackageVersion(0x00020109)",
    };
    // With these 8 lines a complete description comes to 39: 18 + 13 + 8.
    log.insert(log.end(), tail.begin(), tail.end());
    return log;
}
