// The effect-parameters base driven as a host drives it: a test effect with a bypass and a few
// float parameters, a recording fake host behind the controller and the automation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AAX_CBinaryDisplayDelegate.h"
#include "AAX_CBinaryTaperDelegate.h"
#include "AAX_CEffectParameters.h"
#include "AAX_CLinearTaperDelegate.h"
#include "AAX_CNumberDisplayDelegate.h"
#include "AAX_CPacketHandler.h"
#include "AAX_CParameter.h"
#include "AAX_HostWrappers.h"
#include "AaxFakeHost.h"
#include "AaxTestHost.h"
#include "AaxTestSupport.h"

namespace {

using aaxtest::kInf;
using aaxtest::kNaN;

// Plays the host against the effect-parameters base: lookup, automation, packets, chunks,
// notifications, shutdown and threads, and at the end the parameter registry alone. Most tests
// share a fixture that starts a cTestEffect over a fake host and then clears the host's log, so an
// expected log holds what the test itself caused. Setting a value sends a touch, a request and a
// release to the host, and the stored value moves when the test answers with an update. The tests
// outside the fixture manage the effect's references themselves.
std::unique_ptr<AAX_IParameter> floatParameter(const char* id, const char* name, float value = 0.5f)
{
    return std::make_unique<AAX_CParameter<float>>(id, AAX_CString(name), value, AAX_CLinearTaperDelegate<float, 0>(0.f, 1.f),
        AAX_CNumberDisplayDelegate<float, 3, 0>(), true);
}

std::unique_ptr<AAX_IParameter> boolParameter(const char* id)
{
    return std::make_unique<AAX_CParameter<bool>>(id, AAX_CString(id), false, AAX_CBinaryTaperDelegate<bool>(),
        AAX_CBinaryDisplayDelegate<bool>("off", "on"), true);
}

// Parameters as the product's processor makes them: the bypass first, then its own.
class cTestEffect : public AAX_CEffectParameters {
public:
    // These switches are read in InitializeEffect, so they have to be set before Initialize is
    // called.
    bool withBypass = true;
    bool withPreview = false;
    // The bypass's packet, registered at every start as the product's effect does.
    bool withBypassPacket = false;
    int moreParameters = 0;  // "4", "5", ... after the three
    // The order of the AddParameter calls is the index order the host sees, so the bypass gets
    // index 0 when it is present.
    int32_t InitializeEffect() override
    {
        if (withBypass)
            fRegistry.AddParameter(boolParameter(kAAX_MasterBypassID));
        if (withBypassPacket)
            fPacketDispatcher.RegisterPacket(kAAX_MasterBypassID, 3,
                AAX_CPacketHandler<AAX_CPacketDispatcher>(&fPacketDispatcher, &AAX_CPacketDispatcher::UpdateBoolOrNumberPacket));
        // The name has two lines, a long and a short one, which gives the test of limited name
        // lengths something to choose from.
        fRegistry.AddParameter(floatParameter("1", "Snare Level\nSnLv"));
        fRegistry.AddParameter(floatParameter("2", "Kick Level", 0.25f));
        fRegistry.AddParameter(floatParameter("3", "Tom Level", 0.75f));
        // Identifiers continue from the fixed three: 60 more parameters are named "4" to "63".
        for (int i = 0; i < moreParameters; ++i)
            fRegistry.AddParameter(floatParameter(std::to_string(4 + i).c_str(), "More"));
        if (withPreview)
            fRegistry.AddParameter(boolParameter(kAAX_PreviewID));
        return AAX_SUCCESS;
    }
    // Adds a parameter after the start, so a test can make the state grow between a chunk's size
    // query and its data.
    void AddLateParameter(const char* id) { fRegistry.AddParameter(floatParameter(id, id)); }
    AAX_CPacketDispatcher& Dispatcher() { return fPacketDispatcher; }
    int32_t ChunkedParameters() const { return mNumChunkedParameters; }
    int32_t RecordsRead() const { return fChunkParser.GetNumRecords(); }
};

// The effect as the host holds it: one reference, initialised over the fake host.
struct AaxEffectParametersHost : ::testing::Test {
    cFakeHost host;
    cTestEffect* effect = nullptr;

    // Replaces the effect pointer without releasing the old one, so a test that wants other
    // switches calls TearDown first. The log is cleared at the end to leave out what the start
    // itself sent.
    void Start(bool withBypass = true, bool withPreview = false)
    {
        effect = new cTestEffect;
        effect->withBypass = withBypass;
        effect->withPreview = withPreview;
        effect->AddRef();
        ASSERT_EQ(effect->Initialize(&host), AAX_SUCCESS);
        host.log.calls.clear();
    }
    void SetUp() override { Start(); }
    void TearDown() override
    {
        if (effect) {
            effect->Uninitialize();
            effect->Release();
        }
    }
    double Value(const char* id)
    {
        // Starts at -1, outside the normalised range, so an output the call did not write cannot
        // pass for a value.
        double value = -1;
        EXPECT_EQ(effect->GetParameterNormalizedValue(id, &value), AAX_SUCCESS) << id;
        return value;
    }
    int32_t ChangeCount()
    {
        int32_t count = -1;
        effect->GetChangeCount(&count);
        return count;
    }
    // A chunk buffer: header, then room for size bytes and a guard area filled with 0xEE.
    static std::vector<uint8_t> ChunkBuffer(uint32_t size)
    {
        return std::vector<uint8_t>(sizeof(AAX_PlugInChunkHeader) + size + 64, 0xEE);
    }
    // The result points into the vector, which must outlive it and must not be resized while it is
    // in use.
    static AAX_PlugInChunk* AsChunk(std::vector<uint8_t>& buffer) { return reinterpret_cast<AAX_PlugInChunk*>(buffer.data()); }
};

TEST_F(AaxEffectParametersHost, ParametersListTheBypassFirstThenTheOthersInOrder)
{
    int32_t count = 0;
    ASSERT_EQ(effect->GetNumberOfParameters(&count), AAX_SUCCESS);
    ASSERT_EQ(count, 4);
    const char* expected[] = {"MasterBypassID", "1", "2", "3"};
    for (int32_t i = 0; i < count; ++i) {
        AAX_CString id;
        EXPECT_EQ(effect->GetParameterIDFromIndex(i, &id), AAX_SUCCESS);
        EXPECT_STREQ(id.Get(), expected[i]);
        int32_t index = -1;
        EXPECT_EQ(effect->GetParameterIndex(expected[i], &index), AAX_SUCCESS);
        EXPECT_EQ(index, i);
    }
    // With four parameters the nearest bad indices are -1 and 4; the int32 limits catch index
    // arithmetic that overflows. The "stale" text shows that a failed call still clears its
    // output.
    for (int32_t outside : {-1, count, INT32_MAX, INT32_MIN}) {
        AAX_CString id("stale");
        EXPECT_EQ(effect->GetParameterIDFromIndex(outside, &id), AAX_ERROR_INVALID_PARAMETER_ID) << outside;
        EXPECT_STREQ(id.Get(), "") << outside;
    }
    AAX_CString bypass;
    EXPECT_EQ(effect->GetMasterBypassParameter(&bypass), AAX_SUCCESS);
    EXPECT_STREQ(bypass.Get(), "MasterBypassID");
    // Four parameters are registered, and the bypass is not counted among those stored in a chunk.
    EXPECT_EQ(effect->ChunkedParameters(), 3);

    int32_t index = 0;
    EXPECT_EQ(effect->GetParameterIndex("9", &index), AAX_ERROR_INVALID_PARAMETER_ID);
    EXPECT_EQ(effect->GetParameterIndex(nullptr, &index), AAX_ERROR_INVALID_PARAMETER_ID);
    // A non-null start value, never dereferenced, proves that the failed lookup writes null.
    AAX_IParameter* parameter = reinterpret_cast<AAX_IParameter*>(1);
    EXPECT_EQ(effect->GetParameter("9", &parameter), AAX_ERROR_INVALID_PARAMETER_ID);
    EXPECT_EQ(parameter, nullptr);
}

TEST_F(AaxEffectParametersHost, WithoutABypassTheBypassIdentifierIsEmpty)
{
    // SetUp has already started an effect with a bypass, so it is taken down before the start
    // without one.
    TearDown();
    Start(false);
    AAX_CString bypass("stale");
    EXPECT_EQ(effect->GetMasterBypassParameter(&bypass), AAX_SUCCESS);
    EXPECT_STREQ(bypass.Get(), "");
    EXPECT_EQ(effect->ChunkedParameters(), 2); // the empty identifier is filtered too
}

TEST_F(AaxEffectParametersHost, NameOfLengthKeepsTheLongestLineThatFits)
{
    // The name of parameter 1 offers lines of 11 and 4 characters. A limit of 4 or 5 picks "SnLv"
    // and 11 fits the long line exactly. At 3 neither fits, so the long line is cut to "Sna". Zero
    // and negative limits give an empty name.
    struct {
        int32_t max;
        const char* name;
    } cases[] = {{4, "SnLv"}, {3, "Sna"}, {0, ""}, {-1, ""}, {5, "SnLv"}, {11, "Snare Level"}, {40, "Snare Level"}};
    for (const auto& c : cases) {
        AAX_CString name("stale");
        EXPECT_EQ(effect->GetParameterNameOfLength("1", &name, c.max), AAX_SUCCESS) << c.max;
        EXPECT_STREQ(name.Get(), c.name) << c.max;
    }
    AAX_CString name("stale");
    // An unknown identifier is not an error for the name queries: they succeed and clear the text.
    // A null output string is refused.
    EXPECT_EQ(effect->GetParameterNameOfLength("9", &name, 4), AAX_SUCCESS);
    EXPECT_STREQ(name.Get(), "");
    EXPECT_EQ(effect->GetParameterNameOfLength("1", nullptr, 4), AAX_ERROR_INVALID_STRING_CONVERSION);
    EXPECT_EQ(effect->GetParameterName("2", &name), AAX_SUCCESS);
    EXPECT_STREQ(name.Get(), "Kick Level");
    EXPECT_EQ(effect->GetParameterName("9", &name), AAX_SUCCESS);
    EXPECT_STREQ(name.Get(), "");
}

TEST_F(AaxEffectParametersHost, SetUpdateTouchAndReleaseGoThroughTheHostsAutomation)
{
    EXPECT_EQ(effect->SetParameterNormalizedValue("1", 0.25), AAX_SUCCESS);
    EXPECT_EQ(host.log.calls, (std::vector<std::string>{"Automation.Touch 1", "Automation.Request 1 0.250", "Automation.Release 1"}));
    EXPECT_DOUBLE_EQ(Value("1"), 0.5); // a request only: the host has not answered yet
    EXPECT_EQ(ChangeCount(), 0);

    host.log.calls.clear();
    // The test now answers as the host would: this call stores the value, reports it to the
    // automation and raises the change count.
    EXPECT_EQ(effect->UpdateParameterNormalizedValue("1", 0.25, 0), AAX_SUCCESS);
    EXPECT_DOUBLE_EQ(Value("1"), 0.25);
    EXPECT_EQ(host.log.calls, (std::vector<std::string>{"Automation.Report 1 0.250"}));
    EXPECT_EQ(ChangeCount(), 1);
    EXPECT_EQ(effect->UpdateParameterNormalizedValue("1", 0.25, 0), AAX_SUCCESS);
    EXPECT_EQ(ChangeCount(), 1); // the same value changes nothing

    host.log.calls.clear();
    EXPECT_EQ(effect->TouchParameter("2"), AAX_SUCCESS);
    EXPECT_EQ(effect->ReleaseParameter("2"), AAX_SUCCESS);
    EXPECT_EQ(host.log.calls, (std::vector<std::string>{"Automation.Touch 2", "Automation.Release 2"}));

    host.log.calls.clear();
    // The relative call starts from the stored value, still 0.25 because no update has followed,
    // and itself sends a request without storing anything.
    EXPECT_EQ(effect->SetParameterNormalizedRelative("1", 0.7), AAX_SUCCESS); // 0.25 + 0.7
    EXPECT_TRUE(host.log.Has("Automation.Request 1 0.950"));
    EXPECT_EQ(effect->UpdateParameterNormalizedValue("1", 0.5, 0), AAX_SUCCESS);
    host.log.calls.clear();
    // 0.5 + 0.7 would be 1.2, so the request is limited to 1.0.
    EXPECT_EQ(effect->SetParameterNormalizedRelative("1", 0.7), AAX_SUCCESS); // clamped
    EXPECT_TRUE(host.log.Has("Automation.Request 1 1.000"));
    // Unlike the relative set, the relative update stores at once: 0.25 - 0.5 gives -0.25, which
    // is limited to 0.
    EXPECT_EQ(effect->UpdateParameterNormalizedRelative("2", -0.5), AAX_SUCCESS);
    EXPECT_DOUBLE_EQ(Value("2"), 0.0);

    for (const char* unknown : {"9", "", static_cast<const char*>(nullptr)}) {
        EXPECT_EQ(effect->SetParameterNormalizedValue(unknown, 0.5), AAX_ERROR_INVALID_PARAMETER_ID);
        EXPECT_EQ(effect->UpdateParameterNormalizedValue(unknown, 0.5, 0), AAX_ERROR_INVALID_PARAMETER_ID);
        EXPECT_EQ(effect->SetParameterNormalizedRelative(unknown, 0.5), AAX_ERROR_INVALID_PARAMETER_ID);
        EXPECT_EQ(effect->TouchParameter(unknown), AAX_ERROR_INVALID_PARAMETER_ID);
    }
}

TEST_F(AaxEffectParametersHost, HostValuesThatAreNotFiniteOrOutOfRangeAreIgnored)
{
    // Bad absolute values are dropped, not clamped: 1.5 leaves the stored 0.5 alone instead of
    // turning it into 1.0. The calls still return success, so the proof lies in the empty log and
    // the unchanged value, default and change count.
    for (double bad : {kNaN, kInf, -kInf, 1.5, -0.5}) {
        host.log.calls.clear();
        EXPECT_EQ(effect->UpdateParameterNormalizedValue("1", bad, 0), AAX_SUCCESS) << bad;
        EXPECT_EQ(effect->SetParameterNormalizedValue("1", bad), AAX_SUCCESS) << bad;
        EXPECT_EQ(effect->SetParameterDefaultNormalizedValue("1", bad), AAX_SUCCESS) << bad;
        EXPECT_EQ(effect->UpdateParameterNormalizedValue(kAAX_MasterBypassID, bad, 0), AAX_SUCCESS) << bad;
        // Reading calls[0] is fine here because the message is evaluated only when the assertion
        // fails, that is, when the log has an entry.
        EXPECT_TRUE(host.log.calls.empty()) << bad << ": " << host.log.calls[0];
        EXPECT_DOUBLE_EQ(Value("1"), 0.5) << bad;
        double normalizedDefault = -1;
        effect->GetParameterDefaultNormalizedValue("1", &normalizedDefault);
        EXPECT_DOUBLE_EQ(normalizedDefault, 0.5) << bad;
        EXPECT_EQ(ChangeCount(), 0) << bad;
        AAX_CString text("stale");
        // Text conversion has no stored value to fall back on, so here a bad value is reported as
        // an error.
        EXPECT_EQ(effect->GetParameterStringFromValue("1", bad, &text, 8), AAX_ERROR_INVALID_STRING_CONVERSION) << bad;
    }
    // A finite delta that overshoots is limited to the range, but an infinite one is ignored:
    // clamping it would have moved the value to 0 or 1.
    for (double delta : {kNaN, kInf, -kInf}) {
        EXPECT_EQ(effect->UpdateParameterNormalizedRelative("1", delta), AAX_SUCCESS) << delta;
        EXPECT_EQ(effect->SetParameterNormalizedRelative("1", delta), AAX_SUCCESS) << delta;
        EXPECT_DOUBLE_EQ(Value("1"), 0.5) << delta;
    }
    double value = 0;
    AAX_CString nan("nan");
    EXPECT_EQ(effect->GetParameterValueFromString("1", &value, nan), AAX_ERROR_INVALID_STRING_CONVERSION);
}

TEST_F(AaxEffectParametersHost, HostUpdatesMarkTheParametersPacketsForTheNextDispatch)
{
    // Always fills the packet with one four-byte float, so a post can be recognised by its size
    // whatever the parameter's value is.
    struct cHandler : AAX_IPacketHandler {
        AAX_IPacketHandler* Clone() const override { return new cHandler(*this); }
        AAX_Result CallHandler(const char*, AAX_CPacket& packet) const override
        {
            const float v = 1.f;
            packet.SetData(&v, 4);
            return 0;
        }
    };
    ASSERT_EQ(effect->Dispatcher().RegisterPacket("1", 2, cHandler()), AAX_SUCCESS);
    // The first dispatch handles whatever the start and the registration left marked. The second,
    // with nothing changed since, must post nothing; without that quiet step the later post could
    // not be credited to the update.
    EXPECT_EQ(effect->DispatchParameterPackets(), AAX_SUCCESS);
    host.log.calls.clear();
    EXPECT_EQ(effect->DispatchParameterPackets(), AAX_SUCCESS);
    EXPECT_TRUE(host.log.calls.empty());
    EXPECT_EQ(effect->UpdateParameterNormalizedValue("1", 0.75, 0), AAX_SUCCESS);
    host.log.calls.clear();
    EXPECT_EQ(effect->DispatchParameterPackets(), AAX_SUCCESS);
    // The numbers are the field index given at registration, 2, and the four bytes the handler
    // set.
    EXPECT_EQ(host.log.calls, (std::vector<std::string>{"Controller.PostPacket 2 4"}));
}

TEST_F(AaxEffectParametersHost, ControlsChunkRoundTripsWithoutTheBypass)
{
    uint32_t size = 0;
    // The size query must come first: it captures the state that GetChunk then hands out.
    ASSERT_EQ(effect->GetChunkSize(kAAX_ControlsChunkID, &size), AAX_SUCCESS);
    auto buffer = ChunkBuffer(size);
    AAX_PlugInChunk* chunk = AsChunk(buffer);
    chunk->fChunkID = kAAX_ControlsChunkID;
    ASSERT_EQ(effect->GetChunk(kAAX_ControlsChunkID, chunk), AAX_SUCCESS);
    EXPECT_EQ(uint32_t(chunk->fSize), size);
    EXPECT_EQ(chunk->fVersion, -1);
    EXPECT_STREQ(chunk->fName, kAAX_ControlsChunkName);
    // The first guard byte after the data must be untouched, so the chunk has not run past the
    // size it announced.
    EXPECT_EQ(buffer[sizeof(AAX_PlugInChunkHeader) + size], 0xEE);

    AAX_CChunkDataParser parser;
    parser.LoadChunk(chunk);
    // Three records for four parameters: the bypass is left out.
    EXPECT_EQ(parser.GetNumRecords(), 3);
    EXPECT_EQ(parser.FindIndex(AAX_CString("MasterBypassID")), -1);

    bool equal = false;
    EXPECT_EQ(effect->CompareChunkWithState(chunk, &equal), AAX_SUCCESS);
    EXPECT_TRUE(equal);
    // Both a stored parameter and the bypass change here. Below, putting back parameter 2 alone
    // makes the chunk equal again while the bypass stays on.
    effect->UpdateParameterNormalizedValue("2", 0.9, 0);
    effect->UpdateParameterNormalizedValue(kAAX_MasterBypassID, 1.0, 0);
    EXPECT_EQ(effect->CompareChunkWithState(chunk, &equal), AAX_SUCCESS);
    EXPECT_FALSE(equal);

    // Restoring goes to the host as requests; the host confirms them.
    host.log.calls.clear();
    EXPECT_EQ(effect->SetChunk(kAAX_ControlsChunkID, chunk), AAX_SUCCESS);
    EXPECT_TRUE(host.log.Has("Automation.Request 2 0.250"));
    EXPECT_FALSE(host.log.Has("Automation.Request MasterBypassID 0.000"));
    effect->UpdateParameterNormalizedValue("2", 0.25, 0);
    EXPECT_EQ(effect->CompareChunkWithState(chunk, &equal), AAX_SUCCESS);
    EXPECT_TRUE(equal); // the bypass is not part of the state

    // The two calls treat another chunk identifier differently: the comparison reports equal
    // without an error, while setting it is refused. Resetting equal to false first shows that the
    // call writes the true.
    chunk->fChunkID = kAAX_StateChunkID;
    equal = false;
    EXPECT_EQ(effect->CompareChunkWithState(chunk, &equal), AAX_SUCCESS);
    EXPECT_TRUE(equal);
    EXPECT_EQ(effect->SetChunk(kAAX_StateChunkID, chunk), AAX_ERROR_INVALID_CHUNK_ID);
}

TEST_F(AaxEffectParametersHost, ChunkWithoutSomeRecordsLeavesThoseParameters)
{
    // A chunk built by hand with a record for one of the three stored parameters and one for the
    // bypass.
    AAX_CChunkDataParser parser;
    parser.AddDouble("3", 0.125);
    parser.AddDouble("MasterBypassID", 1.0);
    auto buffer = ChunkBuffer(uint32_t(parser.GetChunkDataSize()));
    AAX_PlugInChunk* chunk = AsChunk(buffer);
    chunk->fChunkID = kAAX_ControlsChunkID;
    ASSERT_EQ(parser.GetChunkData(chunk), AAX_SUCCESS);
    EXPECT_EQ(effect->SetChunk(kAAX_ControlsChunkID, chunk), AAX_SUCCESS);
    // Parameters 1 and 2 have no record and get no request, and the bypass record is ignored
    // although it is present.
    EXPECT_EQ(host.log.calls, (std::vector<std::string>{"Automation.Touch 3", "Automation.Request 3 0.125", "Automation.Release 3"}));
    bool equal = true;
    EXPECT_EQ(effect->CompareChunkWithState(chunk, &equal), AAX_SUCCESS);
    // The request was never confirmed, so parameter 3 still holds 0.75 while the chunk says 0.125.
    EXPECT_FALSE(equal);

    // A size field shorter than the records: what runs past it is dropped.
    host.log.calls.clear();
    chunk->fSize = 6;
    EXPECT_EQ(effect->SetChunk(kAAX_ControlsChunkID, chunk), AAX_SUCCESS);
    EXPECT_TRUE(host.log.calls.empty());
    EXPECT_EQ(effect->SetChunk(kAAX_ControlsChunkID, nullptr), AAX_ERROR_NULL_ARGUMENT);
}

// Junk a damaged session may hold: an unknown tag, a key that names no parameter, and a
// record for parameter 1 that a reader keeping every record would apply.
std::vector<uint8_t> junkRecords(size_t bytes)
{
    // One block is 36 bytes: 8 for the record with the unknown tag, 16 for the unknown key and 12
    // for parameter 1. Names end in a zero and are padded to a multiple of four bytes.
    const uint8_t block[] = {'x', '_', 'j', 'u', 'n', 'k', 0, 0,
        'd', '_', 'n', 'o', 'p', 'e', 0, 0, 0x3F, 0xD3, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, // 0.3
        'd', '_', '1', 0, 0, 0, 0, 0, 0, 0, 0, 0}; // 0.0
    std::vector<uint8_t> data = {1, 1, 1, 1};
    // Adds whole blocks only, so the result stays within the requested size and no record is cut
    // in half. It can fall up to 35 bytes short.
    while (data.size() + sizeof block <= bytes)
        data.insert(data.end(), block, block + sizeof block);
    return data;
}

TEST_F(AaxEffectParametersHost, ADamagedControlsChunkIsRefusedOrReadOnlyForItsParameters)
{
    // Puts a header with the controls identifier and the true data size before the raw bytes. The
    // whole buffer is returned, so the caller takes its own chunk pointer from it.
    auto chunkOf = [](const std::vector<uint8_t>& data) {
        std::vector<uint8_t> buffer(sizeof(AAX_PlugInChunkHeader) + data.size());
        std::memcpy(buffer.data() + sizeof(AAX_PlugInChunkHeader), data.data(), data.size());
        auto* chunk = reinterpret_cast<AAX_PlugInChunk*>(buffer.data());
        chunk->fChunkID = kAAX_ControlsChunkID;
        chunk->fSize = static_cast<int32_t>(data.size());
        return buffer;
    };
    // 4 MB of junk, far beyond the 3 parameters' size: refused unread, nothing changes.
    std::vector<uint8_t> big = chunkOf(junkRecords(size_t(4) << 20));
    EXPECT_EQ(effect->SetChunk(kAAX_ControlsChunkID, AsChunk(big)), AAX_ERROR_INCORRECT_CHUNK_SIZE);
    // Starts as true, so the false below shows that a refused comparison clears its answer and
    // does not leave a stale "equal".
    bool equal = true;
    EXPECT_EQ(effect->CompareChunkWithState(AsChunk(big), &equal), AAX_ERROR_INCORRECT_CHUNK_SIZE);
    EXPECT_FALSE(equal);
    // The parser holds no record at all, so the refusal came before any was kept.
    EXPECT_EQ(effect->RecordsRead(), 0);
    EXPECT_TRUE(host.log.calls.empty());
    EXPECT_EQ(Value("1"), 0.5);

    // Within the size: only the first record of each parameter is kept.
    std::vector<uint8_t> data = {1, 1, 1, 1, 'x', '_', 'q', 0, 'd', '_', 'n', 'o', 0, 0, 0, 0, 0x3F, 0xD0, 0, 0, 0, 0, 0, 0,
        'd', '_', '2', 0, 0x3F, 0xE0, 0, 0, 0, 0, 0, 0, // 0.5
        'd', '_', '2', 0, 0, 0, 0, 0, 0, 0, 0, 0}; // 0.0, a second record for the same parameter
    std::vector<uint8_t> small = chunkOf(data);
    EXPECT_EQ(effect->SetChunk(kAAX_ControlsChunkID, AsChunk(small)), AAX_SUCCESS);
    // One of four records survives: the unknown tag, the key "no" and the second record for
    // parameter 2 are dropped. The request is therefore 0.500 and not the 0.000 of the later
    // record.
    EXPECT_EQ(effect->RecordsRead(), 1);
    EXPECT_EQ(host.log.calls, (std::vector<std::string>{"Automation.Touch 2", "Automation.Request 2 0.500", "Automation.Release 2"}));
}

TEST_F(AaxEffectParametersHost, ChunkDataIsExactlyWhatItsSizeQueryCaptured)
{
    auto buffer = ChunkBuffer(4096);
    AAX_PlugInChunk* chunk = AsChunk(buffer);
    // Refused although the buffer is large enough, because no size has been asked for yet.
    EXPECT_EQ(effect->GetChunk(kAAX_ControlsChunkID, chunk), AAX_ERROR_INCORRECT_CHUNK_SIZE);

    uint32_t size = 0;
    ASSERT_EQ(effect->GetChunkSize(kAAX_ControlsChunkID, &size), AAX_SUCCESS);
    // A value change keeps the size: the captured bytes go out.
    effect->UpdateParameterNormalizedValue("1", 1.0, 0);
    ASSERT_EQ(effect->GetChunk(kAAX_ControlsChunkID, chunk), AAX_SUCCESS);
    AAX_CChunkDataParser parser;
    parser.LoadChunk(chunk);
    double stored = -1;
    EXPECT_TRUE(parser.FindDouble("1", &stored));
    // The value was 0.5 at the size query and 1.0 when the data was fetched. The chunk holds the
    // captured 0.5.
    EXPECT_DOUBLE_EQ(stored, 0.5);

    // A parameter more makes the state longer than the host's buffer: refused, nothing written.
    ASSERT_EQ(effect->GetChunkSize(kAAX_ControlsChunkID, &size), AAX_SUCCESS);
    effect->AddLateParameter("4");
    // Refilling the whole buffer, header included, lets the loop below detect a single written
    // byte anywhere.
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    EXPECT_EQ(effect->GetChunk(kAAX_ControlsChunkID, chunk), AAX_ERROR_INCORRECT_CHUNK_SIZE);
    for (size_t i = 0; i < buffer.size(); ++i)
        ASSERT_EQ(buffer[i], 0xEE) << i;
    // A new size query captures the longer state and makes GetChunk work again; the 4096-byte
    // buffer still has room for it.
    ASSERT_EQ(effect->GetChunkSize(kAAX_ControlsChunkID, &size), AAX_SUCCESS);
    EXPECT_EQ(effect->GetChunk(kAAX_ControlsChunkID, chunk), AAX_SUCCESS);

    EXPECT_EQ(effect->GetChunkSize(kAAX_StateChunkID, &size), AAX_ERROR_INVALID_CHUNK_ID);
    // The failed query writes 0, so the size left from the earlier success does not remain.
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(effect->GetChunk(kAAX_StateChunkID, chunk), AAX_ERROR_INVALID_CHUNK_ID);
}

TEST_F(AaxEffectParametersHost, NotificationsReadOnlyTheDataTheHostHandsOver)
{
    // Restarted with the preview parameter, which the notification needs as its target.
    TearDown();
    Start(true, true);
    const int32_t on = 1;
    const int32_t off = 0;
    struct {
        const void* data;
        uint32_t size;
        int32_t result;
        // The data is one int32. A size of 8 is accepted, but only four bytes lie behind the
        // pointer, so no more may be read. Sizes 0 and 3 are too short. The null case with size 0
        // fixes the order of the checks: null is reported before the size.
        const char* request; // null: nothing reaches the host
    } cases[] = {
        {&on, 4, AAX_SUCCESS, "Automation.Request PreviewID 1.000"},
        {&off, 4, AAX_SUCCESS, "Automation.Request PreviewID 0.000"},
        {&on, 8, AAX_SUCCESS, "Automation.Request PreviewID 1.000"},
        {nullptr, 4, AAX_ERROR_NULL_ARGUMENT, nullptr},
        {nullptr, 0, AAX_ERROR_NULL_ARGUMENT, nullptr},
        {&on, 0, AAX_ERROR_ARGUMENT_BUFFER_OVERFLOW, nullptr},
        {&on, 3, AAX_ERROR_ARGUMENT_BUFFER_OVERFLOW, nullptr},
    };
    for (const auto& c : cases) {
        host.log.calls.clear();
        EXPECT_EQ(effect->ReceiveNotification(kAAX_NotificationPreviewState, c.data, c.size), c.result) << c.size;
        if (c.request)
            EXPECT_TRUE(host.log.Has(c.request)) << c.size;
        else
            EXPECT_TRUE(host.log.calls.empty()) << c.size;
    }
    // Other notifications, or no preview parameter: nothing is read.
    EXPECT_EQ(effect->ReceiveNotification(0x41586F66, nullptr, 0), AAX_SUCCESS);
    TearDown();
    Start();
    EXPECT_EQ(effect->ReceiveNotification(kAAX_NotificationPreviewState, nullptr, 0), AAX_SUCCESS);
    EXPECT_TRUE(host.log.calls.empty());
}

TEST_F(AaxEffectParametersHost, DataFieldsAreZeroedWithinTheirSizeOnly)
{
    uint8_t field[8];
    std::memset(field, 0xFF, sizeof field);
    // Half of the eight bytes are offered; the other four must keep their 0xFF.
    EXPECT_EQ(effect->InitializeDataField(6, field, 4), AAX_SUCCESS);
    const uint8_t expected[8] = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(std::memcmp(field, expected, 8), 0);
    EXPECT_EQ(effect->InitializeDataField(5, field, 0), AAX_SUCCESS);
    // Null is accepted when there is nothing to clear and refused as soon as the size is above
    // zero.
    EXPECT_EQ(effect->InitializeDataField(5, nullptr, 0), AAX_SUCCESS);
    EXPECT_EQ(effect->InitializeDataField(5, nullptr, 4), AAX_ERROR_NULL_ARGUMENT);
}

TEST_F(AaxEffectParametersHost, StepCountsBeyondAnInt32AreRefused)
{
    AAX_IParameter* parameter = nullptr;
    ASSERT_EQ(effect->GetParameter("2", &parameter), AAX_SUCCESS);
    int32_t steps = -1;
    EXPECT_EQ(effect->GetParameterNumberOfSteps("2", &steps), AAX_SUCCESS);
    EXPECT_EQ(steps, 128);
    // This is 2147483648, one more than an int32 can hold. The query must fail and leave the
    // output at -1, not return a negative count.
    parameter->SetNumberOfSteps(0x80000000u);
    steps = -1;
    EXPECT_EQ(effect->GetParameterNumberOfSteps("2", &steps), AAX_ERROR_SIGNED_INT_OVERFLOW);
    EXPECT_EQ(steps, -1);
}

TEST_F(AaxEffectParametersHost, UninitializeUnregistersEveryParameterAndDropsTheWrappers)
{
    EXPECT_NE(effect->Controller(), nullptr);
    // TearDown will call Uninitialize a second time on the same effect, so this also relies on a
    // repeated call being harmless.
    EXPECT_EQ(effect->Uninitialize(), AAX_SUCCESS);
    // Parameters are unregistered in the order they were added, the bypass first.
    EXPECT_EQ(host.log.calls, (std::vector<std::string>{"Automation.Unregister MasterBypassID", "Automation.Unregister 1",
                                  "Automation.Unregister 2", "Automation.Unregister 3"}));
    EXPECT_EQ(effect->Controller(), nullptr);
    int32_t count = -1;
    effect->GetNumberOfParameters(&count);
    EXPECT_EQ(count, 0);
    // Dispatching after the shutdown has no controller to post to and still returns success.
    EXPECT_EQ(effect->DispatchParameterPackets(), AAX_SUCCESS);
    EXPECT_EQ(host.OutstandingReferences(), 0);
}

TEST(AaxEffectParameters, ReleasedWithoutUninitializeLeavesNothingBehind)
{
    const int32_t live = CACFUnknown::GetActiveObjectCount();
    cFakeHost host;
    auto* effect = new cTestEffect;
    effect->AddRef();
    ASSERT_EQ(effect->Initialize(&host), AAX_SUCCESS);
    ASSERT_EQ(effect->Initialize(&host), AAX_SUCCESS); // a second start replaces the first
    int32_t count = 0;
    effect->GetNumberOfParameters(&count);
    // Four and not eight: the second start clears the first one's parameters before it adds its
    // own.
    EXPECT_EQ(count, 4);
    // Drops the last reference while still initialised, so destruction has to give back the
    // wrappers and the host references.
    effect->Release();
    EXPECT_EQ(CACFUnknown::GetActiveObjectCount(), live);
    EXPECT_EQ(host.OutstandingReferences(), 0);
}

TEST(AaxEffectParameters, HostWithoutAFactoryFailsTheStart)
{
    cFakeHost host;
    host.OfferNothing(true);
    host.factoryResult = AAX_ERROR_ACF_ERROR;
    auto* effect = new cTestEffect;
    effect->AddRef();
    // The factory's own error comes through to the caller, and the failed start leaves no
    // parameters behind.
    EXPECT_EQ(effect->Initialize(&host), AAX_ERROR_ACF_ERROR);
    int32_t count = -1;
    effect->GetNumberOfParameters(&count);
    EXPECT_EQ(count, 0);
    effect->Release();
    EXPECT_EQ(host.OutstandingReferences(), 0);
}

TEST(AaxEffectParameters, AnswersEveryVersionOfItsInterface)
{
    auto* effect = new cTestEffect;
    effect->AddRef();
    // The effect is never initialised here, so interface queries may not depend on a host. Each
    // successful query adds a reference that has to be released.
    for (const AAX_GUID& iid : {IID_AAX_EffectParameters1, IID_AAX_EffectParameters2, IID_AAX_EffectParameters3, IID_AAX_EffectParameters4}) {
        void* out = nullptr;
        ASSERT_EQ(effect->QueryInterface(iid, &out), 0);
        EXPECT_EQ(out, static_cast<AAX_IACFEffectParameters*>(effect));
        static_cast<AAX_IACFEffectParameters*>(out)->Release();
    }
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(effect->QueryInterface(IID_AAX_EffectGUI, &out), kACFResultNoInterface);
    EXPECT_EQ(out, nullptr);
    // Back to one reference: the successful queries were balanced, and the failed one added none.
    EXPECT_EQ(effect->GetRefCount(), 1);
    effect->Release();
}

TEST(AaxEffectParameters, AddRefAndReleaseFromFourThreads)
{
    const int32_t live = CACFUnknown::GetActiveObjectCount();
    auto* effect = new cTestEffect;
    // This reference is held throughout, so the count cannot reach zero and destroy the object
    // while the threads release theirs.
    effect->AddRef();
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // The threads wait for one flag so that their loops overlap; started one by one, they
            // might run largely in sequence.
            while (!go)
                std::this_thread::yield();
            for (int i = 0; i < 20000; ++i) {
                effect->AddRef();
                effect->Release();
            }
        });
    }
    go = true;
    for (auto& thread : threads)
        thread.join();
    // After 80000 balanced pairs one lost increment or decrement would leave a count other than 1.
    EXPECT_EQ(effect->GetRefCount(), 1);
    EXPECT_EQ(CACFUnknown::GetActiveObjectCount(), live + 1);
    effect->Release();
    EXPECT_EQ(CACFUnknown::GetActiveObjectCount(), live);
}

// The host initialises the effect again and again while its processing side dispatches the
// bypass's packet: the dispatch must never read the parameters while they are being added (run
// it under ThreadSanitizer), and the bypass's handler is registered once however often.
TEST(AaxEffectParameters, TheProcessingSideDispatchesWhileTheHostInitialisesAgain)
{
    cFakeHost host;
    host.log.muted = true;
    auto* effect = new cTestEffect;
    effect->withBypassPacket = true;
    // With the bypass and the first three this makes 64 parameters, which lengthens the adding
    // phase and gives a dispatch more chances to fall into it.
    effect->moreParameters = 60;
    effect->AddRef();
    ASSERT_EQ(effect->Initialize(&host), AAX_SUCCESS);
    std::atomic<bool> stop{false};
    std::atomic<long> dispatches{0};
    std::thread processing([&] {
        while (!stop) {
            // The result is not checked, since the call may land between Uninitialize and the next
            // start.
            effect->DispatchParameterPackets();
            ++dispatches;
        }
    });
    const auto end = std::chrono::steady_clock::now() + aaxtest::threadLoopTime();
    long rounds = 0;
    while (std::chrono::steady_clock::now() < end) {
        effect->Uninitialize();
        ASSERT_EQ(effect->Initialize(&host), AAX_SUCCESS);
        // Alternates between 0 and 1. Each start brings the bypass back to off, so the odd rounds
        // change it and mark its packet for the other thread.
        effect->UpdateParameterNormalizedValue(kAAX_MasterBypassID, double(rounds % 2), 0);
        ++rounds;
    }
    // The thread must have ended before the effect is uninitialised and released below, or it
    // would dispatch on a destroyed object.
    stop = true;
    processing.join();
    EXPECT_GT(rounds, 1);
    // Guards against an empty pass: both sides must have run more than once for the test to show
    // anything.
    EXPECT_GT(dispatches.load(), 1);
    EXPECT_EQ(effect->Dispatcher().HandlerCount(), 1u) << rounds << " starts";
    effect->Uninitialize();
    effect->Release();
    EXPECT_EQ(host.OutstandingReferences(), 0);
}

TEST(AaxEffectParameters, PageTableGoesToTheCustomisationStepOnlyWithItsFirstVersion)
{
    cHostLog log;
    cFakePageTable table(log);
    cFakePageTable newer(log, false);
    auto* effect = new cTestEffect;
    effect->AddRef();
    EXPECT_EQ(effect->UpdatePageTable(1, 2, nullptr, nullptr), AAX_SUCCESS);
    // The effect does not override the customisation step, so this error is the sign that the step
    // was reached. The null table and the one without the first version return success instead.
    EXPECT_EQ(effect->UpdatePageTable(1, 2, nullptr, &table), AAX_ERROR_UNIMPLEMENTED);
    EXPECT_EQ(effect->UpdatePageTable(1, 2, nullptr, &newer), AAX_SUCCESS);
    // References taken to query the tables are given back, whether or not the step was reached.
    EXPECT_EQ(table.fRefs, 0);
    EXPECT_EQ(newer.fRefs, 0);
    effect->Release();
}

TEST(AaxParameterRegistry, TakesEachIdentifierOnce)
{
    AAX_CParameterRegistry registry;
    EXPECT_NE(registry.AddParameter(floatParameter("1", "a")), nullptr);
    // The refused parameter is destroyed, as nobody takes over its ownership. The first one stays,
    // which its name "a" confirms below.
    EXPECT_EQ(registry.AddParameter(floatParameter("1", "b")), nullptr);
    EXPECT_EQ(registry.AddParameter(nullptr), nullptr);
    EXPECT_EQ(registry.Count(), 1);
    EXPECT_STREQ(registry.GetParameterByID("1")->Name().Get(), "a");
    EXPECT_EQ(registry.GetParameterByID(nullptr), nullptr);
    EXPECT_EQ(registry.GetParameterIndex("2"), -1);
    registry.RemoveAllParameters();
    // Removal clears the lookup by identifier as well, so no entry is left pointing at a destroyed
    // parameter.
    EXPECT_EQ(registry.GetParameterByID("1"), nullptr);
}

} // namespace
