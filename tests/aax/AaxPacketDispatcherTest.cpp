// The packet dispatcher: dirty packets go out once, shared packets once per dispatch, handler
// and post failures, and the processing side never waiting for another thread's lock.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "AAX_CBinaryDisplayDelegate.h"
#include "AAX_CBinaryTaperDelegate.h"
#include "AAX_CLinearTaperDelegate.h"
#include "AAX_CNumberDisplayDelegate.h"
#include "AAX_CPacketDispatcher.h"
#include "AAX_CPacketHandler.h"
#include "AAX_CParameter.h"
#include "AAX_IController.h"

namespace {

struct sPost {
    uint32_t port;
    // A copy of the data, so that refilling the packet later cannot change what an earlier post
    // recorded.
    std::vector<uint8_t> bytes;
};

// Stands in for the controller and has no lock: posts may be touched only by the thread that
// dispatches, or after the other threads are joined.
struct cRecordingController : AAX_IController {
    std::vector<sPost> posts;
    AAX_Result answer = 0;
    AAX_Result PostPacket(uint32_t port, const void* data, uint32_t size) override
    {
        const auto* bytes = static_cast<const uint8_t*>(data);
        posts.push_back({port, std::vector<uint8_t>(bytes, bytes + size)});
        // The post is recorded before the answer is given, so a refused post still counts in
        // posts.
        return answer;
    }
};

struct cParameters : AAX_IParameterSource {
    std::map<std::string, std::unique_ptr<AAX_IParameter>> byId;
    AAX_Result GetParameter(const char* id, AAX_IParameter** out) override
    {
        // A null id is looked up as an empty string, because building a std::string from a null
        // pointer is undefined. An unknown id gives a null parameter together with the error.
        auto it = byId.find(id ? id : "");
        *out = it == byId.end() ? nullptr : it->second.get();
        return *out ? AAX_SUCCESS : AAX_ERROR_INVALID_PARAMETER_ID;
    }
};

using cHandler = AAX_CPacketHandler<AAX_CPacketDispatcher>;

class AaxPacketDispatcher : public ::testing::Test {
protected:
    void SetUp() override
    {
        parameters.byId["MasterBypassID"] = std::make_unique<AAX_CParameter<bool>>("MasterBypassID",
            AAX_CString("Master Bypass"), false, AAX_CBinaryTaperDelegate<bool>(), AAX_CBinaryDisplayDelegate<bool>("bypass", "on"), true);
        parameters.byId["0"] = std::make_unique<AAX_CParameter<float>>("0", AAX_CString("Level"), 0.5f,
            AAX_CLinearTaperDelegate<float, 0>(), AAX_CNumberDisplayDelegate<float, 3, 0>(), true);
        dispatcher.Initialize(&controller, &parameters);
    }
    // Uses the dispatcher's own update operation, which the tests see posting four bytes for the
    // bool as well as for the float.
    AAX_Result Register(const char* id, int32_t port)
    {
        return dispatcher.RegisterPacket(id, port, cHandler(&dispatcher, &AAX_CPacketDispatcher::UpdateBoolOrNumberPacket));
    }

    cRecordingController controller;
    cParameters parameters;
    AAX_CPacketDispatcher dispatcher;
};

TEST_F(AaxPacketDispatcher, DirtyPacketsGoOutOnce)
{
    ASSERT_EQ(Register("MasterBypassID", 3), AAX_SUCCESS);
    EXPECT_EQ(dispatcher.Dispatch(), AAX_SUCCESS); // dirty from its creation
    ASSERT_EQ(controller.posts.size(), 1u);
    EXPECT_EQ(controller.posts[0].port, 3u);
    EXPECT_EQ(controller.posts[0].bytes, (std::vector<uint8_t>{0, 0, 0, 0}));

    dispatcher.Dispatch(); // clean: nothing
    EXPECT_EQ(controller.posts.size(), 1u);

    parameters.byId["MasterBypassID"]->SetValueWithBool(true);
    EXPECT_EQ(dispatcher.SetDirty("MasterBypassID"), AAX_SUCCESS);
    EXPECT_EQ(dispatcher.SetDirty("MasterBypassID"), AAX_SUCCESS); // twice: still one post
    dispatcher.Dispatch();
    dispatcher.Dispatch();
    ASSERT_EQ(controller.posts.size(), 2u);
    // The bool travels as a 32-bit integer, low byte first: true is 1, 0, 0, 0.
    EXPECT_EQ(controller.posts[1].bytes, (std::vector<uint8_t>{1, 0, 0, 0}));

    // Unknown and null identifiers are accepted quietly and dirty nothing, so the count stays at
    // 2.
    EXPECT_EQ(dispatcher.SetDirty("unregistered"), AAX_SUCCESS);
    EXPECT_EQ(dispatcher.SetDirty(nullptr), AAX_SUCCESS);
    dispatcher.Dispatch();
    EXPECT_EQ(controller.posts.size(), 2u);
}

TEST_F(AaxPacketDispatcher, SharedPacketsAndPortlessHandlers)
{
    // "0" sorts before "MasterBypassID", whatever the order of registration, and so it decides the
    // content of the packet on port 5.
    Register("0", 5);
    Register("MasterBypassID", 5); // the same packet
    Register("0", -1);             // no packet: never dirtied, never posted
    dispatcher.Dispatch();
    ASSERT_EQ(controller.posts.size(), 1u);
    // Filled by the first entry in identifier order: the float "0".
    float value = 0;
    ASSERT_EQ(controller.posts[0].bytes.size(), 4u);
    // Copied out because a byte buffer may not be read through a float pointer.
    std::memcpy(&value, controller.posts[0].bytes.data(), 4);
    EXPECT_EQ(value, 0.5f);

    // Either identifier dirties the shared packet, one post for each round: 1 + 2 = 3.
    for (const char* id : {"0", "MasterBypassID"}) {
        dispatcher.SetDirty(id);
        dispatcher.Dispatch();
    }
    EXPECT_EQ(controller.posts.size(), 3u);
}

TEST_F(AaxPacketDispatcher, HandlerAndPostFailuresLeaveThePacketClean)
{
    struct cFailing : AAX_IPacketHandler {
        cFailing* Clone() const override { return new cFailing(*this); }
        AAX_Result CallHandler(const char*, AAX_CPacket&) const override { return AAX_ERROR_INVALID_FIELD_INDEX; }
    };
    dispatcher.RegisterPacket("0", 1, cFailing());
    // A handler's failure suppresses the post but is not reported by Dispatch, unlike the failed
    // post further down.
    EXPECT_EQ(dispatcher.Dispatch(), AAX_SUCCESS);
    EXPECT_TRUE(controller.posts.empty());

    Register("missing", 2); // the handler finds no parameter
    EXPECT_EQ(dispatcher.Dispatch(), AAX_SUCCESS);
    EXPECT_TRUE(controller.posts.empty());

    // Neither operation: the handler answers -20004.
    const cHandler empty(&dispatcher, cHandler::PacketOperation(nullptr));
    AAX_CPacket packet(0);
    EXPECT_EQ(empty.CallHandler("0", packet), AAX_ERROR_NULL_OBJECT);

    Register("MasterBypassID", 3);
    controller.answer = AAX_ERROR_POST_PACKET_FAILED;
    EXPECT_EQ(dispatcher.Dispatch(), AAX_ERROR_POST_PACKET_FAILED);
    // The failed post is not tried again. Ports 1 and 2 have never posted, so the single entry is
    // the refused one for port 3.
    EXPECT_EQ(dispatcher.Dispatch(), AAX_SUCCESS); // clean all the same
    EXPECT_EQ(controller.posts.size(), 1u);
}

TEST_F(AaxPacketDispatcher, AHandlerMayDispatchAgainOnItsThread)
{
    struct cReentrant : AAX_IPacketHandler {
        // Both pointers are copied by Clone, so the dispatcher's copy counts in the test's own
        // depth and calls back into the same dispatcher.
        AAX_CPacketDispatcher* dispatcher;
        int* depth;
        cReentrant* Clone() const override { return new cReentrant(*this); }
        AAX_Result CallHandler(const char*, AAX_CPacket& packet) const override
        {
            // Only the outermost call dispatches again, which ends the recursion. The first call
            // raises depth to 1, the nested one raises it to 2 and its packet is posted; the outer
            // call then resumes and posts as well, giving two posts that both carry 2.
            if ((*depth)++ == 0)
                dispatcher->Dispatch(); // would wait for ever on a lock that is not re-entrant
            const int32_t value = *depth;
            packet.SetData(&value, 4);
            return AAX_SUCCESS;
        }
    };
    int depth = 0;
    cReentrant handler;
    handler.dispatcher = &dispatcher;
    handler.depth = &depth;
    dispatcher.RegisterPacket("0", 1, handler);
    dispatcher.Dispatch();
    EXPECT_EQ(depth, 2);
    EXPECT_EQ(controller.posts.size(), 2u);
}

// A handler whose copy blocks until released: registering it holds the lock on another thread.
struct cGate {
    std::mutex mutex;
    std::condition_variable changed;
    // Both flags are guarded by mutex: entered tells the test that Clone is running, open lets
    // Clone return.
    bool entered = false, open = false;
};
struct cBlockingHandler : AAX_IPacketHandler {
    cGate* gate;
    explicit cBlockingHandler(cGate* g) : gate(g) {}
    cBlockingHandler* Clone() const override
    {
        std::unique_lock<std::mutex> lock(gate->mutex);
        gate->entered = true;
        gate->changed.notify_all();
        // Waiting gives up the gate's mutex, so the test can take it to set open. The condition is
        // checked again after each wake-up, and a further copy made once the gate is open does not
        // block.
        gate->changed.wait(lock, [&] { return gate->open; });
        return new cBlockingHandler(gate);
    }
    AAX_Result CallHandler(const char*, AAX_CPacket&) const override { return AAX_SUCCESS; }
};

TEST_F(AaxPacketDispatcher, DispatchNeverWaitsForAnotherThread)
{
    Register("MasterBypassID", 3);
    cGate gate;
    std::thread other([&] { dispatcher.RegisterPacket("0", 9, cBlockingHandler(&gate)); });
    {
        std::unique_lock<std::mutex> lock(gate.mutex);
        // Without this wait Dispatch could run before the other thread has the lock, and would
        // then post the packet on port 3.
        gate.changed.wait(lock, [&] { return gate.entered; });
    }
    // The other thread holds the lock: this cycle posts nothing and returns at once.
    EXPECT_EQ(dispatcher.Dispatch(), AAX_SUCCESS);
    // A non-fatal check on purpose: an ASSERT would leave the test before the gate opens, and
    // destroying a thread that is not joined ends the program.
    EXPECT_TRUE(controller.posts.empty());
    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.open = true;
    }
    gate.changed.notify_all();
    other.join();
    // The packets stayed dirty for the next cycle.
    dispatcher.Dispatch();
    // One post for port 3 and one for port 9, whose handler succeeds without writing any data.
    EXPECT_EQ(controller.posts.size(), 2u);
}

TEST_F(AaxPacketDispatcher, SetDirtyFromAnotherThreadWhileDispatching)
{
    Register("MasterBypassID", 3);
    dispatcher.Dispatch();
    // Drops the post due to creation, so that the counts below come from the updates alone.
    controller.posts.clear();
    constexpr int kUpdates = 20000;
    std::atomic<bool> done{false};
    std::thread automation([&] {
        for (int i = 0; i < kUpdates; ++i)
            dispatcher.SetDirty("MasterBypassID");
        // Set after the last update, so the loop below runs for as long as updates may still
        // arrive.
        done = true;
    });
    size_t cycles = 0;
    while (!done.load()) {
        dispatcher.Dispatch();
        ++cycles;
    }
    automation.join();
    dispatcher.Dispatch(); // the last update is never lost
    EXPECT_GE(controller.posts.size(), 1u);
    // One dispatch posts the packet at most once, and there were cycles dispatches plus the one
    // after the join. If the thread finishes before the loop starts, cycles is 0 and exactly one
    // post is expected.
    EXPECT_LE(controller.posts.size(), cycles + 1);
    dispatcher.Dispatch();
    // With the other thread joined nothing dirties the packet any more, so a further dispatch must
    // leave the count where it is.
    const size_t settled = controller.posts.size();
    dispatcher.Dispatch();
    EXPECT_EQ(controller.posts.size(), settled);
}

} // namespace
