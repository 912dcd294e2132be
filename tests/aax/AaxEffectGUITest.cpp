// The GUI base as the host drives it: initialise over the host (which also hands out the
// instance's effect-parameters object), open, close and reopen the view, uninitialise.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AAX_CBinaryDisplayDelegate.h"
#include "AAX_CBinaryTaperDelegate.h"
#include "AAX_CEffectGUI.h"
#include "AAX_CEffectParameters.h"
#include "AAX_CLinearTaperDelegate.h"
#include "AAX_CNumberDisplayDelegate.h"
#include "AAX_CParameter.h"
#include "AAX_HostWrappers.h"
#include "AaxFakeHost.h"

namespace {

// Puts a recording GUI and a real three-parameter effect behind one fake host and compares the
// exact order of the base's calls. The fixture starts the effect and makes it the host's peer
// before a test initialises the GUI, which then finds the effect through the host. The GUI's hooks
// append to one shared vector, so a test clears it before the step it wants to see. TearDown
// checks that object counts and host references are back where they started.
class cThreeParameterEffect : public AAX_CEffectParameters {
public:
    int32_t InitializeEffect() override
    {
        // The identifiers are out of numeric order on purpose: the expected "update 3, update 1,
        // update 2" then shows that updates follow registration order, not a sorted one.
        for (const char* id : {"3", "1", "2"}) {
            fRegistry.AddParameter(std::make_unique<AAX_CParameter<float>>(id, AAX_CString(id), 0.5f,
                AAX_CLinearTaperDelegate<float, 0>(0.f, 1.f), AAX_CNumberDisplayDelegate<float, 3, 0>(), true));
        }
        return AAX_SUCCESS;
    }
};

class cRecordingGUI : public AAX_CEffectGUI {
public:
    std::vector<std::string> calls;
    void CreateViewContents() override { calls.push_back("contents"); }
    void CreateViewContainer() override { calls.push_back("open " + std::to_string(ViewContainerType())); }
    // Records whether the container is still held when the hook runs. The tests expect plain
    // "close", so it must be dropped before this call.
    void DeleteViewContainer() override { calls.push_back(ViewContainer() ? "close with container" : "close"); }
    int32_t ParameterUpdated(const char* identifier) override
    {
        calls.push_back(std::string("update ") + identifier);
        return AAX_SUCCESS;
    }
};

struct AaxEffectGUIHost : ::testing::Test {
    cFakeHost host;
    cThreeParameterEffect* effect = nullptr;
    cRecordingGUI* gui = nullptr;
    int32_t live = 0;

    void SetUp() override
    {
        // A baseline taken before the fixture creates anything, so objects alive for other reasons
        // do not upset the comparison in TearDown.
        live = CACFUnknown::GetActiveObjectCount();
        effect = new cThreeParameterEffect;
        effect->AddRef();
        ASSERT_EQ(effect->Initialize(&host), AAX_SUCCESS);
        host.peer = effect;
        gui = new cRecordingGUI;
        gui->AddRef();
    }
    void TearDown() override
    {
        // Null after a test that released the GUI itself. The GUI goes before the effect because
        // it may still hold a reference to it.
        if (gui)
            gui->Release();
        effect->Uninitialize();
        effect->Release();
        EXPECT_EQ(CACFUnknown::GetActiveObjectCount(), live);
        EXPECT_EQ(host.OutstandingReferences(), 0);
    }
};

TEST_F(AaxEffectGUIHost, InitializeWithoutAHostFailsAndCreatesNothing)
{
    EXPECT_EQ(gui->Initialize(nullptr), AAX_ERROR_NOT_INITIALIZED);
    EXPECT_TRUE(gui->calls.empty());
    EXPECT_EQ(gui->EffectParameters(), nullptr);
}

TEST_F(AaxEffectGUIHost, OpeningClosingAndReopeningKeepsOneContainer)
{
    ASSERT_EQ(gui->Initialize(&host), AAX_SUCCESS);
    EXPECT_EQ(gui->calls, (std::vector<std::string>{"contents"}));
    EXPECT_EQ(gui->EffectParameters(), static_cast<AAX_IACFEffectParameters*>(effect));
    // One reference is the fixture's, the other the GUI's, which Uninitialize gives back below.
    EXPECT_EQ(effect->GetRefCount(), 2);
    EXPECT_NE(gui->Controller(), nullptr);
    EXPECT_EQ(gui->ViewContainerType(), 0);
    EXPECT_EQ(gui->ViewContainerPointer(), nullptr);

    cFakeViewContainer container(host.log);
    gui->calls.clear();
    EXPECT_EQ(gui->SetViewContainer(&container), AAX_SUCCESS);
    EXPECT_EQ(gui->ViewContainerType(), kAAX_ViewContainerNativeWindow);
    EXPECT_EQ(gui->ViewContainerPointer(), &container.window);
    EXPECT_EQ(gui->SetViewContainer(nullptr), AAX_SUCCESS);
    EXPECT_EQ(container.fRefs, 0);
    EXPECT_EQ(gui->ViewContainerPointer(), nullptr);
    EXPECT_EQ(gui->SetViewContainer(&container), AAX_SUCCESS);
    EXPECT_EQ(gui->SetViewContainer(&container), AAX_SUCCESS); // replaced, not added
    EXPECT_EQ(container.fRefs, 2); // one wrapper holding both versions
    // Setting the container twice logs a second open with no close between. The one close comes
    // from passing null.
    const std::vector<std::string> expected = {"open 3", "update 3", "update 1", "update 2", "close",
        "open 3", "update 3", "update 1", "update 2", "open 3", "update 3", "update 1", "update 2"};
    EXPECT_EQ(gui->calls, expected);

    EXPECT_EQ(gui->Uninitialize(), AAX_SUCCESS);
    EXPECT_EQ(gui->EffectParameters(), nullptr);
    EXPECT_EQ(gui->Controller(), nullptr);
    EXPECT_EQ(effect->GetRefCount(), 1);
    // Uninitialize leaves the container held, so the GUI must go before the local container leaves
    // scope.
    gui->Release(); // the container wrapper goes with the object
    gui = nullptr;
    EXPECT_EQ(container.fRefs, 0);
}

TEST_F(AaxEffectGUIHost, WithoutEffectParametersNoParameterIsUpdated)
{
    // A missing effect-parameters object is no error: the GUI still starts and opens its view.
    host.peer = nullptr;
    ASSERT_EQ(gui->Initialize(&host), AAX_SUCCESS);
    EXPECT_EQ(gui->EffectParameters(), nullptr);
    cFakeViewContainer container(host.log);
    gui->calls.clear();
    EXPECT_EQ(gui->SetViewContainer(&container), AAX_SUCCESS);
    EXPECT_EQ(gui->calls, (std::vector<std::string>{"open 3"}));
    EXPECT_EQ(gui->SetViewContainer(nullptr), AAX_SUCCESS);
}

TEST_F(AaxEffectGUIHost, ReleasedWhileInitialisedReturnsItsReferences)
{
    ASSERT_EQ(gui->Initialize(&host), AAX_SUCCESS);
    cFakeViewContainer container(host.log);
    gui->SetViewContainer(&container);
    void* out = nullptr;
    ASSERT_EQ(gui->QueryInterface(IID_AAX_EffectGUI, &out), 0);
    EXPECT_EQ(out, static_cast<AAX_IACFEffectGUI*>(gui));
    static_cast<AAX_IACFEffectGUI*>(out)->Release();
    // No Uninitialize first: destroying the GUI has to return both the container's and the
    // effect's references.
    gui->Release();
    gui = nullptr;
    EXPECT_EQ(container.fRefs, 0);
    EXPECT_EQ(effect->GetRefCount(), 1);
}

TEST_F(AaxEffectGUIHost, HostWithoutAFactoryFailsTheStart)
{
    // Set after SetUp, so the effect has already started normally and the GUI alone meets the
    // refusal. It answers with its own error, not the factory's.
    host.OfferNothing(true);
    host.factoryResult = AAX_ERROR_ACF_ERROR;
    EXPECT_EQ(gui->Initialize(&host), AAX_ERROR_NOT_INITIALIZED);
    EXPECT_TRUE(gui->calls.empty());
}

} // namespace
