// The host-callback wrappers, the value-to-text helpers and the channel-layout helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "AudioEffect.h"

namespace {

// The members follow the callback's full argument list, record included, since host fills an entry
// by position.
struct sCall {
    VstEffectRecord* record;
    int32_t opcode;
    int32_t index;
    intptr_t value;
    void* pointer;
    float opt;
};

// Null outside a running test of the fixture. The host function writes through it unchecked, so an
// effect built with that callback may call the host only between SetUp and TearDown.
std::vector<sCall>* gCalls = nullptr;
// One answer for whatever opcode arrives, so a test sets it right before the call it is meant for.
intptr_t gAnswer = 0;

intptr_t host(VstEffectRecord* record, int32_t opcode, int32_t index, intptr_t value, void* pointer, float opt)
{
    gCalls->push_back({record, opcode, index, value, pointer, opt});
    return gAnswer;
}

class cEffect : public AudioEffectX {
public:
    explicit cEffect(VstHostCallback h) : AudioEffectX(h, 0, 4) {}
    void processReplacing(float**, float**, int32_t) override {}
    // Keeps the last change instead of applying it, which lets a test see that automation reaches
    // the effect as well as the host.
    void setParameter(int32_t index, float value) override
    {
        lastIndex = index;
        lastValue = value;
    }
    int32_t lastIndex = -1;
    float lastValue = -1;
};

class HostCalls : public ::testing::Test {
protected:
    void SetUp() override
    {
        gCalls = &fCalls;
        // The answer is a global that outlives a test, so it is reset here to keep one test's
        // value out of the next.
        gAnswer = 0;
    }
    void TearDown() override { gCalls = nullptr; }
    std::vector<sCall> fCalls;
    // Built before SetUp has set gCalls, so this only works because constructing an effect makes
    // no host call.
    cEffect fEffect{&host};
    cEffect fNoHost{nullptr};
};

// At file scope so that the capture-free lambdas can name it and the table can hold its address.
// The wrappers are checked for passing on that same pointer, not an equal text.
char gText[] = "text";
int gData = 0;

// One row per wrapper: how to call it, the arguments the host must then see, and the result for
// each kind of host.
struct sWrapperCase {
    const char* name;
    std::function<intptr_t(cEffect&)> call;
    int32_t opcode;
    int32_t index;
    intptr_t value;
    void* pointer;
    float opt;
    intptr_t resultFor7;  // the wrapper's result when the host answers 7
    intptr_t resultFor0;  // ... when it answers 0
    intptr_t noHost;      // ... without a host callback
};

}  // namespace

TEST_F(HostCalls, EveryWrapperPassesItsOpcodeArgumentsAndResult)
{
    // Turns a bool into 0 or 1, so that wrappers returning bool and those returning numbers fit
    // the same signature.
    auto b = [](bool v) -> intptr_t { return v ? 1 : 0; };
    // Two groups stand out. Both opcode 4 wrappers turn the answer round: the host's 7 gives 0,
    // while 0 or no host gives 1. getHostVersion replaces a 0 by 1 and gives 1 without a host. In
    // the opcode 26 row the bool arrives as index 1 and the 9 as the value. Opcodes 20 and 21 are
    // called with a pointer, but the host is expected to see null.
    const sWrapperCase cases[] = {
        {"getHostVersion", [](cEffect& e) { return e.getHostVersion(); }, 1, 0, 0, nullptr, 0, 7, 1, 1},
        {"opcode2", [](cEffect& e) { return e.callHostOpcode2(); }, 2, 0, 0, nullptr, 0, 7, 0, 0},
        {"opcode4/0", [b](cEffect& e) { return b(e.callHostOpcode4Value0(3)); }, 4, 3, 0, nullptr, 0, 0, 1, 1},
        {"opcode4/1", [b](cEffect& e) { return b(e.callHostOpcode4Value1(3)); }, 4, 3, 1, nullptr, 0, 0, 1, 1},
        {"beginEdit", [b](cEffect& e) { return b(e.beginParameterEdit(2)); }, 43, 2, 0, nullptr, 0, 1, 0, 0},
        {"endEdit", [b](cEffect& e) { return b(e.endParameterEdit(2)); }, 44, 2, 0, nullptr, 0, 1, 0, 0},
        {"notify", [b](cEffect& e) { return b(e.notifyHostOfChange()); }, 13, 0, 0, nullptr, 0, 1, 0, 0},
        {"opcode18", [](cEffect& e) { return e.callHostOpcode18(); }, 18, 0, 0, nullptr, 0, 7, 0, 0},
        {"opcode19", [](cEffect& e) { return e.callHostOpcode19(); }, 19, 0, 0, nullptr, 0, 7, 0, 0},
        {"timeInfo", [](cEffect& e) { return e.getTimeInfo(0xFE00); }, 7, 0, 0xFE00, nullptr, 0, 7, 0, 0},
        {"processLevel", [](cEffect& e) { return e.getCurrentProcessLevel(); }, 23, 0, 0, nullptr, 0, 7, 0, 0},
        {"opcode24", [](cEffect& e) { return e.callHostOpcode24(); }, 24, 0, 0, nullptr, 0, 7, 0, 0},
        {"opcode32", [b](cEffect& e) { return b(e.callHostOpcode32(gText)); }, 32, 0, 0, gText, 0, 1, 0, 0},
        {"opcode33", [b](cEffect& e) { return b(e.callHostOpcode33(gText)); }, 33, 0, 0, gText, 0, 1, 0, 0},
        {"opcode34", [](cEffect& e) { return e.callHostOpcode34(); }, 34, 0, 0, nullptr, 0, 7, 0, 0},
        {"opcode35", [](cEffect& e) { return e.callHostOpcode35(5, 6, &gData, 0.5f); }, 35, 5, 6, &gData, 0.5f, 7,
         0, 0},
        {"canHostDo", [](cEffect& e) { return intptr_t(e.canHostDo(gText)); }, 37, 0, 0, gText, 0, 1, 0, 0},
        {"opcode38", [](cEffect& e) { return e.callHostOpcode38(); }, 38, 0, 0, nullptr, 0, 7, 0, 0},
        {"opcode41", [](cEffect& e) { return e.callHostOpcode41(); }, 41, 0, 0, nullptr, 0, 7, 0, 0},
        {"opcode42", [b](cEffect& e) { return b(e.callHostOpcode42()); }, 42, 0, 0, nullptr, 0, 1, 0, 0},
        {"resize", [b](cEffect& e) { return b(e.resizeHostWindow(640, 480)); }, 15, 640, 480, nullptr, 0, 1, 0, 0},
        {"opcode45", [b](cEffect& e) { return b(e.callHostOpcode45(gText)); }, 45, 0, 0, gText, 0, 1, 0, 0},
        {"opcode46", [b](cEffect& e) { return b(e.callHostOpcode46(gText)); }, 46, 0, 0, gText, 0, 1, 0, 0},
        {"opcode26", [b](cEffect& e) { return b(e.callHostOpcode26(&gData, 9, true)); }, 26, 1, 9, &gData, 0, 1, 0,
         0},
        {"opcode27", [b](cEffect& e) { return b(e.callHostOpcode27(&gData, 9)); }, 27, 0, 9, &gData, 0, 1, 0, 0},
        {"opcode25", [b](cEffect& e) { return b(e.callHostOpcode25(&gData, 9, 4)); }, 25, 4, 9, &gData, 0, 1, 0, 0},
        {"opcode28", [](cEffect& e) { return intptr_t(e.callHostOpcode28()); }, 28, 0, 0, nullptr, 0, 1, 0, 0},
        {"opcode29", [](cEffect& e) { return intptr_t(e.callHostOpcode29()); }, 29, 0, 0, nullptr, 0, 1, 0, 0},
        {"opcode10", [](cEffect& e) { return e.callHostOpcode10(3); }, 10, 0, 3, nullptr, 0, 7, 0, 0},
        {"opcode11", [](cEffect& e) { return e.callHostOpcode11(); }, 11, 0, 0, nullptr, 0, 7, 0, 0},
        {"opcode12", [](cEffect& e) { return e.callHostOpcode12(); }, 12, 0, 0, nullptr, 0, 7, 0, 0},
        {"opcode14", [b](cEffect& e) { return b(e.callHostOpcode14()); }, 14, 0, 0, nullptr, 0, 1, 0, 0},
        {"opcode20", [](cEffect& e) { return e.callHostOpcode20(&gData); }, 20, 0, 0, nullptr, 0, 7, 0, 0},
        {"opcode21", [](cEffect& e) { return e.callHostOpcode21(&gData); }, 21, 0, 0, nullptr, 0, 7, 0, 0},
        {"opcode22", [](cEffect& e) { return e.callHostOpcode22(); }, 22, 0, 0, nullptr, 0, 7, 0, 0},
        {"opcode49", [](cEffect& e) { return e.callHostOpcode49(); }, 49, 0, 0, nullptr, 0, 7, 0, 0},
        {"opcode31", [](cEffect& e) { return e.callHostOpcode31(); }, 31, 0, 0, nullptr, 0, 7, 0, 0},
        {"opcode39", [](cEffect& e) { return e.callHostOpcode39(&gData); }, 39, 0, 0, &gData, 0, 7, 0, 0},
        {"opcode40", [b](cEffect& e) { return b(e.callHostOpcode40(&gData)); }, 40, 0, 0, &gData, 0, 1, 0, 0},
        {"opcode48", [b](cEffect& e) { return b(e.callHostOpcode48(&gData)); }, 48, 0, 0, &gData, 0, 1, 0, 0},
    };
    for (const sWrapperCase& c : cases) {
        SCOPED_TRACE(c.name);
        // An answer of 7 separates the wrappers that pass a number through from those that reduce
        // it to yes or no, which an answer of 1 could not do.
        for (intptr_t answer : {intptr_t(7), intptr_t(0)}) {
            // Cleared for each answer, so the size check below means exactly one host call per
            // wrapper call.
            fCalls.clear();
            gAnswer = answer;
            EXPECT_EQ(c.call(fEffect), answer ? c.resultFor7 : c.resultFor0);
            // Stops the test on a wrong count, because the next line reads the first entry.
            ASSERT_EQ(fCalls.size(), 1u);
            const sCall& call = fCalls[0];
            EXPECT_EQ(call.record, fEffect.getEffectRecord());
            EXPECT_EQ(call.opcode, c.opcode);
            EXPECT_EQ(call.index, c.index);
            EXPECT_EQ(call.value, c.value);
            EXPECT_EQ(call.pointer, c.pointer);
            EXPECT_EQ(call.opt, c.opt);
        }
        fCalls.clear();
        // The wrapper has to fall back on its own value here, and the empty list shows that it did
        // not reach the callback.
        EXPECT_EQ(c.call(fNoHost), c.noHost);
        EXPECT_TRUE(fCalls.empty());
    }
}

TEST_F(HostCalls, VoidWrappersAndAutomation)
{
    fEffect.callHostOpcode3();
    fEffect.requestMidiEvents(1);
    fEffect.callHostOpcode30(0.25f);
    fEffect.setParameterAutomated(3, 0.625f);
    // The checks below go by position, so the order of the four calls above matters.
    ASSERT_EQ(fCalls.size(), 4u);
    EXPECT_EQ(fCalls[0].opcode, 3);
    EXPECT_EQ(fCalls[1].opcode, 6);
    EXPECT_EQ(fCalls[1].value, 1);
    EXPECT_EQ(fCalls[2].opcode, 30);
    EXPECT_EQ(fCalls[2].opt, 0.25f);
    // Automation is reported as opcode 0, with the parameter in the index and the new value in the
    // float. The effect's own setParameter has to see the same pair.
    EXPECT_EQ(fCalls[3].opcode, 0);
    EXPECT_EQ(fCalls[3].index, 3);
    EXPECT_EQ(fCalls[3].opt, 0.625f);
    EXPECT_EQ(fEffect.lastIndex, 3);
    EXPECT_EQ(fEffect.lastValue, 0.625f);
    // Without a host only the parameter changes.
    fNoHost.setParameterAutomated(1, 0.5f);
    EXPECT_EQ(fNoHost.lastIndex, 1);
}

TEST_F(HostCalls, NullTextsAndPointersAreNotPassedOn)
{
    // With the host ready to say yes, a false result can only come from the wrapper refusing by
    // itself.
    gAnswer = 1;
    EXPECT_FALSE(fEffect.callHostOpcode45(nullptr));
    EXPECT_FALSE(fEffect.callHostOpcode46(nullptr));
    EXPECT_FALSE(fEffect.callHostOpcode48(nullptr));
    EXPECT_TRUE(fCalls.empty());
}

TEST_F(HostCalls, RateAndBlockSizeTakeOnlyPositiveAnswers)
{
    struct sCase {
        intptr_t answer;
        float rate;
        int32_t block;
    };
    // The host gives the same answer to both questions, so 48000 turns up as rate and as block
    // size. For 0 and -5 the values set at construction stay.
    const sCase cases[] = {{0, 44100.0f, 1024}, {-5, 44100.0f, 1024}, {48000, 48000.0f, 48000}};
    for (const sCase& c : cases) {
        // A new effect for each case; otherwise a rate accepted earlier could pass for the
        // default.
        cEffect effect(&host);
        gAnswer = c.answer;
        EXPECT_EQ(effect.updateSampleRate(), c.rate) << c.answer;
        EXPECT_EQ(effect.updateBlockSize(), c.block) << c.answer;
        EXPECT_EQ(effect.getSampleRate(), c.rate);
    }
    EXPECT_EQ(fNoHost.updateSampleRate(), 44100.0f);
    EXPECT_EQ(fNoHost.updateBlockSize(), 1024);
    // The block size comes first in this call and the rate second.
    fNoHost.setBlockSizeAndSampleRate(64, 22050.0f);
    EXPECT_EQ(fNoHost.getBlockSize(), 64);
    EXPECT_EQ(fNoHost.getSampleRate(), 22050.0f);
}

// ---- value-to-text ----

namespace {

// The closure receives the effect, the buffer and the limit, so the five kinds of text can share
// one checking loop.
struct sTextCase {
    const char* what;
    std::function<void(cEffect&, char*, int32_t)> write;
    int32_t maxLength;
    const char* expected;
};

}  // namespace

TEST(ValueToText, TextsAndTheirLimits)
{
    cEffect e(nullptr);
    // The hertz and milliseconds rows depend on this rate: 48000 / 480 = 100 Hz, and 480 / 48000 *
    // 1000 = 10 ms.
    e.setSampleRate(48000.0f);
    // Each helper binds a value and returns the closure that writes it. The value is captured by
    // copy because the helper's parameter is gone by the time the closure runs.
    auto f = [](float v) { return [v](cEffect& x, char* t, int32_t n) { x.floatToText(v, t, n); }; };
    auto i = [](int32_t v) { return [v](cEffect& x, char* t, int32_t n) { x.intToText(v, t, n); }; };
    auto db = [](float v) { return [v](cEffect& x, char* t, int32_t n) { x.decibelsToText(v, t, n); }; };
    auto hz = [](float v) { return [v](cEffect& x, char* t, int32_t n) { x.hertzToText(v, t, n); }; };
    auto ms = [](float v) { return [v](cEffect& x, char* t, int32_t n) { x.millisecondsToText(v, t, n); }; };
    // Numbers with a fraction fill at most 8 characters, and a minus sign takes one: 1.5 gives
    // 1.500000, -1.5 gives -1.50000. A wider limit of 20 adds no digits, a smaller one cuts the
    // text, so 3 leaves 1.5. Decibels are 20 * log10, so 10 gives 20; zero and negative levels
    // have no logarithm and read -oo. Zero samples give 0 Hz rather than a division by zero.
    const sTextCase cases[] = {
        {"float 1.5", f(1.5f), 8, "1.500000"},
        {"float -1.5", f(-1.5f), 8, "-1.50000"},
        {"float 123.456", f(123.456f), 8, "123.4560"},
        {"float 0.25", f(0.25f), 8, "0.250000"},
        {"float 0", f(0.0f), 8, "0.000000"},
        {"float 1234567.5", f(1234567.5f), 8, "1234567."},
        {"float -123456.5", f(-123456.5f), 8, "-123456."},
        {"float 99999999", f(99999999.0f), 8, "Huge!"},  // rounds to 1e8 as a float
        {"float 1e8", f(100000000.0f), 8, "Huge!"},
        {"float -1e7", f(-10000000.0f), 8, "Huge!"},
        {"float 12345678 keeps the low digits", f(12345678.0f), 8, "2345678."},
        {"float nan", f(NAN), 8, "Huge!"},
        {"float limit 3", f(1.5f), 3, "1.5"},
        {"float limit 0", f(1.5f), 0, ""},
        {"float wide buffer", f(2.0f), 20, "2.000000"},
        {"int 0", i(0), 16, "0"},
        {"int -42", i(-42), 16, "-42"},
        {"int 99999999", i(99999999), 16, "99999999"},
        {"int 1e8", i(100000000), 16, "Huge!"},
        {"int -999999999", i(-999999999), 16, "-999999999"},
        {"int min", i(INT32_MIN), 16, "Huge!"},
        {"int limit 2", i(-42), 2, "-4"},
        {"dB 0", db(0.0f), 16, "-oo"},
        {"dB -1", db(-1.0f), 16, "-oo"},
        {"dB 1", db(1.0f), 16, "0.000000"},
        {"dB 10", db(10.0f), 16, "20.00000"},
        {"Hz of 480 samples", hz(480.0f), 16, "100.0000"},
        {"Hz of 0 samples", hz(0.0f), 16, "0.000000"},
        {"ms of 480 samples", ms(480.0f), 16, "10.00000"},
    };
    for (const sTextCase& c : cases) {
        char buffer[32];
        // The filling makes both kinds of mistake visible: a terminator that was never written and
        // a write beyond the limit.
        std::memset(buffer, 'x', sizeof(buffer));
        c.write(e, buffer, c.maxLength);
        EXPECT_STREQ(buffer, c.expected) << c.what;
        // The byte at the limit is zero even when the text is shorter, as with a lone 0 under a
        // limit of 16. A buffer therefore needs one byte more than the limit.
        EXPECT_EQ(buffer[c.maxLength], 0) << c.what;
        EXPECT_EQ(buffer[c.maxLength + 1], 'x') << c.what << ": wrote past the limit";
    }
    // No buffer, or a negative limit: nothing is written.
    e.floatToText(1.0f, nullptr, 8);
    char untouched[4] = {'a', 'b', 'c', 0};
    // With a limit of -1 not even a terminator is written, so the old text must survive whole.
    e.intToText(5, untouched, -1);
    EXPECT_STREQ(untouched, "abc");
}

// ---- channel layouts ----

TEST(ChannelLayouts, AllocateRefusesCountsOutsideTheLimitAndLeavesNull)
{
    cEffect e(nullptr);
    VstChannelLayout* layout = nullptr;
    ASSERT_TRUE(e.allocateChannelLayout(&layout, 18));
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(layout->channelCount, 18);
    // The last entry is looked at because it shows that the zeroing covers the whole array and not
    // just the start.
    EXPECT_EQ(layout->entries()[17].type, 0);
    // The pointer still holds the layout of 18 entries at the first refusal. Null afterwards shows
    // that a refusal clears the caller's pointer instead of leaving the old one to be used.
    for (int32_t bad : {-1, 65, INT32_MAX, INT32_MIN}) {
        EXPECT_FALSE(e.allocateChannelLayout(&layout, bad)) << bad;
        EXPECT_EQ(layout, nullptr) << bad;
    }
    // Zero channels is a valid layout, not a refusal.
    ASSERT_TRUE(e.allocateChannelLayout(&layout, 0));
    EXPECT_TRUE(e.freeChannelLayout(&layout));
    EXPECT_EQ(layout, nullptr);
    // The pointer is already null here, so freeing twice through the same variable counts as
    // success.
    EXPECT_TRUE(e.freeChannelLayout(&layout));
    EXPECT_FALSE(e.allocateChannelLayout(nullptr, 2));
}

TEST(ChannelLayouts, CopyKeepsEveryFieldAndCutsLongNames)
{
    cEffect e(nullptr);
    VstChannelLayout* from = nullptr;
    ASSERT_TRUE(e.allocateChannelLayout(&from, 2));
    from->layoutType = 7;
    VstChannelEntry& a = from->entries()[0];
    // The marked fields lie apart in the entry, so a copy that skipped a part would lose one of
    // them.
    a.values[2] = 1.5f;
    a.type = 3;
    a.reserved[27] = 9;
    // The copy cannot rely on finding the end of this name. It has to stop by itself and leave
    // room for a terminator, which is why 63 characters come through.
    std::memset(a.name, 'n', sizeof(a.name));  // no terminator in the whole field
    std::strcpy(from->entries()[1].name, "Kick");

    VstChannelLayout* to = nullptr;
    ASSERT_TRUE(e.copyChannelLayout(&to, from));
    EXPECT_EQ(to->layoutType, 7);
    EXPECT_EQ(to->channelCount, 2);
    EXPECT_EQ(to->entries()[0].values[2], 1.5f);
    EXPECT_EQ(to->entries()[0].type, 3);
    EXPECT_EQ(to->entries()[0].reserved[27], 9);
    EXPECT_EQ(std::string(to->entries()[0].name), std::string(63, 'n'));
    EXPECT_STREQ(to->entries()[1].name, "Kick");

    EXPECT_FALSE(e.copyChannelEntry(nullptr, &a));
    EXPECT_FALSE(e.copyChannelEntry(&a, nullptr));
    EXPECT_FALSE(e.copyChannelLayout(&to, nullptr));
    // A host layout claiming too many channels is refused before anything is copied.
    from->channelCount = 1 << 28;
    EXPECT_FALSE(e.copyChannelLayout(&to, from));
    // The refusal leaves this pointer null, so only the source layout is freed below.
    EXPECT_EQ(to, nullptr);
    // Put back so that the layout is freed with the count it was allocated with.
    from->channelCount = 2;
    e.freeChannelLayout(&from);
}

TEST(ChannelLayouts, Opcode69AnswersNoLayouts)
{
    cEffect e(nullptr);
    VstChannelLayout dummy{};
    // Both pointers start out non-null, so that null after the call proves the opcode cleared
    // them.
    VstChannelLayout* in = &dummy;
    VstChannelLayout* out = &dummy;
    VstEffectRecord* r = e.getEffectRecord();
    // The address of one pointer travels in the value argument and that of the other in the
    // pointer argument.
    EXPECT_EQ(r->dispatch(r, 69, 0, reinterpret_cast<intptr_t>(&in), &out, 0), 0);
    EXPECT_EQ(in, nullptr);
    EXPECT_EQ(out, nullptr);
    // With neither address given, the opcode must answer 0 without writing anywhere.
    EXPECT_EQ(r->dispatch(r, 69, 0, 0, nullptr, 0), 0);
    EXPECT_EQ(r->dispatch(r, 42, 0, 0, nullptr, 0), 0);
}
