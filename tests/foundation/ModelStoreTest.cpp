/*
 * Checks the model store from outside: rows looked up by name, values that are either a float or
 * an object, and the observers told about changes. Each test makes its own stores, but two things
 * are shared by the whole process: the set of live stores behind the instance rows, and the list
 * of values waiting to be freed. Tests that count these clear the list, take a starting number or
 * assert that no other store is alive. The threaded tests join their threads before they read
 * results kept in plain variables.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "LogUtils.h"
#include "Model.h"
#include "ModelTestSupport.h"

namespace {

using Model::tStorePtr;

// Records how often it was called and with what. The -2 is neither a row index nor the -1 that
// find returns for an unknown name, so an untouched field stands out. The fields are plain ints,
// so a test may read them only while no other thread can deliver a call.
struct Counter : Model::iObserver {
    int calls = 0;
    int32_t lastRow = -2;
    int32_t lastUser = -2;
    void objectChanged(int32_t row, int32_t userId) override {
        ++calls;
        lastRow = row;
        lastUser = userId;
    }
};

using modeltest::text;

TEST(ModelStore, RowsAreFoundByExactNameAndKeepTheirIndex) {
    tStorePtr s = Model::createStore(100);
    const int32_t base = s->getObjectCount();  // InstanceId, InstanceCount
    EXPECT_EQ(base, 2);
    const int32_t a = s->findOrCreate("Gain", Model::kFloatRow);
    const int32_t b = s->findOrCreate("gain", Model::kFloatRow);
    EXPECT_EQ(a, base);
    // Indexes are handed out in order of creation: with two rows present at the start, "Gain" gets
    // 2 and "gain" gets 3. Names differing only in case are different rows.
    EXPECT_EQ(b, base + 1);
    EXPECT_EQ(s->find("Gain"), a);
    EXPECT_EQ(s->find("GAIN"), -1);
    EXPECT_EQ(s->findOrCreate("Gain", Model::kFloatRow), a);
    EXPECT_STREQ(s->getName(a), "Gain");
    // Three findOrCreate calls added two rows, because the repeated "Gain" returned the existing
    // one.
    EXPECT_EQ(s->getObjectCount(), base + 2);
    EXPECT_EQ(s->getCapacity(), 100);
    EXPECT_FALSE(s->isObject(a));
    EXPECT_EQ(s->getFloat(a), 0.0f);
}

// An existing row keeps its value whatever kind findOrCreate is asked for; a
// new object row holds the shared empty text.
TEST(ModelStore, FindOrCreateKeepsAnExistingValue) {
    tStorePtr s = Model::createStore(100);
    const int32_t f = s->findOrCreate("F", Model::kFloatRow);
    s->setFloat(f, 3.5f);
    // The kind is used only when a row is made, so asking for an object here must not turn the
    // stored 3.5 into an empty text.
    EXPECT_EQ(s->findOrCreate("F", Model::kObjectRow), f);
    EXPECT_EQ(s->getFloat(f), 3.5f);

    const int32_t t = s->findOrCreate("T", Model::kObjectRow);
    EXPECT_TRUE(s->isObject(t));
    // The empty text still has its terminating NUL, hence size 1 and not 0.
    EXPECT_EQ(s->getDataSize(t), 1);
    s->setData(t, "kept", -1);
    EXPECT_EQ(s->findOrCreate("T", Model::kObjectRow), t);
    EXPECT_EQ(text(s, t), "kept");
}

TEST(ModelStore, SettersNotifyOnlyRealChanges) {
    tStorePtr s = Model::createStore(100);
    Counter obs;
    // With true the observer is called inside the setter, which is why the counts can be checked
    // right after each call. The concurrent test at the end passes false and collects the calls
    // with flushObserver.
    auto h = s->createObserverHandle(&obs, true);
    const int32_t r = s->findOrCreate("X", Model::kFloatRow);
    s->addListener(h, r, 7);

    s->setFloat(r, 0.0f);  // equal
    EXPECT_EQ(obs.calls, 0);
    s->setFloat(r, -0.0f);  // compares equal to 0
    EXPECT_EQ(obs.calls, 0);
    s->setFloat(r, 1.25f);
    EXPECT_EQ(obs.calls, 1);
    EXPECT_EQ(obs.lastRow, r);
    EXPECT_EQ(obs.lastUser, 7);
    // NaN compares unequal to everything, itself included, so a plain "has it changed" test would
    // store it and notify on each write. The setter has to turn it away separately, and the old
    // 1.25 stays.
    s->setFloat(r, std::numeric_limits<float>::quiet_NaN());  // never stored
    EXPECT_EQ(obs.calls, 1);
    EXPECT_EQ(s->getFloat(r), 1.25f);

    s->setData(r, "abc", -1);  // a float and an object always differ
    EXPECT_EQ(obs.calls, 2);
    // Length -1 stored the three letters and the NUL; an explicit 4 names the same four bytes, so
    // nothing changed.
    s->setData(r, "abc", 4);  // same bytes
    EXPECT_EQ(obs.calls, 2);
    s->setData(r, "abd", -1);
    EXPECT_EQ(obs.calls, 3);
    // Two writes but one notification: the first replaces "abd" with the empty text, and the
    // second finds that text already there.
    s->setData(r, "", -1);
    s->setData(r, nullptr, -1);  // also the empty text
    EXPECT_EQ(obs.calls, 4);
    // The row would already read as 0.0f while it holds a text, yet this write changes its kind
    // from object to float and so must notify.
    s->setFloat(r, 0.0f);
    EXPECT_EQ(obs.calls, 5);
    EXPECT_FALSE(s->isObject(r));
}

TEST(ModelStore, DataValues) {
    tStorePtr s = Model::createStore(100);
    const int32_t r = s->findOrCreate("D", Model::kObjectRow);

    // A length of -1 means the text up to and including its NUL, and zero or more means exactly
    // that many bytes. The expected size is what getDataSize reports, and the expected text is
    // what getString gives for the same bytes.
    struct Case {
        const char* bytes;
        int32_t length;
        int32_t size;
        const char* text;
    } cases[] = {
        {"", -1, 1, ""},            // the shared empty text
        {"", 0, 0, ""},             // the shared empty data
        {"hello", -1, 6, "hello"},  // with its NUL
        {"hello", 5, 5, "hello"},   // no NUL: the text runs to the end
        {"ab\0cd", 5, 5, "ab"},     // text stops at the first NUL
        {"x", -7, 0, ""},           // a bad length stores empty data
        {nullptr, 12, 0, ""},
    };
    // The cases share one row, so each write also replaces the value of the case before it.
    for (const Case& c : cases) {
        s->setData(r, c.bytes, c.length);
        EXPECT_TRUE(s->isObject(r));
        EXPECT_EQ(s->getDataSize(r), c.size) << c.length;
        EXPECT_EQ(text(s, r), c.text);
    }

    const uint8_t bin[6] = {1, 0, 2, 0, 3, 255};
    s->setData(r, bin, 6);
    uint8_t out[8] = {};
    // getData copies no more than the caller's capacity and returns the number of bytes copied: 4
    // of the 6 here, then all 6 when there is room for 8.
    EXPECT_EQ(s->getData(r, out, 4), 4);
    EXPECT_EQ(std::memcmp(out, bin, 4), 0);
    EXPECT_EQ(s->getData(r, out, 8), 6);
    EXPECT_EQ(out[5], 255);
    // A zero or negative capacity copies nothing and must not be taken for a large unsigned size.
    EXPECT_EQ(s->getData(r, out, 0), 0);
    EXPECT_EQ(s->getData(r, out, -3), 0);
    EXPECT_EQ(s->getFloat(r), 0.0f);  // an object read as float

    const int32_t f = s->findOrCreate("F", Model::kFloatRow);
    s->setFloat(f, 2.0f);
    EXPECT_EQ(text(s, f), "");  // a float read as text or data
    EXPECT_EQ(s->getDataSize(f), 0);
    EXPECT_EQ(s->getData(f, out, 8), 0);
}

// A value the GUI thread wrote and the audio thread replaces is freed by a later call outside
// real time, never by the audio thread; a full list falls back to freeing at once.
TEST(ModelStore, ValuesLetGoOfInRealTimeAreFreedLater) {
    tStorePtr s = Model::createStore(10);
    const int32_t r = s->findOrCreate("Injected", Model::kObjectRow);
    // Empties the process-wide list first, so values left there by earlier tests cannot fill it or
    // disturb the counts below.
    Model::freeDeferredReleases();
    const int32_t before = Model::deferredReleaseCount();
    s->setData(r, "events", -1);
    std::thread audio([&] {
        // Marks the calling thread as real time for as long as the scope lives. The mark belongs
        // to the thread, so the main thread can still free values.
        Model::cRealTimeScope realTime;
        s->setData(r, nullptr, 0);  // the shared empty value: nothing is made
        Model::freeDeferredReleases();  // ignored on a real-time thread
    });
    audio.join();
    // The one added entry is the "events" object. The value that replaced it is shared and was not
    // allocated.
    EXPECT_EQ(Model::deferredReleaseCount(), before + 1);
    EXPECT_EQ(s->getDataSize(r), 0);
    Model::freeDeferredReleases();
    EXPECT_EQ(Model::deferredReleaseCount(), 0);

    // More than the list holds: the rest is freed at once, and nothing is lost or leaked.
    {
        Model::cRealTimeScope realTime;
        for (int i = 0; i < 1100; ++i) {
            // Scopes may nest. The inner one ends on every pass while the outer one is still open.
            Model::cRealTimeScope nested;
            s->setData(r, "x", -1);  // a new object each time; the old one is let go of
        }
    }
    // 1100 writes let go of more values than the list has places for, so the count stops at 1024.
    EXPECT_EQ(Model::deferredReleaseCount(), 1024);
    // Both scopes have ended here, so this call really frees, unlike the one made in the audio
    // thread above.
    Model::freeDeferredReleases();
    EXPECT_EQ(Model::deferredReleaseCount(), 0);
    EXPECT_EQ(text(s, r), "x");
}

// A mailbox row: appends keep whole records, a take empties the row and hands over at most
// what fits; the rest is dropped, never left half in the row.
TEST(ModelStore, AppendAndTakeOfAMailboxRow) {
    tStorePtr s = Model::createStore(10);
    const int32_t r = Model::findOrCreateString(s, "Box", "");  // the shared empty text: one NUL
    const uint8_t a[4] = {1, 2, 3, 4}, b[4] = {5, 6, 7, 8};
    s->appendData(r, a, 4, 4);
    // The last argument is the record size. Before adding, an append cuts the row back to a
    // multiple of it: the lone NUL is 1 byte, or 0 records of 4, so it goes, and two appends give
    // 8 bytes.
    s->appendData(r, b, 4, 4);
    uint8_t out[16] = {};
    EXPECT_EQ(s->getDataSize(r), 8) << "the NUL is no whole record";
    EXPECT_EQ(s->takeData(r, out, 16), 8);
    // Escapes in a literal are octal, so \10 is the byte 8.
    EXPECT_EQ(std::memcmp(out, "\1\2\3\4\5\6\7\10", 8), 0);
    EXPECT_EQ(s->getDataSize(r), 0);
    EXPECT_EQ(s->takeData(r, out, 16), 0);

    s->setData(r, "abcdefghij", 10);  // written whole by a script: two records and a piece
    s->appendData(r, a, 4, 4);
    // The 10 bytes hold two whole records and 2 bytes over. The append keeps 8, drops the 2 and
    // adds 4, giving 12.
    EXPECT_EQ(s->getDataSize(r), 12);
    // Only 4 of the 12 bytes fit. The other 8 are dropped, so the row is empty afterwards and a
    // reader that wants everything needs a large enough buffer.
    EXPECT_EQ(s->takeData(r, out, 4), 4);
    EXPECT_EQ(s->getDataSize(r), 0);

    const int32_t f = s->findOrCreate("F", Model::kFloatRow);
    s->setFloat(f, 3.0f);
    EXPECT_EQ(s->takeData(f, out, 16), 0);
    // Appending to a float row turns it into an object that holds just the new record; nothing of
    // the 3.0 is kept as bytes.
    s->appendData(f, a, 4, 4);
    EXPECT_EQ(s->getDataSize(f), 4);
    // Null bytes or a zero length leave the row as it is.
    s->appendData(f, nullptr, 4, 4);
    s->appendData(f, a, 0, 4);
    EXPECT_EQ(s->getDataSize(f), 4);
}

// Threads append numbered records while another takes the row: every record arrives once.
TEST(ModelStore, ConcurrentAppendsAndTakes) {
    tStorePtr s = Model::createStore(10);
    const int32_t r = s->findOrCreate("Box", Model::kObjectRow);
    // Writer w sends the numbers from w * 20000 up to (w + 1) * 20000 - 1. The ranges do not
    // overlap, so each number is its own index into the 60000 entries of seen.
    constexpr int kWriters = 3, kEach = 20000;
    std::atomic<int> writing{kWriters};
    std::vector<int> seen(kWriters * kEach, 0);
    std::thread taker([&] {
        Model::cRealTimeScope realTime;
        std::vector<int32_t> got(4096);
        for (;;) {
            // Read before the take, and the order matters. If it were read afterwards, a writer
            // could append its last record and finish between the two steps, and the loop would
            // end with that record still in the row.
            const bool last = writing.load() == 0;
            const int32_t n = s->takeData(r, got.data(), static_cast<int32_t>(got.size() * sizeof(int32_t)));
            for (int32_t k = 0; k < n / 4; ++k)
                ++seen[static_cast<size_t>(got[static_cast<size_t>(k)])];
            if (last && n == 0)
                break;
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            for (int32_t i = w * kEach; i < (w + 1) * kEach; ++i) {
                // A take drops what does not fit its 4096-record buffer, so the writers hold back.
                // Each of the three can pass this check at 2048 records and then add one, which
                // keeps the row at 2051 or fewer.
                while (s->getDataSize(r) > 2048 * 4)
                    std::this_thread::yield();
                s->appendData(r, &i, 4, 4);
            }
            // Counted down after the last append of this writer, so zero means that all records
            // are in the row or already taken.
            --writing;
        });
    for (auto& t : writers)
        t.join();
    // seen is written by the taker alone and read here only after this join, so its entries need
    // no atomics.
    taker.join();
    int lost = 0, doubled = 0;
    for (int n : seen) {
        lost += n == 0;
        doubled += n > 1;
    }
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(doubled, 0);
    // The taker let go of values in real time. Freeing them here keeps them out of the list for
    // later tests.
    Model::freeDeferredReleases();
}

// Rows outside the store read as nothing and ignore writes.
TEST(ModelStore, RowsOutsideTheStore) {
    tStorePtr s = Model::createStore(10);
    // A new store uses rows 0 and 1, so 2 is the first unused index, 9 the last one within the
    // capacity and 10 the first beyond it. Unused rows must behave just like impossible ones.
    for (int32_t bad : {-1, -100, 2, 9, 10, 1 << 30}) {
        s->setFloat(bad, 1.0f);
        s->setData(bad, "x", -1);
        EXPECT_EQ(s->getFloat(bad), 0.0f);
        EXPECT_FALSE(s->isObject(bad));
        EXPECT_EQ(text(s, bad), "");
        EXPECT_EQ(s->getDataSize(bad), 0);
        EXPECT_STREQ(s->getName(bad), "");
        Counter obs;
        auto h = s->createObserverHandle(&obs, true);
        // Registering is the one call here that throws for a bad row. Removing and enabling are
        // ignored, like the writes.
        EXPECT_THROW(s->addListener(h, bad, 0), std::runtime_error);
        s->removeListener(h, bad, 0);
        s->enableListener(h, bad, 0, false);
    }
    EXPECT_EQ(s->getObjectCount(), 2);
}

TEST(ModelStore, FullStoreThrowsAndStaysUsable) {
    // The capacity includes the two instance rows, so 4 leaves room for two more.
    tStorePtr s = Model::createStore(4);
    s->findOrCreate("a", Model::kFloatRow);
    s->findOrCreate("b", Model::kObjectRow);
    try {
        s->findOrCreate("c", Model::kFloatRow);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        // The message has to name both the cause and the row that found no room, with its name in
        // quotes.
        EXPECT_NE(std::string(e.what()).find("Model store full"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("\"c\""), std::string::npos);
    }
    // The failed call must leave no trace: neither the count nor the lookup may show a half-made
    // row.
    EXPECT_EQ(s->getObjectCount(), 4);
    EXPECT_EQ(s->find("c"), -1);
    EXPECT_EQ(s->findOrCreate("a", Model::kFloatRow), 2);  // existing names still found

    // A capacity of 1 cannot even hold the two instance rows; (1 << 20) + 1 is 1048577.
    for (int32_t bad : {-5, 0, 1, (1 << 20) + 1, std::numeric_limits<int32_t>::max()})
        EXPECT_THROW(Model::createStore(bad), std::runtime_error) << bad;
}

TEST(ModelStore, InstanceRowsFollowTheLiveStores) {
    // The temporary store counts itself, hence the - 1. It is gone at the end of this statement,
    // before a is made.
    const int32_t before = Model::createStore(10)->getNumStores() - 1;
    tStorePtr a = Model::createStore(10);
    tStorePtr b = Model::createStore(10);
    // The id depends on how many stores the process has made so far, so only differences from it
    // are checked.
    const float idA = a->getFloat(a->find("InstanceId"));
    EXPECT_EQ(b->getFloat(b->find("InstanceId")), idA + 1);
    EXPECT_EQ(a->getNumStores(), before + 2);
    // Making b also updated the count row in a, which already existed.
    EXPECT_EQ(a->getFloat(a->find("InstanceCount")), before + 2);
    EXPECT_EQ(b->getFloat(b->find("InstanceCount")), before + 2);

    // Dropping the last reference takes the store out of the live set. The count in b falls by one
    // while its own id stays.
    a.reset();
    EXPECT_EQ(b->getFloat(b->find("InstanceCount")), before + 1);
    EXPECT_EQ(b->getFloat(b->find("InstanceId")), idA + 1);
    tStorePtr c = Model::createStore(10);
    // Ids are not reused: a had idA and is gone, but c continues after b with idA + 2.
    EXPECT_EQ(c->getFloat(c->find("InstanceId")), idA + 2);
}

TEST(ModelStore, OperationsOnAllStores) {
    // The lists below have one entry for each live store, so a leftover store would add entries.
    // The temporary counts itself, which gives 1.
    ASSERT_EQ(Model::createStore(10)->getNumStores(), 1) << "another test left a store alive";
    tStorePtr s1 = Model::createStore(10), s2 = Model::createStore(10), s3 = Model::createStore(10);
    const int32_t r2 = s2->findOrCreate("Shared", Model::kFloatRow);
    s2->setFloat(r2, 4.0f);
    std::vector<float> floats;
    s2->getFloatInAllStores(r2, floats);
    // The entries follow the order in which the stores were made. s1 and s3 have no such row yet
    // and count as 0.0f.
    EXPECT_EQ(floats, (std::vector<float>{0.0f, 4.0f, 0.0f}));

    const int32_t r3 = s3->findOrCreate("Shared", Model::kObjectRow);
    Counter obs;
    auto h = s3->createObserverHandle(&obs, true);
    s3->addListener(h, r3, 1);
    // s1 still has no "Shared" row and is passed over, not given one.
    s2->setStringInAllStores(r2, "txt");  // other instances' listeners run on this thread
    EXPECT_EQ(obs.calls, 1);
    std::vector<std::string> texts;
    // The row in s1 is made only now, after the write to all stores, so its text is empty while
    // the other two hold "txt".
    s1->getStringInAllStores(s1->findOrCreate("Shared", Model::kObjectRow), texts);
    EXPECT_EQ(texts, (std::vector<std::string>{"", "txt", "txt"}));

    s3->setFloatInAllStores(r3, 9.0f);
    // floats still holds three values from the earlier call. The result has exactly three again,
    // so the call replaces the content and does not append.
    s1->getFloatInAllStores(s1->find("Shared"), floats);
    EXPECT_EQ(floats, (std::vector<float>{9.0f, 9.0f, 9.0f}));
}

TEST(ModelStore, Helpers) {
    tStorePtr s = Model::createStore(100);
    try {
        // Where find returns -1, requireRow throws and names the row.
        Model::requireRow(s, "Missing");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No such model param: Missing");
    }

    // The last argument asks for a second row, "Meter.AudioToGui", which starts at 1.
    const int32_t r = Model::findOrCreateFloat(s, "Meter", 0.5f, true);
    EXPECT_EQ(s->getFloat(r), 0.5f);
    EXPECT_EQ(s->getFloat(s->find("Meter.AudioToGui")), 1.0f);
    // Both rows are moved away from their starting values, so a second call that wrote the
    // defaults again would show.
    s->setFloat(r, 0.25f);
    s->setFloat(s->find("Meter.AudioToGui"), 0.0f);
    EXPECT_EQ(Model::findOrCreateFloat(s, "Meter", 0.5f, true), r);
    EXPECT_EQ(s->getFloat(r), 0.25f);  // existing rows keep their values
    EXPECT_EQ(s->getFloat(s->find("Meter.AudioToGui")), 0.0f);

    const int32_t t = Model::findOrCreateString(s, "Name", "dflt");
    EXPECT_EQ(text(s, t), "dflt");
    s->setData(t, "user", -1);
    EXPECT_EQ(Model::findOrCreateString(s, "Name", "dflt"), t);
    EXPECT_EQ(text(s, t), "user");

    // The member helpers join the two names with a dot, so this row can also be found as
    // "P.Default".
    const int32_t m = Model::findOrCreateMemberFloat(s, "P", "Default", 3.0f);
    EXPECT_EQ(s->find("P.Default"), m);
    const int32_t ms = Model::findOrCreateMemberString(s, "P", "Label", "lbl");
    EXPECT_EQ(text(s, ms), "lbl");

    std::string out;
    s->setFloat(r, 0.125f);
    EXPECT_EQ(Model::valueToString(s, r, out), "0.125");
    s->setFloat(r, 1e20f);
    EXPECT_EQ(Model::valueToString(s, r, out), "1e+20");
    // The last argument limits the length of the text: 2 cuts "user" to "us", 0 leaves nothing and
    // -1 sets no limit.
    EXPECT_EQ(Model::valueToString(s, t, out, 2), "us");
    EXPECT_EQ(Model::valueToString(s, t, out, 0), "");
    EXPECT_EQ(Model::valueToString(s, t, out, -1), "user");
}

// Texts the store makes do not follow the process locale.
TEST(ModelStore, NumberTextsIgnoreTheLocale) {
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    // The returned string may be overwritten by the next setlocale call, so it is copied before
    // the locale is changed.
    std::string saved = old ? old : "C";
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "fr_FR.UTF-8"))
        GTEST_SKIP() << "no locale with a decimal comma installed";
    tStorePtr s = Model::createStore(10);
    const int32_t r = s->findOrCreate("x", Model::kFloatRow);
    s->setFloat(r, 0.5f);
    std::string out;
    Model::valueToString(s, r, out);
    // The locale belongs to the whole process, so it is put back as soon as the text is made. A
    // conversion that followed it would have given "0,5".
    std::setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_EQ(out, "0.5");
}

TEST(ModelStore, SetAndGetCounters) {
    tStorePtr s = Model::createStore(10);
    const int32_t r = s->findOrCreate("x", Model::kFloatRow);
    // Cleared after the row is made, so that only the calls below are counted.
    s->resetSetCount();
    s->resetGetCount();
    s->setFloat(r, 1.0f);
    s->setFloat(r, 1.0f);  // unchanged: not counted
    s->setFloat(r, 2.0f);
    EXPECT_EQ(s->getSetCount(), 2);
    s->getFloat(r);
    EXPECT_EQ(s->getGetCount(), 0);  // reads are counted only while monitoring
    s->setMonitor(true, nullptr);
    // Takes the trace lines and drops them. It is removed again below, because the callback would
    // otherwise stay set for later tests.
    setTraceCallback([](const char*, intptr_t) {}, 0);
    s->getFloat(r);
    s->getFloat(r);
    s->setMonitor(false, nullptr);
    setTraceCallback(nullptr, 0);
    EXPECT_EQ(s->getGetCount(), 2);
    s->resetSetCount();
    EXPECT_EQ(s->getSetCount(), 0);
}

TEST(ModelStore, UserDataAndScratchPad) {
    tStorePtr s = Model::createStore(10);
    EXPECT_EQ(s->getUserData(), nullptr);
    // Only the address is used, so x needs no value.
    int x;
    s->setUserData(&x);
    EXPECT_EQ(s->getUserData(), &x);
    auto pad = s->getMidiScratchPad();
    ASSERT_TRUE(pad);
    // Both calls hand out the same pad, not a new one each time.
    EXPECT_EQ(pad.get(), s->getMidiScratchPad().get());
    EXPECT_EQ(pad->getCount(), 0);
}

// Readers and writers on the same rows: every value read is one that was
// written whole (floats of the written set, texts that are self-consistent),
// and retired text values are freed only after their last reader.
TEST(ModelStore, ConcurrentReadersAndWriters) {
    tStorePtr s = Model::createStore(100);
    const int kRows = 4;
    int32_t floats[kRows], texts[kRows];
    for (int i = 0; i < kRows; ++i) {
        floats[i] = s->findOrCreate("f" + std::to_string(i), Model::kFloatRow);
        texts[i] = s->findOrCreate("t" + std::to_string(i), Model::kObjectRow);
    }
    Counter obs;
    // Queued calls run inside flushObserver. While the threads run, only the flusher thread calls
    // that, so the plain ints in obs have one writer.
    auto queued = s->createObserverHandle(&obs, false);
    for (int i = 0; i < kRows; ++i)
        s->addListener(queued, floats[i], i);

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    auto writer = [&](int id) {
        for (int n = 0; n < 20000; ++n) {
            const int row = n % kRows;
            // Writer 0 stores even numbers and writer 1 odd ones, all whole, up to 19999 * 2 + 1 =
            // 39999. The reader checks for exactly this range.
            s->setFloat(floats[row], static_cast<float>(n * 2 + id));
            const int len = 1 + (n * 7 + id) % 90;
            // The length picks the letter, so a text carries its own check: n = 3 in writer 0
            // gives length 22 and 22 times 'w'. A mix of two values would break the rule.
            std::string v(static_cast<size_t>(len), static_cast<char>('a' + len % 26));
            s->setData(texts[row], v.c_str(), -1);
        }
    };
    auto reader = [&]() {
        std::string t;
        while (!stop.load()) {
            for (int i = 0; i < kRows; ++i) {
                const float f = s->getFloat(floats[i]);
                // Written as a negated condition so that a NaN, for which every comparison is
                // false, counts as bad too.
                if (!(f >= 0.0f && f < 40000.0f && f == std::floor(f)))
                    ++bad;
                s->getString(texts[i], t);
                // Until the first write the row holds the empty text, which is a valid result.
                if (!t.empty()) {
                    if (t.find_first_not_of(t[0]) != std::string::npos || t[0] != static_cast<char>('a' + t.size() % 26))
                        ++bad;
                }
                // The longest value is 90 letters and a NUL, so 128 bytes always take it whole and
                // the last byte copied must be the NUL.
                char buf[128];
                const int32_t n = s->getData(texts[i], buf, sizeof buf);
                if (n > 0 && buf[n - 1] != 0)
                    ++bad;
            }
        }
    };
    auto flusher = [&]() {
        while (!stop.load())
            s->flushObserver(queued);
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back(reader);
    std::thread fl(flusher);
    std::thread w1(writer, 0), w2(writer, 1);
    w1.join();
    w2.join();
    // Set only after both writers are done, so readers and flusher keep working against them the
    // whole time.
    stop = true;
    for (auto& t : readers)
        t.join();
    fl.join();
    EXPECT_EQ(bad.load(), 0);
    // Collects what was queued after the last pass of the flusher; with that thread joined,
    // reading obs is free of races.
    s->flushObserver(queued);
    EXPECT_GT(obs.calls, 0);
}

}  // namespace
