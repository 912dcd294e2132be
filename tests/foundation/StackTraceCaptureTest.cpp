// The stack capture switch of the trace log: with capture off a throw site still traces
// everything but the back-trace, and a reset switches capture back on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LogUtils.h"
#include "VqException.h"

namespace {

struct Lines {
    std::vector<std::string> all;
    static void callback(const char* line, intptr_t user) {
        reinterpret_cast<Lines*>(user)->all.push_back(line);
    }
    // The text after "traceStack\r\n" of the one back-trace line.
    std::string backTrace() const {
        std::string found = "(none)";
        for (const std::string& l : all) {
            const size_t at = l.find("traceStack\r\n");
            if (at != std::string::npos)
                found = l.substr(at + 12);
        }
        return found;
    }
    bool has(const std::string& text) const {
        for (const std::string& l : all)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
};

class StackTraceCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetTraceLogForTesting();
        setLogHeaderText("HEADER");
        setTraceCallback(&Lines::callback, reinterpret_cast<intptr_t>(&lines));
    }
    void TearDown() override { resetTraceLogForTesting(); }

    // A format error thrown the usual way; returns what the catcher saw.
    std::string throwFormatError() {
        try {
            VEMORA_THROW(xVqFormatException("bad cell"));
        } catch (const xVqFormatException& e) {
            return e.what();
        }
        return "(not thrown)";
    }
    Lines lines;
};

TEST_F(StackTraceCaptureTest, OnByDefaultAndOnAgainAfterReset) {
    EXPECT_TRUE(isStackTraceCaptureEnabled());
    setStackTraceCapture(false);
    EXPECT_FALSE(isStackTraceCaptureEnabled());
    resetTraceLogForTesting();
    EXPECT_TRUE(isStackTraceCaptureEnabled());
}

TEST_F(StackTraceCaptureTest, ThrowSiteKeepsItsTraceAndDropsOnlyTheBackTrace) {
    struct Case {
        bool capture;
        bool backTraceEmpty;
    };
    for (const Case c : {Case{true, false}, Case{false, true}, Case{true, false}}) {
        lines.all.clear();
        setStackTraceCapture(c.capture);
        EXPECT_EQ(throwFormatError(), "bad cell") << c.capture;
        EXPECT_TRUE(lines.has("Exception xVqFormatException(\"bad cell\") thrown at ")) << c.capture;
        EXPECT_TRUE(lines.has("Exception: bad cell")) << c.capture;
        const std::string trace = lines.backTrace();
        ASSERT_NE(trace, "(none)") << c.capture;
        // The line always ends in CR LF; an empty back-trace leaves nothing before it.
        EXPECT_EQ(trace == "\r\n", c.backTraceEmpty) << c.capture << " [" << trace << "]";
    }
    EXPECT_EQ(getTraceNestingLevel(), 0);
}

TEST_F(StackTraceCaptureTest, BareTextSiteCarriesOnWithCaptureOff) {
    setStackTraceCapture(false);
    bool after = false;
    [&] {
        VEMORA_THROW("bare text");
        after = true;
    }();
    EXPECT_TRUE(after);
    EXPECT_TRUE(lines.has("Exception \"bare text\" thrown at "));
    EXPECT_EQ(lines.backTrace(), "\r\n");
}

}  // namespace
