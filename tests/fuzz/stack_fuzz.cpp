// Stack texts read against a sample manager that knows a few sample names (hits
// "100001_hit_<part>_v0<layer>_h<slot>" for layers 1..4, slots 0..2 and the parts CL, OH, RM
// and 03, of different lengths and block sizes), so that loops and jumps build real looped
// and spliced sources. A stack that reads is then played: every layer choice, the envelope,
// load requests and reads of every part of every slot across both ends.
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "AESampleManager.h"
#include "AEStack.h"
#include "FuzzSupport.h"
#include "VqException.h"
#include "samples/SampleTestUtils.h"

namespace {

std::shared_ptr<scAESampleManager> makeManager() {
    auto manager = createSampleManager();
    const char* const parts[] = {"CL", "OH", "RM", "03"};
    for (int layer = 1; layer <= 4; ++layer)
        for (int slot = 0; slot < 3; ++slot)
            for (int p = 0; p < 4; ++p) {
                char name[64];
                std::snprintf(name, sizeof name, "100001_hit_%s_v%02d_h%d", parts[p], layer, slot);
                const int length = 300 + 1000 * layer + 977 * slot + 61 * p;
                auto source = std::make_unique<sampletest::RampSource>(length, p == 1 ? 64 : 1);
                source->fName = name;
                manager->registerSample(name, std::move(source));
            }
    return manager;
}

void readPart(iAESampleDataSupplier* part) {
    if (!part)
        return;
    const int length = part->getLength();
    std::vector<float> left(600), right(600);
    for (int offset : {-100, -1, 63, length / 2, length - 1, length + 100})
        for (int count : {1, 64, 600}) {
            (void)part->ReadStereo(part->alignPosition(offset), count, left.data(), right.data());
            (void)part->getLevelAt(offset);
            (void)part->isRangeLoaded(offset, count);
        }
    (void)part->getPeakPosition();
}

void play(iMultiSample& stack) {
    float gain = 0.0f, gainDb = 0.0f, restDb = 0.0f;
    cAEStackLayer* layer = nullptr;
    for (int v = -1; v <= 128; v += 7) {
        (void)stack.selectLayerByVelocity(v, false, gain, layer);
        (void)stack.selectLayerByVelocity(v, true, gain, layer);
        (void)stack.selectLayerBetween(v, 127 - v, v % 2 == 0, 0.3f, gain, layer);
        (void)stack.selectLayerByLevel(v / 127.0f, layer, &gainDb, &restDb);
    }
    (void)stack.selectLayerByLevel(-1.0f, layer, nullptr, nullptr);
    (void)stack.hasAmpEnv();
    (void)stack.getFirstLayerEnvLevel();
    (void)stack.getLastLayerEnvLevel();
    (void)stack.getPartGains();
    (void)stack.getDynamicRange();
    const int32_t mask[kAEStackPartCount] = {1, 0, 1, 1, 0, 0, 1, 0, 0};
    stack.addUsers(1, nullptr);
    stack.requestLoad(2, -64, 5000, mask);
    int32_t head = 0, full = 0, total = 0;
    stack.getLoadStatus(head, full, total, nullptr, false);
    stack.getLoadStatus(head, full, total, mask, true);
    // Parts are shared between slots and layers: each distinct one is read once, and only
    // so many of them (a stack may hold thousands).
    std::set<iAESampleDataSupplier*> parts;
    for (int l = -1; l <= stack.getLayerCount(); ++l) {
        cAEStackLayer* each = stack.getLayer(l);
        if (!each)
            continue;
        for (float t : {-1.0f, 0.0f, 0.01f, 0.14f, 1.0f, 100.0f})
            (void)each->getAmpEnvLevelDb(t);
        (void)each->markCurrentSlot();
        (void)each->getCurrentSlot();
        for (int s = 0; s < each->getSlotCount() && s < 256; ++s)
            for (iAESampleDataSupplier* part : each->getSlot(static_cast<uint8_t>(s)))
                if (part && parts.size() < 24 && parts.insert(part).second)
                    readPart(part);
    }
    stack.addUsers(-1, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietTraceLog();
    // A missing sample would otherwise ask once per process; every input must run alike.
    setAEStackNoSampleAlertEnabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = fuzz::asText(data, size);
    auto manager = makeManager();
    // As the kit loads it, and transposed far enough for the pitch limit to matter.
    const struct {
        int keyOffset;
        float maximumPitch;
    } kReads[] = {{0, 16.0f}, {-30, 2.0f}};
    for (const auto& r : kReads) {
        std::shared_ptr<iMultiSample> stack;
        try {
            stack = createAEStack("fuzz", text, 1, r.maximumPitch, r.keyOffset, manager);
        } catch (const xVqFormatException&) {
            continue;
        }
        play(*stack);
    }
    return 0;
}
