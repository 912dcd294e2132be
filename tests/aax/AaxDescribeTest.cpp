// The plug-in's AAX description as a recording host sees it, and the description wrappers:
// what reaches which host slot, what answers when the host lacks an interface, local pointer
// properties, stem-format screening, map duplication and the process-proc fallback.
#include <gtest/gtest.h>

#include <algorithm>

#include "AAX_CreateProcs.h"
#include "AAX_Description.h"
#include "AAX_IHostServices.h"
#include "AAX_VCollection.h"
#include "AAX_VComponentDescriptor.h"
#include "AAX_VDescriptionHost.h"
#include "AAX_VEffectDescriptor.h"
#include "AAX_VPropertyMap.h"
#include "AaxFakeDescriptionHost.h"
#include "AaxTestHost.h"

// Stand-ins for what the effect bases, the framework and the host-services wrapper provide.
sFakeProcs gFakeProcs;

namespace {
// Keeps a count of living instances in the shared fake state. The destructor overrides a virtual
// one, so deleting through the interface pointer still lowers the count.
struct cCountedHostServices : AAX_IHostServices {
    cCountedHostServices() { ++gFakeProcs.hostServicesAlive; }
    ~cCountedHostServices() override { --gFakeProcs.hostServicesAlive; }
    int32_t HandleAssertFailure(const char*, int32_t, const char*, int32_t) override { return 0; }
    int32_t Trace(int32_t, const char*) override { return 0; }
};
} // namespace

// Returns no object because the description only registers the function's address; the
// registration test compares that address.
IACFUnknown* PelmorAAX_CreateEffectParameters()
{
    return nullptr;
}
IACFUnknown* PelmorAAX_CreateEffectGUI()
{
    return nullptr;
}
void PelmorAAX_NativeProcess(void* const[], const void*) {}
// This counter and the shutdown one are global and keep growing across tests, so a test has to
// compare them with values it read beforehand.
void PelmorAAX_InitialiseGUISupport()
{
    ++gFakeProcs.guiSupportInits;
}
void PelmorAAX_ShutdownGUISupport()
{
    ++gFakeProcs.guiSupportShutdowns;
}
AAX_IHostServices* PelmorAAX_NewHostServices(IACFUnknown* hostRoot)
{
    // The cast fixes the thrown type. A handler for int32_t matches that type exactly and would
    // not catch the constant if it had another type. Throwing first also leaves the counters below
    // unchanged.
    if (gFakeProcs.hostServicesThrow)
        throw static_cast<int32_t>(kACFResultPointer);
    ++gFakeProcs.hostServicesMade;
    gFakeProcs.lastServicesRoot = hostRoot;
    // Each call makes a new object and hands it over as a raw pointer; nothing here keeps a
    // reference for deleting it later.
    return new cCountedHostServices;
}

namespace {

using Log = std::vector<std::string>;

TEST(AaxDescription, HostRecordsTheWholeDescriptionInOrder)
{
    cFakeDescriptionHost host;
    // A copy, not a reference, because the calls below change the global counters.
    const sFakeProcs before = gFakeProcs;
    {
        // The inner scope destroys the collection, and with it the wrappers it made, before
        // references are counted. Checking inside the scope would report those still legitimately
        // held.
        AAX_VCollection collection(host.Root());
        ASSERT_NE(collection.HostInterface(), nullptr);
        EXPECT_EQ(DescribeEffects(&collection), AAX_SUCCESS);
    }
    // The whole log is compared, so an added, missing or reordered host call fails the test. A
    // deliberate change to the description has to be matched in fakeExpectedDescription().
    EXPECT_EQ(host.log, fakeExpectedDescription());
    // Exactly one more of each: describing the effects starts GUI support once and shuts it down
    // once.
    EXPECT_EQ(gFakeProcs.guiSupportInits, before.guiSupportInits + 1);
    EXPECT_EQ(gFakeProcs.guiSupportShutdowns, before.guiSupportShutdowns + 1);
    // Every reference the wrappers took is given back once the collection is gone.
    EXPECT_EQ(host.Unbalanced(), std::vector<std::string>());
}

TEST(AaxDescription, CreateProceduresAreRegisteredUnderTheirIds)
{
    cFakeDescriptionHost host;
    AAX_VCollection collection(host.Root());
    ASSERT_EQ(DescribeEffects(&collection), AAX_SUCCESS);
    auto* effect = host.Find<cFakeDescriptionHost::cEffect>("effect1");
    ASSERT_NE(effect, nullptr);
    EXPECT_EQ(effect->procs.size(), 2u);
    // Both sides are compared as plain addresses. Entry 0 must be the parameters procedure and
    // entry 1 the GUI one; swapping them would keep the count of 2 but fail here.
    EXPECT_EQ(effect->procs[0], reinterpret_cast<void*>(&PelmorAAX_CreateEffectParameters));
    EXPECT_EQ(effect->procs[1], reinterpret_cast<void*>(&PelmorAAX_CreateEffectGUI));
}

TEST(AaxDescription, ConfigurationsAreDescribedOnlyUpToEightChannels)
{
    struct sCase {
        PelmorAAX::sChannelConfig config;
        bool described;
        int32_t stemFormat; // both directions
    };
    // The cases sit on both sides of the limit: 8 outputs are described, 9 are not, and 9 inputs
    // rule out a configuration whose 2 outputs would be fine. In {0, 5} the inputs follow the
    // outputs, so both directions expect the five-channel code.
    const sCase cases[] = {
        {{0, 5}, true, 0x00050005},  // 0 inputs: as many as outputs
        {{0, 9}, false, 0},
        {{9, 2}, false, 0},
        {{0, 18}, false, 0},
        {{0, 2}, true, 0x00010002},
        {{0, 8}, true, 0x000C0008},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.config.inputs) + " in, " + std::to_string(c.config.outputs) + " out");
        cFakeDescriptionHost host;
        AAX_VEffectDescriptor effect(host.Root());
        // The plain stereo configuration comes first and is always described, so the one under
        // test becomes component2 whenever it is accepted.
        const PelmorAAX::sChannelConfig configs[] = {{0, 2}, c.config};
        PelmorAAX::DescribeEffect(effect, configs, 2);
        const bool added = std::find(host.log.begin(), host.log.end(), "effect1.AddComponent(component2)") !=
                           host.log.end();
        EXPECT_EQ(added, c.described);
        // A skipped configuration gets no component, so there is no second map to look into.
        if (!c.described)
            continue;
        // map1 belongs to component1, map2 to component2.
        const auto* properties = host.Properties("map2");
        ASSERT_NE(properties, nullptr);
        // Properties 51 and 52 carry the two directions. Both expect the same code because every
        // described case has equal inputs and outputs. at() throws when the property is absent,
        // which also fails the test.
        EXPECT_EQ(properties->at(51), c.stemFormat);
        EXPECT_EQ(properties->at(52), c.stemFormat);
        // The second configuration's value lies one above the constant, so the ids of different
        // configurations do not collide.
        EXPECT_EQ(properties->at(13), 0x6A636161 + 1);
    }
}

TEST(AaxDescription, StemFormatsConvertBothWays)
{
    // The low 16 bits hold the channel count and the high bits tell the formats apart. The high
    // part cannot be computed from the count: 6 channels use 6, but 7 use 0x0B and 8 use 0x0C.
    // Zero channels map to a code of their own, not to 0.
    const std::pair<int32_t, int32_t> table[] = {
        {0, static_cast<int32_t>(0xFF9C0000u)},
        {1, 0x00000001},
        {2, 0x00010002},
        {3, 0x00020003},
        {4, 0x00040004},
        {5, 0x00050005},
        {6, 0x00060006},
        {7, 0x000B0007},
        {8, 0x000C0008},
    };
    for (const auto& [channels, code] : table) {
        EXPECT_EQ(PelmorAAX::StemFormatFromChannels(channels), code) << channels;
        EXPECT_EQ(PelmorAAX::ChannelsFromStemFormat(code), channels) << code;
    }
    // Counts outside 0 to 8 give the same code as 0 channels; the extreme values check that the
    // range test holds at both ends of int32.
    for (int32_t channels : {-1, 9, 18, INT32_MIN, INT32_MAX})
        EXPECT_EQ(PelmorAAX::StemFormatFromChannels(channels), static_cast<int32_t>(0xFF9C0000u)) << channels;
    // The whole code has to match. 0x00030003 has 3 in its low half, yet it is not the code listed
    // for 3 channels, so it counts as 0.
    for (int32_t code : {0, 0x00030003, 0x00010001, static_cast<int32_t>(0xFFFF0000u), -1})
        EXPECT_EQ(PelmorAAX::ChannelsFromStemFormat(code), 0) << code;

    int32_t auxChannels = 0;
    for (const PelmorAAX::sAuxStem& stem : PelmorAAX::kAuxStems)
        auxChannels += PelmorAAX::ChannelsFromStemFormat(stem.format);
    // Ties the aux stem table to the separately kept total. Adding or changing a stem without
    // adjusting kAuxChannels fails here.
    EXPECT_EQ(auxChannels, PelmorAAX::kAuxChannels);

    // A controller that refuses both stem queries leaves "none": no inputs, the aux stems only.
    const auto refused = PelmorAAX::PlayLayoutFromStemFormats(static_cast<int32_t>(0xFF9C0000u),
                                                              static_cast<int32_t>(0xFF9C0000u));
    EXPECT_EQ(refused.inputs, 0);
    EXPECT_EQ(refused.outputs, 16);
    // The aux outputs are added to the main ones: 2 + 16 = 18, while the inputs stay at 2.
    const auto stereo = PelmorAAX::PlayLayoutFromStemFormats(0x00010002, 0x00010002);
    EXPECT_EQ(stereo.inputs, 2);
    EXPECT_EQ(stereo.outputs, 18);
}

TEST(AaxDescription, OnlyAMissingEffectDescriptorFailsTheDescription)
{
    EXPECT_EQ(DescribeEffects(nullptr), AAX_ERROR_NULL_OBJECT);

    // A host that refuses every description call still gets the whole description.
    sFakeHostConfig config;
    // Every listed operation is set to fail, so a description that gave up at the first error
    // would leave a shorter log.
    for (const char* operation :
         {"effect.AddName", "effect.AddCategory", "effect.AddProcPointer", "effect.AddComponent",
          "effect.SetProperties", "component.AddAudioIn", "component.AddAudioOut", "component.AddAudioBufferLength",
          "component.AddDataInPort", "component.AddMIDINode", "component.AddPrivateData",
          "component.AddNativeProcessProc", "component.AddAuxOutputStem", "map.AddProperty", "collection.AddEffect",
          "collection.SetManufacturerName", "collection.AddPackageName", "collection.SetPackageVersion"})
        config.results[operation] = AAX_ERROR_UNIMPLEMENTED;
    cFakeDescriptionHost host(config);
    {
        AAX_VCollection collection(host.Root());
        EXPECT_EQ(DescribeEffects(&collection), AAX_SUCCESS);
    }
    // The fake logs a call even when it answers with an error, which is why the expected log is
    // the same as for a willing host.
    EXPECT_EQ(host.log, fakeExpectedDescription());
    EXPECT_EQ(host.Unbalanced(), std::vector<std::string>());
}

// --- Wrappers over hosts that lack interfaces ---------------------------------------------------

TEST(AaxDescriptionWrappers, MissingInterfacesAnswerTheirFixedResults)
{
    sFakeHostConfig config;
    // Without the factory the wrappers get no host objects to forward to; without the description
    // host its two accessors have nothing to return either.
    config.factory = false;
    config.descriptionHost = false;
    cFakeDescriptionHost host(config);
    {
        AAX_VCollection collection(host.Root());
        EXPECT_EQ(collection.HostInterface(), nullptr);
        EXPECT_EQ(collection.SetManufacturerName("x"), AAX_ERROR_NULL_OBJECT);
        EXPECT_EQ(collection.AddPackageName("x"), AAX_ERROR_NULL_OBJECT);
        EXPECT_EQ(collection.SetPackageVersion(1), AAX_ERROR_NULL_OBJECT);
        EXPECT_EQ(collection.SetProperties(nullptr), AAX_ERROR_NULL_OBJECT);
        EXPECT_EQ(collection.NewPropertyMap(), nullptr);
        EXPECT_EQ(collection.DescriptionHost(), nullptr);
        EXPECT_EQ(collection.DescriptionHostConst(), nullptr);
        EXPECT_EQ(collection.HostDefinition(), nullptr);

        // Child wrappers are still made when the host has nothing behind them, so callers get an
        // object whose calls answer with an error. Property maps differ: there the result is null.
        AAX_IEffectDescriptor* effect = collection.NewDescriptor();
        ASSERT_NE(effect, nullptr);
        EXPECT_EQ(collection.AddEffect("id", effect), AAX_ERROR_NULL_OBJECT);
        EXPECT_EQ(effect->AddName("x"), AAX_ERROR_NULL_OBJECT);
        EXPECT_EQ(effect->AddCategory(1), AAX_ERROR_NULL_OBJECT);
        EXPECT_EQ(effect->AddProcPointer(nullptr, 0), AAX_ERROR_NULL_OBJECT);
        EXPECT_EQ(effect->SetProperties(nullptr), AAX_ERROR_NULL_OBJECT);
        EXPECT_EQ(effect->AddComponent(nullptr), AAX_ERROR_NULL_OBJECT);
        EXPECT_EQ(effect->NewPropertyMap(), nullptr);

        AAX_IComponentDescriptor* component = effect->NewComponentDescriptor();
        ASSERT_NE(component, nullptr);
        EXPECT_EQ(component->AddAudioIn(0), AAX_ERROR_NULL_OBJECT);
        EXPECT_EQ(component->AddAudioOut(1), AAX_ERROR_NULL_OBJECT);
        EXPECT_EQ(component->AddAudioBufferLength(2), AAX_ERROR_NULL_OBJECT);
        EXPECT_EQ(component->AddDataInPort(3, 4, 1), AAX_ERROR_NULL_OBJECT);
        EXPECT_EQ(component->AddAuxOutputStem(0, 1, "x"), AAX_ERROR_NULL_OBJECT);
        EXPECT_EQ(component->AddPrivateData(5, 8, 0), AAX_ERROR_NULL_OBJECT);
        EXPECT_EQ(component->AddMIDINode(4, 0, "x", 0xFFFF), AAX_ERROR_NULL_OBJECT);
        EXPECT_EQ(component->AddNativeProcessProc(nullptr, nullptr, nullptr, nullptr, nullptr), AAX_ERROR_NULL_OBJECT);
        EXPECT_EQ(component->AddDSPProcessProc(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
                  AAX_ERROR_NULL_OBJECT);
        // The -1 values show that the missing interface is noticed before anything is stored, not
        // even a terminating 0.
        int32_t ids[2] = {-1, -1};
        EXPECT_EQ(component->AddProcessProcs(nullptr, ids, 2), AAX_ERROR_NULL_OBJECT);
        EXPECT_EQ(ids[0], -1);
        EXPECT_EQ(component->NewPropertyMap(), nullptr);
        EXPECT_EQ(component->DuplicatePropertyMap(nullptr), nullptr);

        // Only a missing descriptor fails the description; the rest fails at the host's collection.
        EXPECT_EQ(DescribeEffects(&collection), AAX_SUCCESS);
    }
    // No call reached the host, including those made by the full description run above.
    EXPECT_TRUE(host.log.empty());
    EXPECT_EQ(host.Unbalanced(), std::vector<std::string>());
}

TEST(AaxDescriptionWrappers, NullRootMakesInertWrappers)
{
    AAX_VCollection collection(nullptr);
    EXPECT_EQ(collection.HostInterface(), nullptr);
    EXPECT_EQ(collection.SetManufacturerName("x"), AAX_ERROR_NULL_OBJECT);
    AAX_VEffectDescriptor effect(nullptr);
    EXPECT_EQ(effect.AddName("x"), AAX_ERROR_NULL_OBJECT);
    EXPECT_EQ(effect.NewPropertyMap(), nullptr);
    AAX_VComponentDescriptor component(nullptr);
    EXPECT_EQ(component.AddAudioIn(0), AAX_ERROR_NULL_OBJECT);
    // The two ways to get a map differ on null: Create returns no map, while Acquire returns a
    // wrapper that holds nothing and refuses each call.
    EXPECT_EQ(AAX_VPropertyMap::Create(nullptr), nullptr);
    const auto acquired = AAX_VPropertyMap::Acquire(nullptr);
    ASSERT_NE(acquired, nullptr);
    EXPECT_EQ(acquired->HostInterface(), nullptr);
    EXPECT_EQ(acquired->AddProperty(1, 1), AAX_ERROR_NULL_OBJECT);
    EXPECT_EQ(acquired->RemoveProperty(1), AAX_ERROR_NULL_OBJECT);
    // Nothing is stored, so the null output pointer does not matter here.
    EXPECT_FALSE(acquired->GetProperty(1, nullptr));
}

TEST(AaxDescriptionWrappers, FactoryGivenAsNullWithSuccessThrowsThePointerCode)
{
    sFakeHostConfig config;
    // The host claims success but hands out no factory. That is treated differently from a
    // reported failure: the constructors throw instead of leaving an inert wrapper.
    config.factorySuccessNull = true;
    cFakeDescriptionHost host(config);
    for (int which = 0; which < 3; ++which) {
        try {
            // Each wrapper is a local of its own branch, so its constructor is the only thing that
            // can throw before the failure line below is reached.
            if (which == 0)
                AAX_VCollection collection(host.Root());
            else if (which == 1)
                AAX_VEffectDescriptor effect(host.Root());
            else
                AAX_VComponentDescriptor component(host.Root());
            ADD_FAILURE() << "no throw for wrapper " << which;
        } catch (int32_t code) {
            // The code arrives as a plain int32_t. Any other exception type would pass this
            // handler and fail the test.
            EXPECT_EQ(code, kACFResultPointer) << which;
        }
    }
    // Property maps just are not made.
    EXPECT_EQ(AAX_VPropertyMap::Create(host.Root()), nullptr);
    // A destructor does not run for an object whose constructor threw, so references taken up to
    // that point have to be released by members that were already built.
    EXPECT_EQ(host.Unbalanced(), std::vector<std::string>());
}

TEST(AaxDescriptionWrappers, NullComponentAndMapReachTheHostAsNull)
{
    cFakeDescriptionHost host;
    {
        AAX_VCollection collection(host.Root());
        AAX_IEffectDescriptor* effect = collection.NewDescriptor();
        // Null is a valid argument here: with a host object present the call is forwarded and the
        // host's answer returned. The same call answers AAX_ERROR_NULL_OBJECT when the host object
        // is missing.
        EXPECT_EQ(effect->AddComponent(nullptr), AAX_SUCCESS);
        EXPECT_EQ(effect->SetProperties(nullptr), AAX_SUCCESS);
        EXPECT_EQ(collection.SetProperties(nullptr), AAX_SUCCESS);
        // A descriptor the collection did not make is refused before the host sees it.
        EXPECT_EQ(collection.AddEffect("x", nullptr), AAX_ERROR_NULL_OBJECT);
        // Identifiers pass whole, however long.
        const std::string longID(40, 'q');
        EXPECT_EQ(collection.AddEffect(longID.c_str(), effect), AAX_SUCCESS);
        AAX_IPropertyMap* map = collection.NewPropertyMap();
        ASSERT_NE(map, nullptr);
        EXPECT_EQ(collection.SetProperties(map), AAX_SUCCESS);
        // Five entries for six calls on the wrappers: the refused AddEffect leaves no trace, and
        // the long identifier appears with all 40 characters.
        EXPECT_EQ(host.log, (Log{"effect1.AddComponent(null)", "effect1.SetProperties(null)",
                                 "collection.SetProperties(null)", "collection.AddEffect(\"" + longID + "\", effect1)",
                                 "collection.SetProperties(map1)"}));
    }
    EXPECT_EQ(host.Unbalanced(), std::vector<std::string>());
}

// --- Property maps ------------------------------------------------------------------------------

TEST(AaxPropertyMap, AnyInterfaceVersionIsHandedToTheHost)
{
    struct sCase {
        bool v2, v3;
    };
    // Covers every combination, including a host with the third interface but not the second, so
    // neither may be assumed to follow from the other.
    for (const sCase c : {sCase{true, true}, sCase{false, true}, sCase{true, false}, sCase{false, false}}) {
        SCOPED_TRACE(std::to_string(c.v2) + std::to_string(c.v3));
        sFakeHostConfig config;
        config.propertyMapV2 = c.v2;
        config.propertyMapV3 = c.v3;
        cFakeDescriptionHost host(config);
        {
            auto map = AAX_VPropertyMap::Create(host.Root());
            ASSERT_NE(map, nullptr);
            // Whatever versions the host offers, the wrapper must give back the host's own map
            // object, since that is what gets passed on in later calls.
            EXPECT_EQ(host.NameOf(map->HostInterface()), "map1");
            // Pointer properties go to the host only through the third interface.
            int proc = 0;
            // 35 lies just below the ids that can be kept locally, so without the third interface
            // there is nowhere to put the pointer and the call is refused.
            EXPECT_EQ(map->AddPointerProperty(35, &proc), c.v3 ? AAX_SUCCESS : AAX_ERROR_UNIMPLEMENTED);
            EXPECT_EQ(host.log.size(), c.v3 ? 1u : 0u);
        }
        EXPECT_EQ(host.Unbalanced(), std::vector<std::string>());
    }
}

TEST(AaxPropertyMap, PointersStayLocalWithoutTheThirdInterface)
{
    sFakeHostConfig config;
    config.propertyMapV3 = false;
    cFakeDescriptionHost host(config);
    auto map = AAX_VPropertyMap::Create(host.Root());
    ASSERT_NE(map, nullptr);
    int a = 0, b = 0;
    // 36 to 42 is the range the wrapper stores itself when the host cannot take pointers, both
    // ends included.
    for (int32_t id = 36; id <= 42; ++id)
        EXPECT_EQ(map->AddPointerProperty(id, &a), AAX_SUCCESS) << id;
    EXPECT_EQ(map->AddPointerPropertyAlias(36, &b), AAX_SUCCESS); // replaces
    // 35 and 43 are the direct neighbours of that range. The others check that zero, negative and
    // large ids are refused and not used to reach the local storage.
    for (int32_t id : {35, 43, 0, -36, 400})
        EXPECT_EQ(map->AddPointerProperty(id, &a), AAX_ERROR_UNIMPLEMENTED) << id;

    const void* got = nullptr;
    EXPECT_TRUE(map->GetPointerProperty(36, &got));
    EXPECT_EQ(got, &b);
    EXPECT_TRUE(map->GetPointerProperty(42, &got));
    EXPECT_EQ(got, &a);
    // The property exists, yet the call reports false because there is nowhere to store it.
    EXPECT_FALSE(map->GetPointerProperty(36, nullptr));
    // An address that no property holds, to show that a failed lookup leaves the output alone.
    got = &host;
    EXPECT_FALSE(map->GetPointerProperty(35, &got));
    EXPECT_EQ(got, &host);
    EXPECT_TRUE(host.log.empty()); // nothing reached the host
}

TEST(AaxPropertyMap, UnknownStemFormatsAreScreenedWithoutADescriptionHost)
{
    struct sCase {
        int32_t id;
        uint32_t value;
        bool descriptionHost;
        bool reachesHost;
    };
    // The upper 16 bits decide. With no description host, 12 passes while 13 and 17 are refused;
    // of the high values 0xFF9C and 0xFFFF pass but 0xFFFE is refused. With a description host
    // even 17 goes through. Properties 50 and 53 are not screened at all.
    const sCase cases[] = {
        {51, 17u << 16 | 2, false, false},
        {52, 13u << 16, false, false},
        {51, 12u << 16 | 2, false, true},
        {52, 0xFF9C0000u, false, true},
        {51, 0xFFFF0000u, false, true},
        {52, 0xFFFE0000u, false, false},
        {51, 17u << 16 | 2, true, true},
        {50, 17u << 16 | 2, false, true},
        {53, 0xFFFE0000u, false, true},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + " " + fakeHex(static_cast<int32_t>(c.value)));
        sFakeHostConfig config;
        config.descriptionHost = c.descriptionHost;
        cFakeDescriptionHost host(config);
        auto map = AAX_VPropertyMap::Create(host.Root());
        ASSERT_NE(map, nullptr);
        // The table is unsigned because values such as 0xFF9C0000 do not fit a positive int32; the
        // cast keeps their bits.
        const AAX_Result result = map->AddProperty(c.id, static_cast<int32_t>(c.value));
        EXPECT_EQ(result, c.reachesHost ? AAX_SUCCESS : AAX_ERROR_PROPERTY_UNDEFINED);
        // A screened value is refused within the wrapper, so the host never sees the call.
        EXPECT_EQ(host.log.size(), c.reachesHost ? 1u : 0u);
    }
}

// --- Component descriptors: duplication and the process-proc fallback ---------------------------

TEST(AaxComponentDescriptor, DuplicateCopiesIdsTenTo401)
{
    cFakeDescriptionHost host;
    AAX_VComponentDescriptor component(host.Root());
    AAX_IPropertyMap* source = component.NewPropertyMap();
    ASSERT_NE(source, nullptr);
    int proc = 0;
    // 9 and 402 lie just outside the copied range, 10 and 401 are its ends. Each value is twice
    // its id, so a value copied under the wrong id would show.
    for (int32_t id : {9, 10, 200, 401, 402})
        source->AddProperty(id, id * 2);
    source->AddPointerProperty(36, &proc);
    AAX_IPropertyMap* copy = component.DuplicatePropertyMap(source);
    ASSERT_NE(copy, nullptr);
    // It has to be a separate map, because the process-proc fallback removes a property from its
    // duplicate and must not alter the caller's map.
    ASSERT_NE(copy, source);
    for (const auto& [id, present] : {std::pair{9, false}, {10, true}, {200, true}, {401, true}, {402, false}}) {
        int32_t value = -1;
        EXPECT_EQ(copy->GetProperty(id, &value), present) << id;
        if (present) {
            EXPECT_EQ(value, id * 2);
        }
    }
    const void* pointer = nullptr;
    // Pointer properties are copied along with the integer ones, and the copy holds the same
    // address, not a copy of what it points to.
    EXPECT_TRUE(copy->GetPointerProperty(36, &pointer));
    EXPECT_EQ(pointer, &proc);
}

// A host whose component descriptors cannot take a whole map and whose maps hold no pointers.
sFakeHostConfig fallbackHostConfig()
{
    sFakeHostConfig config;
    // Without this interface AddProcessProcs has to read the map itself and register each
    // procedure with a separate host call.
    config.componentV3 = false;
    // Pointers then stay in the wrapper, so setting property 36 adds nothing to the host's log.
    config.propertyMapV3 = false;
    return config;
}

// A component descriptor and one map of it holding the int32 properties given (as 1); the
// host's log starts after that.
struct sComponentWithMap {
    // The order of these members matters. The component is built from this host's root, and since
    // members are destroyed in reverse, the component releases its references while the host still
    // exists.
    cFakeDescriptionHost host;
    // Held by pointer so that a test can destroy the component early and count references while
    // the host is still there.
    std::unique_ptr<AAX_VComponentDescriptor> component;
    // Not deleted by the tests. Destroying the component returns the map's references as well, so
    // this pointer must not be used after component.reset().
    AAX_IPropertyMap* map;
    sComponentWithMap(sFakeHostConfig config, const std::vector<int32_t>& properties)
        : host(std::move(config)), component(std::make_unique<AAX_VComponentDescriptor>(host.Root())),
          map(component->NewPropertyMap())
    {
        for (int32_t id : properties)
            map->AddProperty(id, 1);
        // Drops the setup calls, so a test sees only what its own actions cause.
        host.log.clear();
    }
};

struct sProcsCase {
    const char* name;
    std::vector<int32_t> intProperties;
    bool pointer36;
    // The size passed to the call. The real array always has three entries, so writing past a
    // smaller stated capacity would show as a changed -1.
    int32_t capacity;
    AAX_Result result;
    std::vector<int32_t> idsWritten; // -1 marks untouched
    Log hostCalls;
};

// GoogleTest finds this overload by its name and uses it to print the parameter, giving the case
// name instead of a dump of the object's bytes.
void PrintTo(const sProcsCase& c, std::ostream* os)
{
    *os << c.name;
}

class AaxManualProcessProcs : public testing::TestWithParam<sProcsCase> {};

TEST_P(AaxManualProcessProcs, RegistersWhatTheMapNames)
{
    const sProcsCase& c = GetParam();
    cRecordingHostServices services;
    sComponentWithMap fake(fallbackHostConfig(), c.intProperties);
    ASSERT_NE(fake.map, nullptr);
    int proc = 0;
    if (c.pointer36)
        fake.map->AddPointerProperty(36, &proc);
    // Setting the pointer came after the fixture had cleared the log, so it is cleared once more
    // right before the call under test.
    fake.host.log.clear();
    int32_t ids[3] = {-1, -1, -1};
    EXPECT_EQ(fake.component->AddProcessProcs(fake.map, ids, c.capacity), c.result);
    // Compares as many entries as the case lists, which can be more than the capacity; the surplus
    // ones must still be -1.
    EXPECT_EQ(std::vector<int32_t>(ids, ids + c.idsWritten.size()), c.idsWritten);
    EXPECT_EQ(fake.host.log, c.hostCalls);
    // The component holds references to host objects, so it has to go before they are counted.
    fake.component.reset();
    EXPECT_EQ(fake.host.Unbalanced(), std::vector<std::string>());
}

// The id list ends with 0 and that entry needs room too: one procedure takes capacity 2, two take
// 3, and none still takes 1. With capacity 1 and one procedure the host has already registered it
// when the overflow is returned, and the ids stay untouched. Property 13 or 14 leads to a native
// registration, 15 to a DSP one.
INSTANTIATE_TEST_SUITE_P(
    Cases, AaxManualProcessProcs,
    testing::Values(
        sProcsCase{"OneNativeProc", {14}, true, 2, AAX_SUCCESS, {100, 0}, {"component1.AddNativeProcessProc(proc, map1, null, null, id)"}},
        sProcsCase{"NoRoomForTheTerminator", {14}, true, 1, AAX_ERROR_ARGUMENT_BUFFER_OVERFLOW, {-1, -1}, {"component1.AddNativeProcessProc(proc, map1, null, null, id)"}},
        sProcsCase{"NothingToRegister", {}, false, 1, AAX_SUCCESS, {0, -1}, {}},
        sProcsCase{"NothingAndNoCapacity", {}, false, 0, AAX_ERROR_ARGUMENT_BUFFER_OVERFLOW, {-1}, {}},
        sProcsCase{"MissingProcStillRegistered", {13}, false, 3, AAX_SUCCESS, {100, 0, -1}, {"component1.AddNativeProcessProc(null, map1, null, null, id)"}},
        sProcsCase{"NativeAndDSP", {13, 15}, true, 3, AAX_SUCCESS, {100, 101, 0}, {"component1.AddNativeProcessProc(proc, map1, null, null, id)", "component1.AddDSPProcessProc(null, null, map1, null, null)"}},
        // The buffer length goes to a duplicate without it, which is what gets registered.
        sProcsCase{"BufferLengthMovesToADuplicate", {13, 54}, true, 2, AAX_SUCCESS, {100, 0},
                   {"map2.AddProperty(13, 0x00000001)", "map2.AddProperty(54, 0x00000001)", "map2.RemoveProperty(54)",
                    "component1.AddNativeProcessProc(proc, map2, null, null, id)"}}),
    [](const testing::TestParamInfo<sProcsCase>& info) { return std::string(info.param.name); });

TEST(AaxComponentDescriptor, ManualProcsTraceMissingPointersAndStopAtTheFirstRefusal)
{
    cRecordingHostServices services;
    sFakeHostConfig config = fallbackHostConfig();
    config.results["component.AddNativeProcessProc"] = AAX_ERROR_INVALID_ARGUMENT;
    // The map asks for a native and a DSP procedure but names no pointers, so each attempted
    // branch leaves traces of what it lacks.
    sComponentWithMap fake(config, {13, 15});
    int32_t ids[3] = {-1, -1, -1};
    EXPECT_EQ(fake.component->ManuallyAddProcessProcs(fake.map, ids, 3), AAX_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(ids[0], -1);
    // One trace means the DSP branch was not tried: it would have added two more. The host's own
    // error is returned and no id is stored.
    ASSERT_EQ(services.traces.size(), 1u);
    EXPECT_EQ(services.traces[0].first, 0x8000000);
    EXPECT_EQ(services.traces[0].second,
              "AAX_VComponentDescriptor: ManuallyAddProcessProcs() - no value found for AAX_eProperty_NativeProcessProc");

    // The DSP branch names both of its missing pointers.
    services.traces.clear();
    // Only the DSP property is set, so the native refusal still present in the config plays no
    // part.
    sComponentWithMap dsp(config, {15});
    // With a null id array no list is wanted, and capacity 0 is accepted. With a real array the
    // same capacity is an overflow, as the case table above shows.
    EXPECT_EQ(dsp.component->ManuallyAddProcessProcs(dsp.map, nullptr, 0), AAX_SUCCESS);
    ASSERT_EQ(services.traces.size(), 2u);
    EXPECT_NE(services.traces[0].second.find("AAX_eProperty_TIDLLFileName"), std::string::npos);
    EXPECT_NE(services.traces[1].second.find("AAX_eProperty_TIProcessProc"), std::string::npos);
}

TEST(AaxComponentDescriptor, BufferLengthRemovalThatFailsIsAssertedAndTheDuplicateStillUsed)
{
    cRecordingHostServices services;
    sFakeHostConfig config = fallbackHostConfig();
    // The duplicate is made normally, but the buffer length cannot be taken out of it.
    config.results["map.RemoveProperty"] = AAX_ERROR_INVALID_ARGUMENT;
    sComponentWithMap fake(config, {13, 54});
    EXPECT_EQ(fake.component->AddProcessProcs(fake.map, nullptr, 0), AAX_SUCCESS);
    ASSERT_EQ(services.asserts.size(), 1u);
    EXPECT_EQ(services.asserts[0].file, "AAX_VComponentDescriptor");
    // The number and text are fixed values that the component reports. Together they tell this
    // assertion from the one further down, which reports 89.
    EXPECT_EQ(services.asserts[0].line, 93);
    EXPECT_EQ(services.asserts[0].text, "AAX_SUCCESS == removeNativeAudioBufferLengthResult");
    EXPECT_EQ(services.asserts[0].flag, 1);
    // Registration goes ahead with map2, although that map still contains property 54. The
    // procedure is null because the map was given no pointer.
    EXPECT_EQ(fake.host.log.back(), "component1.AddNativeProcessProc(null, map2, null, null, id)");

    // A duplicate that lost the buffer length on the way: asserted, and the given map is used.
    services.asserts.clear();
    sComponentWithMap lossy(fallbackHostConfig(), {13, 54});
    // Set after construction on purpose: the source map already holds 13 and 54, and only the
    // additions to its duplicate are refused. In the config passed to the constructor it would
    // have left the source empty too.
    lossy.host.config.results["map.AddProperty"] = AAX_ERROR_INVALID_ARGUMENT; // the copy keeps nothing
    EXPECT_EQ(lossy.component->AddProcessProcs(lossy.map, nullptr, 0), AAX_SUCCESS);
    ASSERT_EQ(services.asserts.size(), 1u);
    EXPECT_EQ(services.asserts[0].line, 89);
    EXPECT_EQ(services.asserts[0].text, "0 != gotPropertySuccess");
    // Falling back to map1 means the buffer length is still in the map the host receives, but no
    // other property is lost.
    EXPECT_EQ(lossy.host.log.back(), "component1.AddNativeProcessProc(null, map1, null, null, id)");
}

TEST(AaxComponentDescriptor, NewestHostTakesTheWholeMap)
{
    cFakeDescriptionHost host;
    AAX_VComponentDescriptor component(host.Root());
    AAX_IPropertyMap* map = component.NewPropertyMap();
    host.log.clear();
    int32_t ids[2] = {-1, -1};
    EXPECT_EQ(component.AddProcessProcs(map, ids, 2), AAX_SUCCESS);
    // One host call replaces the separate registrations, and the caller's map goes in directly
    // with the capacity, without a duplicate.
    EXPECT_EQ(host.log, (Log{"component1.AddProcessProcs(map1, 2)"}));
    // Without the newest interface and without a map there is nothing to register with.
    sFakeHostConfig config;
    config.componentV3 = false;
    cFakeDescriptionHost oldHost(config);
    AAX_VComponentDescriptor oldComponent(oldHost.Root());
    // The older path has to read the properties itself, so a null map is an error here.
    EXPECT_EQ(oldComponent.AddProcessProcs(nullptr, ids, 2), AAX_ERROR_NULL_OBJECT);
}

// --- Description host and feature info ---------------------------------------------------------

TEST(AaxDescriptionHost, FeatureInfoAndItsProperties)
{
    constexpr AAX_GUID known = {0xFEA70001u, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    // Differs from the known id only in the last digit of its first field, so a comparison that
    // looked at the remaining fields alone would wrongly find it.
    constexpr AAX_GUID unknown = {0xFEA70002u, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    cFakeDescriptionHost host;
    {
        AAX_VCollection collection(host.Root());
        AAX_IDescriptionHost* description = collection.DescriptionHost();
        ASSERT_NE(description, nullptr);
        // Both accessors give the same object, so the const one does not create a second wrapper
        // with references of its own.
        EXPECT_EQ(collection.DescriptionHostConst(), description);
        EXPECT_EQ(host.NameOf(collection.HostDefinition()), "root");

        // An unknown feature and a null id both give null, so callers have to check the result
        // before using it.
        EXPECT_EQ(description->AcquireFeatureInfo(&unknown), nullptr);
        EXPECT_EQ(description->AcquireFeatureInfo(nullptr), nullptr);
        auto info = description->AcquireFeatureInfo(&known);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(*info->FeatureID(), known);
        int32_t level = 0;
        EXPECT_EQ(info->QuerySupport(&level), AAX_SUCCESS);
        EXPECT_EQ(level, 2);
        // Info and properties are locals of this scope, declared after the collection. They are
        // destroyed before it, and their references are back when the count is taken.
        auto properties = info->FeatureProperties();
        ASSERT_NE(properties, nullptr);
        int32_t value = 0;
        EXPECT_TRUE(properties->GetProperty(77, &value));
        EXPECT_EQ(value, 5);
    }
    EXPECT_EQ(host.Unbalanced(), std::vector<std::string>());

    // A feature-info object that answers nothing.
    AAX_VFeatureInfo inert(nullptr, known);
    // The missing host object is noticed before the output pointer is used, so null is accepted
    // here.
    EXPECT_EQ(inert.QuerySupport(nullptr), AAX_ERROR_NULL_OBJECT);
    EXPECT_EQ(inert.FeatureProperties(), nullptr);
}

} // namespace
