// The seven entry points: start-up and shut-down of the host services, registration against
// hosts that refuse or break their side, and the fixed answers of the others.
#include <gtest/gtest.h>

#include "AAX_Exports.h"
#include "AAX_IHostServices.h"
#include "AaxFakeDescriptionHost.h"
#include "AaxTestHost.h"
#include "CACFUnknown.h"

namespace {

// Calls the exported entry points directly against a fake host and checks their result codes, the
// lifetime of the host services and what a registration leaves behind. The start-up and shut-down
// cases share the global gFakeProcs counters and the installed services pointer, so a case that
// leaves its own services alive breaks the next. The registration cases build a host from a
// configuration, register, then compare the definition, the log or the traces, and the references
// still held. The parameterized case runs once per table row.
TEST(AaxExports, FixedAnswers)
{
    uint64_t version = 0;
    EXPECT_EQ(ACFGetSDKVersion(&version), 0);
    EXPECT_EQ(version, 0x0000020300C96BF5ull);
    EXPECT_EQ(ACFGetSDKVersion(nullptr), kACFResultPointer);

    cFakeDescriptionHost host;
    // Starts out non-null so that the null check after the call proves the export wrote to it.
    IACFUnknown* component = host.Root();
    EXPECT_EQ(ACFRegisterComponent(host.Root(), 0, &component), 0);
    EXPECT_EQ(component, nullptr);
    // An index other than 0 and two null pointers still give success, so neither pointer may be
    // dereferenced unchecked.
    EXPECT_EQ(ACFRegisterComponent(nullptr, 7, nullptr), 0);

    void* factory = &host;
    EXPECT_EQ(ACFGetClassFactory(host.Root(), &IID_IACFUnknown, &IID_IACFUnknown, &factory), AAX_ERROR_UNIMPLEMENTED);
    EXPECT_EQ(factory, nullptr);
    EXPECT_EQ(ACFGetClassFactory(nullptr, nullptr, nullptr, nullptr), AAX_ERROR_UNIMPLEMENTED);
}

TEST(AaxExports, CanUnloadOnlyWithoutLiveObjects)
{
    struct cObject : CACFUnknown {};
    // The answer works as a count of live objects, where 0 means the module can go. Zero here also
    // requires that earlier tests in the same process left nothing alive.
    const int32_t before = ACFCanUnloadNow();
    EXPECT_EQ(before, 0);
    auto* object = new cObject;
    // There is no delete in this test: the Release that pairs with this AddRef has to end the
    // object, and the count falling back to its earlier value shows that it did.
    object->GetPrivateUnknown()->AddRef();
    EXPECT_EQ(ACFCanUnloadNow(), before + 1);
    object->GetPrivateUnknown()->Release();
    EXPECT_EQ(ACFCanUnloadNow(), before);
}

TEST(AaxExports, StartupMakesOneHostServicesAndShutdownDeletesThem)
{
    cFakeDescriptionHost host;
    cFakeDescriptionHost other;
    // The number made is compared relative to this value because earlier tests may have made some
    // already. The number alive must be exactly zero, so a leak from an earlier test stops this
    // one at once.
    const int made = gFakeProcs.hostServicesMade;
    ASSERT_EQ(gFakeProcs.hostServicesAlive, 0);

    EXPECT_EQ(ACFStartup(host.Root()), 0);
    EXPECT_EQ(gFakeProcs.hostServicesMade, made + 1);
    EXPECT_EQ(gFakeProcs.lastServicesRoot, host.Root());
    AAX_IHostServices* installed = AAX_GetHostServices();
    EXPECT_NE(installed, nullptr);

    // A second start-up keeps the first services.
    EXPECT_EQ(ACFStartup(other.Root()), 0);
    EXPECT_EQ(gFakeProcs.hostServicesMade, made + 1);
    EXPECT_EQ(AAX_GetHostServices(), installed);

    // Start-up with null deletes them; shut-down after that has nothing left to do.
    EXPECT_EQ(ACFStartup(nullptr), 0);
    EXPECT_EQ(gFakeProcs.hostServicesAlive, 0);
    EXPECT_EQ(AAX_GetHostServices(), nullptr);
    EXPECT_EQ(ACFShutdown(nullptr), 0);
    EXPECT_EQ(ACFStartup(nullptr), 0);

    // Start-up has to work again after a complete shut-down, with a new services object.
    EXPECT_EQ(ACFStartup(host.Root()), 0);
    EXPECT_EQ(gFakeProcs.hostServicesAlive, 1);
    EXPECT_EQ(ACFShutdown(host.Root()), 0);
    EXPECT_EQ(gFakeProcs.hostServicesAlive, 0);
    EXPECT_EQ(AAX_GetHostServices(), nullptr);
    // Traces after shut-down are dropped.
    EXPECT_EQ(AAX_HostTrace(kAAX_TracePriorityNormal, "late"), 0);
}

TEST(AaxExports, ShutdownLeavesForeignServicesInstalled)
{
    cRecordingHostServices services;
    cFakeDescriptionHost host;
    // Services someone else installed are neither replaced by nor deleted with ours.
    EXPECT_EQ(ACFStartup(host.Root()), 0);
    AAX_IHostServices* ours = AAX_GetHostServices();
    EXPECT_NE(ours, &services);
    // Swaps the installed pointer behind the exports' back. Shut-down must still delete the object
    // it made, but may clear the pointer only while it refers to that object.
    AAX_SetHostServices(&services);
    EXPECT_EQ(ACFShutdown(nullptr), 0);
    EXPECT_EQ(AAX_GetHostServices(), &services);
    EXPECT_EQ(gFakeProcs.hostServicesAlive, 0);
}

TEST(AaxExports, AnExceptionInsideAnExportIsTheUnexpectedCode)
{
    cFakeDescriptionHost host;
    gFakeProcs.hostServicesThrow = true;
    EXPECT_EQ(ACFStartup(host.Root()), kACFResultUnexpected);
    // gFakeProcs outlives this test, so the flag must be reset or later start-ups would throw too.
    // EXPECT rather than ASSERT above makes sure this line is reached after a mismatch.
    gFakeProcs.hostServicesThrow = false;
    EXPECT_EQ(AAX_GetHostServices(), nullptr);
}

TEST(AaxExports, RegistrationHandsOutTheHostsDefinition)
{
    cRecordingHostServices services;
    cFakeDescriptionHost host;
    IACFUnknown* definition = host.Root(); // anything but null
    EXPECT_EQ(ACFRegisterPlugin(host.Root(), &definition), AAX_SUCCESS);
    EXPECT_EQ(host.NameOf(definition), "collection");
    // Success must be silent: no trace of any kind, not just none from the registration.
    EXPECT_TRUE(services.traces.empty());
    EXPECT_EQ(host.log, fakeExpectedDescription());
    ASSERT_NE(definition, nullptr);
    // The definition keeps the query's reference; the rest is given back.
    definition->Release();
    EXPECT_EQ(host.Unbalanced(), std::vector<std::string>());
    EXPECT_EQ(ACFCanUnloadNow(), 0);
}

struct sRegisterCase {
    // Becomes part of the test's name, so it must be unique within the table and made of letters
    // and digits.
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*configure)(sFakeHostConfig&);
    bool nullRoot;
    bool nullOut;
    AAX_Result result;
    const char* trace; // the registration's trace line, or null for none
};

// Found by googletest through argument-dependent lookup; without it a failing row would be printed
// as raw bytes.
void PrintTo(const sRegisterCase& c, std::ostream* os)
{
    *os << c.name;
}

class AaxRegisterPlugin : public testing::TestWithParam<sRegisterCase> {};

TEST_P(AaxRegisterPlugin, BadHostsGetTheirResultCode)
{
    const sRegisterCase& c = GetParam();
    cRecordingHostServices services;
    sFakeHostConfig config;
    c.configure(config);
    cFakeDescriptionHost host(config);
    IACFUnknown* definition = host.Root();
    EXPECT_EQ(ACFRegisterPlugin(c.nullRoot ? nullptr : host.Root(), c.nullOut ? nullptr : &definition), c.result);
    // The pointer held the root before the call, so null here means the failing export cleared it.
    if (!c.nullOut && c.result != AAX_SUCCESS) {
        EXPECT_EQ(definition, nullptr);
    }
    std::vector<std::string> registrationTraces;
    // Other traces are tolerated; rfind with position 0 is a prefix test that picks out the
    // registration's own lines.
    for (const auto& [priority, text] : services.traces)
        if (text.rfind("AAXRegisterPlugin", 0) == 0) {
            EXPECT_EQ(priority, 0x08000000);
            registrationTraces.push_back(text);
        }
    if (c.trace) {
        EXPECT_EQ(registrationTraces, std::vector<std::string>{c.trace});
    } else {
        EXPECT_TRUE(registrationTraces.empty());
    }
    // In the row with a null out argument, definition still holds the root, for which no reference
    // was taken. Checking the result keeps it from being released, which would leave the root at 0
    // references.
    if (definition && c.result == AAX_SUCCESS)
        definition->Release();
    EXPECT_EQ(host.Unbalanced(), std::vector<std::string>());
}

constexpr const char* kNullObjectTrace = "AAXRegisterPlugin exception caught: AAX_ERROR_NULL_OBJECT (-20004)";

// A missing factory, collection or definition must fail the registration, whether the host refuses
// or claims success with a null pointer. A missing description host, missing later interfaces or a
// refused effect must not: those rows expect success and no registration trace.
INSTANTIATE_TEST_SUITE_P(
    Cases, AaxRegisterPlugin,
    testing::Values(
        sRegisterCase{"NoFactory", [](sFakeHostConfig& c) { c.factory = false; }, false, false, AAX_ERROR_NULL_OBJECT,
                      kNullObjectTrace},
        sRegisterCase{"FactoryNullWithSuccess", [](sFakeHostConfig& c) { c.factorySuccessNull = true; }, false, false,
                      AAX_ERROR_UNKNOWN_EXCEPTION, "AAXRegisterPlugin exception caught: unknown"},
        sRegisterCase{"NoCollection", [](sFakeHostConfig& c) { c.collection = false; }, false, false,
                      AAX_ERROR_NULL_OBJECT, kNullObjectTrace},
        sRegisterCase{"CollectionNullWithSuccess", [](sFakeHostConfig& c) { c.collectionSuccessNull = true; }, false,
                      false, AAX_ERROR_NULL_OBJECT, kNullObjectTrace},
        sRegisterCase{"NoDefinition", [](sFakeHostConfig& c) { c.definition = false; }, false, false,
                      AAX_ERROR_NULL_OBJECT, kNullObjectTrace},
        sRegisterCase{"DefinitionNullWithSuccess", [](sFakeHostConfig& c) { c.definitionSuccessNull = true; }, false,
                      false, AAX_ERROR_NULL_OBJECT, kNullObjectTrace},
        sRegisterCase{"NoDescriptionHost", [](sFakeHostConfig& c) { c.descriptionHost = false; }, false, false,
                      AAX_SUCCESS, nullptr},
        sRegisterCase{"OldestInterfacesOnly",
                      [](sFakeHostConfig& c) {
                          // Switches off all five later versions at once; the base interfaces have
                          // no flag here and stay available.
                          c.effectV2 = c.componentV2 = c.componentV3 = c.propertyMapV2 = c.propertyMapV3 = false;
                      },
                      false, false, AAX_SUCCESS, nullptr},
        sRegisterCase{"EffectRefused", [](sFakeHostConfig& c) { c.results["collection.AddEffect"] = -20035; }, false,
                      false, AAX_SUCCESS, nullptr},
        sRegisterCase{"NullRoot", [](sFakeHostConfig&) {}, true, false, AAX_ERROR_NULL_OBJECT, kNullObjectTrace},
        sRegisterCase{"NullDefinitionOut", [](sFakeHostConfig&) {}, false, true, AAX_ERROR_NULL_OBJECT,
                      kNullObjectTrace}),
    [](const testing::TestParamInfo<sRegisterCase>& info) { return std::string(info.param.name); });

} // namespace
