// The trace-line ring: which slot keeps which line, cut lines, the 32-bit count wrapping,
// whole lines for a reader racing four writers, and the idle tick's mirror into the rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "GuiTraceRing.h"
#include "LogUtils.h"
#include "Model.h"

namespace {

const char* const kUntouched = "untouched";

std::string rowName(int number) { return "traceText" + std::to_string(number); }

// A store with traceText1..9 holding kUntouched, except the row numbered missing.
Model::tStorePtr storeWithTraceRows(int missing = 0) {
    Model::tStorePtr store = Model::createStore(64);
    for (int n = 1; n <= kTraceRingSlots; ++n)
        if (n != missing)
            Model::findOrCreateString(store, rowName(n), kUntouched);
    return store;
}

std::string rowText(const Model::tStorePtr& store, const std::string& name) {
    std::string text;
    store->getString(Model::requireRow(store, name), text);
    return text;
}

std::vector<std::string> mirroredRows(const Model::tStorePtr& store) {
    std::vector<std::string> rows;
    for (int n = 1; n <= kTraceRingSlots; ++n)
        rows.push_back(rowText(store, rowName(n)));
    return rows;
}

// The rows a mirror of the ring shows now, newest first.
std::vector<std::string> mirrorNow() {
    Model::tStorePtr store = storeWithTraceRows();
    uint32_t lastSeen = getTraceRingCounter() + 1;
    mirrorTraceRing(*store, lastSeen);
    return mirroredRows(store);
}

std::vector<std::string> slotTexts() {
    std::vector<std::string> texts(kTraceRingSlots);
    for (int s = 0; s < kTraceRingSlots; ++s)
        readTraceRingSlot(s, texts[s]);
    return texts;
}

void store(const std::string& line) { storeTraceLine(line.c_str(), 0); }

// Uninstalls the ring from the trace log when a test that installed it ends.
struct cRingInstalled {
    cRingInstalled() { installTraceRing(); }
    ~cRingInstalled() { setTraceCallback(nullptr, 0); }
};

TEST(GuiTraceRing, TwelveLinesLeaveLinesFourToTwelveNewestFirst) {
    setTraceRingCountForTesting(0);
    EXPECT_EQ(slotTexts(), std::vector<std::string>(kTraceRingSlots, ""));
    // No line yet: the idle tick's first look mirrors nothing.
    Model::tStorePtr rows = storeWithTraceRows();
    uint32_t lastSeen = 0;
    mirrorTraceRing(*rows, lastSeen);
    EXPECT_EQ(mirroredRows(rows), std::vector<std::string>(kTraceRingSlots, kUntouched));

    for (int n = 1; n <= 12; ++n)
        store("line " + std::to_string(n));
    EXPECT_EQ(getTraceRingCounter(), 12u);
    EXPECT_EQ(slotTexts(), (std::vector<std::string>{"line 10", "line 11", "line 12", "line 4", "line 5", "line 6",
                                                     "line 7", "line 8", "line 9"}));

    mirrorTraceRing(*rows, lastSeen);
    EXPECT_EQ(lastSeen, 12u);
    EXPECT_EQ(mirroredRows(rows), (std::vector<std::string>{"line 12", "line 11", "line 10", "line 9", "line 8",
                                                            "line 7", "line 6", "line 5", "line 4"}));
}

// 2^32 is not a multiple of nine: a wrap among the last nine lines must not skip a slot.
TEST(GuiTraceRing, CountWrapsAt32BitsAndKeepsTheOrder) {
    for (uint64_t before : {4294967295ull, 4294967292ull, 4294967288ull, 4294967284ull}) {
        SCOPED_TRACE(before);
        setTraceRingCountForTesting(before);
        for (int n = 1; n <= 12; ++n)
            store("wrap " + std::to_string(n));
        EXPECT_EQ(getTraceRingCounter(), uint32_t(before + 12));

        std::vector<std::string> expected;
        for (int n = 12; n >= 4; --n)
            expected.push_back("wrap " + std::to_string(n));
        EXPECT_EQ(mirrorNow(), expected);

        std::vector<std::string> slots = slotTexts();
        std::sort(slots.begin(), slots.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(slots, expected);
    }

    std::string out = "stale";
    for (int bad : {-1, kTraceRingSlots, -2147483647 - 1}) {
        readTraceRingSlot(bad, out);
        EXPECT_EQ(out, "") << bad;
    }
}

// Each line lands in the slot that just held a 9000-byte line, so a tail left from it shows.
TEST(GuiTraceRing, LinesAreCutAt4095BytesAndLeaveNoStaleTail) {
    const std::string longZ(9000, 'Z');
    for (size_t length : {0, 1, 7, 8, 9, 4087, 4088, 4094, 4095, 4096, 9000}) {
        std::string line;
        for (size_t k = 0; k < length; ++k)
            line += char('a' + k % 26);
        store(longZ);
        for (int filler = 0; filler < kTraceRingSlots - 1; ++filler)
            store("filler");
        store(line);
        const std::string newest = mirrorNow()[0];
        EXPECT_EQ(newest.size(), std::min<size_t>(length, 4095)) << length;
        EXPECT_EQ(newest, line.substr(0, 4095)) << length;
    }
    storeTraceLine(nullptr, 0);
    EXPECT_EQ(mirrorNow()[0], "");
}

TEST(GuiTraceRing, InstalledTwiceStoresEachTraceLineOnce) {
    cRingInstalled installed;
    installTraceRing();
    tracePrintf("warm-up");  // may bring the log's header line first
    const uint32_t before = getTraceRingCounter();
    tracePrintf("ring probe %d", 7);
    EXPECT_EQ(getTraceRingCounter(), before + 1);
    EXPECT_NE(mirrorNow()[0].find("ring probe 7"), std::string::npos);
}

// With the ring installed and the monitor watching the rows, a mirror traced by the monitor
// would store nine new lines at every tick and never settle.
TEST(GuiTraceRing, MirrorKeepsTheMonitorOutOfTheRing) {
    cRingInstalled installed;
    Model::tStorePtr rows = storeWithTraceRows();
    rows->setMonitor(true, nullptr);
    store("watched");
    uint32_t lastSeen = getTraceRingCounter() - 1;
    mirrorTraceRing(*rows, lastSeen);
    EXPECT_EQ(lastSeen, getTraceRingCounter());
    EXPECT_EQ(rowText(rows, "traceText1"), "watched");
    EXPECT_TRUE(rows->setMonitorEnabled(false)) << "monitor state restored";
}

TEST(GuiTraceRing, MirrorOfAStoreWithoutARowThrowsAndWritesNothing) {
    store("pending");
    for (int missing : {1, 5, 9}) {
        SCOPED_TRACE(missing);
        Model::tStorePtr rows = storeWithTraceRows(missing);
        rows->setMonitorEnabled(true);

        // Counter unchanged: no lookup, no write, no error.
        uint32_t lastSeen = getTraceRingCounter();
        EXPECT_NO_THROW(mirrorTraceRing(*rows, lastSeen));

        lastSeen = getTraceRingCounter() + 1;
        try {
            mirrorTraceRing(*rows, lastSeen);
            ADD_FAILURE() << "no error for the missing row";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "No such model param: " + rowName(missing));
        }
        // Reported once: the next tick without a new line stays quiet.
        EXPECT_EQ(lastSeen, getTraceRingCounter());
        EXPECT_NO_THROW(mirrorTraceRing(*rows, lastSeen));
        for (int n = 1; n <= kTraceRingSlots; ++n) {
            if (n != missing) {
                EXPECT_EQ(rowText(rows, rowName(n)), kUntouched) << n;
            }
        }
        EXPECT_TRUE(rows->setMonitorEnabled(false)) << "monitor state restored";
    }
}

// Distinct lines of varied lengths (some longer than a slot) whose text follows from the
// writer and index in their head, so a line read back can be checked exactly.
std::string stressLine(int writer, int index) {
    std::string line = "w" + std::to_string(writer) + " #" + std::to_string(index) + " ";
    const size_t length = index % 97 == 0 ? 5000 : 24 + size_t(index * 37 + writer * 101) % 400;
    line.append(length - std::min(length, line.size()), char('a' + (index * 7 + writer) % 26));
    line += "|end";
    return line.substr(0, 4095);
}

TEST(GuiTraceRing, ReaderRacingFourWritersOnlySeesWholeLines) {
    constexpr int kWriters = 4;
    constexpr int kLinesEach = 100000;
    // The reader checks every slot from the start: none may hold an earlier test's line.
    for (int i = 0; i < kTraceRingSlots; ++i)
        store(stressLine(0, i));
    const uint32_t before = getTraceRingCounter();

    std::atomic<bool> go{false};
    std::atomic<int> writersLeft{kWriters};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < kLinesEach; ++i)
                store(stressLine(w, i));
            writersLeft.fetch_sub(1);
        });

    long reads = 0, linesSeen = 0;
    std::string badLine;
    std::thread reader([&] {
        std::string line;
        while (!go.load())
            std::this_thread::yield();
        while (writersLeft.load() > 0 && badLine.empty()) {
            for (int s = 0; s < kTraceRingSlots; ++s) {
                readTraceRingSlot(s, line);
                ++reads;
                if (line.empty())
                    continue;
                int w = -1, i = -1;
                if (std::sscanf(line.c_str(), "w%d #%d ", &w, &i) != 2 || w < 0 || w >= kWriters || i < 0 ||
                    i >= kLinesEach || line != stressLine(w, i)) {
                    badLine = line;
                    break;
                }
                ++linesSeen;
            }
        }
    });
    go = true;
    for (std::thread& t : writers)
        t.join();
    reader.join();

    EXPECT_EQ(badLine.substr(0, 200), "") << "torn or foreign line";
    EXPECT_GT(linesSeen, 0);
    EXPECT_GT(reads, 0);
    EXPECT_EQ(getTraceRingCounter() - before, uint32_t(kWriters * kLinesEach));
    for (const std::string& line : slotTexts()) {
        int w = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "w%d #%d ", &w, &i), 2) << line.substr(0, 200);
        EXPECT_EQ(line, stressLine(w, i));
    }
}

}  // namespace
