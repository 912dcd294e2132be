// Draw specs from hostile scripts: half the inputs are records with valid opcodes and random
// operands (counts, ids and rows included), half raw floats; drawn into a small surface with
// a few bitmaps and fonts and a small store holding histories, events and transients.
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "paint/PaintFixture.h"

PELMOR_FUZZ_QUIET_INIT

namespace {

constexpr int kBaseLength[] = {9, 11, 9, 9, 9, 9, 9, 9, 1, 9, 9, 9, 18, 11, 9, 11, 10, 19, 10, 18, 12};

struct sWorld {
    painttest::cFakeResources res;
    sdBitmap surface;
    sWorld() {
        painttest::makeSurface(surface, 48, 32, 1.0f);
        res.historyRow("h", {0.1f, 0.5f, 1.0f, 0.3f, 3.4f, 0.0f}, 2);
        res.valuesRow("v", {0.2f, 0.9f, 0.5f}, {0, 0});
        const uint8_t events[] = {0, 0, 0, 0, 0x90, 36, 100, 0, 0x80, 7, 0, 0, 0x99, 38, 60, 0};
        const int32_t row = res.fStore->findOrCreate("events", 1);
        res.fStore->setData(row, events, sizeof events);
    }
};

// A float from the input: small integers, rows, ids and colours more often than raw bits.
float pick(const uint8_t*& p, const uint8_t* end) {
    if (end - p < 1)
        return 0.0f;
    const uint8_t kind = *p++;
    if (kind < 160 || end - p < 4)
        return float(int(kind % 80) - 8);
    float v;
    std::memcpy(&v, p, 4);
    p += 4;
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static sWorld world;
    if (size < 1)
        return 0;
    std::vector<float> spec;
    const uint8_t* p = data + 1;
    const uint8_t* end = data + size;
    if (data[0] & 1) {
        while (p < end && spec.size() < 4096) {
            const int opcode = 1000 + *p++ % 21;
            spec.push_back(float(opcode));
            for (int k = 1; k < kBaseLength[opcode - 1000] + 4; ++k)
                spec.push_back(pick(p, end));
        }
    } else {
        spec.resize(size_t(end - p) / 4);
        if (!spec.empty())
            std::memcpy(spec.data(), p, spec.size() * 4);
    }
    world.res.fRetina = data[0] & 2;
    cDrawSpecInterpreter interp;
    world.surface.setClip({0, 0, 48, 32});
    try {
        interp.draw(int32_t(spec.size()), spec.data(), world.surface, world.res);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
