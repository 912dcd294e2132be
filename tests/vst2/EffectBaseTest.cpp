// The effect base classes driven as a host drives them: through the record's function pointers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "AudioEffect.h"

namespace {

// The members stand in the order of the callback's arguments after the record, because
// recordingHost fills an entry by position. Moving one here would put values into the wrong slots.
struct sHostCall {
    int32_t opcode;
    int32_t index;
    intptr_t value;
    void* pointer;
    float opt;
};

// A host callback that records every call and answers from a per-opcode table.
struct sRecordingHost {
    // Calls stay in the order they arrived, so a test can pick one out by its index.
    std::vector<sHostCall> calls;
    // Zeroed, so an opcode no test has prepared answers 0. The size has to match the bound that
    // recordingHost checks.
    intptr_t answers[64] = {};
};
// The callback is a plain function and carries no state of its own, so it finds the running test's
// recorder here. SetUp sets it and TearDown clears it.
sRecordingHost* gHost = nullptr;

// Records the call first and looks up the answer second, so an opcode outside 0 to 63 is still
// recorded but answers 0 instead of reading past the table.
intptr_t recordingHost(VstEffectRecord*, int32_t opcode, int32_t index, intptr_t value, void* pointer, float opt)
{
    gHost->calls.push_back({opcode, index, value, pointer, opt});
    return opcode >= 0 && opcode < 64 ? gHost->answers[opcode] : 0;
}

class cTestEditor : public AudioEffectEditor {
public:
    // Hands out the address of the editor's own array, which stays with the editor and is valid
    // only as long as the editor lives.
    bool getRect(void** rect) override
    {
        *rect = &fRect;
        return true;
    }
    bool open(void* parent) override
    {
        fParent = parent;
        return true;
    }
    void close() override { ++fCloses; }
    void idle() override { ++fIdles; }
    bool onKeyDown(const VstKeyRecord& key) override
    {
        // Kept as a copy, so the test can look at the key after dispatch has returned.
        fKey = key;
        return true;
    }
    bool setKnobMode(int32_t mode) override
    {
        fKnobMode = mode;
        return true;
    }
    int16_t fRect[4] = {0, 0, 300, 400};
    void* fParent = nullptr;
    int fCloses = 0, fIdles = 0;
    // Starts at a value no test sends, so a mode that never arrived is told apart from one that
    // did.
    int32_t fKnobMode = -1;
    VstKeyRecord fKey{};
};

// A two-parameter stereo gain with a chunk holding both parameters.
class cTestEffect : public AudioEffectX {
public:
    // The destroyed flag is borrowed and written by the destructor, so it has to outlive the
    // effect. Left null, nothing is reported.
    explicit cTestEffect(VstHostCallback host, int32_t programs = 3, bool* destroyed = nullptr)
        : AudioEffectX(host, programs, 2), fDestroyed(destroyed)
    {
        setNumInputs(2);
        setNumOutputs(2);
        setUniqueID(0x54657374);
        setChunkFlag(true);
    }
    ~cTestEffect() override
    {
        if (fDestroyed)
            *fDestroyed = true;
    }
    // From here the effect owns the editor. The pointer is simply overwritten and an earlier
    // editor is not deleted, so attach one editor per effect.
    void attachEditor(AudioEffectEditor* editor) { fEditor = editor; }

    // Each logged operation appends its own word and a semicolon, so comparing one string checks
    // both which operations ran and in what order.
    void open() override { fLog += "open;"; }
    void close() override { fLog += "close;"; }
    void suspend() override { fLog += "suspend;"; }
    void resume() override
    {
        fLog += "resume;";
        // The base has to run too: its resume asks canDo about MIDI and calls the host, which the
        // MIDI test counts on.
        AudioEffectX::resume();
    }
    void setProgram(int32_t program) override
    {
        fLog += "program " + std::to_string(program) + ";";
        // The base stores the number that opcode 3 reads back, so logging alone would not be
        // enough.
        AudioEffectX::setProgram(program);
    }
    // The first parameter is a gain with unity at 0.5: a sample of 1.0 at 0.25 gives 1.0 * 0.25 *
    // 2 = 0.5. The second parameter does not touch the audio.
    void processReplacing(float** inputs, float** outputs, int32_t frames) override
    {
        for (int c = 0; c < 2; ++c)
            for (int32_t i = 0; i < frames; ++i)
                outputs[c][i] = inputs[c][i] * fParams[0] * 2.0f;
    }
    void processDoubleReplacing(double** inputs, double** outputs, int32_t frames) override
    {
        for (int c = 0; c < 2; ++c)
            for (int32_t i = 0; i < frames; ++i)
                outputs[c][i] = inputs[c][i] * fParams[0] * 2.0;
    }
    void setParameter(int32_t index, float value) override
    {
        // The record passes indexes on unchecked, so this test is what keeps an index of -1 or 2
        // from writing outside the two parameters.
        if (index >= 0 && index < 2)
            fParams[index] = value;
    }
    float getParameter(int32_t index) override { return index >= 0 && index < 2 ? fParams[index] : 0.0f; }
    void getParameterName(int32_t index, char* text) override
    {
        std::strcpy(text, index == 0 ? "Gain" : index == 1 ? "Pan" : "");
    }
    void getParameterDisplay(int32_t index, char* text) override
    {
        // The limit counts characters without the terminator, so the buffer needs at least 8
        // bytes.
        if (index >= 0 && index < 2)
            floatToText(fParams[index], text, 7);
        else
            text[0] = 0;
    }
    // Gives out the live parameter storage, not a copy: 2 floats, 8 bytes. A caller that wants to
    // keep the state must copy it before a parameter changes.
    int32_t getChunk(void** data, bool isPreset) override
    {
        fChunkWasPreset = isPreset;
        *data = fParams;
        return sizeof(fParams);
    }
    int32_t setChunk(void* data, intptr_t byteSize, bool isPreset) override
    {
        // Noted before the size check, so a refused chunk updates the flag as well.
        fChunkWasPreset = isPreset;
        // The comparison is made in the full signed width. A size of -1 stays negative, and
        // 0x100000008 is not mistaken for 8.
        if (!data || byteSize != static_cast<intptr_t>(sizeof(fParams)))
            return 0;
        std::memcpy(fParams, data, sizeof(fParams));
        return 1;
    }
    // Answers 1 for this single text and only while the switch is on, so a test can turn MIDI on
    // and off without another effect class.
    int32_t canDo(const char* text) override { return fCanReceiveMidi && std::strcmp(text, "receiveVstMidiEvent") == 0; }
    bool getEffectName(char* text) override
    {
        std::strcpy(text, "Test gain");
        return true;
    }

    std::string fLog;
    // Values that binary floats hold exactly, so the tests can compare with plain equality.
    float fParams[2] = {0.5f, 0.25f};
    bool fChunkWasPreset = false;
    bool fCanReceiveMidi = false;
    bool* fDestroyed;
};

// The record goes in twice, once to find the function pointer and once as its first argument,
// because the callback is a plain function that learns its effect from the record.
intptr_t dispatch(VstEffectRecord* r, int32_t opcode, int32_t index = 0, intptr_t value = 0, void* pointer = nullptr,
                  float opt = 0.0f)
{
    return r->dispatch(r, opcode, index, value, pointer, opt);
}

class EffectBase : public ::testing::Test {
protected:
    // The fixture's members, the effect among them, are built before this runs. The recorder
    // pointer is therefore still null during construction, and an effect constructor must not call
    // the host.
    void SetUp() override { gHost = &fHost; }
    void TearDown() override
    {
        // Deleted before the recorder pointer is cleared, so a host call made during destruction
        // would still find its recorder.
        delete fEffect;
        gHost = nullptr;
    }
    sRecordingHost fHost;
    // Declared before fRecord, whose initializer needs the finished effect; members are
    // initialized in the order of their declaration.
    cTestEffect* fEffect = new cTestEffect(&recordingHost);
    VstEffectRecord* fRecord = fEffect->getEffectRecord();
};

// A bare effect: only what the base sets.
class cBareEffect : public AudioEffectX {
public:
    explicit cBareEffect(VstHostCallback host) : AudioEffectX(host, 0, 0) {}
    void processReplacing(float**, float**, int32_t) override {}
};

}  // namespace

TEST(EffectRecord, LayoutAndValuesAfterConstruction)
{
    cBareEffect effect(nullptr);
    VstEffectRecord* r = effect.getEffectRecord();
    const auto* bytes = reinterpret_cast<const uint8_t*>(r);
    EXPECT_EQ(sizeof(VstEffectRecord), 192u);
    // Compared as raw bytes, which also pins down the byte order in memory. A comparison as an
    // integer would not show it.
    EXPECT_EQ(0, std::memcmp(bytes, "\x50\x74\x73\x56", 4));
    EXPECT_EQ(r->object, static_cast<void*>(&effect));
    void* object;
    // Reads the pointer at its fixed offset rather than through the member name, so a field added
    // or resized before it makes the test fail even if the code still compiles.
    std::memcpy(&object, bytes + 96, sizeof(object));
    EXPECT_EQ(object, static_cast<void*>(&effect));
    EXPECT_EQ(r->numInputs, 1);
    EXPECT_EQ(r->numOutputs, 2);
    // The one flag set at construction; setReplacingFlag(false) clears it in the next test.
    EXPECT_EQ(r->flags, 0x10);
    EXPECT_EQ(r->uniqueId, 0x4E6F4566);
    EXPECT_EQ(r->version, 1);
    EXPECT_EQ(r->ratio, 1.0f);
    EXPECT_EQ(r->initialDelay, 0);
    EXPECT_EQ(r->hostData, nullptr);
    EXPECT_TRUE(r->dispatch && r->processAccumulating && r->setParameter && r->getParameter &&
                r->processReplacing && r->processDoubleReplacing);
    for (size_t i = 0; i < sizeof(r->reserved); ++i)
        ASSERT_EQ(r->reserved[i], 0) << i;
    EXPECT_EQ(effect.getSampleRate(), 44100.0f);
    EXPECT_EQ(effect.getBlockSize(), 1024);
}

TEST(EffectRecord, SettersWriteTheirFieldsAndFlagsOnly)
{
    cBareEffect effect(nullptr);
    VstEffectRecord* r = effect.getEffectRecord();
    struct sCase {
        void (*set)(AudioEffectX&, bool);
        int32_t flag;
    };
    // The lambdas capture nothing, so they convert to the plain function pointers in the struct.
    const sCase cases[] = {
        {[](AudioEffectX& e, bool on) { e.setFlag2(on); }, 0x2},
        {[](AudioEffectX& e, bool on) { e.setFlag4(on); }, 0x4},
        {[](AudioEffectX& e, bool on) { e.setFlag8(on); }, 0x8},
        {[](AudioEffectX& e, bool on) { e.setChunkFlag(on); }, 0x20},
        {[](AudioEffectX& e, bool on) { e.setFlag100(on); }, 0x100},
        {[](AudioEffectX& e, bool on) { e.setFlag200(on); }, 0x200},
        {[](AudioEffectX& e, bool on) { e.setFlag400(on); }, 0x400},
        {[](AudioEffectX& e, bool on) { e.setFlag800(on); }, 0x800},
        {[](AudioEffectX& e, bool on) { e.setFlag1000(on); }, 0x1000},
    };
    // Each flag is set and cleared alone on the same effect. For 0x4 the flags must go 0x10, 0x14,
    // 0x10, so a setter that disturbed a neighbouring bit would show up here.
    for (const sCase& c : cases) {
        c.set(effect, true);
        EXPECT_EQ(r->flags, 0x10 | c.flag) << std::hex << c.flag;
        c.set(effect, false);
        EXPECT_EQ(r->flags, 0x10) << std::hex << c.flag;
    }
    // Comes after the loop because it removes the 0x10 that each expected value above contains.
    effect.setReplacingFlag(false);
    EXPECT_EQ(r->flags, 0);
    effect.setInitialDelay(77);
    effect.setRecordField52(5);
    effect.setRecordField56(6);
    effect.setNumInputs(0);
    effect.setNumOutputs(18);
    effect.setUniqueID(0x78547132);
    EXPECT_EQ(r->initialDelay, 77);
    EXPECT_EQ(r->field52, 5);
    EXPECT_EQ(r->field56, 6);
    EXPECT_EQ(r->numInputs, 0);
    EXPECT_EQ(r->numOutputs, 18);
    EXPECT_EQ(r->uniqueId, 0x78547132);
}

TEST(EffectRecord, CategoryFollowsFlag100)
{
    cBareEffect effect(nullptr);
    VstEffectRecord* r = effect.getEffectRecord();
    EXPECT_EQ(dispatch(r, 35), 0);
    effect.setFlag100(true);
    EXPECT_EQ(dispatch(r, 35), 2);
    effect.setFlag100(false);
    EXPECT_EQ(dispatch(r, 35), 0);
}

TEST_F(EffectBase, CloseThroughTheRecordDeletesTheEffectAndAnswersOne)
{
    bool destroyed = false;
    // An effect of its own rather than the fixture's: opcode 1 deletes it, and TearDown would
    // delete the fixture's effect a second time. After the call the record is gone too, so only
    // the local flag is read.
    auto* effect = new cTestEffect(&recordingHost, 3, &destroyed);
    VstEffectRecord* r = effect->getEffectRecord();
    EXPECT_EQ(dispatch(r, 1), 1);
    EXPECT_TRUE(destroyed);
}

TEST_F(EffectBase, OpcodesWithoutHandlerAnswerZero)
{
    struct sCase {
        int32_t opcode;
        intptr_t expected;
    };
    const sCase cases[] = {
        {22, 0x4E764566}, {9, 0},  {16, 0}, {17, 0}, {18, 0}, {20, 0}, {21, 0}, {28, 0}, {30, 0},
        {31, 0},          {32, 0}, {36, 0}, {37, 0}, {43, 0}, {46, 0}, {53, 0}, {54, 0}, {55, 0},
        {57, 0},          {80, 0}, {-1, 0}, {1000, 0}, {INT32_MIN, 0}, {INT32_MAX, 0},
        // The base's defaults for opcodes that reach an operation.
        {26, 1}, {58, 2400}, {49, 0}, {52, 0}, {51, 0},
    };
    // The index, value and float are non-zero while the pointer is null, so a zero answer is not
    // just an argument coming back.
    for (const sCase& c : cases)
        EXPECT_EQ(dispatch(fRecord, c.opcode, 5, 9, nullptr, 1.0f), c.expected) << "opcode " << c.opcode;
    EXPECT_EQ(dispatch(fRecord, 63, 0, 0), -1);
    // This opcode hands its value argument back unchanged.
    EXPECT_EQ(dispatch(fRecord, 73, 0, 1234), 1234);
    // An empty log proves that none of these opcodes strayed into open, close, suspend, resume or
    // a program change.
    EXPECT_EQ(fEffect->fLog, "");
}

TEST_F(EffectBase, OpenSuspendResumeAndRateReachTheirOperations)
{
    dispatch(fRecord, 0);
    dispatch(fRecord, 12, 0, 1);
    dispatch(fRecord, 12, 0, 0);
    // Zero suspends and other values resume, negative ones included.
    dispatch(fRecord, 12, 0, -7);
    EXPECT_EQ(fEffect->fLog, "open;resume;suspend;resume;");
    // The rate travels in the float argument, the block size below in the value argument.
    dispatch(fRecord, 10, 0, 0, nullptr, 96000.0f);
    dispatch(fRecord, 11, 0, 256);
    EXPECT_EQ(fEffect->getSampleRate(), 96000.0f);
    EXPECT_EQ(fEffect->getBlockSize(), 256);
}

TEST_F(EffectBase, ProgramChangeOnlyBelowTheProgramCount)
{
    struct sCase {
        int32_t programs;
        intptr_t value;
        bool reaches;
    };
    // Only the upper bound is checked. With 3 programs, 3 is stopped but -1 passes; with none, 0
    // is stopped because 0 < 0 is false, and -2 still passes.
    const sCase cases[] = {
        {3, 0, true}, {3, 2, true}, {3, 3, false}, {3, 100, false}, {3, -1, true},
        {0, 0, false}, {0, 1, false}, {0, -2, true},
    };
    for (const sCase& c : cases) {
        // A fresh effect for each case, so an empty log means this very change was held back.
        cTestEffect effect(&recordingHost, c.programs);
        dispatch(effect.getEffectRecord(), 2, 0, c.value);
        EXPECT_EQ(effect.fLog.empty(), !c.reaches) << c.programs << " programs, value " << c.value;
        if (c.reaches) {
            EXPECT_EQ(dispatch(effect.getEffectRecord(), 3), c.value);
        }
    }
}

TEST_F(EffectBase, ParametersAndTheirTextsThroughTheRecord)
{
    fRecord->setParameter(fRecord, 0, 0.75f);
    EXPECT_EQ(fRecord->getParameter(fRecord, 0), 0.75f);
    // Out-of-range indexes are the effect's to refuse; nothing else changes.
    fRecord->setParameter(fRecord, -1, 0.1f);
    fRecord->setParameter(fRecord, 2, 0.1f);
    EXPECT_EQ(fRecord->getParameter(fRecord, 99), 0.0f);
    EXPECT_EQ(fRecord->getParameter(fRecord, 1), 0.25f);

    char text[64];
    // Filled with a visible character so that a missing terminator, or a buffer never written,
    // cannot pass for an empty text.
    std::memset(text, 'x', sizeof(text));
    dispatch(fRecord, 8, 0, 0, text);
    EXPECT_STREQ(text, "Gain");
    dispatch(fRecord, 7, 0, 0, text);
    EXPECT_STREQ(text, "0.75000");  // 7 characters at most
    std::memset(text, 'x', sizeof(text));
    dispatch(fRecord, 6, 0, 0, text);  // the base's label is empty
    EXPECT_STREQ(text, "");
    std::memset(text, 'x', sizeof(text));
    dispatch(fRecord, 5, 0, 0, text);
    EXPECT_STREQ(text, "");
    // A null buffer is no crash.
    dispatch(fRecord, 5, 0, 0, nullptr);
    dispatch(fRecord, 6, 0, 0, nullptr);
}

TEST_F(EffectBase, ProcessCallbacksReachTheirOperations)
{
    // The outputs start at 9.0, a value the gain never produces here, so an untouched sample is
    // noticed.
    std::vector<float> inL(5, 1.0f), inR(5, -0.5f), outL(5, 9.0f), outR(5, 9.0f);
    float* ins[] = {inL.data(), inR.data()};
    float* outs[] = {outL.data(), outR.data()};
    fRecord->setParameter(fRecord, 0, 0.25f);
    fRecord->processReplacing(fRecord, ins, outs, 5);
    EXPECT_EQ(outL[4], 0.5f);
    EXPECT_EQ(outR[0], -0.25f);
    // The accumulating process of the base does nothing.
    fRecord->processAccumulating(fRecord, ins, outs, 5);
    EXPECT_EQ(outL[4], 0.5f);
    std::vector<double> dIn(3, 2.0), dOut(3, 0.0);
    // Both channels share one buffer; they compute the same 2.0 * 0.25 * 2 = 1.0, so the second
    // pass writes equal values over the first.
    double* dIns[] = {dIn.data(), dIn.data()};
    double* dOuts[] = {dOut.data(), dOut.data()};
    fRecord->processDoubleReplacing(fRecord, dIns, dOuts, 3);
    EXPECT_EQ(dOut[2], 1.0);
    // Zero frames touches nothing.
    fRecord->processReplacing(fRecord, ins, outs, 0);
}

TEST_F(EffectBase, ChunkRoundTripAndItsPresetFlag)
{
    void* data = nullptr;
    ASSERT_EQ(dispatch(fRecord, 23, 1, 0, &data), 8);
    EXPECT_TRUE(fEffect->fChunkWasPreset);
    // Copied at once because the returned pointer leads to the live parameters. Without the copy,
    // setting 0.9 would change the saved state as well and the restore would prove nothing.
    std::vector<uint8_t> saved(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + 8);
    fRecord->setParameter(fRecord, 0, 0.9f);
    ASSERT_EQ(dispatch(fRecord, 24, 0, 8, saved.data()), 1);
    EXPECT_FALSE(fEffect->fChunkWasPreset);
    EXPECT_EQ(fRecord->getParameter(fRecord, 0), 0.5f);
    // Sizes that do not fit reach the effect whole, not cut to 32 bits.
    const intptr_t sizes[] = {0, -1, 7, static_cast<intptr_t>(0x100000008LL)};
    for (intptr_t size : sizes)
        EXPECT_EQ(dispatch(fRecord, 24, 0, size, saved.data()), 0) << size;
    cBareEffect bare(nullptr);
    EXPECT_EQ(dispatch(bare.getEffectRecord(), 23, 0, 0, &data), 0);
    EXPECT_EQ(dispatch(bare.getEffectRecord(), 24, 0, 8, saved.data()), 0);
}

TEST_F(EffectBase, EditorOpcodesWithAndWithoutAnEditor)
{
    void* rect = nullptr;
    // Without an editor each of these opcodes answers 0, although usable arguments are given.
    for (int32_t opcode : {13, 14, 15, 19, 59, 60, 61})
        EXPECT_EQ(dispatch(fRecord, opcode, 1, 1, &rect), 0) << opcode;
    auto* editor = new cTestEditor;  // owned by the effect from here
    fEffect->attachEditor(editor);
    EXPECT_EQ(dispatch(fRecord, 13, 0, 0, &rect), 1);
    EXPECT_EQ(rect, static_cast<void*>(editor->fRect));
    // Stands in for a window; only its address is compared.
    int window = 0;
    EXPECT_EQ(dispatch(fRecord, 14, 0, 0, &window), 1);
    EXPECT_EQ(editor->fParent, &window);
    dispatch(fRecord, 15);
    dispatch(fRecord, 19);
    EXPECT_EQ(editor->fCloses, 1);
    EXPECT_EQ(editor->fIdles, 1);
    // The index becomes the character, the value is cut to its low byte, 0x1234 to 0x34, and the
    // float 3.7 is truncated to 3 for the modifiers.
    EXPECT_EQ(dispatch(fRecord, 59, 65, 0x1234, nullptr, 3.7f), 1);
    EXPECT_EQ(editor->fKey.character, 65);
    EXPECT_EQ(editor->fKey.virtualKey, 0x34);
    EXPECT_EQ(editor->fKey.modifiers, 3);
    EXPECT_EQ(dispatch(fRecord, 60, 65, 0, nullptr, 0.0f), 0);  // the default key-up refuses
    // Converting NaN straight to an integer is undefined in C++, so it has to be caught first; the
    // modifiers then read 0.
    EXPECT_EQ(dispatch(fRecord, 59, 1, 0, nullptr, NAN), 1);
    EXPECT_EQ(editor->fKey.modifiers, 0);
    EXPECT_EQ(dispatch(fRecord, 61, 0, 2), 1);
    EXPECT_EQ(editor->fKnobMode, 2);
}

TEST_F(EffectBase, NamesAndResumeAsksForMidiWhenTheEffectTakesIt)
{
    char name[64] = {};
    EXPECT_EQ(dispatch(fRecord, 45, 0, 0, name), 1);
    EXPECT_STREQ(name, "Test gain");
    EXPECT_EQ(dispatch(fRecord, 47, 0, 0, name), 0);

    dispatch(fRecord, 12, 0, 1);
    // With canDo answering 0 and the flag clear, resume leaves the host alone.
    EXPECT_TRUE(fHost.calls.empty());
    fEffect->fCanReceiveMidi = true;
    dispatch(fRecord, 12, 0, 1);
    ASSERT_EQ(fHost.calls.size(), 1u);
    EXPECT_EQ(fHost.calls[0].opcode, 6);
    EXPECT_EQ(fHost.calls[0].value, 1);
    fEffect->fCanReceiveMidi = false;
    // The flag alone is enough as well: canDo refuses again, yet a second call joins the first.
    fEffect->setFlag100(true);
    dispatch(fRecord, 12, 0, 1);
    EXPECT_EQ(fHost.calls.size(), 2u);
}

TEST(EffectRecordCallbacks, ARecordWithoutObjectIsHarmless)
{
    cBareEffect effect(nullptr);
    // Works on a copy, so the effect's own record keeps its object. The copied function pointers
    // act on whichever record they are given.
    VstEffectRecord copy = *effect.getEffectRecord();
    copy.object = nullptr;
    EXPECT_EQ(copy.dispatch(&copy, 22, 0, 0, nullptr, 0), 0);
    // Opcode 1 normally deletes the effect, which would be fatal for this one on the stack.
    // Without an object there is nothing to delete.
    EXPECT_EQ(copy.dispatch(&copy, 1, 0, 0, nullptr, 0), 0);
    EXPECT_EQ(copy.getParameter(&copy, 0), 0.0f);
    copy.setParameter(&copy, 0, 1.0f);
    copy.processReplacing(&copy, nullptr, nullptr, 16);
    EXPECT_EQ(copy.dispatch(nullptr, 22, 0, 0, nullptr, 0), 0);
}
