// The AAX adapter as a host drives it: registration hands out the create procedures, the
// effect is made and initialised over a recording host, plays the demo app's kit through the
// native process procedure and saves and restores its state; and PelmorAAX.so exports nothing
// but its seven entry points.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Alert.h"
#include "CountingAllocator.h"
#include "aax/AaxFakeDescriptionHost.h"
#include "aax/AaxFakeHost.h"
#include "aax/AaxTestHost.h"
#include "libsrc/aax/AAX_CString.h"
#include "libsrc/aax/AAX_CreateProcs.h"
#include "libsrc/aax/AAX_Description.h"
#include "libsrc/aax/AAX_Exports.h"
#include "libsrc/aax/AAX_VCollection.h"
#include "platform/PlugWrap/JUCE/JuceWrapFilter.h"
#include "platform/PlugWrap/JUCE/aax/AaxAdapter.h"
#include "plugin-demo/DemoApp.h"

// The description test's stand-ins are not linked here; the fake description host names them.
sFakeProcs gFakeProcs;

// The C library's allocation functions, counted apart from operator new (which calls malloc
// itself) while the counting allocator counts; the sanitizers bring their own.
namespace mallocs {
std::atomic<long> gCalls{0};
}
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && defined(__GLIBC__)
extern "C" {
void* __libc_malloc(size_t);
void* __libc_realloc(void*, size_t);
void* __libc_calloc(size_t, size_t);
void* malloc(size_t n)
{
    if (testalloc::counts())
        mallocs::gCalls.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
void* realloc(void* p, size_t n)
{
    if (testalloc::counts())
        mallocs::gCalls.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
void* calloc(size_t n, size_t size)
{
    if (testalloc::counts())
        mallocs::gCalls.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}
}
#define PELMOR_MALLOC_COUNTED 1
#endif

namespace {

const std::set<std::string> kEntryPoints = {"ACFStartup",       "ACFShutdown",        "ACFRegisterPlugin",
                                            "ACFRegisterComponent", "ACFGetClassFactory", "ACFGetSDKVersion",
                                            "ACFCanUnloadNow"};

// The names a shared library defines in its dynamic symbol table.
std::set<std::string> definedDynamicSymbols(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::set<std::string> names;
    if (bytes.size() < sizeof(Elf64_Ehdr))
        return names;
    const auto* header = reinterpret_cast<const Elf64_Ehdr*>(bytes.data());
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(bytes.data() + header->e_shoff);
    for (int i = 0; i < header->e_shnum; ++i) {
        if (sections[i].sh_type != SHT_DYNSYM)
            continue;
        const char* strings = bytes.data() + sections[sections[i].sh_link].sh_offset;
        const auto* symbols = reinterpret_cast<const Elf64_Sym*>(bytes.data() + sections[i].sh_offset);
        for (size_t s = 0; s < sections[i].sh_size / sizeof(Elf64_Sym); ++s) {
            const int binding = ELF64_ST_BIND(symbols[s].st_info);
            if (symbols[s].st_shndx != SHN_UNDEF && (binding == STB_GLOBAL || binding == STB_WEAK))
                names.insert(strings + symbols[s].st_name);
        }
    }
    return names;
}

TEST(AaxPluginLibrary, ExportsExactlyTheSevenEntryPoints)
{
    EXPECT_EQ(definedDynamicSymbols(PELMOR_AAX_SO), kEntryPoints);

    void* library = dlopen(PELMOR_AAX_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    for (const std::string& name : kEntryPoints)
        EXPECT_NE(dlsym(library, name.c_str()), nullptr) << name;
    EXPECT_EQ(dlsym(library, "DescribeEffects"), nullptr);
    EXPECT_EQ(dlsym(library, "createPluginFilter"), nullptr);

    auto version = reinterpret_cast<int32_t (*)(uint64_t*)>(dlsym(library, "ACFGetSDKVersion"));
    auto canUnload = reinterpret_cast<int32_t (*)()>(dlsym(library, "ACFCanUnloadNow"));
    auto registerPlugin = reinterpret_cast<int32_t (*)(IACFUnknown*, IACFUnknown**)>(dlsym(library, "ACFRegisterPlugin"));
    ASSERT_TRUE(version && canUnload && registerPlugin);
    uint64_t value = 0;
    EXPECT_EQ(version(&value), 0);
    EXPECT_EQ(value, kPelmorAAX_SDKVersion);
    // Registration through the library over a recording host reaches the host's definition.
    {
        cFakeDescriptionHost host;
        IACFUnknown* definition = nullptr;
        EXPECT_EQ(registerPlugin(host.Root(), &definition), AAX_SUCCESS);
        EXPECT_NE(definition, nullptr);
        if (definition)
            definition->Release();
        EXPECT_EQ(std::count(host.log.begin(), host.log.end(), "effect1.AddProcPointer(proc, 0)"), 1);
        // The library's own effect, made, initialised and let go as a host does; the library
        // can then be unloaded.
        auto* effect = host.Find<cFakeDescriptionHost::cEffect>("effect1");
        ASSERT_NE(effect, nullptr);
        // Each object comes with no reference: the host's first AddRef makes it 1 and its last
        // Release frees it.
        for (int32_t proc : {PelmorAAX::kProcIDEffectParameters, PelmorAAX::kProcIDEffectGUI}) {
            auto create = reinterpret_cast<IACFUnknown* (*)()>(effect->procs[proc]);
            ASSERT_NE(create, nullptr);
            IACFUnknown* made = create();
            ASSERT_NE(made, nullptr);
            EXPECT_GT(canUnload(), 0);
            EXPECT_EQ(made->AddRef(), 1u) << proc;
            cFakeHost effectHost;
            void* face = nullptr;
            if (proc == PelmorAAX::kProcIDEffectParameters) {
                ASSERT_EQ(made->QueryInterface(IID_AAX_EffectParameters1, &face), 0);
                auto* parameters = static_cast<AAX_IACFEffectParameters*>(face);
                EXPECT_EQ(parameters->Initialize(&effectHost), AAX_SUCCESS);
                int32_t count = 0;
                EXPECT_EQ(parameters->GetNumberOfParameters(&count), AAX_SUCCESS);
                EXPECT_GT(count, 1);
                EXPECT_EQ(parameters->Uninitialize(), AAX_SUCCESS);
                EXPECT_EQ(parameters->Release(), 1u);
            } else {
                ASSERT_EQ(made->QueryInterface(IID_AAX_EffectGUI, &face), 0);
                auto* gui = static_cast<AAX_IACFEffectGUI*>(face);
                EXPECT_EQ(gui->Initialize(&effectHost), AAX_SUCCESS);
                EXPECT_EQ(gui->Uninitialize(), AAX_SUCCESS);
                EXPECT_EQ(gui->Release(), 1u);
            }
            EXPECT_EQ(made->Release(), 0u) << proc;
            EXPECT_EQ(canUnload(), 0) << proc;
        }
    }
    EXPECT_EQ(canUnload(), 0);
    dlclose(library);
}

// A host that quits while an instance still lives (it never released it) must exit normally.
TEST(AaxPluginLibrary, AHostThatQuitsWithALiveInstanceExitsCleanly)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            void* library = dlopen(PELMOR_AAX_SO, RTLD_NOW | RTLD_LOCAL);
            auto registerPlugin = library ? reinterpret_cast<int32_t (*)(IACFUnknown*, IACFUnknown**)>(
                                                dlsym(library, "ACFRegisterPlugin"))
                                          : nullptr;
            if (!registerPlugin)
                std::_Exit(3);
            auto* host = new cFakeDescriptionHost;  // a host quitting frees nothing
            IACFUnknown* definition = nullptr;
            if (registerPlugin(host->Root(), &definition) != AAX_SUCCESS)
                std::_Exit(4);
            auto* effect = host->Find<cFakeDescriptionHost::cEffect>("effect1");
            auto create = effect ? reinterpret_cast<IACFUnknown* (*)()>(effect->procs[PelmorAAX::kProcIDEffectParameters])
                                 : nullptr;
            IACFUnknown* made = create ? create() : nullptr;
            void* face = nullptr;
            if (!made || made->AddRef() == 0 || made->QueryInterface(IID_AAX_EffectParameters1, &face) != 0)
                std::_Exit(5);
            if (static_cast<AAX_IACFEffectParameters*>(face)->Initialize(new cFakeHost) != AAX_SUCCESS)
                std::_Exit(6);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

class cAlerts : public iAlertHandler {
public:
    bool showAlert(const std::string&, const std::string& text) override
    {
        texts.push_back(text);
        return true;
    }
    std::vector<std::string> texts;
};

using tCreate = IACFUnknown* (*)();

class AaxPluginTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::filesystem::exists(std::string(PELMOR_DEMO_APP_DIR) + "/Params.csv"))
            GTEST_SKIP() << "demo content not installed";
        resetAlertStateForTesting();
        setAlertHandler(&fAlerts);
        demoapp::useDemoAppDomains(fFolders);
        fHost.controller.inputFormat = PelmorAAX::kStemFormatStereo;
        fHost.controller.outputFormat = PelmorAAX::kStemFormatStereo;
        fHost.controller.inputFormatResult = AAX_SUCCESS;
        fHost.controller.outputFormatResult = AAX_SUCCESS;
        fBaseObjects = CACFUnknown::GetActiveObjectCount();
        // The procedures as registration hands them to the host.
        cFakeDescriptionHost description;
        {
            AAX_VCollection collection(description.Root());
            ASSERT_EQ(DescribeEffects(&collection), AAX_SUCCESS);
        }
        auto* effect = description.Find<cFakeDescriptionHost::cEffect>("effect1");
        ASSERT_NE(effect, nullptr);
        fCreateEffect = reinterpret_cast<tCreate>(effect->procs[PelmorAAX::kProcIDEffectParameters]);
        fCreateGUI = reinterpret_cast<tCreate>(effect->procs[PelmorAAX::kProcIDEffectGUI]);
        ASSERT_TRUE(fCreateEffect && fCreateGUI);
    }
    void TearDown() override
    {
        for (AAX_IACFEffectParameters* effect : fEffects) {
            effect->Uninitialize();
            effect->Release();
        }
        fEffects.clear();
        if (!IsSkipped()) {
            EXPECT_EQ(CACFUnknown::GetActiveObjectCount(), fBaseObjects);
        }
        setAlertHandler(nullptr);
        resetAlertStateForTesting();
        setPelmorDomainOverrides({});
        releasePelmorGlobalsReference();
    }

    // An object through a registered procedure, as the host holds it: its first reference,
    // through its face.
    template <class Face>
    static Face* createFace(tCreate create, const AAX_GUID& iid)
    {
        IACFUnknown* made = create();
        if (!made)
            return nullptr;
        made->AddRef();
        void* face = nullptr;
        EXPECT_EQ(made->QueryInterface(iid, &face), 0);
        made->Release();
        return static_cast<Face*>(face);
    }

    // A new effect through the registered procedure, initialised over the recording host.
    AaxProcessor& make()
    {
        auto* effect = createFace<AAX_IACFEffectParameters>(fCreateEffect, IID_AAX_EffectParameters4);
        EXPECT_NE(effect, nullptr);
        fEffects.push_back(effect);
        EXPECT_EQ(effect->Initialize(&fHost), AAX_SUCCESS);
        return *dynamic_cast<AaxProcessor*>(effect);
    }

    static JuceWrapFilter& filterOf(AaxProcessor& effect) { return dynamic_cast<JuceWrapFilter&>(effect.getProcessor()); }

    static bool waitForKit(AaxProcessor& effect) { return demoapp::waitForKit(filterOf(effect)); }

    static std::string parameterID(AaxProcessor& effect, const char* name)
    {
        juce::AudioProcessor& processor = effect.getProcessor();
        for (int i = 0; i < processor.getNumParameters(); ++i)
            if (processor.getParameterName(i) == name)
                return std::to_string(i);
        return {};
    }

    // The state chunk as a host saves it: size first, then a buffer of that size.
    static std::vector<uint8_t> saveState(AaxProcessor& effect, int32_t* result = nullptr)
    {
        uint32_t size = 0;
        EXPECT_EQ(effect.GetChunkSize(kAAX_StateChunkID, &size), AAX_SUCCESS);
        std::vector<uint8_t> record(sizeof(AAX_PlugInChunkHeader) + size + 64, 0xEE);
        auto* chunk = reinterpret_cast<AAX_PlugInChunk*>(record.data());
        chunk->fSize = static_cast<int32_t>(size);
        const int32_t got = effect.GetChunk(kAAX_StateChunkID, chunk);
        if (result)
            *result = got;
        EXPECT_EQ(chunk->fSize, static_cast<int32_t>(size));
        // Nothing past the size the host was told.
        for (size_t i = sizeof(AAX_PlugInChunkHeader) + size; i < record.size(); ++i)
            EXPECT_EQ(record[i], 0xEE) << i;
        record.resize(sizeof(AAX_PlugInChunkHeader) + size);
        return record;
    }

    globalstest::cGlobalsFolders fFolders;
    cAlerts fAlerts;
    cFakeHost fHost;
    int32_t fBaseObjects = 0;
    tCreate fCreateEffect = nullptr;
    tCreate fCreateGUI = nullptr;
    std::vector<AAX_IACFEffectParameters*> fEffects;
};

// One host process call over our own buffers: 2 main and 16 aux outputs.
struct sHostBuffers {
    static constexpr int kChannels = 18;
    explicit sHostBuffers(AaxProcessor* effect, int frames) : length(frames), owner(effect)
    {
        for (auto& channel : channels)
            channel.assign(static_cast<size_t>(frames), 0.0f);
        for (int c = 0; c < kChannels; ++c)
            pointers[c] = channels[c].data();
        context.audioIn = nullptr;
        context.audioOut = pointers;
        context.bufferLength = &length;
        context.bypass = &bypass;
        context.midi = &node;
        context.privateData = &owner;
    }
    void run(std::vector<sAaxMidiPacket> events = {})
    {
        packets = std::move(events);
        node = {static_cast<uint32_t>(packets.size()), packets.data()};
        void* instances[] = {&context};
        PelmorAAX_NativeProcess(instances, instances + 1);
    }
    float peak(int channel) const
    {
        float top = 0.0f;
        for (float v : channels[channel])
            top = std::max(top, std::abs(v));
        return top;
    }

    int32_t length;
    int32_t bypass = 0;
    void* owner;
    std::vector<float> channels[kChannels];
    float* pointers[kChannels];
    std::vector<sAaxMidiPacket> packets;
    sAaxMidiNode node{};
    sAaxProcessContext context{};
};

TEST_F(AaxPluginTest, InitialisationConfiguresStereoPlusTheAuxStemsAndExposesTheParameters)
{
    AaxProcessor& effect = make();
    EXPECT_EQ(effect.getNumInputs(), 2);
    EXPECT_EQ(effect.getNumOutputs(), 18);
    EXPECT_EQ(effect.getSampleRate(), 48000.0);
    EXPECT_EQ(effect.getProcessor().getTotalNumOutputChannels(), 18);
    EXPECT_TRUE(fHost.log.Has("Controller.SetSignalLatency " + std::to_string(effect.getProcessor().getLatencySamples())));

    int32_t count = 0;
    ASSERT_EQ(effect.GetNumberOfParameters(&count), AAX_SUCCESS);
    EXPECT_EQ(count, effect.getProcessor().getNumParameters() + 1);
    AAX_CString id;
    EXPECT_EQ(effect.GetParameterIDFromIndex(0, &id), AAX_SUCCESS);
    EXPECT_STREQ(id.Get(), kAAX_MasterBypassID);
    // The host's bypass reaches the process procedure through the bypass port, once also after
    // the host initialised the instance again.
    const std::string bypassPost = "Controller.PostPacket " + std::to_string(PelmorAAX::kFieldBypassPort) + " 4";
    for (int round = 0; round < 2; ++round) {
        if (round == 1) {
            effect.Uninitialize();
            fHost.log.calls.clear();
            ASSERT_EQ(effect.Initialize(&fHost), AAX_SUCCESS);
            // The host's new controller hears the latency too.
            EXPECT_TRUE(fHost.log.Has("Controller.SetSignalLatency " + std::to_string(effect.getProcessor().getLatencySamples())));
        }
        fHost.log.calls.clear();
        EXPECT_EQ(effect.UpdateParameterNormalizedValue(kAAX_MasterBypassID, round == 0 ? 1.0 : 0.0, 0), AAX_SUCCESS);
        EXPECT_EQ(effect.DispatchParameterPackets(), AAX_SUCCESS);
        EXPECT_EQ(std::count(fHost.log.calls.begin(), fHost.log.calls.end(), bypassPost), 1) << round;
    }

    // A processor parameter by its decimal index: name, value both ways, and values from the
    // host that are not finite or out of range never reach the processor.
    const std::string pan = parameterID(effect, "Snare Pan");
    ASSERT_FALSE(pan.empty());
    AAX_CString name;
    EXPECT_EQ(effect.GetParameterName(pan.c_str(), &name), AAX_SUCCESS);
    EXPECT_STREQ(name.Get(), "Snare Pan");
    EXPECT_EQ(effect.UpdateParameterNormalizedValue(pan.c_str(), 0.25, 0), AAX_SUCCESS);
    const int index = std::stoi(pan);
    EXPECT_FLOAT_EQ(effect.getProcessor().getParameter(index), 0.25f);
    for (double bad : {std::nan(""), HUGE_VAL, -0.5, 1.5}) {
        effect.UpdateParameterNormalizedValue(pan.c_str(), bad, 0);
        effect.SetParameterNormalizedValue(pan.c_str(), bad);
        EXPECT_FLOAT_EQ(effect.getProcessor().getParameter(index), 0.25f) << bad;
    }
    double value = 0.0;
    EXPECT_EQ(effect.GetParameterNormalizedValue(pan.c_str(), &value), AAX_SUCCESS);
    EXPECT_DOUBLE_EQ(value, 0.25);
    // Values are shown as the product shows them, cut to the host's room.
    const std::string shown = filterOf(effect).getParameterTextByValue(index, 0.9f).toStdString();
    ASSERT_GT(shown.size(), 1u);
    AAX_CString text;
    EXPECT_EQ(effect.GetParameterStringFromValue(pan.c_str(), 0.9, &text, 32), AAX_SUCCESS);
    EXPECT_EQ(text.Get(), shown);
    EXPECT_EQ(effect.GetParameterStringFromValue(pan.c_str(), 0.9, &text, 1), AAX_SUCCESS);
    EXPECT_EQ(text.Get(), shown.substr(0, 1));
    EXPECT_EQ(effect.GetParameterStringFromValue(pan.c_str(), std::nan(""), &text, 32), AAX_ERROR_INVALID_STRING_CONVERSION);
    EXPECT_EQ(effect.GetParameterNormalizedValue("99999", &value), AAX_ERROR_INVALID_PARAMETER_ID);
    EXPECT_TRUE(fAlerts.texts.empty());
}

TEST_F(AaxPluginTest, ParametersReachTheHostWithTheProductsStepsAndShortNames)
{
    AaxProcessor& effect = make();
    const std::string mute = parameterID(effect, "Kick Mute");
    const std::string volume = parameterID(effect, "Kick Volume");
    ASSERT_FALSE(mute.empty());
    ASSERT_FALSE(volume.empty());
    // Switches step and show as switches; fine controls are continuous.
    struct sCase {
        std::string id;
        int32_t steps;  // 0: more than 1000
        int32_t type;
        std::string atZero, atOne;
    };
    const sCase cases[] = {
        {kAAX_MasterBypassID, 2, 0, "bypass", "on"},
        {mute, 2, 0, "Off", "On"},
        {volume, 0, 1, "", ""},
    };
    for (const sCase& c : cases) {
        int32_t steps = 0, type = -1;
        EXPECT_EQ(effect.GetParameterNumberOfSteps(c.id.c_str(), &steps), AAX_SUCCESS);
        EXPECT_EQ(effect.GetParameterType(c.id.c_str(), &type), AAX_SUCCESS);
        if (c.steps)
            EXPECT_EQ(steps, c.steps) << c.id;
        else
            EXPECT_GT(steps, 1000) << c.id;
        EXPECT_EQ(type, c.type) << c.id;
        if (c.atZero.empty())
            continue;
        AAX_CString text;
        EXPECT_EQ(effect.GetParameterStringFromValue(c.id.c_str(), 0.0, &text, 32), AAX_SUCCESS);
        EXPECT_STREQ(text.Get(), c.atZero.c_str()) << c.id;
        EXPECT_EQ(effect.GetParameterStringFromValue(c.id.c_str(), 1.0, &text, 32), AAX_SUCCESS);
        EXPECT_STREQ(text.Get(), c.atOne.c_str()) << c.id;
    }
    // The parameter's own value text has three decimals.
    ASSERT_EQ(effect.UpdateParameterNormalizedValue(volume.c_str(), 0.2, 0), AAX_SUCCESS);
    AAX_CString shown;
    EXPECT_EQ(effect.GetParameterValueString(volume.c_str(), &shown, 32), AAX_SUCCESS);
    EXPECT_STREQ(shown.Get(), "0.200");
    // Every name fits the host's 31 characters and has a four-character short form, which the
    // host gets wherever the full name does not fit.
    int32_t count = 0;
    ASSERT_EQ(effect.GetNumberOfParameters(&count), AAX_SUCCESS);
    for (int32_t i = 1; i < count; ++i) {
        const std::string id = std::to_string(i - 1);
        AAX_CString name, shortName;
        EXPECT_EQ(effect.GetParameterName(id.c_str(), &name), AAX_SUCCESS);
        EXPECT_LE(name.Length(), 31u) << name.Get();
        if (name.Length() <= 8)
            continue;
        EXPECT_EQ(effect.GetParameterNameOfLength(id.c_str(), &shortName, 8), AAX_SUCCESS);
        EXPECT_EQ(std::string(shortName.Get()), std::string(name.Get()).substr(0, 4)) << name.Get();
    }
}

TEST_F(AaxPluginTest, TheProductsOwnEditsReachTheHostsAutomation)
{
    AaxProcessor& effect = make();
    const std::string pan = parameterID(effect, "Snare Pan");
    ASSERT_FALSE(pan.empty());
    JuceWrapFilter& filter = filterOf(effect);
    const int index = std::stoi(pan);
    filter.beginEditParam(index);
    filter.setEditParam(index, 0.75f);
    filter.endEditParam(index);
    EXPECT_TRUE(fHost.log.Has("Automation.Touch " + pan));
    EXPECT_TRUE(fHost.log.Has("Automation.Request " + pan + " 0.750"));
    EXPECT_TRUE(fHost.log.Has("Automation.Release " + pan));
    // The host's answer sets the processor without asking the host again.
    const size_t requests = std::count_if(fHost.log.calls.begin(), fHost.log.calls.end(),
                                          [](const std::string& c) { return c.rfind("Automation.Request", 0) == 0; });
    EXPECT_EQ(effect.UpdateParameterNormalizedValue(pan.c_str(), 0.75, 0), AAX_SUCCESS);
    EXPECT_EQ(std::count_if(fHost.log.calls.begin(), fHost.log.calls.end(),
                            [](const std::string& c) { return c.rfind("Automation.Request", 0) == 0; }),
              static_cast<long>(requests));
    // Gone after Uninitialize: nothing reaches a host that let go.
    effect.Uninitialize();
    const size_t calls = fHost.log.calls.size();
    filter.setEditParam(index, 0.5f);
    EXPECT_EQ(fHost.log.calls.size(), calls);
}

// The window writes a control's row, whose listener tells the host, and then reports the same
// change as its gesture's: the host's automation is asked for each value once.
TEST_F(AaxPluginTest, AChangeFromTheWindowReachesTheHostsAutomationOnce)
{
    AaxProcessor& effect = make();
    const std::string pan = parameterID(effect, "Snare Pan");
    ASSERT_FALSE(pan.empty());
    auto* instance = dynamic_cast<cPelmorInstance*>(filterOf(effect).getProxy()->getCurrentPlug());
    ASSERT_NE(instance, nullptr);
    Model::iStore& store = *instance->getStore();
    const int32_t row = store.find("Snare Pan");
    ASSERT_GE(row, 0);
    fHost.log.calls.clear();
    instance->beginEditAutomationParam(row);
    for (const float value : {0.625f, 0.75f}) {
        store.setFloat(row, value);
        instance->setEditAutomationParam(row, value);
    }
    instance->endEditAutomationParam(row);
    // (Each request comes with a touch and release of its own, nested in the gesture's.)
    std::vector<std::string> requests;
    std::copy_if(fHost.log.calls.begin(), fHost.log.calls.end(), std::back_inserter(requests),
                 [](const std::string& c) { return c.rfind("Automation.Request", 0) == 0; });
    EXPECT_EQ(requests, (std::vector<std::string>{"Automation.Request " + pan + " 0.625",
                                                  "Automation.Request " + pan + " 0.750"}));
    ASSERT_FALSE(fHost.log.calls.empty());
    EXPECT_EQ(fHost.log.calls.front(), "Automation.Touch " + pan);
    EXPECT_EQ(fHost.log.calls.back(), "Automation.Release " + pan);
}

TEST_F(AaxPluginTest, TheChannelSetUpFollowsTheHostsStemFormats)
{
    struct sCase {
        int32_t inputFormat, inputResult, outputFormat, outputResult;
        int inputs, outputs;
    };
    const sCase cases[] = {
        {PelmorAAX::kStemFormatStereo, AAX_SUCCESS, PelmorAAX::kStemFormatStereo, AAX_SUCCESS, 2, 18},
        {PelmorAAX::kStemFormatMono, AAX_SUCCESS, PelmorAAX::kStemFormatMono, AAX_SUCCESS, 1, 17},
        // Refused queries and codes that are no stem format: no inputs, the aux stems only.
        {PelmorAAX::kStemFormatStereo, AAX_ERROR_NULL_OBJECT, PelmorAAX::kStemFormatStereo, AAX_ERROR_NULL_OBJECT, 0, 16},
        {2, AAX_SUCCESS, 18, AAX_SUCCESS, 0, 16},
    };
    for (const sCase& c : cases) {
        fHost.controller.inputFormat = c.inputFormat;
        fHost.controller.inputFormatResult = c.inputResult;
        fHost.controller.outputFormat = c.outputFormat;
        fHost.controller.outputFormatResult = c.outputResult;
        AaxProcessor& effect = make();
        EXPECT_EQ(effect.getNumInputs(), c.inputs) << c.inputFormat;
        EXPECT_EQ(effect.getNumOutputs(), c.outputs) << c.outputFormat;
        EXPECT_EQ(effect.getProcessor().getTotalNumOutputChannels(), c.outputs);
        // The host's channel set-up field runs it again with what the host answers now.
        fHost.controller.outputFormatResult = AAX_SUCCESS;
        fHost.controller.outputFormat = PelmorAAX::kStemFormatStereo;
        int32_t ones[2] = {};
        EXPECT_EQ(effect.InitializeDataField(AaxProcessor::kFieldChannelSetUp, ones, sizeof ones), AAX_SUCCESS);
        EXPECT_EQ(effect.getNumOutputs(), 18);
    }
}

// The host sets up channels on its own thread while the instance plays on the processing
// thread: the set-up it already has changes nothing, a new one never shows the processing side
// half-built channels.
TEST_F(AaxPluginTest, TheHostSetsUpChannelsWhileTheInstanceProcesses)
{
    fHost.log.muted = true;
    AaxProcessor& effect = make();
    fHost.log.muted = false;
    ASSERT_TRUE(waitForKit(effect));
    int32_t ones[2] = {};
    EXPECT_EQ(effect.InitializeDataField(AaxProcessor::kFieldChannelSetUp, ones, sizeof ones), AAX_SUCCESS);
    EXPECT_FALSE(fHost.log.Has("Controller.SetSignalLatency " + std::to_string(effect.getProcessor().getLatencySamples())))
        << "the same set-up prepared the processor again";
    EXPECT_EQ(ones[1], 1);

    fHost.log.muted = true;
    std::atomic<bool> stop{false};
    std::atomic<long> blocks{0};
    std::thread processing([&] {
        sHostBuffers host(&effect, 512);
        const sAaxMidiPacket snare{0, 3, {0x90, 38, 110, 0}, 0};
        while (!stop) {
            host.run(blocks % 50 == 0 ? std::vector<sAaxMidiPacket>{snare} : std::vector<sAaxMidiPacket>{});
            ++blocks;
        }
    });
    const auto end = std::chrono::steady_clock::now() + aaxtest::threadLoopTime();
    long setUps = 0;
    while (std::chrono::steady_clock::now() < end) {
        // Mono and stereo in turn, each set up twice.
        fHost.controller.outputFormat = (setUps / 2) % 2 ? PelmorAAX::kStemFormatMono : PelmorAAX::kStemFormatStereo;
        if (effect.InitializeDataField(AaxProcessor::kFieldChannelSetUp, ones, sizeof ones) != AAX_SUCCESS)
            break;
        ++setUps;
    }
    stop = true;
    processing.join();
    fHost.log.muted = false;
    EXPECT_GT(setUps, 2);
    EXPECT_GT(blocks.load(), 2);
    // Still plays after it all.
    fHost.controller.outputFormat = PelmorAAX::kStemFormatStereo;
    ASSERT_EQ(effect.InitializeDataField(AaxProcessor::kFieldChannelSetUp, ones, sizeof ones), AAX_SUCCESS);
    EXPECT_EQ(effect.getNumOutputs(), 18);
    sHostBuffers host(&effect, 512);
    float peak = 0.0f;
    for (int b = 0; b < effect.getProcessor().getLatencySamples() / 512 + 40; ++b) {
        host.run(b == 0 ? std::vector<sAaxMidiPacket>{{0, 3, {0x90, 38, 110, 0}, 0}} : std::vector<sAaxMidiPacket>{});
        peak = std::max(peak, host.peak(0));
    }
    EXPECT_GT(peak, 0.01f);
}

TEST_F(AaxPluginTest, DataFieldsCheckTheHostsBlock)
{
    AaxProcessor& effect = make();
    struct sCase {
        uint32_t field;
        uint32_t size;
        bool null;
        int32_t result;
    };
    const sCase cases[] = {
        {PelmorAAX::kFieldPrivateData, 8, false, AAX_SUCCESS},
        {PelmorAAX::kFieldPrivateData, 4, false, AAX_ERROR_ARGUMENT_BUFFER_OVERFLOW},
        {PelmorAAX::kFieldPrivateData, 8, true, AAX_ERROR_NULL_ARGUMENT},
        {AaxProcessor::kFieldChannelSetUp, 10, false, AAX_SUCCESS},
        {AaxProcessor::kFieldChannelSetUp, 8, true, AAX_ERROR_NULL_ARGUMENT},
    };
    for (const sCase& c : cases) {
        uint8_t block[16];
        std::memset(block, 0xEE, sizeof block);
        EXPECT_EQ(effect.InitializeDataField(c.field, c.null ? nullptr : block, c.size), c.result) << c.field << " " << c.size;
        if (c.result != AAX_SUCCESS) {
            EXPECT_EQ(block[0], 0xEE);
            continue;
        }
        if (c.field == PelmorAAX::kFieldPrivateData) {
            void* address = nullptr;
            std::memcpy(&address, block, sizeof address);
            EXPECT_EQ(address, &effect);
        } else {
            // Whole int32 ones only, nothing past the block.
            int32_t ones[2];
            std::memcpy(ones, block, sizeof ones);
            EXPECT_EQ(ones[0], 1);
            EXPECT_EQ(ones[1], 1);
            EXPECT_EQ(block[8], 0xEE);
        }
        EXPECT_EQ(block[c.size], 0xEE);
    }
    EXPECT_EQ(effect.getNumOutputs(), 18);
}

TEST_F(AaxPluginTest, ANoteFromTheMidiNodePlaysTheKitWithoutAllocating)
{
    // The counter sees the C library's allocations too, which the framework's buffers use.
    mallocs::gCalls = 0;
    testalloc::gCounting = true;
    void* probe = std::malloc(24);
    asm volatile("" : : "r"(probe) : "memory");
    probe = std::realloc(probe, 4096);
    asm volatile("" : : "r"(probe) : "memory");
    testalloc::gCounting = false;
    std::free(probe);
#ifdef PELMOR_MALLOC_COUNTED
    EXPECT_EQ(mallocs::gCalls.load(), 2);
#endif

    // A playing transport whose answers allocate nothing of the test's.
    fHost.transport.succeed = true;
    fHost.log.muted = true;
    AaxProcessor& effect = make();
    ASSERT_TRUE(waitForKit(effect));
    // Host buffers larger than the prepared block: the instance plays them in slices, the note
    // falling in the second.
    constexpr int kFrames = AaxProcessor::kBlockSize * 2 + 452;
    sHostBuffers host(&effect, kFrames);
    const int blocks = effect.getProcessor().getLatencySamples() / kFrames + 16;
    std::vector<float> peaks(sHostBuffers::kChannels, 0.0f);
    const sAaxMidiPacket snare{AaxProcessor::kBlockSize + 100, 3, {0x90, 38, 110, 0}, 0};
    // Damaged packets are skipped: no length, a length past the bytes, a time far outside.
    const std::vector<sAaxMidiPacket> noise = {{0, 0, {0x90, 36, 100, 0}, 0},
                                               {0, 200, {0x90, 36, 100, 0}, 0},
                                               {0xFFFFFFFFu, 3, {0x80, 38, 0, 0}, 0}};
    host.run(noise);  // warm-up, and the damaged events must not sound a kick
    const std::vector<sAaxMidiPacket> first = {snare};
    const std::vector<sAaxMidiPacket> none;
    testalloc::gAllocations = 0;
    mallocs::gCalls = 0;
    testalloc::gOnlyThread = std::this_thread::get_id();
    for (int b = 0; b < blocks; ++b) {
        host.packets = b == 0 ? first : none;  // copied outside the count
        host.node = {static_cast<uint32_t>(host.packets.size()), host.packets.data()};
        void* instances[] = {&host.context};
        testalloc::gCounting = true;
        PelmorAAX_NativeProcess(instances, instances + 1);
        testalloc::gCounting = false;
        for (int c = 0; c < sHostBuffers::kChannels; ++c)
            peaks[c] = std::max(peaks[c], host.peak(c));
    }
    testalloc::gOnlyThread = std::thread::id();
    fHost.log.muted = false;
    EXPECT_EQ(testalloc::gAllocations.load(), 0);
    EXPECT_EQ(mallocs::gCalls.load(), 0);
    EXPECT_TRUE(filterOf(effect).getTransportCache().isPlaying);
    EXPECT_GT(peaks[0], 0.01f);  // the main mix
    EXPECT_GT(peaks[3], 0.01f);  // the snare's aux stem
    EXPECT_EQ(peaks[2], 0.0f);   // no kick
    EXPECT_TRUE(fAlerts.texts.empty());
}

TEST_F(AaxPluginTest, TwoInstancesPlaySideBySideInOneProcessCall)
{
    fHost.transport.fOffers.clear();
    AaxProcessor& a = make();
    AaxProcessor& b = make();
    ASSERT_TRUE(waitForKit(a) && waitForKit(b));
    constexpr int kFrames = 512;
    sHostBuffers hostA(&a, kFrames), hostB(&b, kFrames);
    const int blocks = a.getProcessor().getLatencySamples() / kFrames + 40;
    std::vector<float> peaksA(sHostBuffers::kChannels, 0.0f), peaksB(sHostBuffers::kChannels, 0.0f);
    // The snare to the first instance, the kick to the second, in the same host call.
    const sAaxMidiPacket snare{0, 3, {0x90, 38, 110, 0}, 0};
    const sAaxMidiPacket kick{0, 3, {0x90, 36, 110, 0}, 0};
    for (int i = 0; i < blocks; ++i) {
        hostA.packets = i == 0 ? std::vector<sAaxMidiPacket>{snare} : std::vector<sAaxMidiPacket>{};
        hostB.packets = i == 0 ? std::vector<sAaxMidiPacket>{kick} : std::vector<sAaxMidiPacket>{};
        hostA.node = {static_cast<uint32_t>(hostA.packets.size()), hostA.packets.data()};
        hostB.node = {static_cast<uint32_t>(hostB.packets.size()), hostB.packets.data()};
        void* instances[] = {&hostA.context, &hostB.context};
        PelmorAAX_NativeProcess(instances, instances + 2);
        for (int c = 0; c < sHostBuffers::kChannels; ++c) {
            peaksA[c] = std::max(peaksA[c], hostA.peak(c));
            peaksB[c] = std::max(peaksB[c], hostB.peak(c));
        }
    }
    EXPECT_GT(peaksA[3], 0.01f);  // the snare stem of the first
    EXPECT_EQ(peaksA[2], 0.0f);
    EXPECT_GT(peaksB[2], 0.01f);  // the kick stem of the second
    EXPECT_EQ(peaksB[3], 0.0f);
    EXPECT_TRUE(fAlerts.texts.empty());
}

TEST_F(AaxPluginTest, TheHostsTransportReachesTheProcessorAtEachSlice)
{
    AaxProcessor& effect = make();
    JuceWrapFilter& filter = filterOf(effect);
    sHostBuffers host(&effect, 64);
    // Position queries the host refuses give the processor no position.
    host.run();
    EXPECT_FALSE(filter.getTransportCache().isPlaying);
    fHost.transport.succeed = true;
    host.run();
    const sTransportCache& cache = filter.getTransportCache();
    EXPECT_EQ(cache.bpm, 120.0);
    EXPECT_EQ(cache.timeSigNumerator, 7);
    EXPECT_EQ(cache.timeSigDenominator, 8);
    EXPECT_TRUE(cache.isPlaying);
    EXPECT_EQ(cache.timeInSamples, 44100);
    EXPECT_TRUE(cache.isLooping);
    EXPECT_DOUBLE_EQ(cache.ppqLoopStart, 1.0 / 960000.0);
    EXPECT_DOUBLE_EQ(cache.ppqLoopEnd, 2.0 / 960000.0);
    // One quarter note, moved on by the block just played.
    EXPECT_NEAR(cache.ppqPosition, 1.0 + 64.0 / 48000.0 * 2.0, 1e-9);
}

// Where the play head puts the processor: the stopped position while the transport stands,
// the sample position while it plays or when the host has no stopped position; a position the
// host refuses leaves the tempo and meter.
TEST_F(AaxPluginTest, ThePlayHeadTakesTheStoppedPositionWhileTheTransportStands)
{
    struct sCase {
        const char* what;
        bool playing;
        bool secondTransport;  // the version with the stopped position
        bool samplesFail;
        int64_t samples;       // -1: none
    };
    const sCase cases[] = {
        {"playing", true, true, false, 44100 + AaxProcessor::kBlockSize},
        {"stopped", false, true, false, 22050},
        {"stopped, first transport only", false, false, false, 44100},
        {"stopped, no position at all", false, false, true, -1},
    };
    for (const sCase& c : cases) {
        fHost.transport.succeed = true;
        fHost.transport.playing = c.playing;
        fHost.transport.stoppedResult = AAX_SUCCESS;
        fHost.transport.samplePositionFails = c.samplesFail;
        fHost.transport.fOffers.resize(c.secondTransport ? 2 : 1);
        AaxProcessor& effect = make();
        JuceWrapFilter& filter = filterOf(effect);
        // The second slice of a host buffer larger than the prepared block.
        sHostBuffers host(&effect, AaxProcessor::kBlockSize + 64);
        host.run();
        const sTransportCache& cache = filter.getTransportCache();
        EXPECT_EQ(cache.isPlaying, c.playing) << c.what;
        EXPECT_EQ(cache.timeInSamples, c.samples < 0 ? 0 : c.samples) << c.what;
        EXPECT_EQ(cache.bpm, 120.0) << c.what;
        EXPECT_EQ(cache.timeSigNumerator, 7) << c.what;
        EXPECT_EQ(cache.timeSigDenominator, 8) << c.what;
    }
}

TEST_F(AaxPluginTest, InstancesWithoutAProcessorOrBufferAreSkipped)
{
    AaxProcessor& effect = make();
    sHostBuffers host(&effect, 64);
    host.owner = nullptr;
    host.run();
    host.context.privateData = nullptr;
    host.run();
    host.context.privateData = &host.owner;
    host.owner = &effect;
    host.length = 0;
    host.run();
    host.context.audioOut = nullptr;
    host.length = 64;
    host.run();
    PelmorAAX_NativeProcess(nullptr, nullptr);
    EXPECT_EQ(host.peak(0), 0.0f);
}

TEST_F(AaxPluginTest, TheStateChunkRestoresAnotherInstance)
{
    AaxProcessor& a = make();
    int32_t chunks = 0;
    ASSERT_EQ(a.GetNumberOfChunks(&chunks), AAX_SUCCESS);
    EXPECT_EQ(chunks, 2);
    AAX_CTypeID ids[2] = {};
    EXPECT_EQ(a.GetChunkIDFromIndex(0, &ids[0]), AAX_SUCCESS);
    EXPECT_EQ(a.GetChunkIDFromIndex(1, &ids[1]), AAX_SUCCESS);
    EXPECT_EQ(ids[0], kAAX_ControlsChunkID);
    EXPECT_EQ(ids[1], kAAX_StateChunkID);
    AAX_CTypeID none = 0;
    EXPECT_EQ(a.GetChunkIDFromIndex(2, &none), AAX_ERROR_INVALID_CHUNK_INDEX);

    const std::string pan = parameterID(a, "Snare Pan");
    ASSERT_FALSE(pan.empty());
    ASSERT_EQ(a.UpdateParameterNormalizedValue(pan.c_str(), 0.2, 0), AAX_SUCCESS);
    const std::vector<uint8_t> saved = saveState(a);
    const auto* chunk = reinterpret_cast<const AAX_PlugInChunk*>(saved.data());
    ASSERT_GT(chunk->fSize, 4);
    EXPECT_EQ(std::memcmp(AAX_ChunkData(chunk), "PELM", 4), 0);

    AaxProcessor& b = make();
    double value = 0.0;
    b.GetParameterNormalizedValue(pan.c_str(), &value);
    EXPECT_NE(value, 0.2f);
    EXPECT_EQ(b.SetChunk(kAAX_StateChunkID, chunk), AAX_SUCCESS);
    b.GetParameterNormalizedValue(pan.c_str(), &value);
    EXPECT_NEAR(value, 0.2, 1e-6);

    // Sizes that cannot be a state, and a damaged blob, change nothing; the host hears of it.
    std::vector<uint8_t> damaged(saved);
    auto* bad = reinterpret_cast<AAX_PlugInChunk*>(damaged.data());
    AAX_ChunkData(bad)[0] = 'X';
    EXPECT_EQ(b.SetChunk(kAAX_StateChunkID, bad), AAX_ERROR_MALFORMED_CHUNK);
    std::memcpy(damaged.data(), saved.data(), saved.size());
    bad->fSize = chunk->fSize / 2;  // cut off
    EXPECT_EQ(b.SetChunk(kAAX_StateChunkID, bad), AAX_ERROR_MALFORMED_CHUNK);
    for (int32_t size : {0, -1, AaxProcessor::kMaxStateBytes + 1}) {
        bad->fSize = size;
        EXPECT_EQ(b.SetChunk(kAAX_StateChunkID, bad), AAX_ERROR_INCORRECT_CHUNK_SIZE) << size;
    }
    EXPECT_EQ(b.SetChunk(kAAX_StateChunkID, nullptr), AAX_ERROR_NULL_ARGUMENT);
    b.GetParameterNormalizedValue(pan.c_str(), &value);
    EXPECT_NEAR(value, 0.2, 1e-6);
    EXPECT_TRUE(fAlerts.texts.empty());
}

TEST_F(AaxPluginTest, TheStateChunkIsCopiedOnlyAsItsSizeWasReported)
{
    AaxProcessor& effect = make();
    // No size asked for yet: the host must ask first.
    std::vector<uint8_t> record(sizeof(AAX_PlugInChunkHeader) + 64, 0);
    EXPECT_EQ(effect.GetChunk(kAAX_StateChunkID, reinterpret_cast<AAX_PlugInChunk*>(record.data())),
              AAX_ERROR_INCORRECT_CHUNK_SIZE);
    // The state changes between the size query and the copy: the bytes reported are copied.
    uint32_t size = 0;
    ASSERT_EQ(effect.GetChunkSize(kAAX_StateChunkID, &size), AAX_SUCCESS);
    const std::string pan = parameterID(effect, "Snare Pan");
    ASSERT_FALSE(pan.empty());
    effect.UpdateParameterNormalizedValue(pan.c_str(), 0.9, 0);
    record.assign(sizeof(AAX_PlugInChunkHeader) + size + 64, 0xEE);
    auto* chunk = reinterpret_cast<AAX_PlugInChunk*>(record.data());
    EXPECT_EQ(effect.GetChunk(kAAX_StateChunkID, chunk), AAX_SUCCESS);
    EXPECT_EQ(chunk->fSize, static_cast<int32_t>(size));
    for (size_t i = sizeof(AAX_PlugInChunkHeader) + size; i < record.size(); ++i)
        ASSERT_EQ(record[i], 0xEE) << i;
}

TEST_F(AaxPluginTest, TheGuiFindsTheInstancesProcessorAndReportsTheEditorSize)
{
    AaxProcessor& effect = make();
    auto* gui = createFace<AAX_IACFEffectGUI>(fCreateGUI, IID_AAX_EffectGUI);
    ASSERT_NE(gui, nullptr);
    fHost.peer = fEffects.back();
    EXPECT_EQ(gui->Initialize(&fHost), AAX_SUCCESS);
    EXPECT_EQ(dynamic_cast<AaxEditorGUI*>(gui)->getProcessor(), &effect);
    AAX_Point size{};
    EXPECT_EQ(gui->GetViewSize(&size), AAX_SUCCESS);
    EXPECT_GT(size.horz, 0.0f);
    EXPECT_GT(size.vert, 0.0f);
    // No window to show it in: closing is harmless.
    EXPECT_EQ(gui->SetViewContainer(nullptr), AAX_SUCCESS);
    EXPECT_EQ(gui->Uninitialize(), AAX_SUCCESS);
    // The instance may go before this object: nothing of it is kept.
    EXPECT_EQ(dynamic_cast<AaxEditorGUI*>(gui)->getProcessor(), nullptr);
    EXPECT_EQ(gui->GetViewSize(&size), AAX_ERROR_NULL_OBJECT);
    gui->Release();
    fHost.peer = nullptr;
}

}  // namespace
