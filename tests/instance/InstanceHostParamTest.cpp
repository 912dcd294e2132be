// Host-exposed parameters as the host sees them: the index rule, display texts, steps,
// automation in both directions, and the size, channel, latency and trace-monitor queries.
#include <clocale>
#include <cmath>
#include <string>
#include <vector>

#include "InstanceHostTestSupport.h"

using namespace instancetest;
using tEdit = cRecordingHost::sEdit;

namespace {

// One parameter per display keyword, and one whose style is no keyword at all.
const char* kStyleParams =
    "SymbolName,Type,Default,HostTextStyle,Set_HostExposed\n"
    "Pct,float,0,%,x\n"
    "PlusMinus,float,0,+-%,x\n"
    "Sdb,float,0,sdb,x\n"
    "Kdb,float,0,kdb,x\n"
    "Lhz,float,0,lhz,x\n"
    "Swi,float,0,swi,x\n"
    "Pan,float,0,pan,x\n"
    "St,float,0,st,x\n"
    "Eqg,float,0,eqg,x\n"
    "Eqq,float,0,eqq,x\n"
    "Idb,float,0,idb,x\n"
    "Rdb,float,0,rdb,x\n"
    "Tdb,float,0,tdb,x\n"
    "Hms,float,0,hms,x\n"
    "Other,float,0,pan2,x\n"
    "Formatted,float,0,,x\n"
    "Formatted.meta,string,\"{ 0, 24, 0, 1, 0.5\"\"@format,%.2f units\"\" }\",,\n"
    "Hostile,float,0,,x\n"
    "Hostile.meta,string,\"{ 0, 24, 0, 1, 0.5\"\"@format,%s%n\"\" }\",,\n"
    "Choice,float,0,,x\n"
    "Choice.meta,string,\"{ 0, 24, 0, 1\"\"Low,0\nMid,0.5\nHigh,1\"\" }\",,\n"
    "DrumSolo,float,0,%,x\n"
    "KitMute,float,0,swi,x\n";

// Restores the numeric locale a test switched.
class cNumericLocale {
public:
    // Passing nullptr only asks for the current name. It is copied into a string before the next
    // setlocale call, since that call may overwrite the buffer the returned pointer refers to.
    explicit cNumericLocale(const char* name) : fOld(std::setlocale(LC_NUMERIC, nullptr)) {
        // setlocale returns null and changes nothing when the system lacks the named locale, so
        // the caller has to look at active() to know whether the switch took place.
        fActive = std::setlocale(LC_NUMERIC, name) != nullptr;
    }
    // Runs on every way out of the test, a failed ASSERT included. The locale is process-wide, so
    // later tests would otherwise format numbers with it.
    ~cNumericLocale() { std::setlocale(LC_NUMERIC, fOld.c_str()); }
    bool active() const { return fActive; }

private:
    std::string fOld;
    bool fActive = false;
};

}  // namespace

// An index outside 0 to count-1 is treated as index 0, for reads and writes alike. With two
// parameters, 2 is the first such index above the range and -1 the first below it.
TEST_F(InstanceHostTest, IndexRuleReadsParameterZeroOutOfRange) {
    writeApp("Params.csv", kSmallParams);
    cPelmorInstance& instance = boot();
    ASSERT_TRUE(instance.isBooted());
    ASSERT_EQ(instance.getParamCount(), 2);
    set("Volume", 0.25f);
    set("Pan", 0.75f);

    struct sCase {
        int index;
        const char* name;
        float value;
    } cases[] = {{0, "Volume", 0.25f}, {1, "Pan", 0.75f}, {2, "Volume", 0.25f}, {-1, "Volume", 0.25f},
                 {1000, "Volume", 0.25f}};
    for (const sCase& c : cases) {
        EXPECT_STREQ(instance.getParamName(c.index), c.name) << c.index;
        EXPECT_EQ(instance.getParam(c.index), c.value) << c.index;
        // The default follows the present value: after the two sets above it answers 0.25 and
        // 0.75.
        EXPECT_EQ(instance.getParamDefault(c.index), c.value) << c.index;
    }
    // Writing through index 2 lands in parameter 0, so it is Volume that changes. Pan is checked
    // at the end to show that it was not touched.
    instance.setParam(2, 0.125f);
    EXPECT_EQ(value("Volume"), 0.125f);
    instance.setParam(-7, 0.5f);
    EXPECT_EQ(value("Volume"), 0.5f);
    EXPECT_EQ(value("Pan"), 0.75f);
}

// With no parameter 0 to fall back on, the index rule has no target. Index 0 is then as much out
// of range as 1 and -1, and each query gives its neutral answer.
TEST_F(InstanceHostTest, NoHostExposedParametersGiveEmptyAnswers) {
    writeApp("Params.csv", "SymbolName,Type,Default\nPlugWidth,float,640\nPlugHeight,float,480\nX,float,0.3\n");
    cPelmorInstance& instance = boot();
    ASSERT_TRUE(instance.isBooted());
    EXPECT_EQ(instance.getParamCount(), 0);
    for (int index : {0, 1, -1}) {
        EXPECT_EQ(instance.getParam(index), 0.0f);
        EXPECT_EQ(instance.getParamDefault(index), 0.0f);
        EXPECT_STREQ(instance.getParamName(index), "");
        EXPECT_EQ(instance.getParamAsText(index, 0.5f), "");
        EXPECT_EQ(instance.getParamNumSteps(index), PlugWrap::kContinuousParamSteps);
        // Must do nothing at all; the check on X after the loop shows that no ordinary float row
        // was written in place of a parameter.
        instance.setParam(index, 0.9f);
    }
    EXPECT_EQ(value("X"), 0.3f);
    // The automation mirror is empty here, so a push has nothing to send.
    instance.pushAutomationToHost();
    EXPECT_TRUE(fHost.edits.empty());
}

TEST_F(InstanceHostTest, DisplayTextsOfEveryKeywordAtTheirEdges) {
    writeApp("Params.csv", kStyleParams);
    cPelmorInstance& instance = boot();
    // On failure the first alert is printed too, since it names the cause of the stopped boot.
    ASSERT_TRUE(instance.isBooted()) << (fAlerts.texts.empty() ? "" : fAlerts.texts[0]);
    struct sCase {
        const char* param;
        float value;
        const char* text;
    } cases[] = {
        {"Pct", 0.0f, "0%"},         {"Pct", 0.25f, "25%"},         {"Pct", 1.0f, "100%"},
        {"PlusMinus", 0.0f, "-100%"}, {"PlusMinus", 0.5f, "0%"},    {"PlusMinus", 1.0f, "100%"},
        {"Sdb", 0.0f, "-inf"},       {"Sdb", -0.5f, "-inf"},        {"Sdb", 0.5f, "-11.00 dB"},
        {"Sdb", 1.0f, "10.00 dB"},   {"Kdb", 0.0f, "-inf"},         {"Kdb", 0.5f, "0.00 dB"},
        {"Kdb", 1.0f, "10.00 dB"},   {"Lhz", 0.0f, "20 Hz"},        {"Lhz", 0.5f, "632 Hz"},
        {"Lhz", 1.0f, "20000 Hz"},   {"Swi", 0.49f, "off"},         {"Swi", 0.5f, "on"},
        {"Pan", 0.0f, "<100"},       {"Pan", 0.25f, "<50"},         {"Pan", 0.5f, "0"},
        {"Pan", 1.0f, ">100"},       {"St", 0.0f, "12.00 st"},      {"St", 1.0f, "-12.00 st"},
        {"Eqg", 0.0f, "24.00 dB"},   {"Eqg", 1.0f, "-24.00 dB"},    {"Eqq", 0.0f, "0.10"},
        {"Eqq", 0.5f, "1.00"},       {"Eqq", 1.0f, "10.00"},        {"Idb", 0.0f, "-12.0 dB"},
        {"Idb", 1.0f, "12.0 dB"},    {"Rdb", 0.0f, "-18.00 dB"},    {"Rdb", 1.0f, "18.00 dB"},
        {"Tdb", 0.0f, "-50 dB"},     {"Tdb", 1.0f, "0 dB"},         {"Hms", 0.0f, "10 ms"},
        {"Hms", 1.0f, "100 ms"},
        // Not a keyword ("pan" matches only the whole text).
        {"Other", 0.5f, "0.50"},     {"Other", 0.0f, "0.00"},
        // The meta data's display text: its format, or a value list's label.
        {"Formatted", 0.25f, "0.25 units"},
        {"Hostile", 0.5f, "0.50 dB"},
        {"Choice", 0.0f, "Low"},     {"Choice", 1.0f, "High"},
    };
    // Decimal points whatever the host's numeric locale says.
    cNumericLocale comma("de_DE.utf8");
    // The numeric locale is switched only after the boot, so what is tested under it is the making
    // of the texts. A formatter that followed the locale would give "0,50" where "0.50" is
    // expected.
    for (const sCase& c : cases) {
        const int i = indexOf(c.param);
        // Guards against a misspelt name: -1 is a legal argument to getParamAsText and would
        // merely answer with an empty text.
        ASSERT_GE(i, 0) << c.param;
        EXPECT_EQ(instance.getParamAsText(i, c.value), c.text) << c.param << " at " << c.value;
    }
    // Without the German locale the cases still run and count, but they prove nothing about
    // decimal commas, which is why the test says so.
    if (!comma.active())
        std::printf("note: no comma-decimal locale here; the texts were checked in the C locale only\n");

    // A value list has one step for each label, here Low, Mid and High. Pan has no list and stays
    // continuous.
    EXPECT_EQ(instance.getParamNumSteps(indexOf("Choice")), 3);
    EXPECT_EQ(instance.getParamNumSteps(indexOf("Pan")), PlugWrap::kContinuousParamSteps);
    // Out of range for the per-index queries without the index rule.
    EXPECT_EQ(instance.getParamAsText(instance.getParamCount(), 0.5f), "");
    EXPECT_EQ(instance.getParamAsText(-1, 0.5f), "");
    EXPECT_EQ(instance.getParamNumSteps(-1), PlugWrap::kContinuousParamSteps);
}

// Under AAX, parameters such as DrumSolo and KitMute become two-step switches whatever their text
// style. Pct shows that other parameters keep theirs, and the VST cases show the style at work
// again.
TEST_F(InstanceHostTest, SoloAndMuteAreSwitchesOnlyUnderAAX) {
    struct sCase {
        const char* wrapper;
        const char* param;
        // The AAX switch is on only above one half: 0.5 reads "Off" and 0.51 "On". The swi style
        // differs, as it already counts 0.5 as "on" and writes in lower case.
        float value;
        const char* text;
        int steps;
    } cases[] = {
        {"AAX", "DrumSolo", 0.5f, "Off", 2},
        {"AAX", "DrumSolo", 0.51f, "On", 2},
        {"AAX", "KitMute", 0.0f, "Off", 2},
        {"AAX", "Pct", 0.5f, "50%", PlugWrap::kContinuousParamSteps},
        {"VST", "DrumSolo", 0.51f, "51%", PlugWrap::kContinuousParamSteps},
        {"VST", "KitMute", 0.6f, "on", PlugWrap::kContinuousParamSteps},
    };
    writeApp("Params.csv", kStyleParams);
    for (const sCase& c : cases) {
        // Set before the boot, so that the new instance meets this wrapper type from its start.
        fHost.wrapperType = c.wrapper;
        cPelmorInstance& instance = boot();
        ASSERT_TRUE(instance.isBooted());
        const int i = indexOf(c.param);
        EXPECT_EQ(instance.getParamAsText(i, c.value), c.text) << c.wrapper << " " << c.param;
        EXPECT_EQ(instance.getParamNumSteps(i), c.steps) << c.wrapper << " " << c.param;
    }
}

// Always-push is switched on so that any model change would normally go out to the host. An empty
// edit list after setParam therefore shows that the echo is held back, and not merely that nothing
// was being sent.
TEST_F(InstanceHostTest, HostAutomationWritesTheModelUnlessBlockedAndIsNotEchoed) {
    writeApp("Params.csv", kSmallParams);
    cPelmorInstance& instance = boot();
    ASSERT_TRUE(instance.isBooted());
    set("AlwaysPushAutomationToHost", 1.0f);

    instance.setParam(1, 0.2f);
    EXPECT_EQ(value("Pan"), 0.2f);
    EXPECT_TRUE(fHost.edits.empty()) << "the host's own value came back to it";

    set("BlockAutomationFromHost", 1.0f);
    {
        cTraceCapture trace;
        instance.setParam(1, 0.9f);
        // The trace names the index, the parameter, the value asked for and the value still in the
        // model, so a blocked write can be told from one that never came.
        const std::string line = trace.find("setParam 1: Pan to 0.900000 (was 0.200000)");
        ASSERT_FALSE(line.empty());
        // Seven is the length of "BLOCKED", which has to end the line.
        EXPECT_EQ(line.substr(line.size() - 7), "BLOCKED");
    }
    EXPECT_EQ(value("Pan"), 0.2f);

    set("BlockAutomationFromHost", 0.0f);
    // The same call as the blocked one now goes through, still without an echo.
    instance.setParam(1, 0.9f);
    EXPECT_EQ(value("Pan"), 0.9f);
    EXPECT_TRUE(fHost.edits.empty());
    // The flag is cleared again: a model change now reaches the host.
    set("Pan", 0.3f);
    // The letters stand for begin, set and end, followed by the parameter index, here 1 for Pan.
    // Only the set entry carries a value.
    EXPECT_EQ(fHost.edits, (std::vector<tEdit>{{'b', 1, 0.0f}, {'s', 1, 0.3f}, {'e', 1, 0.0f}}));
}

// The host hears of a model change in two cases only: while a gesture is open on that same
// parameter, or when always-push is on.
TEST_F(InstanceHostTest, ModelEditsReachTheHostInsideGesturesOrWhenAlwaysPushed) {
    writeApp("Params.csv", kSmallParams + std::string("NotExposed,float,0,,,\n"));
    cPelmorInstance& instance = boot();
    ASSERT_TRUE(instance.isBooted());
    // The gesture calls take a store row, whereas the recorded edits carry the parameter index, so
    // Volume shows up as 0 below.
    const int32_t volume = row("Volume");

    // Outside a gesture, without always-push: the host is not told.
    set("Volume", 0.1f);
    EXPECT_TRUE(fHost.edits.empty());

    // A gesture: begin once, every set and model change, end once.
    instance.setEditAutomationParam(volume, 0.15f);  // not open yet: ignored
    instance.endEditAutomationParam(volume);         // likewise
    instance.beginEditAutomationParam(volume);
    instance.beginEditAutomationParam(volume);  // already open
    // Sends one set entry and no second one for the same value, as the expected list holds 0.2
    // just once.
    instance.setEditAutomationParam(volume, 0.2f);
    set("Volume", 0.3f);
    set("Pan", 0.4f);  // another parameter, outside its gesture
    instance.endEditAutomationParam(volume);
    instance.endEditAutomationParam(volume);
    instance.setEditAutomationParam(volume, 0.5f);
    // Rows that are not host-exposed are ignored.
    instance.beginEditAutomationParam(row("NotExposed"));
    instance.beginEditAutomationParam(-1);
    // Of all the calls above only four entries remain. The repeated begin and end leave no trace,
    // nor do Pan's 0.4 and the sets made outside the gesture.
    EXPECT_EQ(fHost.edits, (std::vector<tEdit>{{'b', 0, 0.0f}, {'s', 0, 0.2f}, {'s', 0, 0.3f}, {'e', 0, 0.0f}}));

    // Always-push: each model change is a complete begin, set, end.
    fHost.edits.clear();
    set("AlwaysPushAutomationToHost", 1.0f);
    set("Pan", 0.6f);
    EXPECT_EQ(fHost.edits, (std::vector<tEdit>{{'b', 1, 0.0f}, {'s', 1, 0.6f}, {'e', 1, 0.0f}}));
}

// The push goes from the mirror to the model and the host, not from the model outwards. Volume at
// 0.7 and Pan at 0.8 are both overwritten by the mirror's zeros.
TEST_F(InstanceHostTest, PushAutomationWritesTheMirrorAndSendsIt) {
    writeApp("Params.csv", kSmallParams);
    cPelmorInstance& instance = boot();
    ASSERT_TRUE(instance.isBooted());
    set("Volume", 0.7f);
    set("Pan", 0.8f);
    // Still zero after both sets: changing a parameter in the model does not update the mirror.
    ASSERT_EQ(instance.getAutomationMirror(), (std::vector<float>{0.0f, 0.0f}));
    instance.pushAutomationToHost();
    EXPECT_EQ(value("Volume"), 0.0f);
    EXPECT_EQ(value("Pan"), 0.0f);
    EXPECT_EQ(fHost.edits, (std::vector<tEdit>{{'b', 0, 0.0f}, {'s', 0, 0.0f}, {'e', 0, 0.0f},
                                               {'b', 1, 0.0f}, {'s', 1, 0.0f}, {'e', 1, 0.0f}}));
}

// The rows form a chain, PluginLatency, PluginLatency2 and so on, whose parts are added to one
// batch of 64 samples. A positive value is in seconds: 0.01 at 44100 gives 441, so 505 in all. The
// values -1 and -2 count whole batches, so -2 gives 128. A small negative value is in seconds
// again, but rounded up to a batch.
TEST_F(InstanceHostTest, LatencySumsTheChainPlusOneBatch) {
    struct sCase {
        // Rows created before the query. Where the first link is left out, as in the last case,
        // the query makes it with 0, so the chain still reaches PluginLatency2.
        std::vector<std::pair<const char*, float>> rows;
        float rate;
        int samples;
    } cases[] = {
        {{}, 44100.0f, 64},  // "PluginLatency" is created with 0
        {{{"PluginLatency", 0.01f}}, 44100.0f, 441 + 64},
        {{{"PluginLatency", -2.0f}}, 44100.0f, 128 + 64},
        {{{"PluginLatency", -0.001f}}, 44100.0f, 64 + 64},  // 44 rounded up to a batch
        {{{"PluginLatency", 0.01f}, {"PluginLatency2", -1.0f}, {"PluginLatency3", 0.001f}}, 48000.0f,
         480 + 64 + 48 + 64},
        // The chain stops at the first missing link.
        {{{"PluginLatency", 0.01f}, {"PluginLatency3", -1.0f}}, 44100.0f, 441 + 64},
        {{{"PluginLatency2", -1.0f}}, 44100.0f, 64 + 64},
    };
    writeApp("Params.csv", kSmallParams);
    for (const sCase& c : cases) {
        cPelmorInstance& instance = boot();
        // A fresh boot has no such row, so its presence at the end of the turn is the work of the
        // test's rows or of the query itself.
        ASSERT_FALSE(has("PluginLatency"));
        for (const auto& r : c.rows)
            Model::findOrCreateFloat(store(), r.first, r.second);
        const int samples = instance.getLatencySamples(c.rate);
        EXPECT_EQ(samples, c.samples) << (c.rows.empty() ? "none" : c.rows[0].first);
        // The answer is also left in the model, where scripts or the window can read it.
        EXPECT_EQ(value("PluginLatencySamples"), static_cast<float>(c.samples));
        EXPECT_TRUE(has("PluginLatency"));
    }
}

// With big_debug on, each side grows by its extra amount and is then raised to its minimum if it
// is still below it.
TEST_F(InstanceHostTest, SizeChannelsAndDefaults) {
    writeApp("Params.csv", std::string(kSmallParams) +
                               "BigDebugExtraWidth,float,100,,,\nBigDebugMinWidth,float,900,,,\n"
                               "BigDebugExtraHeight,float,300,,,\nBigDebugMinHeight,float,500,,,\n"
                               "OutChannelName1,string,Kick,,,\n");
    cPelmorInstance& instance = boot();
    ASSERT_TRUE(instance.isBooted());
    EXPECT_EQ(instance.getWidth(), 640);
    EXPECT_EQ(instance.getHeight(), 480);
    set("big_debug", 1.0f);
    EXPECT_EQ(instance.getWidth(), 900);   // 640 + 100 below the minimum
    EXPECT_EQ(instance.getHeight(), 780);  // 480 + 300 above it

    EXPECT_EQ(instance.getName(), "testPlug??");
    EXPECT_EQ(instance.getZoom(), 1.0f);
    EXPECT_EQ(instance.getIdleRate(), 30.0f);
    EXPECT_TRUE(has("PelmorIdleRate"));
    EXPECT_TRUE(instance.hasEditor());
    Model::findOrCreateFloat(store(), "HasEditor", 0.0f);
    // The editor counts as present while the row is missing; only a row holding 0 turns it off.
    EXPECT_FALSE(instance.hasEditor());

    // A channel without a name row gets a made-up name that ends in its number, as the next two
    // checks show.
    EXPECT_EQ(instance.getOutChannelName(1), "Kick");
    EXPECT_EQ(instance.getOutChannelName(2), "OutChannel2");
    EXPECT_EQ(instance.getInChannelName(0), "InChannel0");
    EXPECT_EQ(instance.getWrapperType(), "VST");
    EXPECT_EQ(instance.getHostObject(), &fHost);
    EXPECT_NE(instance.getBlockFactory(), nullptr);
}

TEST_F(InstanceHostTest, MissingSizeRowIsZero) {
    // PlugWidth is left out while PlugHeight is given, so the two queries show a missing and a
    // present row side by side.
    writeApp("Params.csv", "SymbolName,Type,Default\nPlugHeight,float,480\n");
    cPelmorInstance& instance = boot();
    ASSERT_TRUE(instance.isBooted());
    // The window makes the size rows it binds, with 0 for a missing one.
    EXPECT_EQ(instance.getWidth(), 0);
    EXPECT_EQ(instance.getHeight(), 480);
}

// The text is a list of pieces split at "|". A piece need not be the full name, as "Vol" picks
// Volume, and "*" picks every row checked here.
TEST_F(InstanceHostTest, ModelTraceMonitorTexts) {
    writeApp("Params.csv", kSmallParams);
    cPelmorInstance& instance = boot();
    ASSERT_TRUE(instance.isBooted());
    struct sCase {
        const char* text;
        bool volume, pan, width;
    } cases[] = {
        {"Vol|Pan", true, true, false},
        {"*", true, true, true},
        {"", false, false, false},
        {"Pan", false, true, false},
        {"Vol|", true, false, false},  // an empty piece names nothing
    };
    for (const sCase& c : cases) {
        // All cases run on one instance, so a new text must also release the rows of the one
        // before: the empty text follows "*" and has to leave none monitored.
        setText("model_trace_monitor", c.text);
        EXPECT_EQ(store().isMonitored(row("Volume")), c.volume) << c.text;
        EXPECT_EQ(store().isMonitored(row("Pan")), c.pan) << c.text;
        EXPECT_EQ(store().isMonitored(row("PlugWidth")), c.width) << c.text;
        // Changing the row saves the text at once, the empty one included.
        EXPECT_EQ(fFolders.read("user/Settings/model_trace_monitor.txt"), c.text);
    }
    // Without saving the settings file stays as it is.
    setText("model_trace_monitor", "Pan");
    // Written after the row change, which saves "Pan" by itself. Only then would an unwanted save
    // by the next call be seen, as it would replace "kept".
    fFolders.write("user/Settings/model_trace_monitor.txt", "kept");
    instance.restartModelTraceMonitor(false);
    EXPECT_EQ(fFolders.read("user/Settings/model_trace_monitor.txt"), "kept");
}
