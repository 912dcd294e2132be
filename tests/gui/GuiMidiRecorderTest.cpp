/*
 * Drives cGuiMidiRecorder through a store, the way a host and a script would: the tests set rows
 * such as RecordingMidi, HostTempo and TimeStamp, push events into the store's scratch pad and
 * call tick(). Results are read from the recorder's rows, its MIDI file and its event list. Row
 * changes and pushed events take effect at the next tick(), so a helper or test puts them in place
 * first and ticks afterwards. Observer classes log what listeners are told, and the notification
 * tests run the recorder beside cPerEventRecordingRows on a second store and compare the two logs
 * tick by tick.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "GuiMidiRecorder.h"
#include "GuiMidiRecorderReference.h"
#include "MidiFile.h"
#include "MidiParserStreams.h"
#include "Model.h"
#include "midi/MidiTestSupport.h"

namespace {

using Events = std::vector<PlugWrap::cMidiEvent>;

// Status bytes for MIDI channel 1, whose low four bits are 0; or-ing in a number picks another
// channel, so kOff | 3 is a note-off on channel 4.
constexpr uint8_t kOn = 0x90, kOff = 0x80, kCC = 0xB0;
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A pushed event's time is the delta in ticks since the event before it, at 1920 per quarter note.
// The default velocity of 100 matters for note-ons, since MIDI reads a note-on of velocity 0 as a
// note-off.
PlugWrap::cMidiEvent ev(int32_t time, uint8_t status, uint8_t data1 = 60, uint8_t data2 = 100)
{
    return MidiTest::midiEvent(time, status, data1, data2);
}

using MidiTest::tuplesOf;

std::vector<int32_t> times(const Events& events)
{
    std::vector<int32_t> out;
    for (const auto& e : events)
        out.push_back(e.time);
    return out;
}

// A store that reads NaN from chosen float rows (the real store refuses to hold NaN, but the
// recorder takes any store).
class cNaNStore final : public Model::iStore {
public:
    // Rows are created and numbered by the inner store, so an index found through either store
    // names the same row in both.
    explicit cNaNStore(Model::tStorePtr inner) : s(std::move(inner)) {}
    std::set<int32_t> nanRows;

    // The one call that is altered. Writes still reach the inner store, so a test reads there what
    // the recorder wrote, even to a row that the recorder itself sees as NaN.
    float getFloat(int32_t row) const override { return nanRows.count(row) != 0 ? kNaN : s->getFloat(row); }

    int32_t findOrCreate(const std::string& name, int32_t kind) override { return s->findOrCreate(name, kind); }
    int32_t find(const std::string& name) const override { return s->find(name); }
    int32_t getCapacity() const override { return s->getCapacity(); }
    int32_t getObjectCount() const override { return s->getObjectCount(); }
    const char* getName(int32_t row) const override { return s->getName(row); }
    bool isObject(int32_t row) const override { return s->isObject(row); }
    void setFloat(int32_t row, float value) override { s->setFloat(row, value); }
    void setData(int32_t row, const void* bytes, int32_t length) override { s->setData(row, bytes, length); }
    void getString(int32_t row, std::string& out) const override { s->getString(row, out); }
    int32_t getData(int32_t row, void* d, int32_t n) const override { return s->getData(row, d, n); }
    int32_t getDataSize(int32_t row) const override { return s->getDataSize(row); }
    void addListener(const Model::tHandlePtr& h, int32_t row, int32_t id, Model::iObserver* o, bool direct) override
    {
        s->addListener(h, row, id, o, direct);
    }
    void removeListener(const Model::tHandlePtr& h, int32_t row, int32_t id, Model::iObserver* o) override
    {
        s->removeListener(h, row, id, o);
    }
    void enableListener(const Model::tHandlePtr& h, int32_t row, int32_t id, bool on, Model::iObserver* o) override
    {
        s->enableListener(h, row, id, on, o);
    }
    int32_t flushObserver(const Model::tHandlePtr& h) override { return s->flushObserver(h); }
    // Handles come from the inner store and go back to it in the listener calls, so this wrapper
    // keeps no observer state of its own.
    Model::tHandlePtr createObserverHandle(Model::iObserver* o, bool direct) override
    {
        return s->createObserverHandle(o, direct);
    }
    int32_t getNumStores() const override { return s->getNumStores(); }
    void getFloatInAllStores(int32_t row, std::vector<float>& out) override { s->getFloatInAllStores(row, out); }
    void getStringInAllStores(int32_t row, std::vector<std::string>& out) override
    {
        s->getStringInAllStores(row, out);
    }
    void setFloatInAllStores(int32_t row, float value) override { s->setFloatInAllStores(row, value); }
    void setStringInAllStores(int32_t row, const char* text) override { s->setStringInAllStores(row, text); }
    void setMonitor(bool on, const std::vector<std::string>* filters) override { s->setMonitor(on, filters); }
    bool setMonitorEnabled(bool on) override { return s->setMonitorEnabled(on); }
    bool isMonitored(int32_t row) const override { return s->isMonitored(row); }
    int32_t getSetCount() const override { return s->getSetCount(); }
    int32_t getGetCount() const override { return s->getGetCount(); }
    void resetSetCount() override { s->resetSetCount(); }
    void resetGetCount() override { s->resetGetCount(); }
    // The pad is shared with the inner store: events pushed there are the ones a recorder built on
    // this wrapper takes.
    std::shared_ptr<Model::cMidiScratchPad> getMidiScratchPad() override { return s->getMidiScratchPad(); }
    void* getUserData() const override { return s->getUserData(); }
    void setUserData(void* data) override { s->setUserData(data); }

private:
    Model::tStorePtr s;
};

// Every text a row takes, as a direct listener hears it.
class cTextLog final : public Model::iObserver {
public:
    // The true asks for a direct listener, so two writes within one tick are logged as two texts.
    // The row is listened to in the body, after texts and the handle have been constructed.
    cTextLog(const Model::tStorePtr& store, int32_t row) : fStore(store), fHandle(store->createObserverHandle(this, true))
    {
        store->addListener(fHandle, row, 0);
    }
    void objectChanged(int32_t row, int32_t) override
    {
        std::string text;
        fStore->getString(row, text);
        texts.push_back(text);
    }
    std::vector<std::string> texts;

private:
    Model::tStorePtr fStore;
    Model::tHandlePtr fHandle;
};

// What a queued listener (the script's kind) is told at a flush, with the value it reads then.
class cQueuedLog final : public Model::iObserver {
public:
    // The false makes the listener a queued one: changes wait until flush() asks for them.
    explicit cQueuedLog(const Model::tStorePtr& store) : fStore(store), fHandle(store->createObserverHandle(this, false))
    {
    }
    void listen(const char* name) { fStore->addListener(fHandle, Model::requireRow(fStore, name), 0); }
    // Turns a change into one comparable string, the row's name followed by its value, such as
    // "RecordedMidiBeatLength 4.000000" or "RecordedMidiEvents 0 100 300". Because the value is
    // read here and not when it was written, values that were overwritten before the flush do not
    // show.
    void objectChanged(int32_t row, int32_t) override
    {
        std::string seen = fStore->getName(row);
        if (fStore->isObject(row)) {
            Events events;
            Model::getRawDataEvents(fStore, row, events);
            for (const auto& e : events)
                seen += " " + std::to_string(e.time);
        } else {
            seen += " " + std::to_string(fStore->getFloat(row));
        }
        fSeen.push_back(seen);
    }
    // Returns what was told since the previous flush, in the order of telling. Clearing first
    // keeps an earlier tick's strings out of the result.
    std::vector<std::string> flush()
    {
        fSeen.clear();
        fStore->flushObserver(fHandle);
        return fSeen;
    }

private:
    Model::tStorePtr fStore;
    Model::tHandlePtr fHandle;
    std::vector<std::string> fSeen;
};

// Ties one recorder to one store. The recorder's constructor creates the rows, which is why row(),
// set() and get() can require them by name from the start of a test.
class GuiMidiRecorderTest : public ::testing::Test {
protected:
    int32_t row(const char* name) { return Model::requireRow(store, name); }
    void set(const char* name, float value) { store->setFloat(row(name), value); }
    float get(const char* name) { return store->getFloat(row(name)); }
    std::string text(const char* name)
    {
        std::string out;
        store->getString(row(name), out);
        return out;
    }
    // push() on the pad returns 1 when it takes the event. ASSERT_EQ leaves this helper alone, so
    // after a refused event the calling test runs on, already marked as failed.
    void push(const Events& events)
    {
        for (const auto& e : events)
            ASSERT_EQ(store->getMidiScratchPad()->push(e), 1);
    }
    // Starts a take and records the events in its first tick.
    void record(const Events& events)
    {
        set("RecordingMidi", 1.0f);
        // The flag is already set and the events are waiting when the tick comes, so a single tick
        // both starts the take and records them.
        push(events);
        rec.tick();
    }
    // Clearing the flag is not enough: the closing work, such as the padding and the last
    // publication, is done in the tick that sees it cleared.
    void stop()
    {
        set("RecordingMidi", 0.0f);
        rec.tick();
    }
    // These times are deltas, unlike those of rec.recordedEvents() and the RecordedMidiEvents row,
    // which count from the start of the take. at() throws if the file has no track.
    Events& track() { return rec.recordFile().fTracks.at(0).fEvents; }
    Events eventsRow()
    {
        Events out;
        Model::getRawDataEvents(store, row("RecordedMidiEvents"), out);
        return out;
    }
    // The published text read back as a MIDI file; false when it is no such file.
    bool readBack(cMidiFile& file)
    {
        // Held in a named string because the source is given a pointer to its characters, which
        // must stay valid until the read is over.
        const std::string hex = text("RecordedMidiText");
        cMidiParserReadTextMem source(hex.c_str());
        // An empty text gives false before any read is tried, which leaves file untouched. read()
        // returns 0 on success.
        return !hex.empty() && file.read(source) == 0;
    }

    // Must be declared before rec: members are constructed in this order, and the recorder is
    // built from the store.
    Model::tStorePtr store = Model::createStore(4096);
    cGuiMidiRecorder rec{store};
};

TEST(GuiMidiRecorderRows, CreatedInTableOrderWithDefaultsExistingRowsKeepTheirValues)
{
    // Text rows read as 0.
    const std::vector<std::pair<const char*, float>> rows = {
        {"TimeStamp", 0.0f}, {"SampleRate", 44100.0f}, {"HostTempo", 120.0f}, {"HostPosition", 0.0f},
        {"HostIsPlaying", 0.0f}, {"HostIsDriving", 1.0f}, {"RecordingMidi", 0.0f}, {"RecordedMidiText", 0.0f},
        {"HostTimeSignRatio", 1.0f}, {"RecordedMidiEvents", 0.0f}, {"RecordedMidiBeatLength", 1.0f},
        {"RecordedMidiPosition", 0.0f}, {"RecordedMidiTrimBegSecs", -1.0f}, {"RecordedMidiTrimEnd", 1.0f},
        {"RecordingMidiStopOnRewind", 1.0f}, {"RecordingMidiStopOnHostStop", 0.0f}};
    const Model::tStorePtr store = Model::createStore(256);
    cGuiMidiRecorder rec(store);
    const int32_t first = store->find(rows[0].first);
    ASSERT_GE(first, 0);
    // The rows must lie side by side in the table's order: row i has the index first + i, so
    // inserting or moving a row in the recorder fails here.
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].first);
        EXPECT_EQ(store->find(rows[i].first), first + static_cast<int32_t>(i));
        EXPECT_EQ(store->getFloat(first + static_cast<int32_t>(i)), rows[i].second);
    }
    for (const char* textRow : {"RecordedMidiText", "RecordedMidiEvents"}) {
        // Starts as "x" so that a getString() that leaves its output alone cannot pass for an
        // empty row.
        std::string value = "x";
        EXPECT_TRUE(store->isObject(store->find(textRow))) << textRow;
        store->getString(store->find(textRow), value);
        EXPECT_EQ(value, "") << textRow;
    }

    const cMidiFile& file = rec.recordFile();
    // The state before any take. Once a take has started the division is 1920, as the transport
    // test checks. The tempo is in microseconds per quarter note, so 500000 is 120 beats per
    // minute, and the signature bytes 4 and 2 mean 4/4, the denominator being a power of two.
    EXPECT_EQ(file.fDivision, 960);
    EXPECT_EQ(file.fTempo, 500000);
    EXPECT_EQ(std::vector<int32_t>(file.fTimeSign, file.fTimeSign + 4), (std::vector<int32_t>{4, 2, 24, 8}));
    ASSERT_EQ(file.fTracks.size(), 1u);
    EXPECT_TRUE(file.fTracks[0].fEvents.empty());

    // These rows exist before the recorder is built, with values that differ from its defaults, so
    // a constructor that wrote its defaults over them would be noticed.
    const Model::tStorePtr used = Model::createStore(256);
    used->setFloat(Model::findOrCreateFloat(used, "HostTempo", 0.0f), 93.0f);
    used->setFloat(Model::findOrCreateFloat(used, "RecordedMidiTrimBegSecs", 0.0f), 0.25f);
    used->setData(Model::findOrCreateString(used, "RecordedMidiText", ""), "kept", -1);
    cGuiMidiRecorder again(used);
    EXPECT_EQ(used->getFloat(used->find("HostTempo")), 93.0f);
    EXPECT_EQ(used->getFloat(used->find("RecordedMidiTrimBegSecs")), 0.25f);
    std::string kept;
    used->getString(used->find("RecordedMidiText"), kept);
    EXPECT_EQ(kept, "kept");
}

// One take pushed in a single tick. Both lists hold deltas; the test derives the absolute times
// from expectedTrack.
struct cTakeCase {
    const char* name;
    float trimBegSecs;
    float tempo;
    Events pushed;
    Events expectedTrack;  // deltas
};

void PrintTo(const cTakeCase& c, std::ostream* os) { *os << c.name; }

class GuiMidiRecorderTakeTest : public GuiMidiRecorderTest, public ::testing::WithParamInterface<cTakeCase> {};

TEST_P(GuiMidiRecorderTakeTest, TrackDeltasAbsoluteEventsAndTheirRow)
{
    const cTakeCase& c = GetParam();
    set("RecordedMidiTrimBegSecs", c.trimBegSecs);
    set("HostTempo", c.tempo);
    record(c.pushed);

    EXPECT_EQ(tuplesOf(track()), tuplesOf(c.expectedTrack));
    // Sums the deltas into times from the start; the first delta already is one. For the case
    // PositiveTrimRemovesItsTicksFromTheStart, 0, 500, 0, 160, 300 becomes 0, 500, 500, 660, 960.
    Events absolute = c.expectedTrack;
    for (size_t i = 1; i < absolute.size(); ++i)
        absolute[i].time += absolute[i - 1].time;
    EXPECT_EQ(tuplesOf(rec.recordedEvents()), tuplesOf(absolute));
    // The row holds the list's very bytes, 8 per event.
    const Events row = eventsRow();
    ASSERT_EQ(row.size(), absolute.size());
    EXPECT_EQ(std::memcmp(row.data(), rec.recordedEvents().data(), row.size() * sizeof(PlugWrap::cMidiEvent)), 0);
}

// In the one second trim the first note-on uses up 1000 of the 3840 ticks and the second 2000,
// which leaves 840 to take from the third: 1000 - 840 = 160. The note-off's 500 ticks are not
// charged to the trim. At 60 beats per minute half a second is 960 ticks, so 1000 becomes 40.
// Dropped leading note-offs take their deltas with them: the first note-on stays at 10 and does
// not move to 117.
INSTANTIATE_TEST_SUITE_P(
    Takes, GuiMidiRecorderTakeTest,
    ::testing::Values(
        cTakeCase{"NoteOffsBeforeTheFirstEventAreDropped", 0.0f, 120.0f,
                  {ev(100, kOff), ev(7, kOff | 3), ev(10, kOn), ev(20, kOff)},
                  {ev(10, kOn), ev(20, kOff)}},
        cTakeCase{"FirstEventMayBeAController", 0.0f, 120.0f,
                  {ev(100, kCC, 7, 90), ev(5, kOff), ev(10, kOn)},
                  {ev(100, kCC, 7, 90), ev(5, kOff), ev(10, kOn)}},
        cTakeCase{"NegativeTrimZeroesDeltasUntilTheFirstNoteOn", -1.0f, 120.0f,
                  {ev(100, kCC, 1, 2), ev(50, kCC, 1, 3), ev(30, kOn), ev(40, kOff), ev(20, kOn, 62)},
                  {ev(0, kCC, 1, 2), ev(0, kCC, 1, 3), ev(0, kOn), ev(40, kOff), ev(20, kOn, 62)}},
        // 1 s at 120 beats per minute is 3840 ticks; note-offs keep their deltas meanwhile.
        cTakeCase{"PositiveTrimRemovesItsTicksFromTheStart", 1.0f, 120.0f,
                  {ev(1000, kOn), ev(500, kOff), ev(2000, kOn, 62), ev(1000, kOn, 64), ev(300, kOff)},
                  {ev(0, kOn), ev(500, kOff), ev(0, kOn, 62), ev(160, kOn, 64), ev(300, kOff)}},
        cTakeCase{"PositiveTrimFollowsTheTempo", 0.5f, 60.0f, {ev(1000, kOn), ev(10, kOn)},
                  {ev(40, kOn), ev(10, kOn)}},
        cTakeCase{"TrimLongerThanTheTake", 10.0f, 120.0f, {ev(100, kOn), ev(100, kOff), ev(100, kOn)},
                  {ev(0, kOn), ev(100, kOff), ev(0, kOn)}},
        cTakeCase{"TrimWithoutATempoTrimsNothing", 1.0f, 0.0f, {ev(100, kOn), ev(10, kOn)},
                  {ev(100, kOn), ev(10, kOn)}}),
    [](const ::testing::TestParamInfo<cTakeCase>& info) { return std::string(info.param.name); });

// ratio is the length of a bar in whole notes, so a bar has ratio * 4 quarter notes; ticks is the
// length of the take.
struct cBeatLengthCase {
    float ratio;
    int32_t ticks;
    float expected;
};

class GuiMidiRecorderBeatLengthTest : public GuiMidiRecorderTest,
                                      public ::testing::WithParamInterface<cBeatLengthCase> {};

// A length in whole bars of quarter notes; a bar of no usable length keeps the previous one.
TEST_P(GuiMidiRecorderBeatLengthTest, WholeBarsOfTheTake)
{
    set("RecordedMidiBeatLength", 12.0f);
    set("HostTimeSignRatio", GetParam().ratio);
    // The usable ratios in the table give 4, 8 or 6, so a 12 afterwards can only be the value set
    // above, kept because the bar had no usable length.
    record({ev(0, kOn), ev(GetParam().ticks, kOff)});
    EXPECT_EQ(get("RecordedMidiBeatLength"), GetParam().expected);
}

// 7680 ticks are 4 quarter notes, counted as 5 because one is added. With bars of 4 that is 5 / 4
// + 1, cut to 2 bars or 8 quarter notes; with bars of 3 it is also 2 bars, but 6 quarter notes. A
// take that ends exactly on a bar line therefore gets a further bar, and an empty length still
// gives one bar.
INSTANTIATE_TEST_SUITE_P(Lengths, GuiMidiRecorderBeatLengthTest,
                         ::testing::Values(cBeatLengthCase{1.0f, 2000, 4.0f}, cBeatLengthCase{1.0f, 7680, 8.0f},
                                           cBeatLengthCase{1.0f, 0, 4.0f}, cBeatLengthCase{0.75f, 7680, 6.0f},
                                           cBeatLengthCase{0.0f, 2000, 12.0f}, cBeatLengthCase{-1.0f, 2000, 12.0f},
                                           cBeatLengthCase{kInf, 2000, 12.0f}, cBeatLengthCase{1e-30f, 2000, 12.0f}));

// Positions are in ticks at 1920 per quarter note, file tempos in microseconds per quarter note.
struct cTransportCase {
    float tempo;
    float rate;
    int32_t fileTempo;
    float position;  // after 44100 samples
};

class GuiMidiRecorderTransportTest : public GuiMidiRecorderTest,
                                     public ::testing::WithParamInterface<cTransportCase> {};

// A host without a usable transport gives the default tempo and position 0.
TEST_P(GuiMidiRecorderTransportTest, FileTempoAndPosition)
{
    const cTransportCase& c = GetParam();
    set("HostTempo", c.tempo);
    set("SampleRate", c.rate);
    set("TimeStamp", 1000.0f);
    // The first event arrives at stamp 1000, which becomes the origin of the position: 45100 later
    // means 44100 samples.
    record({ev(0, kOn)});
    set("TimeStamp", 45100.0f);
    // No events are waiting here; a tick without any still moves the position on.
    rec.tick();
    EXPECT_EQ(rec.recordFile().fTempo, c.fileTempo);
    EXPECT_EQ(rec.recordFile().fDivision, 1920);
    EXPECT_NEAR(get("RecordedMidiPosition"), c.position, 0.01f);
}

// 44100 samples at 44100 Hz are one second: 2 quarter notes or 3840 ticks at 120 beats per minute,
// 3200 at 100. At 88200 Hz they are half a second, 1920 ticks. A bad tempo spoils both results, a
// bad rate the position alone. The value 1e-30 is positive and finite, so testing for those two is
// not enough: as a tempo it would give 6e37 microseconds per quarter note, far beyond an int32_t.
INSTANTIATE_TEST_SUITE_P(Transport, GuiMidiRecorderTransportTest,
                         ::testing::Values(cTransportCase{120.0f, 44100.0f, 500000, 3840.0f},
                                           cTransportCase{100.0f, 44100.0f, 600000, 3200.0f},
                                           cTransportCase{120.0f, 88200.0f, 500000, 1920.0f},
                                           cTransportCase{0.0f, 44100.0f, 500000, 0.0f},
                                           cTransportCase{-120.0f, 44100.0f, 500000, 0.0f},
                                           cTransportCase{kInf, 44100.0f, 500000, 0.0f},
                                           cTransportCase{1e-30f, 44100.0f, 500000, 0.0f},
                                           cTransportCase{120.0f, 0.0f, 500000, 0.0f},
                                           cTransportCase{120.0f, -44100.0f, 500000, 0.0f},
                                           cTransportCase{120.0f, 1e-30f, 500000, 0.0f}));

class GuiMidiRecorderNaNTest : public ::testing::TestWithParam<const char*> {};

// NaN in any row the recorder reads: a whole take runs, the text is published, and the values
// that divide by the row fall back.
TEST_P(GuiMidiRecorderNaNTest, WholeTakeWithoutUndefinedConversions)
{
    const Model::tStorePtr real = Model::createStore(256);
    // The recorder sees the NaN through this wrapper, while the test sets and checks rows on the
    // real store behind it.
    const auto nan = std::make_shared<cNaNStore>(real);
    cGuiMidiRecorder rec(nan);
    const auto row = [&](const char* name) { return Model::requireRow(real, name); };
    real->setFloat(row("RecordedMidiTrimBegSecs"), 1.0f);
    // With the stop on rewind off, clearing RecordingMidi is what ends the take. The end trim is
    // switched off below so that the stop also goes through the padding, which works from the
    // recording position.
    real->setFloat(row("RecordingMidiStopOnRewind"), 0.0f);
    real->setFloat(row("RecordedMidiTrimEnd"), 0.0f);
    real->setFloat(row("RecordedMidiBeatLength"), 12.0f);
    // The row turns to NaN after the recorder's construction, since the lookup needs the row to
    // exist.
    nan->nanRows.insert(row(GetParam()));

    real->setFloat(row("RecordingMidi"), 1.0f);
    for (const auto& e : {ev(5000, kOn), ev(480, kOff), ev(480, kOn)})
        real->getMidiScratchPad()->push(e);
    rec.tick();
    real->setFloat(row("TimeStamp"), 44100.0f);
    rec.tick();
    real->setFloat(row("RecordingMidi"), 0.0f);
    rec.tick();

    const std::string name = GetParam();
    const bool tempoIsNaN = name == "HostTempo";
    EXPECT_EQ(rec.recordFile().fTempo, 500000);
    if (tempoIsNaN || name == "SampleRate" || name == "TimeStamp") {
        EXPECT_EQ(real->getFloat(row("RecordedMidiPosition")), 0.0f);
    }
    // Without a tempo or a trim length nothing is trimmed (5960 ticks: two bars, else one); a
    // trim that is no number puts the first event at the start when published.
    const bool untrimmed = tempoIsNaN || name == "RecordedMidiTrimBegSecs";
    // Trimmed by 3840 ticks the take is 1160 + 480 + 480 = 2120 ticks long, which is one bar of 4.
    // A NaN ratio leaves no bar to count in, so the 12 set before the take stays.
    EXPECT_EQ(real->getFloat(row("RecordedMidiBeatLength")),
              name == "HostTimeSignRatio" ? 12.0f : untrimmed ? 8.0f : 4.0f);
    const int32_t firstDelta = rec.recordFile().fTracks.at(0).fEvents.at(0).time;
    // 5000 ticks less the 3840 of a one second trim at 120 beats per minute leave 1160.
    EXPECT_EQ(firstDelta, tempoIsNaN ? 5000 : name == "RecordedMidiTrimBegSecs" ? 0 : 1160);
    std::string hex;
    real->getString(row("RecordedMidiText"), hex);
    cMidiFile file;
    cMidiParserReadTextMem source(hex.c_str());
    EXPECT_EQ(file.read(source), 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, GuiMidiRecorderNaNTest,
                         ::testing::Values("HostTempo", "SampleRate", "HostTimeSignRatio", "RecordedMidiTrimBegSecs",
                                           "TimeStamp", "HostPosition", "RecordedMidiPosition"));

TEST_F(GuiMidiRecorderTest, StopWithoutNoteOnPublishesForceNotificationThenEmptyText)
{
    cTextLog log(store, row("RecordedMidiText"));
    record({ev(0, kCC, 7, 100), ev(10, kCC, 7, 90)});
    stop();
    // The row was empty before the stop and is empty after it, yet listeners hear of the stop,
    // through the text that goes in between.
    EXPECT_EQ(log.texts, (std::vector<std::string>{"force notification", ""}));
    EXPECT_EQ(text("RecordedMidiText"), "");
}

TEST_F(GuiMidiRecorderTest, NoteOffPublishesAStandardMidiFileWithTheRecordedNotes)
{
    cTextLog log(store, row("RecordedMidiText"));
    record({ev(0, kOn, 60, 100)});
    EXPECT_TRUE(log.texts.empty()) << "a note-on alone publishes nothing";
    // The note-off makes this tick publish, but the text holds the later note-on and controller
    // too: it is written after all of the tick's events are taken.
    push({ev(480, kOff, 60, 0), ev(480, kOn, 62, 90), ev(240, kCC, 64, 127)});
    rec.tick();
    ASSERT_EQ(log.texts.size(), 2u);
    EXPECT_EQ(log.texts[0], "force notification");
    EXPECT_EQ(log.texts[1].find_first_not_of("0123456789ABCDEF"), std::string::npos);

    cMidiFile file;
    ASSERT_TRUE(readBack(file));
    EXPECT_EQ(file.fDivision, 1920);
    EXPECT_EQ(file.fTempo, 500000);
    ASSERT_EQ(file.fTracks.size(), 1u);
    EXPECT_EQ(tuplesOf(file.fTracks[0].fEvents),
              tuplesOf({ev(0, kOn, 60, 100), ev(480, kOff, 60, 0), ev(480, kOn, 62, 90), ev(240, kCC, 64, 127)}));

    // The same file at the stop is still told.
    const std::string published = text("RecordedMidiText");
    // Drops the texts of the recording tick, so that the log below holds those of the stop alone.
    log.texts.clear();
    set("RecordedMidiTrimEnd", 1.0f);
    // With RecordedMidiTrimEnd at 1 the stop adds no padding, so it publishes the same bytes as
    // the last tick did.
    stop();
    EXPECT_EQ(log.texts, (std::vector<std::string>{"force notification", published}));
}

// Tick after tick the published text is the whole take written as one file, through running
// status, events that are no channel messages, the stop's padding and a new take that begins
// like the last one.
TEST_F(GuiMidiRecorderTest, EveryPublishedTextIsTheWholeTake)
{
    // Writes the recorder's file afresh from its first event. The published text must match this
    // to the character, however the recorder puts it together.
    const auto wholeTake = [this] {
        std::vector<char> hex;
        cMidiParserWriteTextMem sink(hex);
        rec.recordFile().write(&sink, 0, nullptr);
        return std::string(hex.begin(), hex.end());
    };
    set("RecordedMidiTrimEnd", 0.0f);
    for (int take = 0; take < 2; ++take) {
        SCOPED_TRACE(take);
        set("TimeStamp", 0.0f);
        set("RecordingMidi", 1.0f);
        for (uint8_t t = 0; t < 40; ++t) {
            // A tick mixes the cases that matter for running status: note-ons on both sides of a
            // timing clock (0xF8), which belongs to no channel, then a change to note-off and to
            // controller. The note-off makes each of these ticks publish, and the controller value
            // t makes the ticks differ.
            push({ev(t == 0 ? 0 : 100, kOn, static_cast<uint8_t>(36 + t % 5)), ev(20, 0xF8, 0, 0),
                  ev(30, kOn, 42), ev(50, kOff, static_cast<uint8_t>(36 + t % 5), 0), ev(0, kCC, 64, t)});
            rec.tick();
            ASSERT_EQ(text("RecordedMidiText"), wholeTake()) << static_cast<int>(t);
        }
        set("TimeStamp", 900000.0f);
        // Moves the position far beyond the events. At the default 44100 Hz and 120 beats per
        // minute, 900000 samples are about 78367 ticks, a quarter of which is 19592, while the
        // take ends at 7900. So the stop has an end to pad.
        rec.tick();
        stop();
        ASSERT_GT(rec.recordFile().fTracks.at(0).fEndPadding, 0);
        EXPECT_EQ(text("RecordedMidiText"), wholeTake());
    }
}

TEST_F(GuiMidiRecorderTest, NewTakeStartsFromScratch)
{
    record({ev(0, kOn), ev(960, kOff)});
    stop();
    // Makes sure the first take left a text, without which the empty text checked below would
    // prove nothing.
    ASSERT_FALSE(text("RecordedMidiText").empty());
    set("HostTempo", 100.0f);
    set("TimeStamp", 5000.0f);
    // The second take opens with a note-off, which is dropped and so does not publish. The text is
    // then empty because the start cleared it. The stamp of 5000 must become the new origin, or
    // the position would not be 0.
    record({ev(30, kOff), ev(0, kOn, 70)});
    EXPECT_EQ(text("RecordedMidiText"), "");
    EXPECT_EQ(get("RecordedMidiPosition"), 0.0f);
    EXPECT_EQ(rec.recordFile().fTempo, 600000);
    EXPECT_EQ(tuplesOf(track()), tuplesOf({ev(0, kOn, 70)}));
    EXPECT_EQ(times(rec.recordedEvents()), (std::vector<int32_t>{0}));
    EXPECT_EQ(times(eventsRow()), (std::vector<int32_t>{0}));
}

enum class eHostAction { kStop, kRewind };

struct cStopCase {
    const char* name;
    eHostAction action;
    float stopOnHostStop;
    float stopOnRewind;
    bool stopsAtOnce;    // the host's action ends the take in the same tick
    bool stopsNextTick;  // the take ends in the tick after
};

void PrintTo(const cStopCase& c, std::ostream* os) { *os << c.name; }

class GuiMidiRecorderStopTest : public GuiMidiRecorderTest, public ::testing::WithParamInterface<cStopCase> {};

TEST_P(GuiMidiRecorderStopTest, HostTransportEndsTheTake)
{
    const cStopCase& c = GetParam();
    set("RecordingMidiStopOnHostStop", c.stopOnHostStop);
    set("RecordingMidiStopOnRewind", c.stopOnRewind);
    set("HostIsPlaying", 1.0f);
    set("HostPosition", 8.0f);
    // A tick before the take lets the recorder see a playing host at position 8, so that the later
    // changes are changes to it.
    rec.tick();
    // Neither event is a note-off, so nothing is published while recording and any text logged
    // later comes from the end of the take.
    record({ev(0, kOn), ev(100, kCC, 1, 1)});
    set("HostPosition", 9.0f);
    // A position that moves forward, from 8 to 9, must not end the take; the ASSERT keeps the rest
    // from testing a take that is already over.
    rec.tick();
    ASSERT_EQ(get("RecordingMidi"), 1.0f);
    cTextLog log(store, row("RecordedMidiText"));

    if (c.action == eHostAction::kStop)
        set("HostIsPlaying", 0.0f);
    else
        set("HostPosition", 2.0f);
    rec.tick();
    // The recorder clears RecordingMidi itself when the host ends the take, which is how others
    // see that it stopped.
    EXPECT_EQ(get("RecordingMidi"), c.stopsAtOnce || c.stopsNextTick ? 0.0f : 1.0f);
    EXPECT_EQ(log.texts.size(), c.stopsAtOnce ? 2u : 0u);
    // A rewind forgets the events but the file keeps them for the publication.
    EXPECT_EQ(rec.recordedEvents().size(), c.stopsNextTick ? 0u : 2u);
    EXPECT_EQ(track().size(), 2u);
    // A rewind has cleared the flag in the tick before, and this tick sees it cleared and
    // publishes. After a host stop it must add nothing to the two texts already logged.
    rec.tick();
    EXPECT_EQ(log.texts.size(), c.stopsAtOnce || c.stopsNextTick ? 2u : 0u);
    if (!log.texts.empty()) {
        cMidiFile file;
        ASSERT_TRUE(readBack(file));
        EXPECT_EQ(tuplesOf(file.fTracks.at(0).fEvents), tuplesOf({ev(0, kOn), ev(100, kCC, 1, 1)}));
    }
}

// The two cases with their option off expect the take to go on: the flag stays 1, both events stay
// in the list and nothing is published.
INSTANTIATE_TEST_SUITE_P(
    Stops, GuiMidiRecorderStopTest,
    ::testing::Values(cStopCase{"HostStops", eHostAction::kStop, 1.0f, 0.0f, true, false},
                      cStopCase{"HostStopsWhileStopOnHostStopIsOff", eHostAction::kStop, 0.0f, 0.0f, false, false},
                      cStopCase{"Rewind", eHostAction::kRewind, 0.0f, 1.0f, false, true},
                      cStopCase{"RewindWhileStopOnRewindIsOff", eHostAction::kRewind, 0.0f, 0.0f, false, false}),
    [](const ::testing::TestParamInfo<cStopCase>& info) { return std::string(info.param.name); });

// samples is the true distance from start to later, counted across the wrap where there is one.
struct cStampCase {
    float start;
    float later;
    float samples;
};

class GuiMidiRecorderStampTest : public GuiMidiRecorderTest, public ::testing::WithParamInterface<cStampCase> {};

// Time stamps travel in floats and wrap at 2^24 samples.
TEST_P(GuiMidiRecorderStampTest, PositionCountsFromTheFirstEvent)
{
    set("SampleRate", 48000.0f);
    set("TimeStamp", GetParam().start);
    record({ev(0, kOn)});
    set("TimeStamp", GetParam().later);
    rec.tick();
    // 120 beats per minute at 48 kHz: 0.08 ticks per sample.
    EXPECT_NEAR(get("RecordedMidiPosition"), GetParam().samples * 0.08f, 0.01f);
}

// From 16770000 to the wrap at 16777216 are 7216 samples, and 3000 more make 10216. Up to 2^24 a
// float holds whole numbers exactly, so the last case can tell a single sample: 16777215 to 0 is
// 1, or 0.08 ticks.
INSTANTIATE_TEST_SUITE_P(Stamps, GuiMidiRecorderStampTest,
                         ::testing::Values(cStampCase{1000.0f, 49000.0f, 48000.0f},
                                           cStampCase{16770000.0f, 3000.0f, 10216.0f},
                                           cStampCase{16777215.0f, 0.0f, 1.0f}));

struct cPaddingCase {
    int32_t lastDelta;      // the take: a note-on at 0 and a note-off after this many ticks
    float samples;          // at 48 kHz and 120 beats per minute: 0.08 ticks per sample
    float trimEnd;
    int32_t expected;
};

class GuiMidiRecorderPaddingTest : public GuiMidiRecorderTest, public ::testing::WithParamInterface<cPaddingCase> {};

// The padding looks at a quarter of the recording position on a grid of 480.
TEST_P(GuiMidiRecorderPaddingTest, StopPadsTheEndOfAnUntrimmedTake)
{
    set("SampleRate", 48000.0f);
    set("RecordedMidiTrimEnd", GetParam().trimEnd);
    record({ev(0, kOn), ev(GetParam().lastDelta, kOff)});
    set("TimeStamp", GetParam().samples);
    // Brings the position up to date before the stop, whose padding depends on it.
    rec.tick();
    stop();
    // Padding is no event: it is kept in fEndPadding, and the checks below show that it survives
    // being written and read back.
    EXPECT_EQ(track().size(), 2u);
    EXPECT_EQ(rec.recordFile().fTracks[0].fEndPadding, GetParam().expected);
    cMidiFile file;
    ASSERT_TRUE(readBack(file));
    EXPECT_EQ(file.fTracks.at(0).fEndPadding, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Padding, GuiMidiRecorderPaddingTest,
                         ::testing::Values(cPaddingCase{1000, 75000.0f, 0.0f, 440},   // nearest line 1440
                                           cPaddingCase{1000, 50000.0f, 0.0f, 440},   // nearest 960 is short: 1440
                                           cPaddingCase{1500, 55000.0f, 0.0f, 0},     // both lines short
                                           cPaddingCase{1000, 75000.0f, 1.0f, 0}));   // the end is trimmed

// The list rows are written once per tick; a listener must be told the same rows, in the same
// order, with the same values, as when they are written after every event.
struct cNotifyCase {
    const char* name;
    float ratio;
    // An empty inner list is a tick without events, after which neither side may tell its
    // listeners anything.
    std::vector<std::vector<std::vector<int32_t>>> takes;  // takes of ticks of note-on deltas
};

void PrintTo(const cNotifyCase& c, std::ostream* os) { *os << c.name; }

class GuiMidiRecorderNotifyTest : public ::testing::TestWithParam<cNotifyCase> {};

TEST_P(GuiMidiRecorderNotifyTest, ListenersSeeWhatPerEventWritesShow)
{
    // Both sides need a store of their own, since they write rows of the same names.
    const Model::tStorePtr store = Model::createStore(256);
    cGuiMidiRecorder rec(store);
    const Model::tStorePtr reference = Model::createStore(256);
    cPerEventRecordingRows perEvent(reference);
    for (const auto& s : {store, reference}) {
        s->setFloat(Model::requireRow(s, "HostTimeSignRatio"), GetParam().ratio);
    }
    // The reference does not trim. With the recorder's default of -1 the deltas up to the first
    // note-on would become 0 and the lists would differ.
    store->setFloat(Model::requireRow(store, "RecordedMidiTrimBegSecs"), 0.0f);
    cQueuedLog seen(store), expected(reference);
    // Both logs listen to the same rows in the same order, so a difference between them comes from
    // the writes.
    for (cQueuedLog* log : {&seen, &expected}) {
        log->listen("RecordedMidiBeatLength");
        log->listen("RecordedMidiEvents");
    }
    const int32_t recording = Model::requireRow(store, "RecordingMidi");
    int tick = 0;
    for (const auto& take : GetParam().takes) {
        store->setFloat(recording, 1.0f);
        perEvent.start();
        for (const auto& deltas : take) {
            for (int32_t delta : deltas) {
                store->getMidiScratchPad()->push(ev(delta, kOn));
                perEvent.add(ev(delta, kOn));
            }
            rec.tick();
            // Flushing both after each tick limits a comparison to that tick's changes, including
            // their order and the values left at its end.
            EXPECT_EQ(seen.flush(), expected.flush()) << "tick " << tick;
            ++tick;
        }
        store->setFloat(recording, 0.0f);
        rec.tick();
        // The stop must leave both rows alone: the last tick has already written the finished list
        // and its length.
        EXPECT_EQ(seen.flush(), std::vector<std::string>{}) << "stop after tick " << tick;
    }
}

// In LengthGrowsBeforeTheList a bar is 3 quarter notes. The second tick's first event, at 8000,
// raises the length from 3 to 6, and the length is written before the list. In the third tick the
// event at 8002 changes the list alone, and the length follows with the event at 28002, going to
// 18. So the row that changes first differs from tick to tick, and the recorder must work that out
// although it writes once.
INSTANTIATE_TEST_SUITE_P(
    Ticks, GuiMidiRecorderNotifyTest,
    ::testing::Values(
        cNotifyCase{"SeveralTicks", 1.0f, {{{0, 100, 200}, {300}, {}, {50, 7000}, {9000}}}},
        cNotifyCase{"LengthGrowsBeforeTheList", 0.75f, {{{0}, {8000, 1}, {1, 20000}}}},
        // The same take again: the list ends as the row began, but it changed in between.
        cNotifyCase{"SameTakeTwiceInOneTickEach", 1.0f, {{{0, 960}}, {{0, 960}}}},
        // The length goes 4, then back to 8 within the tick.
        cNotifyCase{"LengthComesBackWithinATick", 1.0f, {{{0, 7680}}, {{0, 7680}}}},
        cNotifyCase{"OneEventTakeRepeated", 1.0f, {{{0}}, {{0}}}},
        // The list first changes at the second event, when the length does.
        cNotifyCase{"FirstEventOfTheNextTakeEqualsTheRow", 1.0f, {{{5}}, {{5, 8000}}}},
        cNotifyCase{"ShorterTakeAfterALongOne", 1.0f, {{{0, 8000, 8000}}, {{0}, {3}}}}),
    [](const ::testing::TestParamInfo<cNotifyCase>& info) { return std::string(info.param.name); });

TEST_F(GuiMidiRecorderTest, TicksDrainAFullScratchPadEachTime)
{
    const std::shared_ptr<Model::cMidiScratchPad> pad = store->getMidiScratchPad();
    set("RecordedMidiTrimBegSecs", 0.0f);
    set("RecordingMidi", 1.0f);
    size_t pushed = 0;
    for (int round = 0; round < 4; ++round) {
        // Pushes until the pad refuses an event, so that the tick meets a full one. The mask keeps
        // the note number within 0 to 127.
        while (pad->push(ev(1, kOn, static_cast<uint8_t>(pushed & 0x7F))) == 1)
            ++pushed;
        rec.tick();
        // What stayed behind would take room from the next round and be missing from the count at
        // the end.
        EXPECT_EQ(pad->getCount(), 0);
    }
    ASSERT_GE(pushed, 100000u);
    ASSERT_EQ(rec.recordedEvents().size(), pushed);
    // The first event's delta counts too.
    EXPECT_EQ(rec.recordedEvents().back().time, static_cast<int32_t>(pushed));
    EXPECT_EQ(store->getDataSize(row("RecordedMidiEvents")), static_cast<int32_t>(pushed * 8));
    // One tick per event makes pushed the length of the take. For 100000 events that is 52 whole
    // quarter notes, plus one is 53, and 53 / 4 + 1 = 14 bars, a length of 56.
    const int32_t beats = static_cast<int32_t>(pushed / 1920 + 1);
    EXPECT_EQ(get("RecordedMidiBeatLength"), static_cast<float>((beats / 4 + 1) * 4));
    set("RecordedMidiTrimEnd", 1.0f);
    // The take has no note-off, so this stop is the first to publish, and it writes the whole take
    // in one go.
    stop();
    cMidiFile file;
    ASSERT_TRUE(readBack(file));
    EXPECT_EQ(file.fTracks.at(0).fEvents.size(), pushed);
}

}  // namespace
