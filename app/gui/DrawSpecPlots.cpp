// The draw-spec records that plot rows of the Model store or synthesise a picture.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "DrawSpec.h"
#include "DrawText.h"
#include "LogUtils.h"
#include "MidiPlayerData.h"
#include "Model.h"
#include "platform/PlugWrap/PlugWrap.h"
#include "platform/audio/Transient/TransientAnalysis.h"

using namespace drawspec;

namespace {

// Widest plot drawn; wider ones are taken as script errors and skipped.
constexpr int32_t kMaxPlotColumns = 1 << 16;
// Beat-grid marks drawn at most.
constexpr double kMaxGridMarks = 65536.0;

bool validRow(const Model::iStore& store, int32_t row) { return row >= 0 && row < store.getObjectCount(); }

// The row's raw data as row indices; false when one at positions first .. end - 1 that the
// data holds is not a row.
bool readIndexRows(Model::iStore& store, int32_t row, size_t first, size_t end, std::vector<int32_t>& out) {
    // out receives the whole record, but only positions first to end - 1 are checked, so callers
    // must not use entries at or beyond end as rows. A record shorter than end is no failure;
    // callers test the size themselves.
    Model::getRawDataRecords(store, row, out);
    const size_t n = std::min(end, out.size());
    for (size_t k = first; k < n; ++k)
        if (!validRow(store, out[k]))
            return false;
    return true;
}

void specFillRect(sdBitmap& canvas, float x, float y, float w, float h, uint32_t colour, float alpha) {
    canvas.fillRect({toInt(x), toInt(y), toInt(w), toInt(h)}, colour, sdBlendColorMask, toAlpha(alpha));
}

// A filled triangle pointing right.
void specTriangle(sdBitmap& canvas, float x, float y, float w, float h, uint32_t colour, float alpha) {
    canvas.beginPath();
    canvas.moveTo(x, y - h * 0.5f);
    canvas.lineTo(x, y + h * 0.5f);
    canvas.lineTo(x + w, y);
    canvas.fillPath(colour, sdBlendColorMask, toAlpha(alpha) & 0xFF);
}

// Maps decibels linearly so that floor, expected negative, gives 0 and 0 dB gives 1. With a floor
// of -60, v = 0.1 is -20 dB and gives 40 / 60 = 0.67. An amplitude of 0 has a logarithm of minus
// infinity and lands on the floor; the cap at 10 dB lets loud values rise slightly above 1.
float amplitudeToDbScale(float v, float floor) {
    const float d = 20.0f * std::log10(v);
    const float m = d < floor ? floor : std::min(d, 10.0f);
    return (m + std::fabs(floor)) / std::fabs(floor);
}

// Five ramps, each 0.2 wide, run the colour from black through blue (0.2), magenta (0.4), red
// (0.6) and yellow (0.8) to white (1.0). At 0.5 red is full, green is 0 and blue has fallen to
// half.
uint32_t levelToHeatColour(float v) {
    const auto ramp = [v](float a, float b) { return v < a ? 0.0f : v > b ? 1.0f : (v - a) * 5.0f; };
    const auto channel = [](float value) { return uint32_t(toInt(value * 255.0f)) & 0xFF; };
    const float red = ramp(0.2f, 0.4f), green = ramp(0.6f, 0.8f);
    const float blue = ramp(0.0f, 0.2f) - ramp(0.4f, 0.6f) + ramp(0.8f, 1.0f);
    return channel(red) << 16 | channel(green) << 8 | channel(blue);
}

// Bends the range 0 to 1 while keeping both ends fixed; an input of 0.5 comes out as c. With c =
// 0.75, 0.5 gives 0.375 / 0.5 = 0.75, and with c = 0.5 the function returns y unchanged.
float bias(float y, float c) { return y * c / ((2.0f * c - 1.0f) * y + 1.0f - c); }

// Stays below 1 because callers add the result to a whole type number, which a fraction of 1 would
// change. The self-comparison fails only for NaN, which becomes 0.
float clampFrac(float v) { return v == v ? std::clamp(v, 0.0f, 0.9999f) : 0.0f; }

// One column of a mirrored peak plot around centre, with gradient connectors to the column
// drawn before (prev); returns this column's amplitude.
int32_t peakColumn(sdBitmap& canvas, int32_t col, int32_t centre, int32_t amp, int32_t prev, uint32_t colour,
                   int32_t mode, int32_t alpha) {
    // A silent column is a single pixel and returns 0, so the next column fades in from the centre
    // line.
    if (amp == 0) {
        canvas.fillRect({col, centre, 1, 1}, colour, mode, alpha);
        return 0;
    }
    // The part shared with the previous column is solid and the difference fades outwards. For amp
    // 10 and prev 6, the solid block spans 6 either side of centre and a 4-pixel gradient
    // continues to 10 above and below. A falling peak gives the same picture, since hi is then
    // prev.
    const int32_t hi = std::max(amp, prev), lo = std::min(amp, prev);
    const int32_t d = hi - lo;
    if (d > 0) {
        canvas.fillGradient({col, centre - hi, 1, d}, colour, mode, 0, alpha);
        canvas.fillGradient({col, centre + hi - d, 1, d}, colour, mode, alpha, 0);
    }
    canvas.fillRect({col, centre - lo, 1, 2 * lo}, colour, mode, alpha);
    return amp;
}

}  // namespace

// ---- 1012 spectrum

void cSynthSpectrum::buildNoiseTable() {
    // The table holds six rows of 500 entries, each row a smoother version of the one before. Row
    // 0 is random between -0.5 and 0.5, with its first 15 entries left at 0.
    std::fill(std::begin(fNoise), std::end(fNoise), 0.0f);
    cSpecRandom random(666);
    for (int32_t e = 15; e < 500; ++e)
        fNoise[e] = float(random.next() % 20001) * 0.00005f - 0.5f;
    for (int32_t r = 1; r <= 5; ++r) {
        float* row = fNoise + 500 * r;
        const float* prev = fNoise + 500 * (r - 1);
        // The averaging window grows by 5 entries per row, from 5 in row 1 to 25 in row 5. Entry e
        // averages the j entries that start at e - half, and sum is slid along instead of being
        // added up afresh.
        const int32_t j = 5 * r, half = j / 2;
        float sum = 0.0f;
        for (int32_t e = 0; e < j; ++e)
            sum += prev[e];
        // The window does not fit around the first half entries, so they are copied. The last half
        // entries of the row keep the 0 from the initial fill.
        for (int32_t e = 0; e < half; ++e)
            row[e] = prev[e];
        for (int32_t e = half; e <= 499 - half; ++e) {
            float v = sum * 1.4f / float(j);
            // Mixes some of the previous row's detail back in, with a weight falling from about
            // 0.5 at the left to nearly 0 at the right, so smoothing is strongest at the right
            // end.
            v = v + (float(500 - e) * 0.5f * 0.002f) * (prev[e] - v);
            row[e] = v;
            // The window's last step reads the first entry of this row (already a copy).
            sum = sum - prev[e - half] + prev[e - half + j];
        }
    }
    fInitialised = true;
}

// Fills the profile with a falling envelope roughened by the noise table. It needs buildNoiseTable
// to have run, and buildCurve then reads the result, so it must come before that call. When the
// offset z reaches N, count is not positive and the profile stays all 0, which also avoids the
// division by N = 0.
void cSynthSpectrum::buildProfile(int32_t points, float roll2, float smooth, float damp, int32_t variant) {
    std::fill(std::begin(fProfile), std::end(fProfile), 0.0f);
    const auto unit = [](float v) { return v == v ? std::clamp(v, 0.0f, 1.0f) : 0.0f; };
    roll2 = unit(roll2);
    smooth = unit(smooth);
    const int32_t N = std::clamp(points, 0, kPoints - 1);
    const int32_t z = int32_t(roll2 * 80.0f);
    // The factor is just under 5 so that f is at most 4 and row f + 1 still exists for the blend.
    // With smooth = 0.5, s is 2.49995, which mixes rows 2 and 3 about equally.
    const float s = smooth * 4.9999f;
    const int32_t f = int32_t(s);
    const float fr = s - float(f);
    // The low two bits of variant pick one of four starting columns, 141, 109, 77 or 45, giving
    // different noise from the same table.
    const int32_t start = f * 500 + 141 - 32 * (variant & 3);
    const int32_t count = std::min(N - z, kTableSize - start);
    // A larger damp makes the profile fall off more slowly: with damp = 0.5, l is 0.2 and the
    // envelope has halved by i = 5. Values too small to divide by, and NaN, are replaced by 1.
    const float l = 0.1f / (damp >= 1e-7f ? damp : 1.0f);
    // Reads past the table (highest smoothing) see 0.
    const auto noise = [this](int32_t k) { return k < kTableSize ? fNoise[k] : 0.0f; };
    for (int32_t i = 0; i < count; ++i) {
        float t = noise(start + i) + (noise(start + i + 500) - noise(start + i)) * fr;
        // Fades the noise in over the first ten points, so the profile begins at exactly 0.9
        // whatever the variant.
        if (i < 10)
            t = t * float(i) * 0.1f;
        fProfile[z + i] = (t * 0.34f + 0.9f) / (float(i) * l + 1.0f) * float(N - i) / float(N);
    }
}

// Adds up to 100 partials, each a narrow peak blended with a copy of the profile. Contributions c
// are summed as c / (1 - c) and converted back at the end, so overlaps approach a ceiling instead
// of growing without limit. One contribution of 0.35 ends as 0.5, and two of them at the same
// point end as about 0.74.
void cSynthSpectrum::buildCurve(int32_t points, float mix, float pitch, float decay, float oddOffset) {
    std::fill(std::begin(fCurve), std::end(fCurve), 0.0f);
    const int32_t N = std::clamp(points, 0, kPoints - 1);
    // Points outside the curve (left of 0 with a large negative odd offset) are dropped.
    const auto add = [this](int64_t k, float c) {
        if (k >= 0 && k < kPoints)
            fCurve[k] = fCurve[k] + c / (1.0f - c);
    };
    // Up to mix = 0.5 the profile weight G rises from 0 to 1 while tonal stays 1; beyond that G
    // stays 1 and tonal falls to 0. At 0.75, G is 1 and tonal 0.5. The narrow peaks are scaled by
    // 1 - G, so they are gone from 0.5 on.
    const float tonal = mix >= 0.5f ? 2.0f - 2.0f * mix : 1.0f;
    const float G = mix > 0.5f ? 1.0f : 2.0f * mix;
    const float P2 = pitch * pitch;
    // Partials lie 160 * H points apart, from 4 to 160; pitch = 0.5 gives 40. Below the lower
    // limit the spacing stops shrinking and the decay steepens instead, from decay at the limit to
    // its square at pitch 0, without a jump where the two cases meet.
    const float H = std::clamp(P2, 0.025f, 1.0f);
    const float I = P2 < 0.025f ? decay * (decay - 40.0f * P2 * decay + 40.0f * P2) : decay;
    for (int32_t j = 0; j < 100; ++j) {
        // Odd partials shift by oddOffset - 0.5 of the spacing, so 0.5 leaves them evenly placed.
        const float P = (j & 1) ? float(j) + oddOffset - 0.5f : float(j);
        const float Q = P * 1000.0f * 0.16f * H + 10.0f;
        // Written as a negation so that a NaN position ends the loop too.
        if (!(Q < float(N)))
            break;
        // Skipping here also keeps the conversion of Q to an integer within range for extreme
        // offsets.
        if (Q < -2.0f * kPoints)
            continue; // every point of this partial lies left of the curve
        const int32_t q = int32_t(Q);
        const float fq = Q - float(q);
        float O = 0.0f;
        if (j >= 1) {
            // Partial 1 has exponent 0 and so keeps full strength whatever its offset. With I =
            // 0.5, tonal 1 and no odd shift, partials 1, 2 and 3 get 0.9, 0.45 and 0.225.
            O = std::pow(I, j == 1 ? 0.0f : P - 1.0f) * tonal * 0.9f;
            // The peak covers three points, with its outer two weighted by the fraction of Q, so
            // it glides as the pitch changes. At Q = 50.25, point 49 gets 0.75 of U, point 50 all
            // of it and point 51 gets 0.25.
            const float U = (1.0f - G) * O;
            add(int64_t(q) - 1, (1.0f - fq) * U * 0.7f);
            add(q, U * 0.7f);
            add(int64_t(q) + 1, U * fq * 0.7f);
        }
        // The profile is repeated from the first eight partials only, its weight falling from 7/8
        // at partial 1 to 1/8 at partial 7. Partial 0 has no peak of its own and carries the
        // profile at weight G. For a negative q the start of the profile is cut off.
        if (j < 8) {
            const float R = j == 0 ? G : O * G * float(8 - j) * 0.125f;
            for (int64_t k = std::max<int64_t>(q, 0); k < N && k - q < kPoints; ++k)
                add(k, R * fProfile[k - q] * 0.7f);
        }
    }
    for (float& v : fCurve) {
        // Turns the sum back with v / (v + 1) and divides by the 0.7 applied to the contributions.
        // A sum that overflowed, as when c reaches 1, would come out as NaN and is set to 0.
        v = v * 1.4285715f / (v + 1.0f);
        if (!std::isfinite(v))
            v = 0.0f;
    }
}

void cDrawSpecInterpreter::drawSpectrum(sContext& c, const float* op) {
    const float x = op[1], y = op[2], w = op[3], h = op[4];
    // The negated test also rejects a NaN width. An infinite width passes but is limited to 499
    // below; the height has no such limit, so it must be finite.
    if (!(w >= 1.0f) || !std::isfinite(h))
        return;
    // The noise table does not depend on the record, so it is built on first use and kept for
    // later draws.
    if (!fSpecDrawer.isInitialised())
        fSpecDrawer.buildNoiseTable();
    const int32_t N = int32_t(std::min(w, 499.0f));
    fSpecDrawer.buildProfile(N, op[9] * op[9], op[10], op[11], toInt(op[12]));
    fSpecDrawer.buildCurve(N, op[5], op[6], op[7], op[8]);
    const int32_t pw = std::min(int32_t(std::min(w, 499.0f) - 8.0f), 499);
    const int32_t ph = toInt(h - 8.0f);
    sdRect saved;
    c.surface.getClip(saved);
    c.surface.intersectClip({toInt(x + 4.0f), toInt(y + 4.0f), pw, ph});
    // The area reaches one row beyond the clip at the top and at the bottom.
    const sdRect area{toInt(x + 4.0f), toInt(y + 3.0f), pw, ph + 2};
    // Value v at ph * v above the area's bottom.
    const float divisor = ph != 0 ? -1.0f / float(ph) : -1.0f;
    const float offset = float(ph + 2);
    const float* curve = fSpecDrawer.getCurve();
    c.surface.drawValueCurve(true, area, ph != 0 ? divisor : -1e30f, 0.0f, offset, curve, N, toColour(op[13]), 0,
                             toAlpha(op[14]));
    c.surface.drawValueCurve(false, area, ph != 0 ? divisor : -1e30f, 0.0f, offset, curve, N, toColour(op[15]), 0,
                             toAlpha(op[16]));
    c.surface.setClip(saved);
}

// ---- 1015 MIDI marks

void cDrawSpecInterpreter::drawMidiMarks(sContext& c, const float* op) {
    Model::iStore* store = c.res.getStore();
    const int32_t row = toInt(op[8]);
    if (!store || !validRow(*store, row))
        return;
    std::vector<PlugWrap::cMidiEvent> events;
    Model::getRawDataRecords(*store, row, events);
    const float x = op[1], y = op[2], w = op[3], h = op[4], length = op[7], size = op[10];
    const uint32_t colour = toColour(op[5]);
    const float alpha = op[6];
    const int32_t style = toInt(op[9]);
    if (events.empty() || length * 4.0f == 0.0f)
        return;
    // Event times are divided by 1920 ticks per unit of length: with length 1, an event at 480
    // sits a quarter of the way across.
    const float L = length * 1920.0f;
    // The fraction at which the last 4 pixels begin, 0.98 for a width of 200. Marks from there on
    // are drawn as a bar held at this position, so that one at p = 1 still fits inside the plot.
    const float E = 1.0f - 4.0f / w;
    for (const PlugWrap::cMidiEvent& e : events) {
        // The low four bits are the channel, so note-on events of every channel are drawn.
        if ((e.status & 0xF0) != 0x90)
            continue;
        const float p = float(e.time) / L;
        if (p > 1.0f)
            continue;
        const float velocity = float(e.data2);
        // Velocity moves the opacity between half and all of alpha, so soft notes remain visible.
        const float a = (0.5f + velocity * 0.5f / 127.0f) * alpha;
        const int32_t r = noteToDrumRow(e.data1);
        if (style == 0) {
            if (p < E)
                specTriangle(c.surface, x + p * w, y + (float(r) + 0.5f) * h / 6.0f, w * 0.02f, h / 6.0f, colour, a);
            else
                specFillRect(c.surface, x + E * w, y + float(r) * h / 6.0f, 4.0f, h / 6.0f, colour, a);
            continue;
        }
        // In the other styles height shows velocity, with 127 at the top, and the drum row selects
        // only the shape of the mark.
        const float X = x + p * w, Y = y + (1.0f - velocity / 127.0f) * h;
        if (r == 5) {
            c.surface.drawEllipse(X, Y, 0.7f * size, 0.7f * size, colour, sdBlendColorMask, toAlpha(a), -1.0f, -1);
            // The smaller opaque ellipse in colour 0 covers the middle of the first one and leaves
            // a ring, so it must be drawn second.
            c.surface.drawEllipse(X, Y, 0.5f * size, 0.5f * size, 0, sdBlendColorMask, 255, -1.0f, -1);
        } else if (r == 4) {
            const float s = 0.6f * size;
            c.surface.beginThickPathAt(X - s, Y - s, 1.6f);
            c.surface.thickLineTo(X + s, Y + s);
            c.surface.thickMoveTo(X + s, Y - s);
            c.surface.thickLineTo(X - s, Y + s);
            c.surface.fillThickPath(colour, sdBlendColorMask, toAlpha(a));
        } else {
            specTriangle(c.surface, X, Y, size, size, colour, a);
        }
    }
}

// ---- 1016 beat grid

void cDrawSpecInterpreter::drawBeatGrid(sContext& c, const float* op) {
    const float x = op[1], y = op[2], w = op[3], h = op[4], length = op[7], swing = op[8];
    const int32_t n = toInt(op[9]);
    const uint32_t colour = toColour(op[5]);
    const int32_t alpha = toAlpha(op[6]);
    // total is the number of steps across the width, and length counts quarters of n steps: n = 16
    // and length = 8 give 32 steps, or two bars. The integer division makes total 0 for n below 4,
    // and nothing is drawn.
    const float total = float(n / 4) * length;
    if (n == 0 || total == 0.0f)
        return;
    // A grid without end, or with more marks than any window shows: n + 1 marks for each of
    // the total / n bars begun.
    if (n < 1 || !(total > 0.0f) || (std::floor(double(total) / n) + 1.0) * (double(n) + 1.0) > kMaxGridMarks) {
        tracePrintf("drawFromFloatSpec: beat grid of %d steps over %g skipped", int(n), double(total));
        return;
    }
    // Swing moves odd steps only. The square keeps its sign through fabs: 0.5 gives no shift, 0.75
    // a quarter step later and 0.25 a quarter step earlier.
    const float sw = 2.0f * (swing - 0.5f);
    const float offset = sw * std::fabs(sw);
    int32_t bar = 0, step = 0;
    for (int32_t guard = 0; guard < 2 * int32_t(kMaxGridMarks); ++guard) {
        const float p = (float(bar) * float(n) + float(step) + ((step & 1) ? offset : 0.0f)) / total;
        // Steps run from 0 to n inclusive, so step n falls where the next bar's step 0 will be
        // drawn wider. The pass that wraps draws nothing, which is why the loop limit is twice the
        // number of marks.
        if (step > n) {
            step = 0;
            ++bar;
        } else {
            const float X = x + p * w;
            if (step == 0)
                c.surface.fillRect({toInt(X - 1.0f), toInt(y), 3, toInt(h)}, colour, sdBlendAuto, alpha);
            else
                c.surface.fillRect({toInt(X), toInt(y), 1, toInt(h)}, colour, sdBlendAuto, alpha);
            ++step;
        }
        // Tested after drawing, so the mark at the right edge is included.
        if (p >= 1.0f)
            break;
    }
}

// ---- 1017 history plot

void cDrawSpecInterpreter::drawHistory(sContext& c, const float* op) {
    Model::iStore* store = c.res.getStore();
    if (!store)
        return;
    const int32_t x = toInt(op[1]), y = toInt(op[2]), w = toInt(op[3]), h = toInt(op[4]);
    const uint32_t colour = toColour(op[5]), colour2 = toColour(op[10]);
    const float alphaF = op[6];
    const int32_t alpha = toAlpha(alphaF);
    const int32_t rowA = toInt(op[7]), rowB = toInt(op[8]), style = toInt(op[9]), rowC = toInt(op[11]);
    const int32_t gainRow = toInt(op[12]), showRow = toInt(op[18]);
    const bool dB = toInt(op[13]) == 1;
    const float floor = op[14], biasC = op[15];
    const int32_t my = toInt(op[16]), mx = toInt(op[17]);

    // mx adds columns at the left, while my is taken off both top and bottom. ws is both the
    // number of columns and the length of the ring that entryOf wraps around, so it must be
    // positive.
    const int32_t xs = x - mx, ws = w + mx, ys = y + my, hs = h - 2 * my;
    const int32_t hh = hs >> 1, cY = ys + hh;
    if (ws <= 0 || ws > kMaxPlotColumns)
        return;
    const bool useB = style != 1, useC = rowC != -1;
    // A row of -1 means that the optional input is absent. Every row is checked before any value
    // is read or the clip is changed.
    if (!validRow(*store, rowA) || (useB && !validRow(*store, rowB)) || (useC && !validRow(*store, rowC)) ||
        (gainRow != -1 && !validRow(*store, gainRow)) || (showRow != -1 && !validRow(*store, showRow)))
        return;

    // Curve values of entries 0 .. ws - 1 (fewer when a history is shorter).
    const int32_t confRows[3] = {rowA, useB ? rowB : -1, useC ? rowC : -1};
    // In each history, record 2 names the row holding the write position and values start at
    // record 3. entries ends up as the shortest length among the histories in use, so an index
    // from entryOf is valid in all of them.
    size_t entries = size_t(ws);
    for (int k = 0; k < 3; ++k) {
        fValues[k].clear();
        if (confRows[k] < 0)
            continue;
        if (!readIndexRows(*store, confRows[k], 2, size_t(ws) + 3, fRows[k]))
            return;
        if (fRows[k].size() < 3) {
            entries = 0;
            continue;
        }
        const size_t have = std::min(fRows[k].size() - 3, size_t(ws));
        entries = std::min(entries, have);
        for (size_t e = 0; e < have; ++e)
            fValues[k].push_back(store->getFloat(fRows[k][3 + e]));
    }
    if (entries == 0 || fRows[0].size() < 3)
        return;
    std::vector<float>&A = fValues[0], &B = fValues[1], &C = fValues[2];
    // The position comes from the first history and is applied to all three, which are therefore
    // read in step.
    const int32_t pos = toInt(store->getFloat(fRows[0][2]));

    const bool gainGiven = gainRow != -1;
    const float gain = gainGiven ? store->getFloat(gainRow) : 0.0f;
    // Style 4 draws B exactly as stored, without gain, decibel scaling or bias.
    const bool shapeB = useB && style != 4;
    if (gainGiven) {
        for (float& v : A)
            v *= gain;
        if (shapeB)
            for (float& v : B)
                v *= gain;
        // C packs a mark type in the whole part and its height in the fraction, so only the
        // fraction may be scaled. With gain 2, 3.25 becomes 3.5, and clampFrac keeps a larger gain
        // from turning type 3 into type 4.
        for (float& v : C) {
            const float t = float(toInt(v));
            v = v >= 0.0f ? t + clampFrac((v - t) * gain) : std::fabs(t) + clampFrac((1.0f - v + t) * gain);
        }
    }
    const bool show = showRow == -1 || store->getFloat(showRow) != 0.0f;
    // Without decibels, a bias of 0.5 would leave the values unchanged, so the pass is skipped. It
    // follows the gain, so the curve is applied to amplified values.
    if (dB || biasC != 0.5f) {
        const auto shape = [&](float v) { return bias(dB ? amplitudeToDbScale(v, floor) : v, biasC); };
        for (float& v : A)
            v = shape(v);
        if (shapeB)
            for (float& v : B)
                v = shape(v);
        for (float& v : C) {
            const float t = float(toInt(v));
            v = t + clampFrac(shape(v - t));
        }
    }

    // Entry shown by column j counted from the newest; -1 when the history lacks it.
    const auto entryOf = [&](int64_t j) {
        // The remainder keeps the sign of its left operand, so it is lifted back into range: with
        // pos 2, ws 100 and j = 5, -3 becomes 97.
        int64_t e = (int64_t(pos) - j) % ws;
        if (e < 0)
            e += ws;
        return e < int64_t(entries) ? int32_t(e) : -1;
    };
    const auto peakOf = [&](int32_t e, bool magnitude) {
        // Takes the larger of the entry and its stored predecessor, so a one-entry peak spans two
        // columns. Entry 0 has no predecessor in the array and uses itself. The magnitude form is
        // halved because it is drawn both above and below the centre.
        const float a0 = A[e > 0 ? e - 1 : e], a1 = A[e];
        const float v = magnitude ? std::fabs(std::max(std::fabs(a0), std::fabs(a1)) * 0.5f) * float(hs)
                                  : std::max(a0, a1) * float(hs);
        // The inner max keeps the upper bound from going below 0, which std::clamp does not allow.
        return std::clamp(toInt(v), 0, std::max(my + hs, 0));
    };
    const bool hasC = !C.empty();

    sdRect saved;
    c.surface.getClip(saved);
    // From here on every path must reach the setClip at the end; an early return would leave the
    // surface clipped to this plot.
    c.surface.intersectClip({x, y, w, h});
    sdBitmap& s = c.surface;

    const auto mirroredPeaks = [&]() {
        int32_t prev = 0;
        for (int32_t j = 0; j < ws; ++j) {
            const int32_t e = entryOf(j);
            if (e < 0) {
                // A gap resets prev, so the column after it does not fade from a peak that is not
                // its neighbour.
                prev = 0;
                continue;
            }
            prev = peakColumn(s, x + w - j, cY, peakOf(e, true), prev, colour, sdBlendColorMask, alpha);
        }
    };
    // A polyline through one point per column, broken where the history has no entry.
    const auto polyline = [&](const std::vector<float>& values, uint32_t col, float width, bool fromBottom) {
        bool started = false;
        s.beginThickPath(width);
        for (int32_t j = 0; j < ws; ++j) {
            const int32_t e = entryOf(j);
            if (e < 0) {
                started = false;
                continue;
            }
            const float px = float(x + w - j);
            // From the bottom, 0 lies on the lower edge and 1 at the centre; otherwise 0 lies at
            // the centre and 1 at the upper edge.
            const float py = fromBottom ? float(cY + hh) - float(hh) * values[e] : float(cY) - float(hh) * values[e];
            if (started)
                s.thickLineTo(px, py);
            else
                s.thickMoveTo(px, py);
            started = true;
        }
        s.fillThickPath(col, sdBlendColorMask, alpha);
    };
    const auto verticals = [&](const std::vector<float>& values, uint32_t col, bool toCentre) {
        s.beginThickPath(1.0f);
        for (int32_t j = 0; j < ws; ++j) {
            const int32_t e = entryOf(j);
            if (e < 0)
                continue;
            const float px = float(x + w - j), v = float(hh) * values[e];
            s.thickMoveTo(px, float(cY) - v);
            s.thickLineTo(px, toCentre ? float(cY) : float(cY) + v);
        }
        s.fillThickPath(col, sdBlendColorMask, alpha);
    };

    switch (style) {
    case 0:
    case 1:
    case 2:
    case 7:
        mirroredPeaks();
        // Style 7 shows C as full-height columns, so the triangles further down leave this style
        // out.
        if (style == 7 && hasC)
            for (int32_t j = 0; j < ws; ++j) {
                const int32_t e = entryOf(j);
                if (e >= 0 && C[e] != 0.0f)
                    s.fillRect({x + w - j, ys, 1, hs}, 0x53CE3E, sdBlendColorMask, 229);
            }
        break;
    case 3:
    case 4:
        verticals(A, colour, false);
        verticals(B, colour2, style == 4);
        break;
    case 5:
        mirroredPeaks();
        polyline(B, colour2, 2.0f, false);
        break;
    case 6: {
        // Oldest at the left, bars mirrored around the bottom line, brightened after marks.
        int32_t prev = 0, glow = 0;
        for (int32_t j = 0; j < ws; ++j) {
            const int32_t entry = entryOf(int64_t(ws - 1) - j);
            if (entry < 0) {
                prev = 0;
                continue;
            }
            if (hasC) {
                const int32_t t = toInt(C[entry]);
                // Any type except 0, 3 and 5 restarts a glow that lasts 20 drawn columns.
                if (t != 0 && t != 3 && t != 5)
                    glow = 20;
            }
            float a = alphaF;
            if (glow > 0) {
                const float f = 0.05f * float(glow);
                // Moves the opacity towards 0.8 along the same curve as bias with c = 0.1. A fresh
                // mark (f = 1) gives 0.8 exactly; ten columns later f is 0.5 and only a tenth of
                // the difference remains, so the flash drops quickly and then tails off.
                a = (f * 0.1f / (1.0f - 0.8f * f - 0.1f)) * (0.8f - alphaF) + alphaF;
                --glow;
            }
            // The base is the bottom line, so the mirrored lower half falls into the margin my and
            // the clip removes the rest.
            prev = peakColumn(s, xs + j, ys + hs, peakOf(entry, false), prev, colour, sdBlendAuto, toAlpha(a));
        }
        break;
    }
    case 8:
    case 9:
        polyline(A, colour, 2.0f, style == 9);
        if (show)
            polyline(B, colour2, 2.0f, style == 9);
        break;
    default:
        break;
    }

    // Marks of C; default marks at 0.8, type 3 opaque, type 5 at the plot's alpha.
    if (hasC && style != 7) {
        // Style 6 measures heights over the whole plot from its bottom line; the others use half
        // the height from the centre. With hh = 50, a type 3 mark with fraction 0.2 sits 10 + 4 =
        // 14 pixels above the centre.
        const float scale = style == 6 ? float(hs) : float(hh);
        const float base = style == 6 ? float(ys + hs) : float(cY);
        for (int32_t j = 0; j < ws; ++j) {
            const int32_t e = entryOf(j);
            if (e < 0 || C[e] == 0.0f)
                continue;
            const int32_t t = toInt(C[e]);
            const float frac = C[e] - float(t);
            const uint32_t markColour = t == 3 ? 0xC72A1A : t == 5 ? colour : 0x53CE3E;
            const float size = (t == 3 || t == 5) ? 4.0f : 5.0f;
            const float markAlpha = t == 3 ? 1.0f : t == 5 ? alphaF : 0.8f;
            const float yoff = scale * frac + size;
            // Counted from the right, this is the same column that style 6 gives the entry when
            // counting from the left at xs.
            const float col = float(x + w - 1 - j);
            specTriangle(s, col + 1.0f, base - yoff, size, size, markColour, markAlpha);
            // Styles 4 and 6 get no mirrored mark below the centre.
            if (style != 4 && style != 6)
                specTriangle(s, col, float(cY) + yoff, 5.0f, 5.0f, markColour, markAlpha);
        }
    }
    s.setClip(saved);
}

// ---- 1018 level bars

void cDrawSpecInterpreter::drawLevelBars(sContext& c, const float* op) {
    Model::iStore* store = c.res.getStore();
    const int32_t row = toInt(op[5]), n = toInt(op[6]);
    if (!store || !validRow(*store, row) || n < 1)
        return;
    std::vector<int32_t>& rows = fRows[0];
    // Levels start at record 2. fRows[0] is scratch space shared with the other plots, so its
    // contents do not outlast a call.
    if (!readIndexRows(*store, row, 2, size_t(n) + 2, rows) || rows.size() < 3)
        return;
    const int32_t x = toInt(op[1]), y = toInt(op[2]), w = toInt(op[3]), h = toInt(op[4]);
    const int32_t gap = toInt(op[7]), style = toInt(op[8]);
    const uint32_t colour = toColour(op[9]);
    // Style 1 advances by barW + gap and draws barW - gap: w = 100, n = 10 and gap = 2 give bars 6
    // wide every 10 pixels. Style 2 sets cells of barW side by side.
    const int32_t barW = toInt(float(w) / float(n)) - gap;
    const int32_t bars = int32_t(std::min<size_t>(size_t(n), rows.size() - 2));
    for (int32_t k = 0; k < bars; ++k) {
        const float v = store->getFloat(rows[size_t(k) + 2]);
        if (style == 1) {
            int32_t bh = toInt(float(h) * v);
            // An even height lets the bar sit evenly around the middle. The top is y plus half of
            // the unused height: h = 100 and v = 0.5 put a 50-pixel bar at y + 25.
            if (bh & 1)
                ++bh;
            const int32_t top = y - toInt((float(h) - float(h) * v) * -0.5f);
            c.surface.fillRect({toInt(float(x) + float(k) * float(barW + gap)), top, barW - gap, bh}, colour,
                               sdBlendAuto, toAlpha(v));
        } else if (style == 2) {
            c.surface.fillRect({toInt(float(x) + float(k) * float(barW)), y, barW, h}, levelToHeatColour(v),
                               sdBlendAuto, 229);
        }
    }
}

// ---- 1019 sample analysis

void cDrawSpecInterpreter::drawSampleAnalysis(sContext& c, const float* op) {
    Model::iStore* store = c.res.getStore();
    if (!store)
        return;
    const int32_t x = toInt(op[1]), y = toInt(op[2]), w = toInt(op[3]), h = toInt(op[4]);
    const uint32_t colour = toColour(op[5]), markColour = toColour(op[7]);
    const int32_t alpha = toAlpha(op[6]), markAlpha = toAlpha(op[8]);
    const int32_t waveRow = toInt(op[9]), transRow = toInt(op[10]);
    if ((waveRow != -1 && !validRow(*store, waveRow)) || (transRow != -1 && !validRow(*store, transRow)))
        return;

    if (waveRow != -1) {
        std::vector<float>& wave = fValues[0];
        Model::getRawDataRecords(*store, waveRow, wave);
        const int32_t centre = y + (h >> 1) - 10;
        const int64_t count = std::min<int64_t>(std::max(w, 0), int64_t(wave.size()));
        int32_t prev = 0;
        // Columns run from right to left, so prev is the neighbour on the right. An amplitude
        // above h is drawn as a single dot, like silence, and resets prev.
        for (int64_t index = count - 1; index >= 0; --index) {
            const int32_t col = x + int32_t(index);
            const int32_t amp = toInt(std::fabs(wave[size_t(index)] * 0.5f) * float(h - 20));
            if (amp == 0 || amp > h) {
                c.surface.fillRect({col, centre, 1, 1}, colour, sdBlendColorMask, alpha);
                prev = 0;
            } else {
                prev = peakColumn(c.surface, col, centre, amp, prev, colour, sdBlendColorMask, alpha);
            }
        }
    }

    if (transRow == -1)
        return;
    std::vector<cTransientInfo> hits;
    Model::getRawDataRecords(*store, transRow, hits);
    if (hits.empty())
        return;
    // The largest centroid is taken over all hits, including those the thresholds drop, so the
    // printed ratios do not change when a threshold moves.
    float maxC = 0.0f;
    for (const cTransientInfo& t : hits)
        maxC = std::max(maxC, t.spectralCentroid);
    const bool details = toInt(op[14]) != 0;
    const sdFont* font = c.res.getDefaultFont();
    for (const cTransientInfo& t : hits) {
        // A hit must exceed all three thresholds; the negated form also drops hits with a NaN in
        // any of them.
        if (!(t.transVal > op[11] && t.peakVal > op[12] && t.fpEnergy > op[13]))
            continue;
        const double at = double(w) * t.samplePosFrac + double(x);
        // Converting a NaN or an out-of-range double to an integer is undefined. The limit also
        // leaves room for the small offsets added to X below.
        const int32_t X = at == at ? int32_t(std::clamp(at, -double(1 << 28), double(1 << 28))) : 0;
        c.surface.fillRect({X, y, 1, h}, markColour, sdBlendColorMask, markAlpha);
        if (!details)
            continue;
        for (int32_t k = 0; k < 9; ++k) {
            // The nine fingerprint bars stand on the bottom edge two pixels apart, each at least 1
            // pixel high so that empty bands still show.
            const int32_t hk = std::max(toInt(float(h) * t.fingerPrint[k] * 0.25f), 1);
            c.surface.fillRect({X + 1 + 2 * k, y + h - hk, 1, hk}, colour, sdBlendColorMask, markAlpha);
        }
        if (!font || !font->usable())
            continue;
        char text[64];
        const auto print = [&text](float v, int precision) {
            // to_chars writes no terminator, so one byte of the buffer is held back for it. If the
            // number does not fit, the text becomes empty.
            const auto r = std::to_chars(text, text + sizeof text - 1, v, std::chars_format::fixed, precision);
            *(r.ec == std::errc() ? r.ptr : text) = '\0';
        };
        print(t.spectralCentroid / maxC, 3);
        c.surface.drawTextAt(text, font, X + 20, y + h - 1, colour, 0, 0, sdBlendColorMask, 255);
        print(t.fpEnergy, 2);
        c.surface.drawTextAt(text, font, X + 20, y + h - 10, colour, 0, 0, sdBlendColorMask, 255);
    }
}

// ---- 1020 radial plot

void cDrawSpecInterpreter::drawRadialPlot(sContext& c, const float* op) {
    Model::iStore* store = c.res.getStore();
    const int32_t n = toInt(op[10]), mode = toInt(op[11]);
    const int32_t rowA = toInt(op[8]), rowB = toInt(op[9]);
    if (!store || n < 1 || !validRow(*store, rowA) || (mode == 1 && !validRow(*store, rowB)))
        return;
    const int32_t x = toInt(op[1]), y = toInt(op[2]), w = toInt(op[3]), h = toInt(op[4]);
    const float width = op[5];
    const uint32_t colour = toColour(op[6]);
    const int32_t alpha = toAlpha(op[7]);
    const int32_t cx = (w + 1) / 2 + x, cy = (h + 1) / 2 + y;
    const float r = float(h) * 0.5f;
    // Mode 1 places its two curves an eighth of the width either side of the centre; a mode other
    // than 0 and 1 draws only the left one.
    const int32_t o = (w + 4) / 8;
    const auto curve = [&](int32_t row, float xc) {
        std::vector<int32_t>& rows = fRows[0];
        if (!readIndexRows(*store, row, 0, size_t(n), rows) || rows.empty())
            return;
        const int32_t count = int32_t(std::min<size_t>(size_t(n), rows.size()));
        const float v0 = store->getFloat(rows[0]);
        c.surface.beginThickPathAt(xc, float(cy) + r * v0, width);
        for (int32_t k = 1; k < count; ++k) {
            const float v = store->getFloat(rows[size_t(k)]);
            // The angle starts straight down and turns first to the right, so k = n / 4 points
            // right. It is divided by n rather than count: a short row covers only part of the
            // circle, and the closing line joins its last point to the first.
            const double theta = 2.0 * M_PI * double(k) / double(n);
            c.surface.thickLineTo(xc + float(std::sin(theta)) * r * v, float(cy) + float(std::cos(theta)) * r * v);
        }
        c.surface.thickLineTo(xc, float(cy) + r * v0);
        c.surface.fillThickPath(colour, sdBlendColorMask, alpha);
    };
    if (mode == 0) {
        curve(rowA, float(cx));
    } else if (mode == 1) {
        curve(rowA, float(cx - o));
        curve(rowB, float(cx + o));
    } else {
        curve(rowA, float(cx - o));
    }
}
