// The resonator blocks ring at the notes they are set to, not an octave below: after an impulse
// the tail's spectrum holds each set note and not its half. (The one resonator's period is
// measured in ResonatorBlocksTest.)
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "FxTestBasics.h"
#include "FxTestSupport.h"

namespace {

using fxtest::kRate;
using fxtest::kTwoPi;

using fxtest::noteHz;

// Power of x at hz through a Hann window (Goertzel).
double powerAt(const std::vector<float>& x, double hz)
{
    const double w = kTwoPi * hz / kRate;
    const double k = 2.0 * std::cos(w);
    double s1 = 0.0, s2 = 0.0;
    const size_t n = x.size();
    for (size_t i = 0; i < n; ++i) {
        const double hann = 0.5 - 0.5 * std::cos(kTwoPi * static_cast<double>(i) / static_cast<double>(n - 1));
        const double s = x[i] * hann + k * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return s1 * s1 + s2 * s2 - k * s1 * s2;
}

struct sPitchCase {
    const char* key;
    fxtest::tRows rows;
    int impulseBatch;          // after any fade-in
    std::vector<double> notes;  // the notes the block is set to
};

class ResonatorPitchTest : public fxtest::cFxGraphFixture {};

TEST_F(ResonatorPitchTest, EveryResonatorRingsAtItsSetNote)
{
    std::vector<double> twelve33, twelve23;
    for (int j = 0; j < 12; ++j) {
        twelve33.push_back(33 + j);
        twelve23.push_back(23 + j);
    }
    const fxtest::tRows quiet = {{"FX_Enable", 1.0f}, {"FX_Decay", 0.97f}, {"FX_Level", 1.0f}, {"FX_Dampen", 0.0f},
                                 {"FX_Soften", 0.0f}};
    auto with = [&](fxtest::tRows more) {
        fxtest::tRows rows = quiet;
        rows.insert(rows.end(), more.begin(), more.end());
        return rows;
    };
    const sPitchCase cases[] = {
        {"cReso1", with({{"FX_Tuning", 0.5f + 12.0f / 72.0f}, {"FX_StereoDetune", 0.5f}}), 4, {45.0}},
        {"cReso1", with({{"FX_Tuning", 0.5f + 27.0f / 72.0f}, {"FX_StereoDetune", 0.5f}}), 4, {60.0}},
        {"cReso1", with({{"FX_Tuning", 0.5f - 6.0f / 72.0f}, {"FX_StereoDetune", 0.5f}}), 4, {27.0}},
        {"cReso12", with({{"FX_HiddenEnable", 1.0f}, {"FX_Transpose", 0.5f}}), 200, twelve33},
        {"cResoX",
         {{"FX_Enable", 1.0f}, {"FX_Decay", 0.97f}, {"FX_Level", 1.0f}, {"FX_ReverbMode", 0.0f}, {"FX_StereoMode", 0.0f}},
         4,
         twelve23},
    };
    for (const sPitchCase& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " from note " + std::to_string(c.notes[0]));
        restart();
        addFx(c.key, "", kRate);
        setRows(c.rows);
        const int64_t impulse = static_cast<int64_t>(c.impulseBatch) * 64;
        fSource->fGen = [impulse](int64_t n, int) { return n == impulse ? 1.0f : 0.0f; };
        std::vector<float> out[2];
        runFrames(64 * (c.impulseBatch + 800), out);
        // The tail from 50 ms after the impulse, one second long.
        const size_t start = static_cast<size_t>(impulse) + static_cast<size_t>(0.05f * kRate);
        const std::vector<float> tail(out[0].begin() + static_cast<std::ptrdiff_t>(start),
                                      out[0].begin() + static_cast<std::ptrdiff_t>(start + static_cast<size_t>(kRate)));
        ASSERT_GT(fxtest::peakOf(tail), 1e-4);

        for (double note : c.notes) {
            const double hz = noteHz(note);
            const double atNote = powerAt(tail, hz), atHalf = powerAt(tail, hz / 2.0);
            EXPECT_GT(atNote, 10.0 * atHalf) << "note " << note << ": " << atNote << " at " << hz << " Hz, " << atHalf
                                             << " at half";
        }
    }
}

}  // namespace
