// The model sync on the audio thread and the relation compiler. Each benchmark times the
// relation work and a plain reference doing the same model work in the same loop, and reports
// both in microseconds and their ratio (x_ref):
//   Queued200  200 changed queued relations per sync  | the same copies made by a plain observer
//   Chain16    a queued chain over 16 rows (15 links)  | the 15 copies made in a loop
//   Noise50    50 noise relations stepped per sync     | 50 modulators stepped and written
//   Direct     a write that runs a direct relation     | a plain write of a row without listeners
//   Compile768 a 768-relation spec compiled            | reading its operands with strtoul
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ModelSync.h"

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::micro>(b - a).count();
}

// Relation specs hold their row numbers in hexadecimal without a prefix: row 300 becomes "12C".
std::string hex(int32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%X", static_cast<unsigned>(v));
    return buf;
}

// A store padded with float rows up to the wanted count, so that the row numbers written into a
// spec already exist when it is attached. Numbering goes on from whatever rows a new store holds.
struct cBench {
    std::shared_ptr<Model::iStore> store = Model::createStore(4096);
    cModelSync sync;
    explicit cBench(int32_t rows) {
        for (int32_t i = store->getObjectCount(); i < rows; ++i)
            store->findOrCreate("P" + std::to_string(i), Model::kFloatRow);
        sync.bind(store);
    }
    // The row count in the name makes it new on each call, so a second spec would not overwrite
    // the first. The text is stored before the row is attached.
    void attach(const std::string& text) {
        const int32_t row = store->findOrCreate("Spec" + std::to_string(store->getObjectCount()), Model::kObjectRow);
        store->setData(row, text.c_str(), -1);
        sync.attachSpecRow(row);
    }
};

// Copies one row into another, as a relation 'c' does, without the relation machinery.
struct cCopyObserver : Model::iObserver {
    Model::iStore* store = nullptr;
    std::vector<int32_t> to;
    // userId is the index given to addListener, not a row: in the queued benchmark, index 5 stands
    // for source row 15 and to[5] is row 605.
    void objectChanged(int32_t row, int32_t userId) override { store->setFloat(to[userId], store->getFloat(row)); }
};

// Turns the summed times into averages per iteration. Read these counters rather than the
// library's own time, which covers the work, the reference and the untimed setup of each pass
// together.
void report(benchmark::State& state, double work, double reference) {
    const double n = static_cast<double>(state.iterations());
    state.counters["us"] = work / n;
    state.counters["ref_us"] = reference / n;
    state.counters["x_ref"] = reference > 0 ? work / reference : 0;
}

void BM_RelationSyncQueued200(benchmark::State& state) {
    // The three blocks must not overlap and must stay below the 1000 rows: sources are 10 to 209,
    // relation outputs 300 to 499 and reference outputs 600 to 799.
    constexpr int32_t kN = 200, kIn = 10, kOut = 300, kRefOut = 600;
    cBench b(1000);
    std::string text;
    for (int32_t i = 0; i < kN; ++i)
        text += "c " + hex(kIn + i) + " " + hex(kOut + i) + " ";
    b.attach(text);
    cCopyObserver plain;
    plain.store = b.store.get();
    Model::tHandlePtr handle = b.store->createObserverHandle(&plain, false);
    for (int32_t i = 0; i < kN; ++i) {
        plain.to.push_back(kRefOut + i);
        b.store->addListener(handle, kIn + i, i);
    }
    double work = 0, reference = 0;
    float v = 0.0f;
    for (auto _ : state) {
        // A new value in each pass, so that the rows really change and there is something to sync.
        v = v >= 1.0f ? 0.0f : v + 0.001f;
        // One write feeds both sides, the relations and the plain observer. It comes before t0, so
        // queueing the changes is charged to neither.
        for (int32_t i = 0; i < kN; ++i)
            b.store->setFloat(kIn + i, v);
        const auto t0 = Clock::now();
        b.sync.doSync(1.0f, true);
        const auto t1 = Clock::now();
        b.store->flushObserver(handle);
        const auto t2 = Clock::now();
        work += micros(t0, t1);
        reference += micros(t1, t2);
    }
    report(state, work, reference);
    handle.reset();
}
BENCHMARK(BM_RelationSyncQueued200);

void BM_RelationSyncChain16(benchmark::State& state) {
    constexpr int32_t kLinks = 15, kFrom = 10, kRef = 100;
    cBench b(200);
    std::string text;
    // Each link's target is the next link's source: "c A B c B C " and so on, from row 10 to row
    // 25.
    for (int32_t i = 0; i < kLinks; ++i)
        text += "c " + hex(kFrom + i) + " " + hex(kFrom + i + 1) + " ";
    b.attach(text);
    double work = 0, reference = 0;
    float v = 0.0f;
    for (auto _ : state) {
        v = v >= 1.0f ? 0.0f : v + 0.001f;
        b.store->setFloat(kFrom, v);
        const auto t0 = Clock::now();
        b.sync.doSync(1.0f, true);
        const auto t1 = Clock::now();
        b.store->setFloat(kRef, v);
        for (int32_t i = 0; i < kLinks; ++i)
            b.store->setFloat(kRef + i + 1, b.store->getFloat(kRef + i));
        const auto t2 = Clock::now();
        work += micros(t0, t1);
        reference += micros(t1, t2);
    }
    // Exact comparison is right, as the value is only copied along. A chain that needed several
    // syncs would still hold an older value in row 25, and its time would not be comparable.
    if (b.store->getFloat(kFrom + kLinks) != v)
        state.SkipWithError("the chain did not settle within one sync");
    report(state, work, reference);
}
BENCHMARK(BM_RelationSyncChain16);

void BM_RelationSyncNoise50(benchmark::State& state) {
    constexpr int32_t kN = 50, kOut = 20, kRef = 100;
    cBench b(200);
    for (int32_t row = 2; row < 7; ++row)
        b.store->setFloat(row, 0.3f);
    std::string text;
    // Odd entries use O and even ones N, matching the flag passed to configure() below. Entry 1
    // reads "O 15 2 3 4 5 6 ": output row 21, with the five input rows shared by the whole set.
    for (int32_t i = 0; i < kN; ++i)
        text += std::string(i % 2 ? "O " : "N ") + hex(kOut + i) + " 2 3 4 5 6 ";
    b.attach(text);
    std::vector<cNoiseModulator> plain(kN);
    for (int32_t i = 0; i < kN; ++i) {
        plain[i].reset(i);
        // The inputs equal the 0.3 written to the rows above. The rate comes to about 172.3, and
        // its divisor 4 belongs with the 4.0f given to doSync; change them together.
        plain[i].configure(0.3f, 0.3f, 0.3f, 0.3f, i % 2 != 0, 44100.0f / 64.0f / 4.0f);
    }
    double work = 0, reference = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        b.sync.doSync(4.0f, true);
        const auto t1 = Clock::now();
        for (int32_t i = 0; i < kN; ++i)
            b.store->setFloat(kRef + i, 16.0f * plain[i].next());
        const auto t2 = Clock::now();
        work += micros(t0, t1);
        reference += micros(t1, t2);
    }
    report(state, work, reference);
}
BENCHMARK(BM_RelationSyncNoise50);

void BM_RelationDirectWrite(benchmark::State& state) {
    cBench b(100);
    // Operands are hexadecimal, so this links rows 16 and 17. The copy runs within setFloat
    // itself, which is why no doSync follows.
    b.attach("Dc 10 11 ");
    double work = 0, reference = 0;
    float v = 0.0f;
    for (auto _ : state) {
        v = v >= 1.0f ? 0.0f : v + 0.001f;
        const auto t0 = Clock::now();
        // A hundred writes per clock reading keep the clock's own cost small, and the division
        // below brings the sum back to one write. Adding k makes each write a change.
        for (int k = 0; k < 100; ++k)
            b.store->setFloat(0x10, v + static_cast<float>(k));
        const auto t1 = Clock::now();
        for (int k = 0; k < 100; ++k)
            b.store->setFloat(0x20, v + static_cast<float>(k));
        const auto t2 = Clock::now();
        work += micros(t0, t1) / 100.0;
        reference += micros(t1, t2) / 100.0;
    }
    report(state, work, reference);
}
BENCHMARK(BM_RelationDirectWrite);

void BM_RelationCompile768(benchmark::State& state) {
    cBench b(200);
    std::string text;
    const char* shapes[] = {"c 10 11 ", "a 12 13 14 ", "f 15 0 10000 16 0 20000 8000 ", "N 17 18 19 1A 1B FFFF0000 ",
                            "Dq 1C 1D 4000 ", "M 20 21 22 23 8000 4000 C000 "};
    // Cycles through the six shapes, so relations of different kinds and operand counts are mixed
    // evenly.
    for (int i = 0; i < kMaxRelationsPerSpec; ++i)
        text += shapes[i % 6];
    cRelationSpecHandler handler;
    handler.setStore(b.store);
    Model::tHandlePtr handle = b.store->createObserverHandle(nullptr, false);
    double work = 0, reference = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        // From the second pass on this also replaces the relations of the pass before; they do not
        // add up, as the count check after the loop requires.
        handler.relationSpecUpdated(text.c_str(), handle);
        const auto t1 = Clock::now();
        unsigned long sum = 0;
        for (const char* p = text.c_str(); *p != 0;) {
            char* end = nullptr;
            sum += std::strtoul(p, &end, 16);
            // When no digits were read, strtoul leaves end at p, and stepping one character avoids
            // an endless loop. Letters such as c, a and f count as hex digits and are summed; in
            // "Dq" the D is read as 13 and the q is skipped.
            p = end != p ? end : p + 1;
            while (*p == ' ')
                ++p;
        }
        benchmark::DoNotOptimize(sum);
        const auto t2 = Clock::now();
        work += micros(t0, t1);
        reference += micros(t1, t2);
    }
    if (handler.getCount() != kMaxRelationsPerSpec)
        state.SkipWithError("the spec did not compile whole");
    report(state, work, reference);
    handler.relationSpecUpdated("", handle);
    handle.reset();
}
BENCHMARK(BM_RelationCompile768);

}  // namespace
