// Random relation sets spread over several spec rows, queued and direct mixed, each derived
// row written by one relation from rows below it: after any sequence of writes and syncs,
// every derived row holds what a plain evaluation of its relation over the current rows
// gives.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "ModelSync.h"
#include "RelationOps.h"
#include "RelationTestSupport.h"

using reltest::fixed;
using reltest::hex;

namespace {

// Rows 0 and 1 belong to the store itself, so the value rows begin at 2.
constexpr int32_t kFirst = 2;
// Has to stay at or below cRowStore::kRows (96), since only rows under that are created as the
// numbered float rows used here.
constexpr int32_t kLast = 80;  // value rows kFirst .. kLast - 1
constexpr int kSpecs = 4;

// Even rows have a linear taper (S reads them), odd rows a value list (U writes them).
const char* const kLinearMeta = "{ 0, 0, -2, 3 }";
const char* const kListMeta = "{ 0, 28, 0, 1\"A,0\nB,0.5\nC,1\nD,2\"";

// One relation in neutral form: text() turns it into spec text and evaluate() computes it
// directly, so both must agree on the order of in, out and num.
struct Rel {
    char kind;
    bool direct;
    std::vector<int32_t> in;   // in text order of the rows read
    std::vector<int32_t> out;  // rows written
    std::vector<float> num;    // numbers in text order
};

// The relations are split over the specs, but derived is shared by all of them, so no row gets two
// writers even across specs.
struct RelSet {
    std::vector<Rel> rels[kSpecs];
    std::vector<bool> derived = std::vector<bool>(kLast, false);
};

// Rounding goes down, so a result can fall just under lo: 0.1 × 65536 = 6553.6 becomes 6553, which
// fixed() writes as 1999.
float pick(std::mt19937& rng, float lo, float hi) {
    // On the 16.16 grid, so the text carries the number exactly.
    const float v = std::uniform_real_distribution<float>(lo, hi)(rng);
    return std::floor(v * 65536.0f) / 65536.0f;
}

// Builds relations without cycles: every input row is lower than every output row of the same
// relation. An input may still become the output of a relation drawn later, so the order in a spec
// need not follow the order of dependency.
RelSet makeModel(std::mt19937& rng) {
    RelSet m;
    const int count = std::uniform_int_distribution<int>(5, 40)(rng);
    // Each letter needs its input count and numbers below, an operand order in text() and a case
    // in evaluate(). A letter without a case there would be computed as U.
    const std::string kinds = "cklstqKamnopMXfFbSU";
    for (int j = 0; j < count; ++j) {
        Rel r;
        r.kind = kinds[std::uniform_int_distribution<size_t>(0, kinds.size() - 1)(rng)];
        r.direct = std::uniform_int_distribution<int>(0, 2)(rng) == 0;
        const int outs = r.kind == 'X' ? 2 : 1;
        // Outputs: unwritten rows above kFirst + 8; inputs: any rows below the lowest output.
        std::vector<int32_t> free;
        // Rows 2 to 9 are never outputs, so even the lowest output, row 10, has rows to read. U is
        // limited to odd rows because the value list of the written row converts its input.
        for (int32_t row = kFirst + 8; row < kLast; ++row)
            if (!m.derived[row] && (r.kind != 'U' || row % 2 == 1))
                free.push_back(row);
        if (static_cast<int>(free.size()) < outs)
            break;
        std::shuffle(free.begin(), free.end(), rng);
        r.out.assign(free.begin(), free.begin() + outs);
        // X has two outputs and its inputs must lie below both. With one output, front and back
        // are the same element.
        const int32_t below = std::min(r.out.front(), r.out.back());
        int ins = 1;
        if (std::string("amnop").find(r.kind) != std::string::npos)
            ins = 2;
        else if (r.kind == 'M' || r.kind == 'b')
            ins = 3;
        for (int k = 0; k < ins; ++k) {
            // Draws are independent, so a relation with several inputs may read the same row
            // twice.
            int32_t row = std::uniform_int_distribution<int32_t>(kFirst, below - 1)(rng);
            // S needs the linear taper of an even row, so an odd draw moves down by one: 7 becomes
            // 6, which is still below the output.
            if (r.kind == 'S' && row % 2 == 1)
                row = row - 1 >= kFirst ? row - 1 : row + 1;
            r.in.push_back(row);
        }
        if (r.kind == 'S' && r.in[0] >= below)
            continue;
        auto curve = [&] { return pick(rng, 0.1f, 0.9f); };
        switch (r.kind) {
        case 'q':
            r.num = {pick(rng, 0.1f, 5.0f)};
            break;
        case 'K':
            r.num = {pick(rng, -60.0f, 0.0f), pick(rng, 0.0f, 12.0f), curve(), curve()};
            break;
        case 'M':
            r.num = {curve(), 0.5f, curve()};
            break;
        case 'f':
            // The first two ranges do not overlap (up to 0.4, from 0.5), so the input span is
            // never empty. The output span may run in either direction.
            r.num = {pick(rng, -1.0f, 0.4f), pick(rng, 0.5f, 2.0f), pick(rng, -3.0f, 3.0f), pick(rng, -3.0f, 3.0f),
                     curve()};
            break;
        case 'F':
            r.num = {pick(rng, -3.0f, 0.0f), pick(rng, 0.0f, 1.0f), pick(rng, 1.0f, 4.0f), curve(), curve()};
            break;
        default:
            break;
        }
        for (int32_t o : r.out)
            m.derived[o] = true;
        m.rels[std::uniform_int_distribution<int>(0, kSpecs - 1)(rng)].push_back(r);
    }
    return m;
}

// The leading "I " has each relation evaluated as it is compiled, so outputs are right even if no
// input is written afterwards. A direct copy from row 5 to row 12 gives "I Dc 5 C ".
std::string text(const std::vector<Rel>& rels) {
    std::string s = "I ";
    for (const Rel& r : rels) {
        if (r.direct)
            s += "D";
        s += r.kind;
        auto row = [&](int32_t v) { s += " " + hex(v); };
        auto num = [&](float v) { s += " " + fixed(v); };
        switch (r.kind) {
        case 'M':
            row(r.in[0]);
            row(r.in[1]);
            row(r.in[2]);
            row(r.out[0]);
            for (float v : r.num)
                num(v);
            break;
        case 'X': row(r.in[0]); row(r.out[0]); row(r.out[1]); break;
        // The output row stands between the input span and the output span, as in "f 1A 0 10000 2D
        // 0 20000 8000 ".
        case 'f':
            row(r.in[0]);
            num(r.num[0]);
            num(r.num[1]);
            row(r.out[0]);
            for (size_t k = 2; k < r.num.size(); ++k)
                num(r.num[k]);
            break;
        // The third input comes after the output row, unlike in the default order.
        case 'b': row(r.in[0]); row(r.in[1]); row(r.out[0]); row(r.in[2]); break;
        default:
            for (int32_t v : r.in) row(v);
            for (int32_t v : r.out) row(v);
            for (float v : r.num) num(v);
            break;
        }
        // Operands bring their space in front, so this one ends the last operand, which the
        // compiler requires.
        s += " ";
    }
    return s;
}

// The relation's outputs computed from the rows as they are.
std::vector<float> evaluate(const Rel& r, const reltest::cRowStore& rows, const Model::cMetaData& linear,
                            const Model::cMetaData& list) {
    using namespace RelationOps;
    // Inputs are read from the store after the syncs, so a chain is checked link by link, each
    // against the current value of the row below.
    std::vector<float> in;
    for (int32_t row : r.in)
        in.push_back(rows.get(row));
    const std::vector<float>& n = r.num;
    switch (r.kind) {
    case 'c': return {in[0]};
    case 'k': return {Model::taperGain10(in[0])};
    case 'l': return {gainToKnob(in[0])};
    case 's': return {Model::taperGain9(in[0])};
    case 't': return {gainToSlider(in[0])};
    case 'q': return {quantized(in[0], n[0])};
    case 'K': return {knobToAnyGain(in[0], n[0], n[1], n[2], n[3])};
    case 'a': return {add(in[0], in[1])};
    case 'm': return {mul(in[0], in[1])};
    case 'n': return {mulBipolarA(in[0], in[1])};
    case 'o': return {mulBipolarAB(in[0], in[1])};
    case 'p': return {mulMixInv(in[0], in[1])};
    case 'M': return {mulTriple(in[0], in[1], in[2], n[0], n[1], n[2])};
    case 'X': {
        float l, rr;
        triangleCrossFade(in[0], l, rr);
        return {l, rr};
    }
    case 'f': return {fromTo(in[0], n[0], n[1], n[2], n[3], n[4])};
    case 'F': return {fromToKnob(in[0], n[0], n[1], n[2], n[3], n[4])};
    case 'b': return {modulateAndClamp(in[0], in[1], in[2])};
    case 'S': return {linear.toValue(in[0])};
    default: return {list.fromValue(in[0])};  // U
    }
}

TEST(RelationRandom, DerivedRowsMatchAPlainEvaluationAfterAnyWrites) {
    // The fixed seed repeats the same run with the same standard library; the distributions may
    // give other numbers with another one.
    std::mt19937 rng(20240611);
    Model::cMetaData linear, list;
    Model::cMetaData::parse(kLinearMeta, linear, true);
    Model::cMetaData::parse(kListMeta, list, true);
    // The first four are the exact values of the list in kListMeta; -1 is not in it.
    const float values[] = {0.0f, 0.5f, 1.0f, 2.0f, -1.0f};

    for (int trial = 0; trial < 40; ++trial) {
        reltest::cRowStore rows;
        for (int32_t row = kFirst; row < kLast; ++row)
            rows.textRow("P" + std::to_string(row) + ".meta", row % 2 == 0 ? kLinearMeta : kListMeta);
        cModelSync sync;
        sync.bind(rows.store);
        int32_t specRows[kSpecs];
        for (int i = 0; i < kSpecs; ++i) {
            specRows[i] = rows.textRow("Spec" + std::to_string(i), "");
            ASSERT_EQ(sync.attachSpecRow(specRows[i]), i);
        }
        RelSet model;
        for (int step = 0; step < 30; ++step) {
            if (step % 10 == 0) {  // a new set of relations, after the old ones are gone
                // All specs are emptied and synced first, so no old relation of one spec runs
                // beside new ones of another. Row values stay, and former outputs may become plain
                // inputs.
                for (int i = 0; i < kSpecs; ++i)
                    rows.store->setData(specRows[i], "", -1);
                sync.doSync(0.0f, true);
                model = makeModel(rng);
                for (int i = 0; i < kSpecs; ++i)
                    rows.store->setData(specRows[i], text(model.rels[i]).c_str(), -1);
            }
            const int writes = std::uniform_int_distribution<int>(1, 12)(rng);
            for (int w = 0; w < writes; ++w) {
                const int32_t row = std::uniform_int_distribution<int32_t>(kFirst, kLast - 1)(rng);
                // A value written over an output would stay until an input changed, and the
                // comparison would fail.
                if (model.derived[row])
                    continue;
                const bool listed = std::uniform_int_distribution<int>(0, 3)(rng) == 0;
                rows.set(row, listed ? values[std::uniform_int_distribution<int>(0, 4)(rng)]
                                     : std::uniform_real_distribution<float>(-0.5f, 1.5f)(rng));
            }
            // The count has to cover the longest queued chain, so longer chains from makeModel may
            // need more rounds.
            for (int i = 0; i < 8; ++i)  // chains of queued relations need several syncs
                sync.doSync(0.0f, true);

            for (int i = 0; i < kSpecs; ++i) {
                for (const Rel& r : model.rels[i]) {
                    const std::vector<float> want = evaluate(r, rows, linear, list);
                    for (size_t k = 0; k < r.out.size(); ++k) {
                        if (std::isnan(want[k]))
                            continue;  // the store refuses NaN and keeps the last value
                        // Equality is exact, without a tolerance, because evaluate() starts from
                        // the same float inputs and grid-exact numbers.
                        ASSERT_EQ(rows.get(r.out[k]), want[k])
                            << "trial " << trial << " step " << step << " spec " << text(model.rels[i]) << " kind "
                            << r.kind << " out row " << r.out[k];
                    }
                }
            }
        }
    }
}

}  // namespace
