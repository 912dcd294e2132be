// The relation spec compiler: the operand reader, the grammar ("I ", 'D', operands each
// followed by one space), the stops (limit, invalid kind, rows the store does not have, S and
// U without their meta) and the expected-space error, and the listeners that every compile
// leaves behind.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "RelationSpec.h"
#include "RelationTestSupport.h"

using reltest::fixed;
using reltest::hex;
using eCompile = cRelationSpecHandler::eCompile;

namespace {

TEST(RelationOperands, HexTokensAddOneDigitPerCharacterUpToASpaceOrTheEnd) {
    struct Case {
        const char* text;
        int32_t start;
        uint32_t value;
        int32_t end;
    };
    const Case cases[] = {
        {"1A ", 0, 0x1A, 2},
        {"1a", 0, 0x1A, 2},
        {"fF0", 0, 0xFF0, 3},
        {"", 0, 0, 0},
        {" 5", 0, 0, 0},        // an empty operand
        {"c 2B ", 2, 0x2B, 4},  // from the middle
        {"123456789", 0, 0x23456789, 9},  // only the last eight digits count
        {"FFFF0000", 0, 0xFFFF0000u, 8},
        {"G", 0, 0, 1},    // 'G' - '0' - 7 = 16, low four bits 0
        {"z", 0, 3, 1},    // 122 - 55 = 67
        {"/", 0, 8, 1},    // below '0': -1 - 7, low four bits 8
        {"\xff", 0, 8, 1},  // 255 - 55 = 200
        {"1.5", 0, 0x175, 3},  // '.' is a digit like any other: -2 - 7, low four bits 7
    };
    for (const Case& c : cases) {
        int32_t pos = c.start;
        EXPECT_EQ(parseHexToken(c.text, pos), c.value) << '"' << c.text << '"';
        EXPECT_EQ(pos, c.end) << '"' << c.text << '"';
    }
}

class RelationCompiler : public reltest::cHandlerTest {
protected:

    eCompile compile(const std::string& text) { return handler.relationSpecUpdated(text.c_str(), handle); }
    // The compile's expected-space error text, or "" when it did not throw.
    std::string errorOf(const std::string& text) {
        try {
            compile(text);
        } catch (const xRelationSpecError& e) {
            return e.what();
        }
        return "";
    }
    int32_t flush() { return rows.store->flushObserver(handle); }
};

TEST_F(RelationCompiler, NumbersAreSixteenSixteenFixedPoint) {
    struct Case {
        const char* digits;
        float value;
    };
    const Case cases[] = {
        {"10000", 1.0f}, {"8000", 0.5f},      {"FFFF0000", -1.0f}, {"1FFFF0000", -1.0f}, {"", 0.0f},
        {"18000", 1.5f}, {"FFFF8000", -0.5f}, {"7FFFFFFF", 32768.0f - 1.0f / 65536.0f},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(compile(std::string("q 1A 2B ") + c.digits + " "), eCompile::kCompiled) << c.digits;
        EXPECT_FLOAT_EQ(handler.getRelation(0).p[0].f, c.value) << c.digits;
    }
    EXPECT_EQ(fixed(1.0), "10000");
    EXPECT_EQ(fixed(0.5), "8000");
    EXPECT_EQ(fixed(-1.0), "FFFF0000");
}

TEST_F(RelationCompiler, OperandsLandInTheirSlots) {
    ASSERT_EQ(compile("c 1a 2b "), eCompile::kCompiled);
    EXPECT_EQ(handler.getCount(), 1);
    EXPECT_EQ(handler.getRelation(0).in0, 0x1A);
    EXPECT_EQ(handler.getRelation(0).out, 0x2B);
    EXPECT_EQ(handler.getRelation(0).in1, -1);
    EXPECT_FALSE(handler.getRelation(0).direct);

    ASSERT_EQ(compile("N 5 1A 1B 1C 1D FFFF0000 DO 6 1A 1B 1C 1D 1E "), eCompile::kCompiled);
    ASSERT_EQ(handler.getCount(), 2);
    const cRelation& n = handler.getRelation(0);
    EXPECT_EQ(n.out, 5);
    EXPECT_EQ(n.in0, 0x1A);    // GAIN
    EXPECT_EQ(n.in1, 0x1B);    // CHAOS
    EXPECT_EQ(n.p[1].row, 0x1C);  // SMOOTH
    EXPECT_EQ(n.p[0].row, 0x1D);  // DECAY
    EXPECT_EQ(n.p[2].row, -1);    // no reset row
    EXPECT_EQ(n.seedIndex, 0);
    const cRelation& o = handler.getRelation(1);
    EXPECT_EQ(o.kind, 'O');
    EXPECT_TRUE(o.direct);
    EXPECT_EQ(o.p[2].row, 0x1E);
    EXPECT_EQ(o.seedIndex, 1);
    EXPECT_EQ(handler.getNoiseHead(), &n);
    EXPECT_EQ(n.next, &o);
    EXPECT_EQ(o.next, nullptr);
}

// One row per text: how the compile ends, how many relations it leaves, and the report.
TEST_F(RelationCompiler, GrammarAndStops) {
    rows.textRow("P20.meta", "{ 0, 0, 0, 10 }");  // a taper without a from-value function
    struct Case {
        std::string text;
        eCompile result;
        int32_t count;
        std::string report;  // part of the traced line; empty: nothing reported
    };
    std::string full;
    for (int i = 0; i < kMaxRelationsPerSpec + 1; ++i)
        full += "c 1A 2B ";
    const Case cases[] = {
        {"", eCompile::kCompiled, 0, ""},
        {"I ", eCompile::kCompiled, 0, ""},
        {"c 1A 2B c 2B 2C ", eCompile::kCompiled, 2, ""},
        {"Dc 1A 2B ", eCompile::kCompiled, 1, ""},
        // An empty first operand reads row 0; '2' is then where a kind letter is due.
        {"c  1A 2B ", eCompile::kInvalidKind, 1, "No such operand relationSpecUpdated, spec=B  thrown"},
        {"c 1A 2B z 1 2 ", eCompile::kInvalidKind, 1, "No such operand relationSpecUpdated, spec= 1 2  thrown"},
        {"D", eCompile::kInvalidKind, 0, "No such operand relationSpecUpdated, spec= thrown"},
        {"DD", eCompile::kInvalidKind, 0, "No such operand relationSpecUpdated, spec= thrown"},
        {full, eCompile::kLimit, kMaxRelationsPerSpec, "relationSpecUpdated()  fCount >= kMaxRelationsPerSpec"},
        {"c 1A FF ", eCompile::kBadRow, 0, "No such row relationSpecUpdated, spec= 1A FF  thrown"},
        {"c 1A 2B c FFFFFFFF 2B ", eCompile::kBadRow, 1, "No such row relationSpecUpdated, spec= FFFFFFFF 2B"},
        {"X 1A 2B 7FFF ", eCompile::kBadRow, 0, "No such row"},
        {"M 1A 1B 99 1C 0 0 0 ", eCompile::kBadRow, 0, "No such row"},
        {"b 1A 1B 1C 12345 ", eCompile::kBadRow, 0, "No such row"},
        {"N 1A 1B 1C 1D 1E 999 ", eCompile::kBadRow, 0, "No such row"},
        {"O 1A 1B 1C 1D 1E FFFFFFFE ", eCompile::kCompiled, 1, ""},  // any negative RESET: none
        {"S 1A 2B ", eCompile::kNoMeta, 0, "No meta row relationSpecUpdated, spec= 1A 2B  thrown"},
        {"U 1A 2B ", eCompile::kNoMeta, 0, "No meta row"},
        {"S 14 2B ", eCompile::kCompiled, 1, ""},
        {"U 1A 14 ", eCompile::kNoFromValue, 0, "No from-value function relationSpecUpdated, spec= 1A 14  thrown"},
    };
    for (const Case& c : cases) {
        reltest::cTraceCapture trace;
        EXPECT_EQ(compile(c.text), c.result) << c.text.substr(0, 60);
        EXPECT_EQ(handler.getCount(), c.count) << c.text.substr(0, 60);
        if (c.report.empty()) {
            EXPECT_EQ(trace.count("thrown at"), 0) << c.text.substr(0, 60);
        } else {
            EXPECT_EQ(trace.count(c.report), 1) << c.text.substr(0, 60);
        }
    }
}

TEST_F(RelationCompiler, ExpectedSpaceErrorsNameTheirCheckAndTheWholeText) {
    struct Case {
        std::string text;
        int32_t count;  // relations compiled before the error stay
    };
    const Case cases[] = {
        {"I", 0},          {"Ic 1A 2B ", 0},     {"c 1A 2B", 0}, {"c1A 2B ", 0},
        {"q 1A 2B ", 0},   {"c 1A 2B c 1A", 1},  {"I c 1A 2B c 1A 2B", 1},
        {"f 1 0 10000 2 0 20000 ", 0},  // one number short
    };
    const std::regex form("Expected space at app/relations/RelationSpec\\.cpp:([0-9]+), spec=(.*)");
    std::set<std::string> positions;
    for (const Case& c : cases) {
        const std::string error = errorOf(c.text);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(error, m, form)) << c.text << " -> " << error;
        EXPECT_EQ(m[2].str(), c.text);
        positions.insert(m[1].str());
        EXPECT_EQ(handler.getCount(), c.count) << c.text;
    }
    // Each check has its own position: after "I", before an operand, after the last operand.
    EXPECT_EQ(positions.size(), 3u);
}

TEST_F(RelationCompiler, DirectRelationsRunInsideTheWriteQueuedOnesAtTheFlush) {
    ASSERT_EQ(compile("Dc 1A 2B c 1A 2C "), eCompile::kCompiled);
    rows.set(0x1A, 0.25f);
    EXPECT_EQ(rows.get(0x2B), 0.25f);
    EXPECT_EQ(rows.get(0x2C), 0.0f);
    EXPECT_EQ(flush(), 1);
    EXPECT_EQ(rows.get(0x2C), 0.25f);
}

TEST_F(RelationCompiler, InitialiseEvaluatesEachRelationAsItIsCompiled) {
    rows.set(0x1A, 0.75f);
    ASSERT_EQ(compile("c 1A 2B "), eCompile::kCompiled);
    EXPECT_EQ(rows.get(0x2B), 0.0f);
    // Each output is written before the next relation is read: the second copies the first's.
    ASSERT_EQ(compile("I c 1A 2B c 2B 2C "), eCompile::kCompiled);
    EXPECT_EQ(rows.get(0x2B), 0.75f);
    EXPECT_EQ(rows.get(0x2C), 0.75f);
}

TEST_F(RelationCompiler, ACompileRemovesEveryListenerOfThePreviousRelations) {
    const std::vector<std::string> previous = {
        "c 1A 2B a 1A 1B 2C",
        "M 1A 1B 1C 2B 8000 8000 8000 b 1A 1B 2C 1D ",
        "N 2B 1A 1B 1C 1D 1E O 2C 1A 1B 1C 1D FFFF0000 ",
        "DN 2B 1A 1B 1C 1D 1E Da 1A 1B 2C ",
    };
    for (const std::string& spec : previous) {
        for (const std::string& next : {std::string(""), std::string("I "), std::string("I")}) {
            try {
                compile(spec);
            } catch (const xRelationSpecError&) {
            }
            flush();
            try {
                compile(next);
            } catch (const xRelationSpecError&) {
            }
            for (int32_t row = 0x1A; row <= 0x1E; ++row)
                rows.set(row, rows.get(row) + 1.0f);
            EXPECT_EQ(flush(), 0) << spec << " then '" << next << "'";
            EXPECT_EQ(handler.getNoiseHead(), nullptr);
        }
    }
}

// The handle has 8192 notification items for all listeners together: a compile must give back
// every item of the relations it replaces, also when the handle runs out half-way through a
// relation.
TEST_F(RelationCompiler, NotificationItemsAreNeitherLeakedNorStrandedWhenTheHandleRunsOut) {
    auto noise = [](int count) {  // five listeners each (not OUT)
        std::string s;
        for (int i = 0; i < count; ++i)
            s += "N 20 1A 1B 1C 1D 1E ";
        return s;
    };
    auto adds = [](int count) {  // two listeners each
        std::string s;
        for (int i = 0; i < count; ++i)
            s += "a 1A 1B 21 ";
        return s;
    };
    for (int round = 0; round < 3; ++round)
        ASSERT_EQ(compile(noise(768)), eCompile::kCompiled);  // 3840 items, given back each time

    cRelationSpecHandler other, third;
    other.setStore(rows.store);
    third.setStore(rows.store);
    ASSERT_EQ(other.relationSpecUpdated(adds(768).c_str(), handle), eCompile::kCompiled);  // 1536
    // 2816 items left: 563 noise relations take 2815, the 564th gets one of its five.
    try {
        third.relationSpecUpdated(noise(768).c_str(), handle);
        FAIL() << "the handle should have run out";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "c.fNotificationItemsFree.empty()  (you need to set a higher MaxListeners)");
    }
    EXPECT_EQ(third.getCount(), 563);

    // Exactly the items of the other handlers are in use now: the rest fits to the last one.
    ASSERT_EQ(third.relationSpecUpdated("", handle), eCompile::kCompiled);
    ASSERT_EQ(compile(""), eCompile::kCompiled);
    ASSERT_EQ(third.relationSpecUpdated(noise(768).c_str(), handle), eCompile::kCompiled);
    EXPECT_EQ(compile(noise(563) + "c 1A 22 "), eCompile::kCompiled);
    EXPECT_EQ(handler.getCount(), 564);
    EXPECT_THROW(compile(noise(563) + "c 1A 22 c 1A 23 "), std::runtime_error);
    third.relationSpecUpdated("", handle);
    other.relationSpecUpdated("", handle);
    compile("");
}

// Bad texts (every truncation and many flipped bytes of a good one, absurd operands): the
// compile ends with an error or a stop and writes nothing to the store.
TEST_F(RelationCompiler, DamagedTextsChangeNothingInTheStore) {
    setStackTraceCapture(false);
    rows.textRow("P20.meta", "{ 0, 28, 0, 1\"A,1\nB,2\"");
    for (int32_t row = 2; row < reltest::cRowStore::kRows; ++row)
        rows.set(row, 0.5f + static_cast<float>(row));
    const std::string good =
        "c 1A 2B Dq 2B 2C 8000 f 1A 0 10000 2D 0 20000 8000 X 1A 2E 2F N 30 1A 1B 1C 1D FFFF0000 U 1A 14 "
        "K 1A 31 FFC40000 60000 8000 8000 M 1A 1B 1C 32 8000 4000 C000 b 1A 1B 33 1C ";
    std::vector<std::string> texts;
    for (size_t n = 0; n <= good.size(); ++n)
        texts.push_back(good.substr(0, n));
    const char flips[] = {'Z', ' ', 'D', 'I', '\x80', '0', 'F', 'N'};
    for (size_t i = 1; i < good.size(); ++i) {
        for (char c : flips) {
            std::string t = good;
            t[i] = c;
            texts.push_back(t);
        }
    }
    texts.push_back("c 1A FFFFFFFFFFFFFFFFFFFFFFFF ");
    texts.push_back("c 80000000 1A ");
    texts.push_back(std::string(5000, ' '));
    texts.push_back(std::string(5000, 'D'));
    texts.push_back("N " + std::string(3000, 'F') + " 1 1 1 1 1 ");

    const std::vector<float> before = rows.snapshot();
    int errors = 0, stops = 0;
    for (const std::string& text : texts) {
        reltest::cTraceCapture trace;
        try {
            if (compile(text) != eCompile::kCompiled) {
                ++stops;
                EXPECT_EQ(trace.count("relationSpecUpdated"), 1) << text;
            }
        } catch (const xRelationSpecError& e) {
            ++errors;
            EXPECT_EQ(std::string(e.what()).find("Expected space at "), 0u) << text;
        }
        ASSERT_EQ(rows.snapshot(), before) << text;
        ASSERT_LE(handler.getCount(), 9);
    }
    EXPECT_GT(errors, 100);
    EXPECT_GT(stops, 50);
    setStackTraceCapture(true);
}

}  // namespace
