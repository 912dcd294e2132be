// Host-interface wrappers: each operation reaches its host slot with its arguments and returns
// the host's result unchanged; missing interface versions give fixed results; references are
// balanced; broken hosts make construction fail instead of leaving a null pointer to call.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "AAX_HostWrappers.h"
#include "AaxFakeHost.h"
#include "AaxTestHost.h"

namespace {

// constexpr makes the text-to-GUID conversion run at compile time. The last two groups of the text
// become data4 as plain bytes in reading order, BC FE and then 00 30 65 42 A0 24.
TEST(AaxWrappers, IdentifiersAreReadFromTheirRegistryForm)
{
    constexpr AAX_GUID id = IID_IACFComponentFactory;
    EXPECT_EQ(id.data1, 0x382B6A96u);
    EXPECT_EQ(id.data2, 0x7FD0);
    EXPECT_EQ(id.data3, 0x11D6);
    const uint8_t tail[8] = {0xBC, 0xFE, 0x00, 0x30, 0x65, 0x42, 0xA0, 0x24};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(id.data4[i], tail[i]) << i;
    // In memory: the first three fields little-endian.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&id);
    // 0x382B6A96 is stored as 96 6A 2B 38, so byte 0 is 0x96 and byte 3 is 0x38. data2 starts at
    // byte 4, with the low half of 0x7FD0 first.
    EXPECT_EQ(bytes[0], 0x96);
    EXPECT_EQ(bytes[3], 0x38);
    EXPECT_EQ(bytes[4], 0xD0);
}

// One wrapper operation with both of its expected answers. The same call runs once against a host
// that offers its interfaces and once against a host that offers none.
struct sCall {
    const char* what;
    std::function<int32_t(AAX_VController&, AAX_VTransport&, AAX_VAutomationDelegate&)> call;
    std::string reaches; // the host's log line; empty when the host must not be called
    int32_t withHost;
    // -20004 is AAX_ERROR_NULL_OBJECT and -20009 is AAX_ERROR_UNIMPLEMENTED. Which of the two
    // comes back is fixed for each operation, so a new row needs the right one.
    int32_t without; // everything but the factory missing
};

std::vector<sCall> calls()
{
    // The out targets are static because the lambdas run after calls() has returned and, capturing
    // nothing, could not name ordinary locals. Rows share them, so a value left by one row is
    // still there in the next; the table checks results and log lines only.
    static float rate;
    static int32_t n, d;
    static double bpm;
    static bool flag;
    static int64_t a, b, c;
    using C = AAX_VController&;
    using T = AAX_VTransport&;
    using A = AAX_VAutomationDelegate&;
    // Two rows end in the same host operation: HostOp20FirstOnly(5) fills the other two arguments
    // with zeros and logs "5 0 0", while HostOp20(5, 6, 7) passes all three. For PostPacket the
    // log shows the index and the size, 3 and 4, but not the bytes.
    return {
        {"sample rate", [](C ctl, T, A) { return ctl.GetSampleRate(&rate); }, "Controller.GetSampleRate", 104, -20004},
        {"input stem", [](C ctl, T, A) { return ctl.GetInputStemFormat(&n); }, "Controller.GetInputStemFormat", 105, -20004},
        {"output stem", [](C ctl, T, A) { return ctl.GetOutputStemFormat(&n); }, "Controller.GetOutputStemFormat", 106, -20004},
        {"latency", [](C ctl, T, A) { return ctl.SetSignalLatency(64); }, "Controller.SetSignalLatency 64", 110, -20004},
        {"post", [](C ctl, T, A) { return ctl.PostPacket(3, "abcd", 4); }, "Controller.PostPacket 3 4", 0, -20004},
        {"slot 1", [](C ctl, T, A) { return ctl.HostOp3(1, nullptr); }, "Controller.HostOp3 1", 103, -20004},
        {"slot 9", [](C ctl, T, A) { return ctl.HostOp11(2, nullptr); }, "Controller.HostOp11 2", 111, -20004},
        {"slot 11", [](C ctl, T, A) { return ctl.HostOp20FirstOnly(5); }, "Controller.HostOp20 5 0 0", 120, -20009},
        {"slot 12", [](C ctl, T, A) { return ctl.HostOp20(5, 6, 7); }, "Controller.HostOp20 5 6 7", 120, -20009},
        {"slot 16", [](C ctl, T, A) { return ctl.HostOp18(16, nullptr); }, "Controller.HostOp18 16", 118, -20004},
        {"slot 17", [](C ctl, T, A) { return ctl.HostOp16(17, nullptr); }, "Controller.HostOp16 17", 116, -20004},
        {"slot 18", [](C ctl, T, A) { return ctl.HostOp17(18, nullptr); }, "Controller.HostOp17 18", 117, -20004},
        {"slot 20", [](C ctl, T, A) { return ctl.HostOp21(20, nullptr); }, "Controller.HostOp21 20", 121, -20009},
        {"slot 24", [](C ctl, T, A) { return ctl.HostOp25(24, nullptr); }, "Controller.HostOp25 24", 125, -20009},
        {"tempo", [](C, T t, A) { return t.GetTempo(&bpm); }, "Transport.GetTempo", 103, -20004},
        {"meter", [](C, T t, A) { return t.GetMeter(&n, &d); }, "Transport.GetMeter", 104, -20004},
        {"playing", [](C, T t, A) { return t.IsPlaying(&flag); }, "Transport.IsPlaying", 105, -20004},
        {"ticks", [](C, T t, A) { return t.GetTickPosition(&a); }, "Transport.GetTickPosition", 106, -20004},
        {"loop", [](C, T t, A) { return t.GetLoop(&flag, &a, &b); }, "Transport.GetLoop", 107, -20004},
        {"samples", [](C, T t, A) { return t.GetSamplePosition(&a); }, "Transport.GetSamplePosition", 108, -20004},
        {"transport slot 10", [](C, T t, A) { return t.HostOp12(1, nullptr); }, "Transport.HostOp12 1", 112, -20004},
        {"stopped", [](C, T t, A) { return t.GetStoppedPosition(&c); }, "Transport.GetStoppedPosition", 113, -20009},
        {"time code", [](C, T t, A) { return t.GetTimeCodeInfo(&n, &c); }, "Transport.GetTimeCodeInfo", 114, -20009},
        {"transport slot 14", [](C, T t, A) { return t.HostOp16(2, nullptr); }, "Transport.HostOp16 2", 116, -20009},
        {"register", [](C, T, A au) { return au.RegisterParameter("3"); }, "Automation.Register 3", 103, -20004},
        {"unregister", [](C, T, A au) { return au.UnregisterParameter("3"); }, "Automation.Unregister 3", 104, -20004},
        {"request", [](C, T, A au) { return au.RequestValueChange("3", 0.25); }, "Automation.Request 3 0.250", 105, -20004},
        {"report", [](C, T, A au) { return au.ReportCurrentValue("3", 0.5); }, "Automation.Report 3 0.500", 106, -20004},
        {"touch", [](C, T, A au) { return au.RequestTouch("3"); }, "Automation.Touch 3", 107, -20004},
        {"release", [](C, T, A au) { return au.RequestRelease("3"); }, "Automation.Release 3", 108, -20004},
        {"automation slot 7", [](C, T, A au) { return au.HostOp9(9, nullptr); }, "Automation.HostOp9 9", 109, -20004},
    };
}

TEST(AaxWrappers, OperationsReachTheirHostSlotOrAnswerTheirFixedResult)
{
    for (bool offered : {true, false}) {
        // A new host for each pass keeps the log and the reference counts of one pass out of the
        // other.
        cFakeHost host;
        if (!offered)
            host.OfferNothing();
        {
            // The wrappers live in an inner block so that their destructors have given back the
            // references before the count is checked below.
            AAX_VController controller(&host);
            AAX_VTransport transport(&host);
            AAX_VAutomationDelegate automation(&host);
            for (const auto& c : calls()) {
                // Clearing before each row lets the size check prove that this one call reached
                // the host exactly once, or not at all.
                host.log.calls.clear();
                const int32_t result = c.call(controller, transport, automation);
                if (offered) {
                    EXPECT_EQ(result, c.withHost) << c.what;
                    // ASSERT rather than EXPECT, because the next line reads element 0 and an
                    // empty log must stop the test first.
                    ASSERT_EQ(host.log.calls.size(), 1u) << c.what;
                    EXPECT_EQ(host.log.calls[0], c.reaches) << c.what;
                } else {
                    EXPECT_EQ(result, c.without) << c.what;
                    // The streamed calls[0] is evaluated only when the check fails, and then the
                    // log has an entry; on success the empty vector is not indexed.
                    EXPECT_TRUE(host.log.calls.empty()) << c.what << ": " << host.log.calls[0];
                }
            }
        }
        EXPECT_EQ(host.OutstandingReferences(), 0) << "offered " << offered;
    }
}

TEST(AaxWrappers, MissingVersionsAnswerWithoutTouchingOutValuesExceptSlot21)
{
    cFakeHost host;
    host.OfferNothing();
    AAX_VController controller(&host);
    // 55 differs from both values expected later: the missing version must overwrite it with 0,
    // and the full host must then set 77.
    int64_t value = 55;
    EXPECT_EQ(controller.HostOp22(&value), AAX_ERROR_UNIMPLEMENTED);
    EXPECT_EQ(value, 0);
    float rate = 1.f;
    EXPECT_EQ(controller.GetSampleRate(&rate), AAX_ERROR_NULL_OBJECT);
    // Unlike HostOp22, the failed GetSampleRate leaves the caller's value as it was.
    EXPECT_EQ(rate, 1.f);

    cFakeHost full;
    AAX_VController offered(&full);
    EXPECT_EQ(offered.HostOp22(&value), 122);
    EXPECT_EQ(value, 77);
}

// The play head's fallback to the sample position is tested through the play head itself.
TEST(AaxWrappers, HostWithOnlyTheFirstTransportHasNoStoppedPosition)
{
    cFakeHost host;
    // Shrinking the list keeps its first entry, so queries for later transport versions find
    // nothing while version 1 still answers.
    host.transport.fOffers.resize(1); // version 1 only
    AAX_VTransport transport(&host);
    // -1 shows whether the failed call wrote anything; the version 1 call that follows must
    // replace it with 44100.
    int64_t samples = -1;
    EXPECT_EQ(transport.GetStoppedPosition(&samples), AAX_ERROR_UNIMPLEMENTED);
    EXPECT_EQ(samples, -1);
    EXPECT_EQ(transport.GetSamplePosition(&samples), 108);
    EXPECT_EQ(samples, 44100);
}

// A null host is a valid argument: the constructors must not throw, unlike with the broken hosts
// tested further down, and each call made here gets a fixed answer.
TEST(AaxWrappers, NullHostObjectsGiveEmptyWrappers)
{
    AAX_VController controller(nullptr);
    AAX_VTransport transport(nullptr);
    AAX_VAutomationDelegate automation(nullptr);
    AAX_VViewContainer view(nullptr);
    AAX_VHostServices services(nullptr);
    AAX_VPageTable table(nullptr);
    EXPECT_EQ(controller.PostPacket(0, nullptr, 0), AAX_ERROR_NULL_OBJECT);
    // The null out pointer does no harm, since the wrapper answers before anything could write
    // through it.
    EXPECT_EQ(transport.GetTempo(nullptr), AAX_ERROR_NULL_OBJECT);
    EXPECT_EQ(automation.RequestTouch("1"), AAX_ERROR_NULL_OBJECT);
    EXPECT_EQ(view.GetType(), 0);
    EXPECT_EQ(view.GetPointer(), nullptr);
    // With no container the resize still reports success, so a caller cannot tell from the result
    // that nothing was resized.
    EXPECT_EQ(view.SetViewSize({1.f, 2.f}), AAX_SUCCESS);
    EXPECT_EQ(view.HostOp5(0, nullptr), AAX_ERROR_UNIMPLEMENTED);
    EXPECT_EQ(view.HostOp12(0, nullptr), AAX_ERROR_UNIMPLEMENTED);
    EXPECT_EQ(services.Trace(1, "x"), AAX_ERROR_NULL_OBJECT);
    EXPECT_EQ(services.HandleAssertFailure("f", 1, "c", 1), AAX_ERROR_NULL_OBJECT);
    EXPECT_EQ(services.HostOp5(0, nullptr), AAX_ERROR_UNIMPLEMENTED);
    EXPECT_EQ(table.HostOp3(0, nullptr), AAX_ERROR_UNIMPLEMENTED);
    EXPECT_EQ(table.HostOp19(0, nullptr), AAX_ERROR_UNIMPLEMENTED);
    EXPECT_EQ(controller.CopyHostPageTable1(1, 2, 3, 4, 5), nullptr);
}

TEST(AaxWrappers, ViewContainerForwardsAndReleases)
{
    cHostLog log;
    cFakeViewContainer container(log);
    {
        AAX_VViewContainer view(&container);
        EXPECT_EQ(view.GetType(), kAAX_ViewContainerNativeWindow);
        EXPECT_EQ(view.GetPointer(), &container.window);
        EXPECT_EQ(view.SetViewSize({300.f, 400.f}), 106);
        EXPECT_EQ(view.HostOp9(1, nullptr), 109);
        EXPECT_EQ(view.HostOp10(1, nullptr), 110);
        // Comparing the whole list also fixes the order, and shows that GetType and GetPointer
        // leave no line in the log.
        EXPECT_EQ(log.calls, (std::vector<std::string>{"View.SetViewSize 300 400", "View.HostOp9 1", "View.HostOp10 1"}));
        // The wrapper holds two references while it lives, and its destructor must release both to
        // reach the 0 checked after the block.
        EXPECT_EQ(container.fRefs, 2);
    }
    EXPECT_EQ(container.fRefs, 0);
}

TEST(AaxWrappers, BrokenHostsFailTheConstructionAndLeakNothing)
{
    {
        cFakeHost host;
        host.OfferNothing(true);
        host.factoryResult = AAX_ERROR_ACF_ERROR;
        // EXPECT_THROW checks only the type of the exception. The inner catch checks the code,
        // which must be the factory's own error, and throws it on for the outer check to see.
        EXPECT_THROW(
            {
                try {
                    AAX_VController controller(&host);
                } catch (int32_t code) {
                    EXPECT_EQ(code, AAX_ERROR_ACF_ERROR);
                    throw;
                }
            },
            int32_t);
        // A constructor that throws never gets its own destructor run, so references taken before
        // the failure must be released by other means, such as its members' destructors.
        EXPECT_EQ(host.OutstandingReferences(), 0);
    }
    {
        // Success with a null pointer, after the first version was taken.
        cFakeHost host;
        // Version 1 has already been acquired when the query for version 2 gives the null pointer,
        // so this case covers the release of a half-built wrapper.
        host.fNullAnswer = IID_AAX_Transport2;
        EXPECT_THROW(AAX_VTransport transport(&host), int32_t);
        EXPECT_EQ(host.OutstandingReferences(), 0);
    }
    {
        cFakeHost host;
        host.fNullAnswer = IID_IACFComponentFactory;
        try {
            AAX_VController controller(&host);
            // A plain try block passes when nothing is thrown, so reaching this line has to be
            // reported as a failure.
            ADD_FAILURE() << "no exception";
        } catch (int32_t code) {
            // The host gave no error code of its own to pass on, so a null pointer returned with
            // success becomes kACFResultPointer.
            EXPECT_EQ(code, kACFResultPointer);
        }
        EXPECT_EQ(host.OutstandingReferences(), 0);
    }
}

TEST(AaxWrappers, PageTableCopiesHandTheHostANewTableAndWrapIt)
{
    cFakeHost host;
    {
        AAX_VController controller(&host);
        auto table = controller.CopyHostPageTable3(1, 2, 3, 4, 5, 6, 7);
        ASSERT_NE(table, nullptr);
        // The log line holds the first and last arguments, 1 and 7, and whether the host was
        // handed a table or null.
        EXPECT_TRUE(host.log.Has("Controller.CopyHostPageTable3 1 7 table"));
        ASSERT_EQ(host.factory.tables.size(), 1u);
        EXPECT_EQ(host.factory.tables[0]->fRefs, 2); // the wrapper's two versions
        EXPECT_EQ(table->HostOp12(4, nullptr), 112);

        // If the host's copy fails, the caller gets null rather than a wrapper around an unfilled
        // table.
        host.controller.copyResult = -1;
        EXPECT_EQ(controller.CopyHostPageTable1(1, 2, 3, 4, 5), nullptr);
        host.controller.copyResult = 0;
        // A factory that refuses to make a table does not stop the copy: the host is called with
        // null and, as it reports success, the caller gets an empty wrapper. Non-null therefore
        // does not mean that there is a table behind it.
        host.factory.refusePageTables = true;
        auto empty = controller.CopyHostPageTable2(1, 2, 3, 4);
        EXPECT_TRUE(host.log.Has("Controller.CopyHostPageTable2 1 4 null"));
        ASSERT_NE(empty, nullptr);
        EXPECT_EQ(empty->HostOp3(0, nullptr), AAX_ERROR_UNIMPLEMENTED);
    }
    EXPECT_EQ(host.OutstandingReferences(), 0);

    cFakeHost old;
    // CopyHostPageTable4 needs controller version 5, so it must return null without calling the
    // host, while CopyHostPageTable1 still works on the same controller.
    old.controller.fOffers.resize(4); // no version 5
    AAX_VController controller(&old);
    old.log.calls.clear();
    EXPECT_EQ(controller.CopyHostPageTable4(1, 2, 3, 4, 5), nullptr);
    EXPECT_TRUE(old.log.calls.empty());
    EXPECT_NE(controller.CopyHostPageTable1(1, 2, 3, 4, 5), nullptr);
}

TEST(AaxWrappers, HostServicesCarryTracesAndAssertionsToTheHost)
{
    cFakeHost host;
    {
        AAX_VHostServices services(&host);
        ASSERT_EQ(host.factory.services.size(), 3u);
        EXPECT_EQ(host.factory.fRefs, 0); // the factory is released after use
        // The installed services are global state that points at a local object. The previous
        // pointer is kept and put back before the block ends, or later traces would go through a
        // destroyed wrapper.
        AAX_IHostServices* previous = AAX_SetHostServices(&services);
        EXPECT_EQ(AAX_HostTrace(kAAX_TracePriorityHigh, "level %d", 3), 104);
        EXPECT_EQ(AAX_HostAssert("file", 12, "x > 0", 1), 106);
        EXPECT_EQ(services.HostOp5(8, nullptr), 105);
        AAX_SetHostServices(previous);
        // The trace arrives already formatted, "level %d" with 3 as "level 3", and its priority is
        // logged in decimal.
        EXPECT_TRUE(host.log.Has("Services.Trace 67108864 level 3"));
        EXPECT_TRUE(host.log.Has("Services.HandleAssertFailure file 12 x > 0 1"));
    }
    EXPECT_EQ(host.OutstandingReferences(), 0);

    cFakeHost none;
    none.OfferNothing(true);
    // A host that offers no services is no reason to throw here: the wrapper is built empty and
    // drops the trace with an error result.
    AAX_VHostServices services(&none);
    EXPECT_EQ(services.Trace(1, "dropped"), AAX_ERROR_NULL_OBJECT);
    EXPECT_TRUE(none.log.calls.empty());
}

} // namespace
