#pragma once
// Relation specs: a short text held in one model row that tells the model sync how to keep
// other rows up to date from some rows (copies, range maps, gain tapers, products,
// cross-fades, quantisers, smoothed noise). A cRelationSpecHandler compiles one such text
// into at most kMaxRelationsPerSpec relations, listens to their input rows and evaluates a
// relation when one of them changes.
//
// Text: tokens each followed by exactly one space. An optional "I " first evaluates every
// relation as soon as it is compiled. A relation is an optional 'D' (direct: evaluated inside
// the write of an input, on the writing thread), the kind letter and its operands, each a
// run of hexadecimal digits: a row number, or a 16.16 fixed-point number (FFFF0000 = -1.0).
#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "Model.h"
#include "NoiseModulator.h"

constexpr int32_t kMaxRelationsPerSpec = 768;
// Nesting of relation evaluations on one thread beyond which a direct cycle that does not
// settle is cut off (each level is one write inside another relation's write).
constexpr int32_t kMaxRelationDepth = 32;
// Evaluations nested inside one outermost evaluation: a cycle that fans out (two direct
// relations feeding the same row back) would otherwise double its work at every level.
constexpr int32_t kMaxNestedRelationEvaluations = 4096;

// The expected-space error of the compiler: the text names the failed check and holds the
// whole spec text.
class xRelationSpecError : public std::runtime_error {
public:
    explicit xRelationSpecError(const std::string& text) : std::runtime_error(text) {}
};

// One operand slot: a float or a row number, as the kind uses it.
union cRelationSlot {
    float f;
    int32_t row;
};

// One compiled relation. Rows are -1 where the kind has none. The noise state that a direct
// evaluation (any thread) hands to the tick (the sync's thread) is atomic.
struct cRelation {
    int32_t in0 = -1;  // IN, A; GAIN for N and O
    int32_t in1 = -1;  // B, MOD; CHAOS for N and O
    int32_t out = -1;  // -1 for X, which writes LEFT and RIGHT
    // q: STEP. K: maxGain, minGain, maxCurve, minCurve. M: row C, curveA, curveB, curveC.
    // X: rows LEFT, RIGHT. f: fromMin, fromMax, toMin, toMax, curve. F: toMin, toMax, toMid,
    // minCurve, maxCurve. b: row STYLE. N, O: rows DECAY, SMOOTH, RESET (-1 = none).
    cRelationSlot p[5];
    int32_t seedIndex = 0;
    // N, O: the step rate that last configured the modulator; -1 reconfigures at the next tick.
    std::atomic<float> lastTick{-1.0f};
    std::atomic<float> lastReset{0.0f};       // the RESET value last seen
    std::atomic<bool> reseedPending{false};  // RESET changed: restart the generator at the next tick
    cNoiseModulator modulator;
    std::shared_ptr<const Model::cMetaData> meta;  // S, U: the taper captured when compiled
    int32_t kind = 'c';
    bool direct = false;
    cRelation* next = nullptr;  // the next N or O relation of the same spec
    // The compile that made this relation; evaluations of any other compile's are dropped.
    std::atomic<uint32_t> generation{0};

    cRelation() { p[0].row = p[1].row = p[2].row = p[3].row = p[4].row = 0; }
    cRelation(const cRelation&) = delete;
    cRelation& operator=(const cRelation&) = delete;
    // A fresh relation: no rows, kind 'c', no meta, no link, inactive.
    void reset();
    bool isNoise() const { return kind == 'N' || kind == 'O'; }
};

// Reads the operand that starts at text[pos] up to the next space or NUL, leaving pos there.
// Each character adds one hexadecimal digit (any character is taken without complaint); only
// the last eight digits count.
uint32_t parseHexToken(const char* text, int32_t& pos);

// Reports a thrown plain text the way every throw site does (the "Exception thrown" scope,
// the text with its source position, the stack) and lets the caller go on.
void reportThrownText(const char* text, const char* file, int line);
#define RELATION_REPORT(text) ::reportThrownText((text), __FILE__, __LINE__)

// Lets through the 1st, 2nd, 4th, 8th, ... occurrence: reports that can repeat on the audio
// thread stay rare.
class cReportLimiter {
public:
    // The number of this occurrence when it should be reported, else 0.
    uint32_t next() {
        const uint32_t n = fCount.fetch_add(1, std::memory_order_relaxed) + 1;
        return (n & (n - 1)) == 0 ? n : 0;
    }

private:
    std::atomic<uint32_t> fCount{0};
};

class cRelationSpecHandler : public Model::iObserver {
public:
    // How a compile ended. Only kCompiled and the stops below are returned; the
    // expected-space error and a full observer handle are thrown.
    enum class eCompile {
        kCompiled,
        kLimit,         // a relation after the 768th
        kInvalidKind,   // a letter that names no kind
        kBadRow,        // a row operand outside the store
        kNoMeta,        // S or U on a row without a ".meta" row
        kNoFromValue,   // U on a taper that cannot map a value back
    };

    cRelationSpecHandler();
    ~cRelationSpecHandler() override;
    cRelationSpecHandler(const cRelationSpecHandler&) = delete;
    cRelationSpecHandler& operator=(const cRelationSpecHandler&) = delete;

    void setStore(std::shared_ptr<Model::iStore> store) { fStore = std::move(store); }
    int32_t getSpecRow() const { return fSpecRow; }
    void setSpecRow(int32_t row) { fSpecRow = row; }

    // Replaces every relation by those of the NUL-terminated text, listening to their inputs
    // through handle. Relations compiled before a stop or an error stay active.
    eCompile relationSpecUpdated(const char* text, const Model::tHandlePtr& handle);
    // Drops every relation without a handle (the handle that held their listeners is gone).
    void clear();

    // Evaluates relation number userId (row unused). Runs on the sync's thread for queued
    // relations and on the writer's thread, inside the write, for direct ones.
    void objectChanged(int32_t row, int32_t userId) override;
    // One modulator step of every N and O relation, written to its OUT (× 16). stepRate:
    // steps per second, positive.
    void tickNoiseGens(float stepRate);

    int32_t getCount() const { return fCount; }
    const cRelation& getRelation(int32_t i) const { return fRelations[i]; }
    const cRelation* getNoiseHead() const { return fNoiseHead; }

private:
    void forget(const Model::tHandlePtr& handle);
    void evaluate(cRelation& r);
    [[noreturn]] void expectedSpace(const char* text, int line) const;

    std::shared_ptr<Model::iStore> fStore;
    std::unique_ptr<cRelation[]> fRelations;
    cRelation* fNoiseHead = nullptr;
    int32_t fSpecRow = -1;
    int32_t fCount = 0;
    // A recompile moves the generation on and waits until no evaluation is in flight before
    // it rewrites the array, so a direct evaluation on another thread never reads a relation
    // that is being rewritten.
    std::atomic<uint32_t> fGeneration{1};
    std::atomic<int32_t> fInFlight{0};
    cReportLimiter fDepthReports;
};
