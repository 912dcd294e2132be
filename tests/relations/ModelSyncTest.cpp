// The model sync: attaching spec rows, recompiling on a change of the text, the flush passes
// and their limit, errors met during a sync, the noise tick and the depth guard on direct
// cycles.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ModelSync.h"
#include "RelationTestSupport.h"

using reltest::hex;

namespace {

class ModelSyncTest : public ::testing::Test {
protected:
    reltest::cRowStore rows;
    cModelSync sync;

    void SetUp() override { sync.bind(rows.store); }

    int32_t attach(const std::string& name, const std::string& text) {
        return sync.attachSpecRow(rows.textRow(name, text));
    }
    void setText(const std::string& name, const std::string& text) {
        rows.store->setData(rows.store->find(name), text.c_str(), -1);
    }
    // A chain of queued copies from row `from` over `links` rows.
    static std::string chain(int32_t from, int links, const char* prefix = "") {
        std::string s;
        for (int i = 0; i < links; ++i)
            s += std::string(prefix) + "c " + hex(from + i) + " " + hex(from + i + 1) + " ";
        return s;
    }
};

TEST_F(ModelSyncTest, AttachingTakesSlotsInOrderOnceEachAndReportsWhenTheyAreGone) {
    rows.set(0x1A, 0.5f);
    EXPECT_EQ(attach("Spec0", "I c 1A 1B "), 0);
    EXPECT_EQ(rows.get(0x1B), 0.5f);  // compiled at once
    rows.set(0x1B, 0.0f);
    EXPECT_EQ(sync.attachSpecRow(rows.store->find("Spec0")), 0);
    EXPECT_EQ(rows.get(0x1B), 0.0f);  // attached before: not compiled again

    for (int i = 1; i < cModelSync::kSlots; ++i)
        EXPECT_EQ(attach("Spec" + std::to_string(i), ""), i);
    reltest::cTraceCapture trace;
    EXPECT_EQ(attach("Spec16", "I c 1A 1C "), -1);
    EXPECT_EQ(trace.count("hookRelationSpecParam() NO MORE SLOTS fRelationSpecs"), 1);
    EXPECT_EQ(rows.get(0x1C), 0.0f);
    setText("Spec16", "I c 1A 1D ");
    sync.doSync(0.0f, true);
    EXPECT_EQ(rows.get(0x1D), 0.0f);  // the 17th row stays unhooked
}

TEST_F(ModelSyncTest, AttachingARowTheStoreDoesNotHaveThrowsAndTakesNoSlot) {
    EXPECT_THROW(sync.attachSpecRow(5000), std::runtime_error);
    EXPECT_THROW(sync.attachSpecRow(-1), std::runtime_error);
    EXPECT_EQ(attach("Spec0", ""), 0);
    cModelSync unbound;
    EXPECT_THROW(unbound.attachSpecRow(2), std::runtime_error);
    unbound.doSync(1.0f, true);  // nothing to do, and no failure
}

TEST_F(ModelSyncTest, ATextMustBeShorterThanTheBuffer) {
    // "c " + zeros + "1A 2B ": leading zeros are digits like any other.
    auto text = [](size_t length) { return "c " + std::string(length - 8, '0') + "1A 1B "; };
    ASSERT_EQ(text(16382).size(), 16382u);
    attach("Spec0", text(16382));
    rows.set(0x1A, 2.0f);
    sync.doSync(0.0f, true);
    EXPECT_EQ(rows.get(0x1B), 2.0f);

    setText("Spec0", text(16383));  // 16384 bytes with its NUL
    try {
        sync.doSync(0.0f, true);
        FAIL() << "a text of 16383 bytes should be refused";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cModelSync : relationSpec too long");
    }
    rows.set(0x1A, 3.0f);  // the previous relations stay in force
    sync.doSync(0.0f, true);
    EXPECT_EQ(rows.get(0x1B), 3.0f);

    EXPECT_THROW(attach("Spec1", text(16383)), std::runtime_error);
    // Bytes that are not a text are read up to the buffer, never beyond.
    const int32_t raw = rows.store->findOrCreate("Raw", Model::kObjectRow);
    const std::string bytes(100, 'z');
    rows.store->setData(raw, bytes.data(), static_cast<int32_t>(bytes.size()));
    reltest::cTraceCapture trace;
    EXPECT_EQ(sync.attachSpecRow(raw), 2);
    EXPECT_EQ(trace.count("No such operand"), 1);
}

TEST_F(ModelSyncTest, AChangedTextIsCompiledAtTheNextSync) {
    attach("Spec0", "c 1A 1B ");
    setText("Spec0", "c 1A 1C ");
    rows.set(0x1A, 1.0f);
    // The spec row was queued first: the recompile drops the old relation's pending change, and
    // the new relation began listening after the write.
    sync.doSync(0.0f, true);
    EXPECT_EQ(rows.get(0x1B), 0.0f);
    rows.set(0x1A, 2.0f);
    sync.doSync(0.0f, true);
    EXPECT_EQ(rows.get(0x1B), 0.0f);
    EXPECT_EQ(rows.get(0x1C), 2.0f);
}

TEST_F(ModelSyncTest, AQueuedChainAdvancesOneLinkPerPassADirectOneInsideTheWrite) {
    attach("Spec0", chain(0x20, 2));
    setTraceEnabled(true);
    reltest::cTraceCapture trace;
    rows.set(0x20, 1.0f);
    sync.doSync(0.0f, true);
    setTraceEnabled(false);
    std::vector<std::string> events;
    for (const std::string& line : trace.lines) {
        for (const char* key : {"modelsync: flush ", "=> "}) {
            const size_t at = line.find(key);
            if (at != std::string::npos)
                events.push_back(line.substr(at, line.find('\r') - at));
        }
    }
    const std::vector<std::string> expected = {"modelsync: flush 0", "=> P33 set to 1.000000", "modelsync: flush 1",
                                               "=> P34 set to 1.000000", "modelsync: flush 2"};
    EXPECT_EQ(events, expected);

    attach("Spec1", chain(0x40, 2, "D"));
    rows.set(0x40, 1.0f);
    EXPECT_EQ(rows.get(0x41), 1.0f);
    EXPECT_EQ(rows.get(0x42), 1.0f);
}

TEST_F(ModelSyncTest, AtMostSixteenPassesPerSync) {
    struct Case {
        int links;
        bool stuck;
    };
    const Case cases[] = {{15, false}, {16, true}, {17, true}};
    int32_t start = 0x10;
    for (const Case& c : cases) {
        cModelSync fresh;
        fresh.bind(rows.store);
        fresh.attachSpecRow(rows.textRow("Chain" + std::to_string(c.links), chain(start, c.links)));
        reltest::cTraceCapture trace;
        rows.set(start, 7.0f);
        fresh.doSync(0.0f, true);
        EXPECT_EQ(trace.count("cModelSync::doSync() stuck in loop?"), c.stuck ? 1 : 0) << c.links;
        EXPECT_EQ(rows.get(start + 16), c.links >= 16 ? 7.0f : 0.0f) << c.links;
        EXPECT_EQ(rows.get(start + 17), 0.0f) << c.links;
        fresh.doSync(0.0f, true);  // the rest waits for the next sync
        EXPECT_EQ(rows.get(start + c.links), 7.0f) << c.links;
        start += 20;
        for (int32_t row = 2; row < reltest::cRowStore::kRows; ++row)
            rows.set(row, 0.0f);
        fresh.doSync(0.0f, true);
    }
}

TEST_F(ModelSyncTest, CyclesSettleWhenTheValuesStopChangingAndAreCutOffWhenTheyDoNot) {
    attach("Spec0", "c 1A 1B c 1B 1A ");
    reltest::cTraceCapture trace;
    rows.set(0x1A, 4.0f);
    sync.doSync(0.0f, true);
    EXPECT_EQ(rows.get(0x1B), 4.0f);
    EXPECT_EQ(trace.count("stuck in loop"), 0);

    rows.set(0x1D, 1.0f);
    attach("Spec1", "a 1C 1D 1C ");  // row 1C grows by one on every pass
    rows.set(0x1C, 0.5f);
    sync.doSync(0.0f, true);
    EXPECT_EQ(trace.count("stuck in loop"), 1);
    EXPECT_EQ(rows.get(0x1C), 16.5f);
    // Reported on the 1st, 2nd, 4th, 8th ... time only.
    for (int i = 0; i < 6; ++i)
        sync.doSync(0.0f, true);
    EXPECT_EQ(trace.count("stuck in loop"), 3);
    EXPECT_EQ(rows.get(0x1C), 16.5f + 16.0f * 6);
}

TEST_F(ModelSyncTest, ACompileErrorLeavesTheSyncAfterThePassHasDeliveredTheRest) {
    attach("Spec0", "c 1A 1B ");
    attach("Spec1", "c 1C 1D ");
    setText("Spec0", "c 1A 1B c 1A");  // queued before the change of row 1C
    rows.set(0x1C, 1.0f);
    EXPECT_THROW(sync.doSync(0.0f, true), xRelationSpecError);
    EXPECT_EQ(rows.get(0x1D), 1.0f);
    // Nothing is stranded in the queue: later changes still arrive.
    rows.set(0x1C, 2.0f);
    rows.set(0x1A, 3.0f);
    sync.doSync(0.0f, true);
    EXPECT_EQ(rows.get(0x1D), 2.0f);
    EXPECT_EQ(rows.get(0x1B), 3.0f);  // the relation compiled before the error is in force
}

TEST_F(ModelSyncTest, BindingAgainStartsOver) {
    attach("Spec0", "Dc 1A 1B c 1A 1C ");
    reltest::cRowStore other;
    sync.bind(other.store);
    rows.set(0x1A, 1.0f);
    sync.doSync(0.0f, true);
    EXPECT_EQ(rows.get(0x1B), 0.0f);
    EXPECT_EQ(rows.get(0x1C), 0.0f);
    EXPECT_EQ(sync.attachSpecRow(other.textRow("Spec0", "c 1A 1B ")), 0);
    other.set(0x1A, 2.0f);
    sync.doSync(0.0f, true);
    EXPECT_EQ(other.get(0x1B), 2.0f);
}

// ---------------------------------------------------------------------------
// Noise relations

class NoiseSync : public ModelSyncTest {
protected:
    enum : int32_t { OUT = 0x20, OUT2 = 0x21, GAIN = 0x22, CHAOS = 0x23, SMOOTH = 0x24, DECAY = 0x25, RESET = 0x26 };
    static std::string noise(char kind, int32_t out, const std::string& reset = "FFFF0000") {
        return std::string(1, kind) + " " + hex(out) + " 22 23 24 25 " + reset + " ";
    }
    void setInputs(float gain, float chaos, float smooth, float decay) {
        rows.set(GAIN, gain);
        rows.set(CHAOS, chaos);
        rows.set(SMOOTH, smooth);
        rows.set(DECAY, decay);
    }
    std::vector<float> ticks(int n, float elapsed, int32_t row = OUT) {
        std::vector<float> out;
        for (int i = 0; i < n; ++i) {
            sync.doSync(elapsed, true);
            out.push_back(rows.get(row));
        }
        return out;
    }
    // What a plain modulator gives for the same inputs.
    static std::vector<float> reference(cNoiseModulator& m, int n) {
        std::vector<float> out;
        for (int i = 0; i < n; ++i)
            out.push_back(16.0f * m.next());
        return out;
    }
};

TEST_F(NoiseSync, StepsOncePerSyncAtTheSampleRateOverTheBatchesSinceTheLastSync) {
    const int32_t rate = rows.store->findOrCreate("SampleRate", Model::kFloatRow);
    rows.set(rate, 48000.0f);
    sync.bind(rows.store);
    setInputs(0.8f, 0.3f, 0.4f, 0.2f);
    attach("Spec0", noise('N', OUT) + noise('O', OUT2));

    cNoiseModulator n, o;
    n.reset(0);
    o.reset(1);
    n.configure(0.8f, 0.3f, 0.4f, 0.2f, false, 48000.0f / 64.0f / 4.0f);
    o.configure(0.8f, 0.3f, 0.4f, 0.2f, true, 48000.0f / 64.0f / 4.0f);
    std::vector<float> outN, outO;
    for (int i = 0; i < 12; ++i) {
        sync.doSync(4.0f, true);
        outN.push_back(rows.get(OUT));
        outO.push_back(rows.get(OUT2));
    }
    EXPECT_EQ(outN, reference(n, 12));
    EXPECT_EQ(outO, reference(o, 12));
    bool negative = false;
    for (float v : outO)
        negative = negative || v < 0.0f;
    EXPECT_TRUE(negative);

    // Another buffer length reconfigures (the state goes on); so does a change of an input.
    n.configure(0.8f, 0.3f, 0.4f, 0.2f, false, 48000.0f / 64.0f / 1.0f);
    EXPECT_EQ(ticks(5, 1.0f), reference(n, 5));
    rows.set(GAIN, 0.5f);
    sync.doSync(0.0f, true);  // a sync ticks before it delivers: deliver first
    n.configure(0.5f, 0.3f, 0.4f, 0.2f, false, 48000.0f / 64.0f / 1.0f);
    EXPECT_EQ(ticks(5, 1.0f), reference(n, 5));
    // A new sample rate is taken up at the next tick.
    rows.set(rate, 96000.0f);
    n.configure(0.5f, 0.3f, 0.4f, 0.2f, false, 96000.0f / 64.0f / 1.0f);
    EXPECT_EQ(ticks(5, 1.0f), reference(n, 5));
}

TEST_F(NoiseSync, NoStepWithoutTimeOrWithoutTheTickFlag) {
    setInputs(1.0f, 0.5f, 0.2f, 0.2f);
    attach("Spec0", noise('O', OUT));
    sync.doSync(2.0f, true);
    const float after = rows.get(OUT);
    ASSERT_NE(after, 0.0f);
    const float inf = std::numeric_limits<float>::infinity();
    for (float elapsed : {0.0f, -1.0f, -inf, inf, std::numeric_limits<float>::quiet_NaN()}) {
        sync.doSync(elapsed, true);
        EXPECT_EQ(rows.get(OUT), after) << elapsed;
    }
    rows.set(GAIN, 0.9f);  // changes are still delivered
    sync.doSync(2.0f, false);
    EXPECT_EQ(rows.get(OUT), after);
    sync.doSync(2.0f, true);
    EXPECT_NE(rows.get(OUT), after);
    EXPECT_TRUE(std::isfinite(rows.get(OUT)));
}

TEST_F(NoiseSync, ZeroGainWritesZeroAndWithoutASampleRateRow44100IsUsed) {
    setInputs(0.0f, 0.5f, 0.5f, 0.5f);
    rows.set(OUT, 5.0f);
    attach("Spec0", noise('N', OUT));
    sync.doSync(1.0f, true);
    EXPECT_EQ(rows.get(OUT), 0.0f);

    // The tick at gain 0 stepped the modulator too; another buffer length reconfigures with the
    // inputs as they are now.
    rows.set(GAIN, 1.0f);
    cNoiseModulator n;
    n.reset(0);
    n.configure(0.0f, 0.5f, 0.5f, 0.5f, false, 44100.0f / 64.0f / 1.0f);
    n.next();
    n.configure(1.0f, 0.5f, 0.5f, 0.5f, false, 44100.0f / 64.0f / 3.0f);
    EXPECT_EQ(ticks(6, 3.0f), reference(n, 6));
}

TEST_F(NoiseSync, AResetRowOrARecompileRestartsTheSequenceFromItsSeed) {
    setInputs(1.0f, 0.4f, 0.3f, 0.3f);
    rows.set(RESET, 0.0f);
    const std::string spec = noise('N', OUT2) + noise('N', OUT, "26");  // seed 1 for row OUT
    attach("Spec0", spec);
    const std::vector<float> first = ticks(6, 1.0f);
    EXPECT_NE(ticks(6, 1.0f), first);
    // A sync ticks before it delivers, so each change is delivered first.
    rows.set(RESET, 1.0f);
    sync.doSync(0.0f, true);
    EXPECT_EQ(ticks(6, 1.0f), first);
    rows.set(RESET, 1.0f);  // no change: goes on
    sync.doSync(0.0f, true);
    EXPECT_NE(ticks(6, 1.0f), first);
    rows.set(RESET, 0.0f);  // back: a change again
    sync.doSync(0.0f, true);
    EXPECT_EQ(ticks(6, 1.0f), first);

    setText("Spec0", "I " + spec);  // another text (an equal one notifies nobody)
    sync.doSync(0.0f, true);       // recompiles, no step
    EXPECT_EQ(ticks(6, 1.0f), first);

    // The seed is the relation's index in its spec.
    setText("Spec0", noise('N', OUT));
    sync.doSync(0.0f, true);
    EXPECT_NE(ticks(6, 1.0f), first);
}

// ---------------------------------------------------------------------------
// Direct relations

TEST_F(ModelSyncTest, DirectChainsRunToTheirEndUnlessTheyNestDeeperThanTheGuard) {
    attach("Spec0", chain(0x10, 20, "D"));
    reltest::cTraceCapture trace;
    rows.set(0x10, 1.0f);
    EXPECT_EQ(rows.get(0x10 + 20), 1.0f);
    EXPECT_EQ(trace.count("direct relations do not settle"), 0);

    attach("Spec1", chain(0x30, 40, "D"));
    rows.set(0x30, 1.0f);
    EXPECT_EQ(rows.get(0x30 + kMaxRelationDepth), 1.0f);
    EXPECT_EQ(rows.get(0x30 + kMaxRelationDepth + 1), 0.0f);
    EXPECT_EQ(trace.count("direct relations do not settle"), 1);
}

TEST_F(ModelSyncTest, ADirectCycleThatNeverSettlesIsCutOffAndTheThreadGoesOn) {
    rows.set(0x1B, 1.0f);
    attach("Spec0", "Da 1A 1B 1A Dc 1C 1D Dc 1D 1C ");
    reltest::cTraceCapture trace;
    rows.set(0x1A, 0.5f);
    EXPECT_EQ(rows.get(0x1A), 0.5f + kMaxRelationDepth);
    EXPECT_EQ(trace.count("direct relations do not settle"), 1);
    // A cycle that settles, then the same cycle again: the depth was given back.
    rows.set(0x1C, 2.0f);
    EXPECT_EQ(rows.get(0x1D), 2.0f);
    rows.set(0x1A, 0.5f);
    EXPECT_EQ(rows.get(0x1A), 0.5f + kMaxRelationDepth);
    EXPECT_EQ(trace.count("direct relations do not settle"), 2);
}

TEST_F(ModelSyncTest, ADirectCycleThatFansOutIsBoundedInWorkNotOnlyInDepth) {
    // Both relations add one to row 1A on every write of it: each level doubles the work.
    rows.set(0x1B, 1.0f);
    attach("Spec0", "Da 1A 1B 1A Da 1A 1B 1A ");
    reltest::cTraceCapture trace;
    rows.set(0x1A, 0.5f);
    const float evaluations = rows.get(0x1A) - 0.5f;
    EXPECT_GE(evaluations, static_cast<float>(kMaxRelationDepth));
    // Two outermost evaluations, each with its nested ones.
    EXPECT_LE(evaluations, 2.0f * (1 + kMaxNestedRelationEvaluations));
    EXPECT_GE(trace.count("direct relations do not settle"), 1);
}

}  // namespace
