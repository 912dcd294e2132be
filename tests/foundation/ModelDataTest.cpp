/*
 * Checks what is built on top of the row store: the MIDI queue, the readers of raw row data, the
 * float history and the views that wrap single rows. Every test makes its own store, so rows never
 * carry over between tests. A view bound with an observer handle caches its value; a change in the
 * store reaches it when flushObserver delivers the notification, and the next read then fetches
 * the row again. Many checks therefore depend on the order of write, flush and read.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "Model.h"
#include "ModelTestSupport.h"
#include "PlugWrap.h"

namespace {

using Model::tHandlePtr;
using Model::tStorePtr;

// Made of single bytes so that it has no padding and its size is exactly the 21 bytes of one
// record.
struct cKeyTrig21 {
    uint8_t bytes[21];
};

using modeltest::text;

TEST(ModelMidiScratchPad, FillsUpAndDrains) {
    tStorePtr s = Model::createStore(10);
    std::shared_ptr<Model::iMidiScratchPad> pad = s->getMidiScratchPad();
    PlugWrap::cMidiEvent e{};
    // The store's pad takes 32768 events. push returns 1 for an accepted event and 0 when the pad
    // is full. The running number in time lets the pops below prove first in, first out.
    for (int i = 0; i < 32768; ++i) {
        e.time = i;
        e.status = 0x90;
        e.data1 = static_cast<uint8_t>(i & 0x7F);
        e.data2 = 100;
        ASSERT_EQ(pad->push(e), 1);
    }
    EXPECT_EQ(pad->push(e), 0);
    EXPECT_EQ(pad->getCount(), 32768);
    PlugWrap::cMidiEvent out{};
    ASSERT_TRUE(pad->pop(out));
    EXPECT_EQ(out.time, 0);
    EXPECT_EQ(out.status, 0x90);
    EXPECT_EQ(out.data2, 100);
    ASSERT_TRUE(pad->pop(out));
    EXPECT_EQ(out.time, 1);
    EXPECT_EQ(out.data1, 1);
    EXPECT_EQ(pad->push(e), 1);
    // Two pops and one push leave 32768 - 2 + 1 = 32767 events, and clear returns how many it
    // removed.
    EXPECT_EQ(pad->clear(), 32767);
    EXPECT_EQ(pad->getCount(), 0);
    EXPECT_FALSE(pad->pop(out));
    EXPECT_EQ(pad->clear(), 0);

    auto small = Model::createMidiScratchPad(4);
    // Five pushes into a pad of four: the sum counts the accepted ones, so exactly one was
    // refused.
    EXPECT_EQ(small->push(e) + small->push(e) + small->push(e) + small->push(e) + small->push(e), 4);
    EXPECT_THROW(Model::createMidiScratchPad(100), std::runtime_error);
}

TEST(ModelRawData, AppendInts) {
    tStorePtr s = Model::createStore(10);
    const int32_t r = s->findOrCreate("Set_X", Model::kObjectRow);
    const int32_t start[2] = {3, 5};
    s->setData(r, start, 8);
    // The last argument asks for unique values. It filters against the row and within the new
    // values too: 5 is already there and the second 7 repeats the first, so {3, 5} becomes {3, 5,
    // 7}.
    Model::appendRawDataInts(s, r, {5, 7, 7}, true);
    std::vector<int32_t> got;
    Model::getRawDataInts(s, r, got);
    EXPECT_EQ(got, (std::vector<int32_t>{3, 5, 7}));

    s->setData(r, start, 8);
    Model::appendRawDataInts(s, r, {5, 7, 7}, false);
    Model::getRawDataInts(s, r, got);
    EXPECT_EQ(got, (std::vector<int32_t>{3, 5, 5, 7, 7}));

    // The empty text of a new set row reads as no ints (1 byte < 4).
    const int32_t fresh = s->findOrCreate("Set_Y", Model::kObjectRow);
    // Appending nothing must leave the row as it was, with its single byte of empty text.
    Model::appendRawDataInts(s, fresh, {}, true);
    EXPECT_EQ(s->getDataSize(fresh), 1);
    Model::appendRawDataInts(s, fresh, {9}, true);
    Model::getRawDataInts(s, fresh, got);
    EXPECT_EQ(got, (std::vector<int32_t>{9}));
}

TEST(ModelRawData, RecordReaders) {
    tStorePtr s = Model::createStore(10);
    const int32_t r = s->findOrCreate("Raw", Model::kObjectRow);
    // Each byte holds its own offset, so a value read from a record shows where that record began.
    std::vector<uint8_t> bytes(50);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i);
    s->setData(r, bytes.data(), 50);

    // Starts with three elements to show that the reader replaces the contents instead of adding
    // to them. 50 bytes hold 12 whole floats; the 2 bytes left over are ignored.
    std::vector<float> floats(3, 1.0f);
    Model::getRawDataFloats(s, r, floats);
    EXPECT_EQ(floats.size(), 12u);
    std::vector<PlugWrap::cMidiEvent> events;
    Model::getRawDataEvents(s, r, events);
    ASSERT_EQ(events.size(), 6u);
    // An event takes 8 bytes, so event 1 starts at byte 8, and its status, 4 bytes in, is byte 12.
    EXPECT_EQ(events[1].status, 12);
    std::vector<cKeyTrig21> trigs;
    Model::getRawDataKeyTrigs(s, r, trigs);
    // Two records of 21 bytes fit in 50, and the second starts at byte 21.
    ASSERT_EQ(trigs.size(), 2u);
    EXPECT_EQ(trigs[1].bytes[0], 21);
    std::vector<void*> pointers;
    Model::getRawDataPointers(s, r, pointers);
    EXPECT_EQ(pointers.size(), 50u / sizeof(void*));

    s->setFloat(r, 1.0f);  // a float row has no data
    Model::getRawDataFloats(s, r, floats);
    EXPECT_TRUE(floats.empty());
    // Row -1 is what find returns for a missing name; it reads as no records and clears the
    // vector.
    Model::getRawDataEvents(s, -1, events);
    EXPECT_TRUE(events.empty());
}

TEST(ModelHistory, PushesWrapAround) {
    tStorePtr s = Model::createStore(100);
    Model::cModelHistory h;
    h.init(s, "Hist", 4, 0.0f, true);
    for (float v : {1.0f, 2.0f, 3.0f, 4.0f, 5.0f})
        h.push(v);
    // A push first advances the index and then writes, so 1, 2 and 3 go to Hist_2, Hist_3 and
    // Hist_4. The index then wraps to 0: 4 goes to Hist_1, and 5 overwrites the 1 in Hist_2,
    // leaving the index at 1.
    const float expected[4] = {4, 5, 2, 3};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(s->getFloat(s->find("Hist_" + std::to_string(i + 1))), expected[i]);
    EXPECT_EQ(s->getFloat(s->find("Hist")), 1.0f);
    EXPECT_EQ(s->getFloat(s->find("Hist.AudioToGui")), 1.0f);
    EXPECT_EQ(s->getFloat(s->find("Hist.SizeMax")), 4.0f);
    EXPECT_EQ(s->getFloat(s->find("Hist.Size")), 4.0f);

    std::vector<int32_t> conf;
    Model::getRawDataInts(s, s->find("HistConf"), conf);
    // The configuration row lists row numbers in a fixed order: the two sizes, the index, then the
    // values from _1 upwards.
    std::vector<int32_t> rows = {s->find("Hist.SizeMax"), s->find("Hist.Size"), s->find("Hist")};
    for (int i = 1; i <= 4; ++i)
        rows.push_back(s->find("Hist_" + std::to_string(i)));
    EXPECT_EQ(conf, rows);
}

TEST(ModelHistory, ExistingRowsKeepTheirValues) {
    tStorePtr s = Model::createStore(100);
    // Rows made before init keep their contents; the initial value 7 goes only to value rows that
    // init has to create. With the last argument false no HConf row appears.
    s->setFloat(s->findOrCreate("H.Size", Model::kFloatRow), 2.0f);
    s->setFloat(s->findOrCreate("H_3", Model::kFloatRow), 9.0f);
    Model::cModelHistory h;
    h.init(s, "H", 3, 7.0f, false);
    EXPECT_EQ(s->getFloat(s->find("H.Size")), 2.0f);
    EXPECT_EQ(s->getFloat(s->find("H_3")), 9.0f);
    EXPECT_EQ(s->getFloat(s->find("H_1")), 7.0f);
    EXPECT_EQ(s->find("HConf"), -1);
}

// The index row is writable by anyone: whatever it holds, a push stays inside
// the history.
TEST(ModelHistory, IndexRowOutOfRange) {
    tStorePtr s = Model::createStore(100);
    Model::cModelHistory h;
    h.init(s, "H", 3, 0.0f, false);
    const int32_t index = s->find("H");
    // For 3 values the index is cut to a whole number, advanced and wrapped into 0 to 2. From -5
    // it goes to -4, which wraps to 2; 7 goes to 8 and also gives 2; 2.9 counts as 2 and wraps to
    // 0. Huge and infinite values restart at 0.
    struct Case {
        float index;
        float next;
    } cases[] = {{-5, 2}, {-1, 0}, {7, 2}, {1e30f, 0}, {-1e30f, 0},
                 {std::numeric_limits<float>::infinity(), 0}, {2.9f, 0}};
    for (const Case& c : cases) {
        s->setFloat(index, c.index);
        h.push(42.0f);
        EXPECT_EQ(s->getFloat(index), c.next) << c.index;
    }
    EXPECT_THROW(h.init(s, "Z", 0, 0.0f, false), std::runtime_error);
    Model::cModelHistory unused;
    unused.push(1.0f);  // before init: nothing
}

TEST(ModelViews, FloatWrap) {
    tStorePtr s = Model::createStore(100);
    const int32_t r = s->findOrCreate("V", Model::kFloatRow);
    Model::cFloatWrap plain;
    EXPECT_EQ(plain.getRow(), -1);
    plain.bind(s, r);
    EXPECT_FALSE(plain.isListening());
    s->setFloat(r, 2.0f);
    EXPECT_EQ(plain.getValue(), 2.0f);  // reads the store every time

    // Does nothing on a change: the wrap's stale flag comes from its own registration with the
    // handle, not from this observer.
    struct Nop : Model::iObserver {
        void objectChanged(int32_t, int32_t) override {}
    } nop;
    tHandlePtr h = s->createObserverHandle(&nop, false);
    Model::cFloatWrap w;
    w.bind(s, r, h);
    EXPECT_TRUE(w.isListening());
    // A fresh binding has nothing cached, so it starts stale and the first getValue reads the row.
    EXPECT_TRUE(w.isStale());
    EXPECT_EQ(w.getValue(), 2.0f);
    EXPECT_TRUE(w.isValid());
    s->setFloat(r, 3.0f);
    EXPECT_EQ(w.getValue(), 2.0f);  // cached until the notification arrives
    EXPECT_EQ(s->flushObserver(h), 1);
    EXPECT_TRUE(w.isStale());
    EXPECT_EQ(w.getValue(), 3.0f);

    w.setValue(5.0f);
    EXPECT_EQ(s->getFloat(r), 5.0f);
    EXPECT_EQ(w.getValue(), 5.0f);
    EXPECT_TRUE(w.isValid());  // setValue leaves the flag alone
    // The wrap's own write is notified like any other, so after the flush the cache counts as
    // stale once more.
    s->flushObserver(h);
    EXPECT_TRUE(w.isStale());

    // Rebinding and unbinding end the registration.
    const int32_t r2 = s->findOrCreate("V2", Model::kFloatRow);
    w.bind(s, r2, h);
    s->setFloat(r, 6.0f);
    EXPECT_EQ(s->flushObserver(h), 0);
    w.unbind();
    EXPECT_EQ(w.getRow(), -1);
    s->setFloat(r2, 1.0f);
    EXPECT_EQ(s->flushObserver(h), 0);
}

// A wrap destroyed while its handle lives on is never called afterwards.
TEST(ModelViews, WrapDestroyedBeforeItsHandle) {
    tStorePtr s = Model::createStore(100);
    const int32_t r = s->findOrCreate("V", Model::kFloatRow);
    tHandlePtr h = s->createObserverHandle(nullptr, false);
    {
        auto w = std::make_unique<Model::cFloatWrap>();
        w->bind(s, r, h);
        s->setFloat(r, 1.0f);  // queued for the wrap
        // A parameter listens as well, so its destruction must withdraw its registrations just as
        // the plain wrap's does.
        auto p = std::make_unique<Model::cFloatParam>();
        p->bind(s, "P", -1, h, "{ 0, 24 }", true);
        s->setFloat(p->getRow(), 1.0f);
    }
    // Zero deliveries show that the notifications already queued went away with their receivers.
    EXPECT_EQ(s->flushObserver(h), 0);
    s->setFloat(r, 2.0f);
    EXPECT_EQ(s->flushObserver(h), 0);
}

TEST(ModelViews, StringWrap) {
    tStorePtr s = Model::createStore(100);
    const int32_t r = s->findOrCreate("Txt", Model::kObjectRow);
    Model::cStringWrap w;
    EXPECT_STREQ(w.getValue(), "");
    w.bind(s, r);
    w.setValue("abc");
    EXPECT_STREQ(w.getValue(), "abc");
    // Three characters and the terminating NUL.
    EXPECT_EQ(s->getDataSize(r), 4);
    // A null text is stored as an empty one, and getValue never has to return null for it.
    w.setValue(nullptr);
    EXPECT_STREQ(w.getValue(), "");
    w.unbind();
    EXPECT_EQ(w.getRow(), -1);
}

TEST(ModelViews, FloatParam) {
    tStorePtr s = Model::createStore(100);
    tHandlePtr h = s->createObserverHandle(nullptr, false);
    // Kind 1 from 20 to 20000 is exponential: at 0.5 it gives 20 times the square root of 1000,
    // about 632.46.
    const std::string meta = Model::makeMetaString(0.5f, 1, 20, 20000, 0.5f, "%0.0f Hz");
    Model::cFloatParam p;
    p.bind(s, "Freq", -1, h, meta.c_str(), true);
    // Missing rows are made: the meta row with the default text, the value row
    // with the meta default.
    EXPECT_EQ(text(s, s->find("Freq.meta")), meta);
    EXPECT_EQ(s->find("Freq"), p.getRow());
    EXPECT_FLOAT_EQ(s->getFloat(p.getRow()), 0.5f);
    EXPECT_FLOAT_EQ(p.getValue(), 0.5f);
    EXPECT_NEAR(p.getTaperedValue(), 632.46f, 0.01f);
    EXPECT_EQ(p.formatValue(), "632 Hz");

    s->setFloat(p.getRow(), 1.0f);
    EXPECT_NEAR(p.getTaperedValue(), 632.46f, 0.01f);  // until the flush
    s->flushObserver(h);
    EXPECT_NEAR(p.getTaperedValue(), 20000.0f, 0.5f);

    // The parameter watches its meta row too. After the flush kind 0 maps 0..1 linearly to 0..10,
    // so the value 1 reads as 10.
    s->setData(s->find("Freq.meta"), "{ 0, 0, 0, 10 }", -1);
    s->flushObserver(h);
    EXPECT_FLOAT_EQ(p.getTaperedValue(), 10.0f);
    EXPECT_EQ(p.getMetaData().taper.kind, 0);

    p.setValue(0.25f);
    EXPECT_FLOAT_EQ(p.getValue(), 0.25f);
    EXPECT_FLOAT_EQ(p.getTaperedValue(), 2.5f);  // follows setValue at once

    // An existing meta row keeps its text; an existing value row its value.
    Model::cFloatParam q;
    q.bind(s, "Freq", -1, h, meta.c_str(), true);
    EXPECT_EQ(q.getMetaData().taper.kind, 0);
    EXPECT_FLOAT_EQ(q.getValue(), 0.25f);

    // Bound by row with no name: the meta row is the row's name + ".meta".
    const int32_t other = s->findOrCreate("Other", Model::kFloatRow);
    Model::cFloatParam byRow;
    byRow.bind(s, nullptr, other, h, "{ 0, 25 }", false);
    EXPECT_GE(s->find("Other.meta"), 0);
    // Kind 25 replaces the range with -1 to 1, and the new row's value 0 lands at the lower end.
    EXPECT_FLOAT_EQ(byRow.getTaperedValue(), -1.0f);

    // A meta row longer than 511 bytes is read cut.
    std::string longMeta = "{ 0, 0, 0, 4" + std::string(600, ' ') + "}";
    s->setData(s->find("Other.meta"), longMeta.c_str(), -1);
    s->flushObserver(h);
    EXPECT_EQ(byRow.getMetaData().taper.kind, 0);

    Model::cFloatParam unbound;
    // With neither a name nor a row there is nothing to bind to.
    EXPECT_THROW(unbound.bind(s, nullptr, -1, h, "", true), std::runtime_error);
}

TEST(ModelViews, Cache) {
    tStorePtr s = Model::createStore(100);
    tHandlePtr h = s->createObserverHandle(nullptr, false);
    auto cache = Model::createCache(s, h, true);
    // Unknown names and rows without an object give null, so callers have to test the result.
    EXPECT_EQ(cache->getParamByName("Nothing"), nullptr);
    EXPECT_EQ(cache->getParam(-1), nullptr);
    EXPECT_EQ(cache->getParam(500), nullptr);
    const int32_t r = s->findOrCreate("Knob", Model::kFloatRow);
    s->setFloat(r, 0.3f);
    auto p = cache->getParamByName("Knob");
    ASSERT_NE(p, nullptr);
    // Lookup by name and by row must lead to the same shared object, or the two users would hold
    // separate caches.
    EXPECT_EQ(p, cache->getParam(r));
    // Asking for the parameter created the missing meta row with the default text. Its kind 24
    // passes the value through unchanged.
    EXPECT_EQ(text(s, s->find("Knob.meta")), "{ 0.000000, 24, 0.000000, 1.000000, 0.500000, \"@format,%f\" }");
    EXPECT_FLOAT_EQ(p->getTaperedValue(), 0.3f);
    EXPECT_EQ(p->formatValue(), "0.300000");
}

}  // namespace
