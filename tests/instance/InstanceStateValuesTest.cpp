// Values from a damaged project or a careless host: a restored state, host automation and
// script writes never put a non-finite or out-of-range value into the audio or back to the
// host.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "InstanceHostTestSupport.h"
#include "ProductConstants.h"
#include "instance/StateAppFixture.h"

using namespace instancetest;
using PlugWrap::tStateMap;

namespace {

constexpr int kBlocks = 8;
constexpr float kBound = 16.0f;

// The saved text with its first digit made a 9, as one flipped byte in a project file does
// ("0.757982314" gives "9.757982314").
std::string flipFirstDigit(std::string text) {
    for (char& c : text)
        if (c >= '0' && c <= '9') {
            c = '9';
            break;
        }
    return text;
}

class InstanceStateValuesTest : public InstanceHostTest {
protected:
    cPelmorInstance& bootApp() {
        statefixture::writeApp([this](const std::string& path, const char* text) { fFolders.write(path, text); });
        cPelmorInstance& instance = boot();
        instance.prepare(0, 2, statefixture::kRate, statefixture::kBlockFrames);
        return instance;
    }
    std::vector<std::string> paramNames() {
        std::vector<std::string> names;
        for (int i = 0; i < fInstance->getParamCount(); ++i)
            names.push_back(fInstance->getParamName(i));
        return names;
    }
    // Every host parameter as the host reads it and as the model holds it lies in 0..1.
    void expectParamsInRange(const std::string& what) {
        for (int i = 0; i < fInstance->getParamCount(); ++i) {
            const std::string name = fInstance->getParamName(i);
            const float host = fInstance->getParam(i);
            const float model = value(name);
            EXPECT_TRUE(host >= 0.0f && host <= 1.0f) << what << ": host reads " << name << " = " << host;
            EXPECT_TRUE(model >= 0.0f && model <= 1.0f) << what << ": model holds " << name << " = " << model;
            EXPECT_TRUE(fInstance->getParamDefault(i) >= 0.0f && fInstance->getParamDefault(i) <= 1.0f) << what;
        }
    }
    void expectSafeAudio(const statefixture::sRender& out, const std::string& what) {
        EXPECT_EQ(out.nonFinite, 0) << what << " (peak of the finite samples " << out.peak << ")";
        EXPECT_LT(out.peak, kBound) << what;
    }
    statefixture::cPlayer fPlayer;
};

TEST_F(InstanceStateValuesTest, TheFixtureSoundsWithItsDefaults) {
    cPelmorInstance& instance = bootApp();
    ASSERT_TRUE(instance.isBooted()) << (fAlerts.texts.empty() ? "" : fAlerts.texts[0]);
    ASSERT_EQ(paramNames(), (std::vector<std::string>{"Master Volume", "Synth Volume", "Synth Pan", "Synth Mute",
                                                      "Room Reverb"}));
    const statefixture::sRender out = fPlayer.play(instance, kBlocks);
    EXPECT_TRUE(out.sounded);
    EXPECT_EQ(out.nonFinite, 0);
    EXPECT_GT(out.peak, 0.05f);
    EXPECT_LT(out.peak, 2.0f);
}

// Each host parameter of a well-formed saved state replaced by a damaged text.
TEST_F(InstanceStateValuesTest, DamagedStateValuesKeepTheDefaultOrAreClampedAndPlayFinite) {
    struct sDamage {
        const char* what;
        bool finite;    // false: the parameter keeps its default
        float clamped;  // the value it reads as when finite
    };
    const sDamage damages[] = {
        {"nan", false, 0.0f}, {"inf", false, 0.0f}, {"-inf", false, 0.0f},
        {"1e30", true, 1.0f}, {"-5", true, 0.0f},   {"flipped digit", true, 1.0f},
    };
    bootApp();
    const std::vector<std::string> names = paramNames();
    for (size_t p = 0; p < names.size(); ++p) {
        for (const sDamage& d : damages) {
            const std::string what = names[p] + " = " + d.what;
            SCOPED_TRACE(what);
            cPelmorInstance& instance = bootApp();
            ASSERT_TRUE(instance.isBooted());
            const int index = static_cast<int>(p);
            const float defaultValue = instance.getParam(index);
            tStateMap state;
            instance.getState(state);
            ASSERT_EQ(state.at("StateProductName"), getPluginName());
            std::string& text = state.at(names[p]);
            text = std::string(d.what) == "flipped digit" ? flipFirstDigit(text) : std::string(d.what);
            instance.setState(state);
            EXPECT_EQ(value("SetStateCounter"), 1.0f) << "the state was not applied";

            EXPECT_EQ(instance.getParam(index), d.finite ? d.clamped : defaultValue);
            expectParamsInRange(what);
            expectSafeAudio(fPlayer.play(instance, kBlocks), what);
        }
    }
}

// A non-finite value keeps the default, with a trace line that names the row and the text.
TEST_F(InstanceStateValuesTest, ANonFiniteStateValueIsTraced) {
    cPelmorInstance& instance = bootApp();
    tStateMap state;
    instance.getState(state);
    state["Synth Volume"] = "-nan";
    cTraceCapture trace;
    instance.setState(state);
    EXPECT_NE(trace.find("Synth Volume: \"-nan\""), "") << "no trace of the value that was not used";
    EXPECT_EQ(value("Synth Volume"), 0.7579823f);
}

// A text that does not start with a number where a number belongs refuses the state whole:
// the host is told (checkState names the key) and no setting changes. Numbers too large for
// a float, NaN and infinity are numbers, handled as above.
TEST_F(InstanceStateValuesTest, AStateWithATextThatIsNoNumberIsRefusedWhole) {
    struct sCase {
        const char* text;
        bool taken;
    };
    const sCase cases[] = {
        {"xxxxxxxxxxx", false}, {"", false},     {"- 1", false},  {"\x01\xff", false}, {"e5", false},
        {"1e999", true},        {"-nan", true},  {" 0.5", true},  {".5", true},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.text);
        cPelmorInstance& instance = bootApp();
        tStateMap state;
        instance.getState(state);
        const float pan = value("Synth Pan");
        state["Synth Pan"] = "0.125";
        state["Master Volume"] = c.text;
        std::string error;
        EXPECT_EQ(instance.checkState(state, error), c.taken);
        instance.setState(state);
        if (c.taken) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(value("SetStateCounter"), 1.0f);
            EXPECT_EQ(value("Synth Pan"), 0.125f);
            continue;
        }
        std::string shown = c.text;
        for (char& ch : shown)
            if (static_cast<unsigned char>(ch) < 32 || static_cast<unsigned char>(ch) > 126)
                ch = '?';
        EXPECT_EQ(error, "setStateInformation Failed, \"Master Volume\" is not a number: \"" + shown + "\"");
        EXPECT_EQ(value("SetStateCounter"), 0.0f) << "the state was applied";
        EXPECT_EQ(value("Synth Pan"), pan);
    }
}

// The host's automation: a non-finite value is ignored, any other is clamped to 0..1.
TEST_F(InstanceStateValuesTest, HostAutomationOutsideTheRangeIsClampedAndNonFiniteIgnored) {
    const float inf = std::numeric_limits<float>::infinity();
    struct sCase {
        float sent;
        bool ignored;
        float stored;
    };
    const sCase cases[] = {
        {std::nanf(""), true, 0.0f}, {inf, true, 0.0f},   {-inf, true, 0.0f},  {1e30f, false, 1.0f},
        {-5.0f, false, 0.0f},        {1.5f, false, 1.0f}, {1.0f, false, 1.0f}, {0.0f, false, 0.0f},
    };
    cPelmorInstance& instance = bootApp();
    ASSERT_TRUE(instance.isBooted());
    for (int i = 0; i < instance.getParamCount(); ++i) {
        for (const sCase& c : cases) {
            const std::string what = std::string(instance.getParamName(i)) + " <- " + std::to_string(c.sent);
            SCOPED_TRACE(what);
            instance.setParam(i, 0.375f);
            instance.setParam(i, c.sent);
            EXPECT_EQ(instance.getParam(i), c.ignored ? 0.375f : c.stored);
            expectParamsInRange(what);
            expectSafeAudio(fPlayer.play(instance, 2), what);
        }
        instance.setParam(i, 0.5f);
    }
}

// A script or the GUI may write anything into a host parameter's row: what the host reads
// back, and what it is told, stays in 0..1.
TEST_F(InstanceStateValuesTest, ScriptValuesReachTheHostClamped) {
    cPelmorInstance& instance = bootApp();
    ASSERT_TRUE(instance.isBooted());
    set("AlwaysPushAutomationToHost", 1.0f);
    const int index = indexOf("Synth Pan");
    struct sCase {
        float written;
        float read;
    } cases[] = {{7.0f, 1.0f}, {-2.0f, 0.0f}, {std::numeric_limits<float>::infinity(), 1.0f}, {0.25f, 0.25f}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.written);
        fHost.edits.clear();
        set("Synth Pan", c.written);
        EXPECT_EQ(instance.getParam(index), c.read);
        EXPECT_EQ(fHost.edits, (std::vector<cRecordingHost::sEdit>{{'b', index, 0.0f}, {'s', index, c.read},
                                                                   {'e', index, 0.0f}}));
    }
    // In a gesture of the GUI, and the automation mirror pushed back.
    const int32_t panRow = row("Synth Pan");
    fHost.edits.clear();
    instance.beginEditAutomationParam(panRow);
    instance.setEditAutomationParam(panRow, 3.0f);
    instance.endEditAutomationParam(panRow);
    EXPECT_EQ(fHost.edits, (std::vector<cRecordingHost::sEdit>{{'b', index, 0.0f}, {'s', index, 1.0f},
                                                               {'e', index, 0.0f}}));
}

}  // namespace
