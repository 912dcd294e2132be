/*
 * Turns a spec text into an array of relations and keeps their output rows current.
 * relationSpecUpdated fills one array element per relation and registers it with the store under
 * its index, so a later objectChanged finds the relation by that index and hands it to evaluate,
 * which reads the inputs and writes the output. For the noise kinds N and O evaluate just leaves
 * flags, and tickNoiseGens computes their output. The generation number and the in-flight count
 * keep other threads off elements that are being rewritten.
 */
#include "RelationSpec.h"

#include <cstring>
#include <thread>

#include "LogUtils.h"
#include "RelationOps.h"
#include "VqException.h"

namespace {

// Relation evaluations open on this thread, across every handler, and the nested evaluations
// the outermost one may still make.
thread_local int32_t tEvaluationDepth = 0;
// Refilled when an outermost evaluation starts and shared by everything nested under it, whichever
// handler it belongs to.
thread_local int32_t tNestedBudget = 0;

// The source position as a path relative to the source tree.
std::string sourcePosition(const char* file, int line) {
    const char* relative = std::strstr(file, "app/relations/");
    return std::string(relative != nullptr ? relative : file) + ":" + std::to_string(line);
}

// The operand count of a kind letter; -1 for a letter that names no kind.
int operandCount(int kind) {
    // These counts must agree with the op[] indices used in relationSpecUpdated, and the largest,
    // 7, is the size of that array. Case matters: k takes 2 operands, K takes 6.
    switch (kind) {
    case 'c': case 'k': case 'l': case 's': case 't': case 'S': case 'U':
        return 2;
    case 'q': case 'a': case 'm': case 'n': case 'o': case 'p': case 'X':
        return 3;
    case 'b':
        return 4;
    case 'K': case 'N': case 'O':
        return 6;
    case 'M': case 'f': case 'F':
        return 7;
    default:
        return -1;
    }
}

// The bits are read as a signed number of 1/65536 steps: 00018000 is 98304, which gives 1.5.
float fixedToFloat(uint32_t v) { return static_cast<float>(static_cast<int32_t>(v)) * (1.0f / 65536.0f); }
int32_t toRow(uint32_t v) { return static_cast<int32_t>(v); }

// Rows whose changes evaluate the relation.
int listenedRows(const cRelation& r, int32_t rows[5]) {
    // The same list serves to add and to remove listeners, so the row fields must stay unchanged
    // while a relation is registered. Five entries are enough: N and O with a RESET row fill them
    // all. A row used for two inputs appears twice.
    int n = 0;
    rows[n++] = r.in0;
    switch (r.kind) {
    case 'a': case 'm': case 'n': case 'o': case 'p':
        rows[n++] = r.in1;
        break;
    case 'M': case 'b':
        rows[n++] = r.in1;
        rows[n++] = r.p[0].row;
        break;
    case 'N': case 'O':
        rows[n++] = r.in1;
        rows[n++] = r.p[1].row;
        rows[n++] = r.p[0].row;
        // RESET is optional, and its -1 must reach neither the store nor the row check.
        if (r.p[2].row >= 0)
            rows[n++] = r.p[2].row;
        break;
    default:
        break;
    }
    return n;
}

// Every row the relation reads or writes.
int touchedRows(const cRelation& r, int32_t rows[6]) {
    int n = listenedRows(r, rows);
    switch (r.kind) {
    // X has two outputs in its slots and leaves out at -1, which the row check would refuse.
    case 'X':
        rows[n++] = r.p[0].row;
        rows[n++] = r.p[1].row;
        break;
    default:
        rows[n++] = r.out;
        break;
    }
    return n;
}

// Counts one evaluation in flight for the length of a scope.
class cInFlight {
public:
    // The count goes up before objectChanged reads the generation, while forget moves the
    // generation on before it reads the count. With both sides sequentially consistent, either the
    // evaluation sees the new generation and drops out, or forget sees the count and waits. The
    // release on the way down makes the evaluation's work visible to the waiting thread.
    explicit cInFlight(std::atomic<int32_t>& count) : fCount(count) { fCount.fetch_add(1, std::memory_order_seq_cst); }
    ~cInFlight() { fCount.fetch_sub(1, std::memory_order_release); }
    cInFlight(const cInFlight&) = delete;
    cInFlight& operator=(const cInFlight&) = delete;

private:
    std::atomic<int32_t>& fCount;
};

class cDepth {
public:
    cDepth() { ++tEvaluationDepth; }
    ~cDepth() { --tEvaluationDepth; }
    cDepth(const cDepth&) = delete;
    cDepth& operator=(const cDepth&) = delete;
};

}  // namespace

void reportThrownText(const char* text, const char* file, int line) {
    cTraceScope scope(true);
    scope.enter("Exception thrown");
    tracePrintf("Exception %s thrown at %s", text, sourcePosition(file, line).c_str());
    traceStack();
}

uint32_t parseHexToken(const char* text, int32_t& pos) {
    uint32_t value = 0;
    while (text[pos] != 0 && text[pos] != ' ') {
        // For 'A', 65 - 48 = 17, less 7 is 10; for 'a', 97 - 48 = 49, less 7 is 42, whose low four
        // bits are again 10, so both cases work. "1F" gives 1, then 1 × 16 + 15 = 31. An empty
        // token, as between two spaces, gives 0.
        uint32_t d = static_cast<uint32_t>(static_cast<unsigned char>(text[pos])) - '0';
        if (d > 9)
            d -= 7;
        value = (value << 4) | (d & 15u);
        ++pos;
    }
    return value;
}

// Elements are reused from one spec to the next, so everything has to be put back here. Relaxed
// stores are enough because the compiler publishes the finished relation with a release store of
// its generation.
void cRelation::reset() {
    in0 = in1 = out = -1;
    for (cRelationSlot& s : p)
        s.row = 0;
    seedIndex = 0;
    // Step rates are positive, so -1 matches none of them and the first tick configures the
    // modulator.
    lastTick.store(-1.0f, std::memory_order_relaxed);
    lastReset.store(0.0f, std::memory_order_relaxed);
    reseedPending.store(false, std::memory_order_relaxed);
    modulator = cNoiseModulator();
    meta.reset();
    kind = 'c';
    direct = false;
    next = nullptr;
    generation.store(0, std::memory_order_relaxed);
}

// The whole array is allocated once and never grows, so indices given to the store and next
// pointers between relations stay valid.
cRelationSpecHandler::cRelationSpecHandler() : fRelations(new cRelation[kMaxRelationsPerSpec]) {}

cRelationSpecHandler::~cRelationSpecHandler() = default;

void cRelationSpecHandler::expectedSpace(const char* text, int line) const {
    // The line passed in is that of the failed check, so the message tells which space was
    // missing.
    const xRelationSpecError error("Expected space at " + sourcePosition(__FILE__, line) + ", spec=" + text);
    VEMORA_THROW(error);
    throw error;  // not reached: the throw site above throws a std::exception
}

void cRelationSpecHandler::forget(const Model::tHandlePtr& handle) {
    // Runs before anything is reset, since the rows to stop listening to are worked out from the
    // relations themselves.
    for (int32_t i = 0; i < fCount; ++i) {
        int32_t rows[5];
        const int n = listenedRows(fRelations[i], rows);
        for (int k = 0; k < n; ++k)
            fStore->removeListener(handle, rows[k], i, this);
    }
    fCount = 0;
    fNoiseHead = nullptr;
    // Evaluations that start from now on see a generation no relation has; those already
    // running finish before anything is rewritten.
    fGeneration.fetch_add(1, std::memory_order_seq_cst);
    // Must not be reached from inside an evaluation of this same handler: that evaluation's own
    // count would keep the loop from ending.
    while (fInFlight.load(std::memory_order_seq_cst) != 0)
        std::this_thread::yield();
}

void cRelationSpecHandler::clear() {
    // With the count at 0 the next forget has no listeners to remove, which fits a handle that is
    // already gone.
    fCount = 0;
    fNoiseHead = nullptr;
    fSpecRow = -1;
    fGeneration.fetch_add(1, std::memory_order_seq_cst);
    while (fInFlight.load(std::memory_order_seq_cst) != 0)
        std::this_thread::yield();
}

cRelationSpecHandler::eCompile cRelationSpecHandler::relationSpecUpdated(const char* text,
                                                                         const Model::tHandlePtr& handle) {
    forget(handle);
    if (text == nullptr)
        text = "";
    const uint32_t generation = fGeneration.load(std::memory_order_relaxed);
    const int32_t rowCount = fStore->getObjectCount();
    bool initialise = false;
    int32_t pos = 0;
    if (text[0] == 'I') {
        initialise = true;
        if (text[1] != ' ')
            expectedSpace(text, __LINE__);
        pos = 2;
    }
    cRelation* noiseTail = nullptr;
    while (text[pos] != 0) {
        // Checked only when more text follows, so a spec of exactly 768 relations compiles.
        if (fCount == kMaxRelationsPerSpec) {
            RELATION_REPORT("relationSpecUpdated()  fCount >= kMaxRelationsPerSpec");
            return eCompile::kLimit;
        }
        bool direct = false;
        if (text[pos] == 'D') {
            direct = true;
            ++pos;
        }
        cRelation& r = fRelations[fCount];
        r.reset();
        r.kind = static_cast<unsigned char>(text[pos]);
        r.direct = direct;
        // A 'D' at the very end of the text leaves kind 0 here; pos then stays on the NUL so that
        // nothing past the text is read.
        const int operands = r.kind != 0 ? operandCount(r.kind) : -1;
        if (r.kind != 0)
            ++pos;
        const char* tail = text + pos;  // what follows the kind letter
        if (operands < 0) {
            RELATION_REPORT((std::string("No such operand relationSpecUpdated, spec=") + tail).c_str());
            return eCompile::kInvalidKind;
        }
        uint32_t op[7];
        for (int k = 0; k < operands; ++k) {
            if (text[pos] != ' ')
                expectedSpace(text, __LINE__);
            ++pos;
            op[k] = parseHexToken(text, pos);
        }
        // The last operand needs its space too: parseHexToken stops at a space or the NUL, so "c 5
        // 7" without the final space throws here.
        if (text[pos] != ' ')
            expectedSpace(text, __LINE__);
        ++pos;

        switch (r.kind) {
        case 'q':
            r.p[0].f = fixedToFloat(op[2]);
            [[fallthrough]];
        case 'c': case 'k': case 'l': case 's': case 't': case 'S': case 'U':
            r.in0 = toRow(op[0]);
            r.out = toRow(op[1]);
            break;
        // The text gives minimum before maximum but the slots hold maximum first; evaluate picks
        // them in the matching order, so change both together.
        case 'K':
            r.in0 = toRow(op[0]);
            r.out = toRow(op[1]);
            r.p[1].f = fixedToFloat(op[2]);  // minGain
            r.p[0].f = fixedToFloat(op[3]);  // maxGain
            r.p[3].f = fixedToFloat(op[4]);  // minCurve
            r.p[2].f = fixedToFloat(op[5]);  // maxCurve
            break;
        case 'a': case 'm': case 'n': case 'o': case 'p':
            r.in0 = toRow(op[0]);
            r.in1 = toRow(op[1]);
            r.out = toRow(op[2]);
            break;
        case 'M':
            r.in0 = toRow(op[0]);
            r.in1 = toRow(op[1]);
            r.p[0].row = toRow(op[2]);
            r.out = toRow(op[3]);
            r.p[1].f = fixedToFloat(op[4]);
            r.p[2].f = fixedToFloat(op[5]);
            r.p[3].f = fixedToFloat(op[6]);
            break;
        case 'X':
            r.in0 = toRow(op[0]);
            r.p[0].row = toRow(op[1]);
            r.p[1].row = toRow(op[2]);
            break;
        case 'f':
            r.in0 = toRow(op[0]);
            r.p[0].f = fixedToFloat(op[1]);  // fromMin
            r.p[1].f = fixedToFloat(op[2]);  // fromMax
            r.out = toRow(op[3]);
            r.p[2].f = fixedToFloat(op[4]);  // toMin
            r.p[3].f = fixedToFloat(op[5]);  // toMax
            r.p[4].f = fixedToFloat(op[6]);  // curve
            break;
        // toMid comes second of the three targets in the text but sits in slot 2, after toMax.
        case 'F':
            r.in0 = toRow(op[0]);
            r.out = toRow(op[1]);
            r.p[0].f = fixedToFloat(op[2]);  // toMin
            r.p[2].f = fixedToFloat(op[3]);  // toMid
            r.p[1].f = fixedToFloat(op[4]);  // toMax
            r.p[3].f = fixedToFloat(op[5]);  // minCurve
            r.p[4].f = fixedToFloat(op[6]);  // maxCurve
            break;
        case 'b':
            r.in0 = toRow(op[0]);
            r.in1 = toRow(op[1]);
            r.out = toRow(op[2]);
            r.p[0].row = toRow(op[3]);
            break;
        default:  // N, O
            r.out = toRow(op[0]);
            r.in0 = toRow(op[1]);       // GAIN
            r.in1 = toRow(op[2]);       // CHAOS
            r.p[1].row = toRow(op[3]);  // SMOOTH
            r.p[0].row = toRow(op[4]);  // DECAY
            // Any negative RESET is folded to -1, so the later tests for a row at or above 0 and
            // the row check treat all of them as none.
            r.p[2].row = toRow(op[5]) < 0 ? -1 : toRow(op[5]);  // RESET
            break;
        }

        // The store does not check rows: a spec naming rows it does not have stops here.
        int32_t rows[6];
        const int touched = touchedRows(r, rows);
        for (int k = 0; k < touched; ++k) {
            if (rows[k] < 0 || rows[k] >= rowCount) {
                RELATION_REPORT((std::string("No such row relationSpecUpdated, spec=") + tail).c_str());
                return eCompile::kBadRow;
            }
        }
        if (r.kind == 'S' || r.kind == 'U') {
            // S applies the taper of its input row, U the inverse taper of its output row. For a
            // row named "gain" the text comes from "gain.meta"; it is parsed once here, so later
            // edits of that row take effect at the next compile.
            const int32_t scaled = r.kind == 'S' ? r.in0 : r.out;
            const int32_t metaRow = fStore->find(std::string(fStore->getName(scaled)) + ".meta");
            if (metaRow < 0) {
                RELATION_REPORT((std::string("No meta row relationSpecUpdated, spec=") + tail).c_str());
                return eCompile::kNoMeta;
            }
            std::string metaText;
            fStore->getString(metaRow, metaText);
            auto meta = std::make_shared<Model::cMetaData>();
            Model::cMetaData::parse(metaText, *meta, true);
            if (r.kind == 'U' && !meta->hasFromValue()) {
                RELATION_REPORT((std::string("No from-value function relationSpecUpdated, spec=") + tail).c_str());
                return eCompile::kNoFromValue;
            }
            r.meta = std::move(meta);
        }
        if (r.isNoise()) {
            // The position in the spec is kept because a restart through RESET passes the same
            // index to the modulator again.
            r.seedIndex = fCount;
            r.modulator.reset(r.seedIndex);
        }

        // Active from here: its listeners may call it at once on other threads.
        r.generation.store(generation, std::memory_order_release);
        int32_t listened[5];
        const int n = listenedRows(r, listened);
        int added = 0;
        try {
            for (; added < n; ++added)
                fStore->addListener(handle, listened[added], fCount, this, direct);
        } catch (...) {
            // Just the listeners that were added are taken back. The relation is not yet counted
            // in fCount, so forget would not remove them later.
            for (int k = 0; k < added; ++k)
                fStore->removeListener(handle, listened[k], fCount, this);
            r.generation.store(0, std::memory_order_release);
            throw;
        }
        // Linked after the listeners are in place, so a relation that failed never enters the
        // list. Appending at the tail makes the tick follow the order of the text.
        if (r.isNoise()) {
            if (noiseTail != nullptr)
                noiseTail->next = &r;
            else
                fNoiseHead = &r;
            noiseTail = &r;
        }
        if (initialise)
            objectChanged(r.in0, fCount);
        // Counted last, so a relation that stops the compile is left out of fCount.
        ++fCount;
    }
    return eCompile::kCompiled;
}

void cRelationSpecHandler::objectChanged(int32_t /*row*/, int32_t userId) {
    // Checked against the array size and not fCount, because the relation being compiled can be
    // called before it is counted.
    if (userId < 0 || userId >= kMaxRelationsPerSpec)
        return;
    if (tEvaluationDepth == 0) {
        tNestedBudget = kMaxNestedRelationEvaluations;
    } else if (tEvaluationDepth >= kMaxRelationDepth || tNestedBudget <= 0) {
        if (const uint32_t n = fDepthReports.next()) {
            RELATION_REPORT("cRelationSpecHandler::objectChanged() direct relations do not settle");
            tracePrintf("(relation %d, cut off %u times)", static_cast<int>(userId), n);
        }
        return;
    } else {
        // Spent even when the generation check below then drops the call.
        --tNestedBudget;
    }
    cInFlight inFlight(fInFlight);
    cRelation& r = fRelations[userId];
    if (r.generation.load(std::memory_order_acquire) != fGeneration.load(std::memory_order_seq_cst))
        return;  // a listener of a spec that is being replaced
    cDepth depth;
    evaluate(r);
}

// A write here may call objectChanged again on this thread, for direct relations that listen to
// the output row.
void cRelationSpecHandler::evaluate(cRelation& r) {
    Model::iStore& s = *fStore;
    switch (r.kind) {
    case 'c':
        s.setFloat(r.out, s.getFloat(r.in0));
        break;
    case 'k':
        s.setFloat(r.out, Model::taperGain10(s.getFloat(r.in0)));
        break;
    case 'l':
        s.setFloat(r.out, RelationOps::gainToKnob(s.getFloat(r.in0)));
        break;
    case 's':
        s.setFloat(r.out, Model::taperGain9(s.getFloat(r.in0)));
        break;
    case 't':
        s.setFloat(r.out, RelationOps::gainToSlider(s.getFloat(r.in0)));
        break;
    case 'S':
        s.setFloat(r.out, r.meta->toValue(s.getFloat(r.in0)));
        break;
    case 'U':
        s.setFloat(r.out, r.meta->fromValue(s.getFloat(r.in0)));
        break;
    case 'q':
        s.setFloat(r.out, RelationOps::quantized(s.getFloat(r.in0), r.p[0].f));
        break;
    case 'K':
        s.setFloat(r.out, RelationOps::knobToAnyGain(s.getFloat(r.in0), r.p[1].f, r.p[0].f, r.p[3].f, r.p[2].f));
        break;
    case 'a':
        s.setFloat(r.out, RelationOps::add(s.getFloat(r.in0), s.getFloat(r.in1)));
        break;
    case 'm':
        s.setFloat(r.out, RelationOps::mul(s.getFloat(r.in0), s.getFloat(r.in1)));
        break;
    case 'n':
        s.setFloat(r.out, RelationOps::mulBipolarA(s.getFloat(r.in0), s.getFloat(r.in1)));
        break;
    case 'o':
        s.setFloat(r.out, RelationOps::mulBipolarAB(s.getFloat(r.in0), s.getFloat(r.in1)));
        break;
    case 'p':
        s.setFloat(r.out, RelationOps::mulMixInv(s.getFloat(r.in0), s.getFloat(r.in1)));
        break;
    case 'M': {
        const float a = s.getFloat(r.in0), b = s.getFloat(r.in1), c = s.getFloat(r.p[0].row);
        s.setFloat(r.out, RelationOps::mulTriple(a, b, c, r.p[1].f, r.p[2].f, r.p[3].f));
        break;
    }
    case 'X': {
        float left, right;
        // Both sides are computed before either is written, so a relation triggered by the first
        // write cannot alter the second.
        RelationOps::triangleCrossFade(s.getFloat(r.in0), left, right);
        s.setFloat(r.p[0].row, left);
        s.setFloat(r.p[1].row, right);
        break;
    }
    case 'f':
        s.setFloat(r.out,
                   RelationOps::fromTo(s.getFloat(r.in0), r.p[0].f, r.p[1].f, r.p[2].f, r.p[3].f, r.p[4].f));
        break;
    case 'F':
        s.setFloat(r.out,
                   RelationOps::fromToKnob(s.getFloat(r.in0), r.p[0].f, r.p[2].f, r.p[1].f, r.p[3].f, r.p[4].f));
        break;
    case 'b': {
        const float v = s.getFloat(r.in0), m = s.getFloat(r.in1), style = s.getFloat(r.p[0].row);
        s.setFloat(r.out, RelationOps::modulateAndClamp(v, m, style));
        break;
    }
    default: {  // N, O: the tick computes; a change reconfigures and may restart the generator
        r.lastTick.store(-1.0f, std::memory_order_release);
        if (r.p[2].row >= 0) {
            const float x = s.getFloat(r.p[2].row);
            // Any change of value counts, so going from 0 to 1 restarts the generator and going
            // back to 0 does so again.
            if (x != r.lastReset.load(std::memory_order_relaxed)) {
                r.lastReset.store(x, std::memory_order_relaxed);
                r.reseedPending.store(true, std::memory_order_release);
            }
        }
        break;
    }
    }
    // X has no single output to show. For N and O nothing was written above, so the value shown is
    // the one already in the row.
    if (r.out != -1 && isTraceEnabled())
        tracePrintf("=> %s set to %f", s.getName(r.out), static_cast<double>(s.getFloat(r.out)));
}

void cRelationSpecHandler::tickNoiseGens(float stepRate) {
    Model::iStore& s = *fStore;
    for (cRelation* r = fNoiseHead; r != nullptr; r = r->next) {
        // A change seen after this exchange sets -1 again and reconfigures at the next tick.
        if (r->lastTick.exchange(stepRate, std::memory_order_acq_rel) != stepRate) {
            const float gain = s.getFloat(r->in0);
            const float chaos = s.getFloat(r->in1);
            const float smooth = s.getFloat(r->p[1].row);
            const float decay = s.getFloat(r->p[0].row);
            // This flag is the one thing in which N and O differ.
            r->modulator.configure(gain, chaos, smooth, decay, r->kind == 'O', stepRate);
        }
        // Taking the flag and clearing it in one step means several RESET changes between two
        // ticks cause one restart.
        if (r->reseedPending.exchange(false, std::memory_order_acq_rel))
            r->modulator.reset(r->seedIndex);
        s.setFloat(r->out, 16.0f * r->modulator.next());
    }
}
