// Result codes, their texts, the exceptions and the boundary that turns them back into codes.
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "AAX_Exception.h"
#include "AaxTestHost.h"

namespace {

// A result code and the exact name expected for it.
struct sNamedCode {
    int32_t code;
    const char* name;
};

TEST(AaxResults, EveryCodeHasItsName)
{
    // The names run from -20001 down to -20046 with one gap. The rows after the table test both
    // neighbours, a positive code, and INT32_MIN, whose negation does not fit an int32_t, so a
    // lookup that simply negates the code would overflow.
    const sNamedCode cases[] = {
        {0, "AAX_SUCCESS"},
        {-20001, "AAX_ERROR_INVALID_PARAMETER_ID"},
        {-20002, "AAX_ERROR_INVALID_STRING_CONVERSION"},
        {-20003, "AAX_ERROR_INVALID_METER_INDEX"},
        {-20004, "AAX_ERROR_NULL_OBJECT"},
        {-20005, "AAX_ERROR_OLDER_VERSION"},
        {-20006, "AAX_ERROR_INVALID_CHUNK_INDEX"},
        {-20007, "AAX_ERROR_INVALID_CHUNK_ID"},
        {-20008, "AAX_ERROR_INCORRECT_CHUNK_SIZE"},
        {-20009, "AAX_ERROR_UNIMPLEMENTED"},
        {-20010, "AAX_ERROR_INVALID_PARAMETER_INDEX"},
        {-20011, "AAX_ERROR_NOT_INITIALIZED"},
        {-20012, "AAX_ERROR_ACF_ERROR"},
        {-20013, "AAX_ERROR_INVALID_METER_TYPE"},
        {-20014, "AAX_ERROR_CONTEXT_ALREADY_HAS_METERS"},
        {-20015, "AAX_ERROR_NULL_COMPONENT"},
        {-20016, "AAX_ERROR_PORT_ID_OUT_OF_RANGE"},
        {-20017, "AAX_ERROR_FIELD_TYPE_DOES_NOT_SUPPORT_DIRECT_ACCESS"},
        {-20018, "AAX_ERROR_DIRECT_ACCESS_OUT_OF_BOUNDS"},
        {-20019, "AAX_ERROR_FIFO_FULL"},
        {-20020, "AAX_ERROR_INITIALIZING_PACKET_STREAM_THREAD"},
        {-20021, "AAX_ERROR_POST_PACKET_FAILED"},
        {-20022, "AAX_RESULT_PACKET_STREAM_NOT_EMPTY"},
        {-20023, "AAX_RESULT_ADD_FIELD_UNSUPPORTED_FIELD_TYPE"},
        {-20024, "AAX_ERROR_MIXER_THREAD_FALLING_BEHIND"},
        {-20025, "AAX_ERROR_INVALID_FIELD_INDEX"},
        {-20026, "AAX_ERROR_MALFORMED_CHUNK"},
        {-20027, "AAX_ERROR_TOD_BEHIND"},
        {-20028, "AAX_RESULT_NEW_PACKET_POSTED"},
        {-20030, "AAX_ERROR_PLUGIN_NULL_PARAMETER"},
        {-20031, "AAX_ERROR_NOTIFICATION_FAILED"},
        {-20032, "AAX_ERROR_INVALID_VIEW_SIZE"},
        {-20033, "AAX_ERROR_SIGNED_INT_OVERFLOW"},
        {-20034, "AAX_ERROR_NO_COMPONENTS"},
        {-20035, "AAX_ERROR_DUPLICATE_EFFECT_ID"},
        {-20036, "AAX_ERROR_DUPLICATE_TYPE_ID"},
        {-20037, "AAX_ERROR_EMPTY_EFFECT_NAME"},
        {-20038, "AAX_ERROR_UNKNOWN_PLUGIN"},
        {-20039, "AAX_ERROR_PROPERTY_UNDEFINED"},
        {-20040, "AAX_ERROR_INVALID_PATH"},
        {-20041, "AAX_ERROR_UNKNOWN_ID"},
        {-20042, "AAX_ERROR_UNKNOWN_EXCEPTION"},
        {-20043, "AAX_ERROR_INVALID_ARGUMENT"},
        {-20044, "AAX_ERROR_NULL_ARGUMENT"},
        {-20045, "AAX_ERROR_INVALID_INTERNAL_DATA"},
        {-20046, "AAX_ERROR_ARGUMENT_BUFFER_OVERFLOW"},
        // Outside the table, the gap at -20029 included.
        {-20029, "<unknown error code>"},
        {-20047, "<unknown error code>"},
        {-20000, "<unknown error code>"},
        {1, "<unknown error code>"},
        {INT32_MIN, "<unknown error code>"},
        {kACFResultUnexpected, "<unknown error code>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(AAX_ResultName(c.code), c.name);
        EXPECT_EQ(AAX_ResultMessage(c.code), std::string(c.name) + " (" + std::to_string(c.code) + ")");
    }
    // Fixed literals check the message format without relying on the concatenation used in the
    // loop.
    EXPECT_EQ(AAX_ResultMessage(-20009), "AAX_ERROR_UNIMPLEMENTED (-20009)");
    EXPECT_EQ(AAX_ResultMessage(INT32_MIN), "<unknown error code> (-2147483648)");
}

TEST(AaxResults, ExceptionDescriptionJoinsTheTextsThatExist)
{
    // An empty function or line is left out together with its label, so no stray "func:" or
    // "line:" appears.
    struct {
        const char* what;
        const char* function;
        const char* line;
        const char* description;
    } cases[] = {
        {"x", "", "", "x"},
        {"x", "f", "", "x func:f"},
        {"x", "", "12", "x line:12"},
        {"x", "f", "12", "x func:f line:12"},
    };
    for (const auto& c : cases) {
        // The texts are read from the copy, because a thrown object may be copied on its way to
        // the handler and must keep all three parts.
        const AAX::Exception::Any original(c.what, c.function, c.line);
        const AAX::Exception::Any copy(original);
        EXPECT_EQ(copy.Description(), c.description);
        EXPECT_EQ(copy.What(), c.what);
        EXPECT_EQ(copy.Function(), c.function);
        EXPECT_EQ(copy.Line(), c.line);
    }
    // Built from a bare code, the exception supplies its own text, the same one AAX_ResultMessage
    // gives for -20004.
    const AAX::Exception::ResultError error(AAX_ERROR_NULL_OBJECT);
    EXPECT_EQ(error.Result(), -20004);
    EXPECT_EQ(error.Description(), "AAX_ERROR_NULL_OBJECT (-20004)");
}

TEST(AaxResults, CheckedResultThrowsRefusedCodesAndTracesThem)
{
    cRecordingHostServices host;
    AAX_CheckedResult result;
    // The assignment is where the check happens: a success code is stored quietly, with no trace
    // and no exception.
    EXPECT_NO_THROW(result = AAX_SUCCESS);
    EXPECT_EQ(result.LastError(), 0);
    EXPECT_TRUE(host.traces.empty());

    try {
        result = AAX_ERROR_NULL_OBJECT;
        // Reached only when the assignment did not throw. Without it a missing exception would go
        // unnoticed, since the checks in the handler would not run.
        FAIL() << "no exception";
    } catch (const AAX::Exception::ResultError& e) {
        EXPECT_EQ(e.Result(), -20004);
        EXPECT_EQ(e.Description(), "AAX_ERROR_NULL_OBJECT (-20004)");
    }
    // A refused code does not become the current result, which stays 0 from the earlier success.
    // It is kept in LastError instead.
    EXPECT_EQ(result.Result(), 0);
    EXPECT_EQ(result.LastError(), -20004);
    // One trace is expected for the throw, and ASSERT guards the indexing below.
    ASSERT_EQ(host.traces.size(), 1u);
    EXPECT_EQ(host.traces[0].first, 0x04000000);
    EXPECT_EQ(host.traces[0].second, "AAX_CheckedResult - throwing AAX_ERROR_NULL_OBJECT (-20004)");

    // A later success keeps the refused code remembered.
    result = AAX_SUCCESS;
    EXPECT_EQ(result.LastError(), -20004);
}

TEST(AaxResults, NoExceptionCrossesTheBoundary)
{
    // An exception that carries a result code yields that code; the others yield the fallback
    // passed to AAX_ResultFromCall. Something that is not a standard exception has no text and is
    // traced as "unknown". The lambdas capture nothing, so they convert to plain function
    // pointers.
    struct {
        const char* name;
        void (*body)();
        AAX_Result expected;
        const char* trace;
    } cases[] = {
        {"checked result", [] { AAX_CheckedResult r; r = AAX_ERROR_INVALID_CHUNK_ID; }, -20007,
            "Register exception caught: AAX_ERROR_INVALID_CHUNK_ID (-20007)"},
        {"any", [] { throw AAX::Exception::Any("x", "f", "9"); }, -20042, "Register exception caught: x func:f line:9"},
        {"standard", [] { throw std::bad_alloc(); }, -20042, "Register exception caught: std::bad_alloc"},
        {"other type", [] { throw int32_t(0x80000005u); }, -20042, "Register exception caught: unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new recorder for each case starts with empty traces, and its destructor puts the
        // previous host services back.
        cRecordingHostServices host;
        // The body throws in each case, so the success return is not reached. It gives the lambda
        // the AAX_Result type the boundary passes on.
        const AAX_Result result = AAX_ResultFromCall("Register", AAX_ERROR_UNKNOWN_EXCEPTION, [&] {
            c.body();
            return AAX_Result(AAX_SUCCESS);
        });
        EXPECT_EQ(result, c.expected);
        // The checked result traces its own throw first; the boundary's line comes last.
        ASSERT_FALSE(host.traces.empty());
        EXPECT_EQ(host.traces.back().second, c.trace);
    }
    // Without an exception the callable's own result comes back unchanged and the fallback of -1
    // is not used.
    EXPECT_EQ(AAX_ResultFromCall("Register", -1, [] { return AAX_Result(-20001); }), -20001);
}

TEST(AaxResults, TracesAndAssertionsReachTheHostOnlyWhileItExists)
{
    // These calls must come before the recorder exists: without host services both do nothing and
    // answer 0.
    EXPECT_EQ(AAX_HostTrace(1, "dropped %d", 1), 0);
    EXPECT_EQ(AAX_HostAssert("file", 1, "x", 1), 0);

    cRecordingHostServices host;
    // The formatted trace is cut to 511 characters, so 600 arrive as 511. The 7 is the recorder's
    // own return value, which shows that the host's answer is passed back.
    const std::string longText(600, 'a');
    EXPECT_EQ(AAX_HostTrace(0x08000000, "%s", longText.c_str()), 7);
    ASSERT_EQ(host.traces.size(), 1u);
    EXPECT_EQ(host.traces[0].second, std::string(511, 'a'));
    EXPECT_EQ(host.traces[0].first, 0x08000000);

    // The path is forwarded as given, with its relative part and backslashes kept, and so are the
    // line, the condition text and the flag.
    AAX_HostAssert("..\\..\\source\\AAX_CEffectParameters", 816, "NULL != parameter", 1);
    ASSERT_EQ(host.asserts.size(), 1u);
    EXPECT_EQ(host.asserts[0].file, "..\\..\\source\\AAX_CEffectParameters");
    EXPECT_EQ(host.asserts[0].line, 816);
    EXPECT_EQ(host.asserts[0].text, "NULL != parameter");
    EXPECT_EQ(host.asserts[0].flag, 1);
}

} // namespace
