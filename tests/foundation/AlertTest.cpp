/*
 * Checks the alert rules without any window: small handlers take the place of the box, and a trace
 * callback collects what is logged. A text given to alert() reaches the trace and the current
 * handler, whose answer comes back to the caller; a false answer mutes what follows. Handler,
 * caption, mute and trace callback are state shared by the whole process, so the fixture resets
 * them around each test. Texts posted from another thread wait until showPostedAlert() is called.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Alert.h"
#include "FileWaits.h"
#include "LogUtils.h"

namespace {

// The callback is a plain function, so the object to fill travels as an integer in user and is
// cast back here.
struct TraceLines {
    std::vector<std::string> lines;
    static void callback(const char* line, intptr_t user) {
        std::string l(line);
        // Only the first double space is cut at, so one inside the message survives, as in "MORE
        // THAN ONE ALERT!!!  skipped: inner".
        size_t at = l.find("  ");  // after the thread-id prefix
        l = at == std::string::npos ? l : l.substr(at + 2);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
            l.pop_back();
        reinterpret_cast<TraceLines*>(user)->lines.push_back(l);
    }
};

// Answers from a script and records what it was shown.
class ScriptedHandler : public iAlertHandler {
public:
    std::vector<bool> answers;
    std::vector<std::string> captions, texts;
    bool showingInside = false;
    bool showAlert(const std::string& caption, const std::string& text) override {
        captions.push_back(caption);
        texts.push_back(text);
        // Sampled during the call, since the flag is down again once alert() has returned.
        showingInside = isAlertShowing();
        // Answers are used up from the front; an empty script means OK.
        bool ok = answers.empty() ? true : answers.front();
        if (!answers.empty())
            answers.erase(answers.begin());
        return ok;
    }
};

class AlertTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetAlertStateForTesting();
        tracePrintf("AlertTest");  // the log's header goes out with its first line
        // Hooked up after the line above, so that line and the header stay out of trace.lines,
        // which the tests compare exactly.
        setTraceCallback(&TraceLines::callback, reinterpret_cast<intptr_t>(&trace));
    }
    void TearDown() override {
        // Unhooked first, as the callback holds the address of a member that dies with the
        // fixture.
        setTraceCallback(nullptr, 0);
        resetAlertStateForTesting();
    }
    TraceLines trace;
    ScriptedHandler handler;
};

}  // namespace

TEST_F(AlertTest, OkAnswersTrueTracesTheTextAndShowsTheCaption) {
    setAlertHandler(&handler);
    EXPECT_TRUE(alert("first"));
    setAlertCaption("Pelmor");
    EXPECT_TRUE(alert("second"));
    EXPECT_EQ(handler.captions, (std::vector<std::string>{"", "Pelmor"}));
    EXPECT_EQ(handler.texts, (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(handler.showingInside);
    EXPECT_FALSE(isAlertShowing());
    EXPECT_EQ(trace.lines, (std::vector<std::string>{"first", "second"}));
}

TEST_F(AlertTest, CancelMutesEveryLaterAlertWithoutBoxOrTrace) {
    setAlertHandler(&handler);
    // The script holds one answer and would say OK afterwards, so the false results below can only
    // come from the mute.
    handler.answers = {false};
    EXPECT_FALSE(alert("broken stack"));
    trace.lines.clear();
    EXPECT_FALSE(alert("next"));
    EXPECT_FALSE(alert("and next"));
    EXPECT_EQ(handler.texts.size(), 1u);
    EXPECT_TRUE(trace.lines.empty());
    EXPECT_FALSE(postAlert("from audio"));
}

TEST_F(AlertTest, HeadlessDefaultAnswersAsConfigured) {
    // No handler is set here, so the configured headless answer decides; it is OK until changed.
    EXPECT_TRUE(alert("no display"));
    ASSERT_EQ(trace.lines.size(), 2u);
    EXPECT_EQ(trace.lines[0], "no display");
    setHeadlessAlertAnswer(false);
    EXPECT_FALSE(alert("cancelled"));
    setHeadlessAlertAnswer(true);
    EXPECT_FALSE(alert("muted now"));  // the headless Cancel muted like a user's
}

// A headless host's user reads standard error: the text is there, on one line, under the caption.
TEST_F(AlertTest, HeadlessAlertsAreSaidOnStandardError) {
    setAlertCaption("Pelmor");
    ::testing::internal::CaptureStderr();
    // Each run of line breaks becomes a single space, so "\r\n\r\n" leaves one space and not two.
    alert("Some files could not be read:\r\n- Crash\r\n\r\nThey come back.");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Pelmor: Some files could not be read: - Crash They come back.\n");
}

TEST_F(AlertTest, ASecondAlertWhileOneIsOpenIsSkipped) {
    struct Nested : iAlertHandler {
        bool inner = true;
        bool showAlert(const std::string&, const std::string&) override {
            // Called while the outer box still counts as open: it returns false at once without
            // entering this handler again, and only the trace tells of it.
            inner = alert("inner");
            return true;
        }
    } nested;
    setAlertHandler(&nested);
    EXPECT_TRUE(alert("outer"));
    EXPECT_FALSE(nested.inner);
    EXPECT_EQ(trace.lines, (std::vector<std::string>{"outer", "MORE THAN ONE ALERT!!!  skipped: inner"}));
    // The skipped alert mutes nothing.
    setAlertHandler(&handler);
    EXPECT_TRUE(alert("after"));
}

TEST_F(AlertTest, ThreadsNeverOpenTwoBoxes) {
    struct Counting : iAlertHandler {
        std::atomic<int> open{0}, maxOpen{0}, shown{0};
        bool showAlert(const std::string&, const std::string&) override {
            int now = ++open;
            int seen = maxOpen.load();
            // Raises maxOpen to now without losing another thread's update. With now 2 and seen 1
            // it stores 2; if the exchange fails, seen is reloaded and the loop ends once seen is
            // at least now.
            while (now > seen && !maxOpen.compare_exchange_weak(seen, now)) {
            }
            // Gives other threads a chance to call alert() while this box counts as open.
            std::this_thread::yield();
            --open;
            ++shown;
            return true;
        }
    } counting;
    // The trace callback appends to a plain vector without a lock, so it must be off before eight
    // threads raise alerts.
    setTraceCallback(nullptr, 0);
    setAlertHandler(&counting);
    std::vector<std::thread> threads;
    std::atomic<int> okCount{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                if (alert("race"))
                    ++okCount;
        });
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(counting.maxOpen.load(), 1);
    // Of the 1600 calls, those that meet an open box return false unshown. The handler always says
    // OK, so the true results must equal the boxes shown.
    EXPECT_EQ(okCount.load(), counting.shown.load());
    EXPECT_FALSE(isAlertShowing());
}

TEST_F(AlertTest, AFailingHandlerMutesNothing) {
    struct Throwing : iAlertHandler {
        bool showAlert(const std::string&, const std::string&) override {
            throw std::runtime_error("no window");
        }
    } throwing;
    setAlertHandler(&throwing);
    // The exception does not leave alert(): the caller gets false, as with Cancel, but the open
    // flag is cleared and the next alert is still shown.
    EXPECT_FALSE(alert("lost"));
    EXPECT_FALSE(isAlertShowing());
    setAlertHandler(&handler);
    EXPECT_TRUE(alert("shown"));
    EXPECT_EQ(handler.texts, (std::vector<std::string>{"shown"}));
}

TEST_F(AlertTest, PostedAlertsWaitInOneSlotForTheMessageThread) {
    setAlertHandler(&handler);
    // Nothing is waiting yet, so there is nothing to show.
    EXPECT_FALSE(showPostedAlert());
    std::thread audio([] {
        EXPECT_TRUE(postAlert("process exception: boom"));
        EXPECT_FALSE(postAlert("dropped while one waits"));
    });
    audio.join();
    EXPECT_TRUE(handler.texts.empty());  // nothing shown on the posting thread
    EXPECT_TRUE(showPostedAlert());
    // Showing the text emptied the slot, which makes room for the next post.
    EXPECT_FALSE(showPostedAlert());
    EXPECT_EQ(handler.texts, (std::vector<std::string>{"process exception: boom"}));

    std::string longText(3000, 'x');
    EXPECT_TRUE(postAlert(longText.c_str()));
    EXPECT_TRUE(showPostedAlert());
    // A longer text is cut, not refused: of the 3000 characters, kPostedAlertMaxBytes - 1 arrive.
    EXPECT_EQ(handler.texts.back(), std::string(kPostedAlertMaxBytes - 1, 'x'));
    EXPECT_FALSE(postAlert(nullptr));
}

TEST_F(AlertTest, KeyStateIsFalseHeadlessAndOnlyForKnownCodes) {
    for (int code = -1; code <= 10; ++code)
        EXPECT_FALSE(isKeyDown(code)) << code;
    // Static, so the lambda can reach it without a capture. It outlives the test body, hence the
    // clear() before use.
    static std::vector<int> asked;
    asked.clear();
    setKeyStateQuery([](int code) {
        asked.push_back(code);
        return true;
    });
    // The query says yes to everything, so false for 0 and 10 comes from isKeyDown() itself, which
    // does not even ask about them.
    for (int code = 0; code <= 10; ++code)
        EXPECT_EQ(isKeyDown(code), code >= 1 && code <= 9) << code;
    EXPECT_EQ(asked, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    setKeyStateQuery(nullptr);
    EXPECT_FALSE(isKeyDown(5));
}

// Once the process's exit has begun no box is shown (a modal box would hold the exit): the text
// only goes to the log. In a child, since the exit flag stays set for the rest of the process.
TEST_F(AlertTest, NothingIsShownOnceTheProcessExits) {
    // This style starts the test program afresh for the child, so it does not inherit the parent's
    // threads or state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits with 0 only if the first alert answered true, the second false, the handler
    // saw one text and the trace holds the second. Otherwise the code is 1 plus the number of
    // texts shown, so 3 means both reached the handler. _Exit ends the child without running
    // destructors or exit handlers.
    EXPECT_EXIT(
        {
            setAlertHandler(&handler);
            const bool before = alert("before the exit");
            filewaits::noteExiting();
            const bool after = alert("while the process exits");
            bool logged = false;
            for (const std::string& line : trace.lines)
                logged = logged || line.find("while the process exits") != std::string::npos;
            std::_Exit(before && !after && handler.texts.size() == 1 && logged ? 0 : 1 + int(handler.texts.size()));
        },
        ::testing::ExitedWithCode(0), "");
}
