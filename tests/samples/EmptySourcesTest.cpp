// Sources of 0 and 1 frames, of every kind, read at every kind of offset: silence (and the one
// frame) comes back, a read always makes progress and never writes past its count, and a
// compressed file without clusters never touches cluster data it does not have.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AELoopedSample.h"
#include "AEQespSample.h"
#include "AERawSample.h"
#include "AESplicedSample.h"
#include "QespEncoder.h"
#include "QespFile.h"
#include "SampleTestUtils.h"

using namespace sampletest;

namespace {

constexpr float kLeft = 0.75f;
constexpr float kRight = -0.5f;
constexpr int kLoopEnd = 64;

enum class eBase { Raw, Qesp };
enum class eWrap { None, Spliced, Looped };

struct sCase {
    eBase base;
    eWrap wrap;
    int frames;  // 0 or 1
};

std::string caseName(const sCase& c) {
    std::string s = c.base == eBase::Raw ? "raw" : "qesp";
    if (c.wrap == eWrap::Spliced)
        s = "spliced " + s;
    else if (c.wrap == eWrap::Looped)
        s = "looped " + s;
    return s + ", " + std::to_string(c.frames) + " frames";
}

// One source of the case, with the frames it must deliver.
class cSourceUnderTest {
public:
    explicit cSourceUnderTest(const sCase& c) : fFrames(c.frames) {
        const std::vector<float> left(static_cast<size_t>(c.frames), kLeft);
        const std::vector<float> right(static_cast<size_t>(c.frames), kRight);
        fBaseLeft = kLeft;
        fBaseRight = kRight;
        if (c.base == eBase::Raw) {
            fBase.reset(new cAERawSample(44100.0f, std::make_shared<std::vector<float>>(left),
                                         std::make_shared<std::vector<float>>(right)));
        } else {
            const std::vector<uint8_t> bytes =
                encodeQespFile(left.data(), right.data(), c.frames, 2, 44100.0f);
            if (c.frames > 0) {
                // The decoder's value of the one frame.
                cQespFileView view(bytes.data(), bytes.size());
                view.readFrames(0, 1, &fBaseLeft, &fBaseRight);
            }
            fCatalog = std::make_shared<MemoryCatalog>();
            sSampleFileRecord record;
            record.baseName = "empty";
            record.mainEntry = sResourceEntryRef(fCatalog, fCatalog->add("empty.qesp", bytes));
            fBase = openSample(&fManager, record);
            // Held and loaded, as a playing voice has it.
            fBase->addUsers(1);
            fBase->requestRange(1, 0, -1);
            fManager.serveAll();
            EXPECT_TRUE(dynamic_cast<cAEQespSample&>(*fBase).isOpen());
        }
        switch (c.wrap) {
            case eWrap::None:
                fSource = fBase.get();
                break;
            case eWrap::Spliced:
                // The sample, then the sample again from its start.
                fWrapper.reset(new cAESplicedSample(fBase.get(), c.frames, fBase.get(), 0));
                fSource = fWrapper.get();
                break;
            case eWrap::Looped:
                fWrapper.reset(new cAELoopedSample(fBase.get(), 0, kLoopEnd));
                fSource = fWrapper.get();
                break;
        }
        fWrap = c.wrap;
    }

    iAESampleDataSupplier& source() { return *fSource; }

    // The frame the source plays at p (right channel when right is set).
    float expected(int64_t p, bool right) const {
        int64_t inner = p;
        if (fWrap == eWrap::Spliced && p >= fFrames)
            inner = p - fFrames;
        else if (fWrap == eWrap::Looped && p >= kLoopEnd)
            inner = p % kLoopEnd;
        if (inner < 0 || inner >= fFrames)
            return 0.0f;
        return right ? fBaseRight : fBaseLeft;
    }
    float expectedLevel(int64_t p) const {
        int64_t inner = p;
        if (fWrap == eWrap::Spliced && p >= fFrames)
            inner = p - fFrames;
        else if (fWrap == eWrap::Looped && p >= kLoopEnd)
            inner = p % kLoopEnd;
        // One region of 2048 frames holds the only frame.
        return fFrames > 0 && inner >= 0 && inner < kQespFramesPerCluster ? std::max(kLeft, -kRight) : 0.0f;
    }
    int expectedLength() const {
        if (fWrap == eWrap::Looped)
            return cAELoopedSample::kLength;
        return fWrap == eWrap::Spliced ? 2 * fFrames : fFrames;
    }

private:
    int fFrames;
    eWrap fWrap = eWrap::None;
    float fBaseLeft, fBaseRight;
    RecordingManager fManager;
    std::shared_ptr<MemoryCatalog> fCatalog;
    std::unique_ptr<iAESampleDataSupplier> fBase;
    std::unique_ptr<iAESampleDataSupplier> fWrapper;
    iAESampleDataSupplier* fSource = nullptr;
};

std::vector<sCase> allCases() {
    std::vector<sCase> cases;
    for (eBase b : {eBase::Raw, eBase::Qesp})
        for (eWrap w : {eWrap::None, eWrap::Spliced, eWrap::Looped})
            for (int frames : {0, 1})
                cases.push_back({b, w, frames});
    return cases;
}

}  // namespace

TEST(EmptySources, EveryKindReadsSilenceAroundItsFramesAtEveryOffset) {
    // Offsets before the start (a voice's stream asks for frame -1), at it, inside the first
    // block, past the end, at the loop end and well beyond.
    const int offsets[] = {-5000, -100, -64, -63, -1, 0, 1, 2, 63, 64, 65, 127, 128, 2047, 2048, 5000};
    const int counts[] = {1, 2, 30, 64, 65, 200};
    constexpr float kUntouched = 123.0f;
    for (const sCase& c : allCases()) {
        SCOPED_TRACE(caseName(c));
        cSourceUnderTest s(c);
        iAESampleDataSupplier& src = s.source();
        EXPECT_EQ(src.getLength(), s.expectedLength());
        // Equal parts: the spliced source names its second part's peak.
        EXPECT_EQ(src.getPeakPosition(), c.wrap == eWrap::Spliced ? c.frames : 0);
        EXPECT_TRUE(src.isRangeLoaded(-64, 256));
        src.requestRange(1, -64, 256);
        src.requestRange(4, 0, -1);
        for (int offset : offsets) {
            EXPECT_EQ(src.getLevelAt(offset), s.expectedLevel(offset)) << "level at " << offset;
            for (int count : counts) {
                SCOPED_TRACE("offset " + std::to_string(offset) + ", count " + std::to_string(count));
                std::vector<float> left(static_cast<size_t>(count) + 8, kUntouched);
                std::vector<float> right(left);
                const int n = src.ReadStereo(offset, count, left.data(), right.data());
                ASSERT_GT(n, 0);  // callers loop until they have their frames
                ASSERT_LE(n, count);
                for (int i = 0; i < n; ++i) {
                    ASSERT_EQ(left[size_t(i)], s.expected(int64_t(offset) + i, false)) << "frame " << i;
                    ASSERT_EQ(right[size_t(i)], s.expected(int64_t(offset) + i, true)) << "frame " << i;
                }
                for (size_t i = size_t(count); i < left.size(); ++i) {
                    ASSERT_EQ(left[i], kUntouched);
                    ASSERT_EQ(right[i], kUntouched);
                }
            }
        }
    }
}

TEST(EmptySources, CompressedFileWithoutFramesHasNoClustersToLoad) {
    const std::vector<uint8_t> bytes = encodeQespFile(nullptr, nullptr, 0, 2, 48000.0f);
    auto catalog = std::make_shared<MemoryCatalog>();
    sSampleFileRecord record;
    record.baseName = "nothing";
    record.mainEntry = sResourceEntryRef(catalog, catalog->add("nothing.qesp", bytes));
    RecordingManager manager;
    std::unique_ptr<iAESampleDataSupplier> source = openSample(&manager, record);
    auto& qesp = dynamic_cast<cAEQespSample&>(*source);
    qesp.addUsers(1);
    qesp.requestRange(1, -1, 64);
    manager.serveAll();
    ASSERT_TRUE(qesp.isOpen());
    EXPECT_EQ(qesp.getData()->getClusterCount(), 0);
    EXPECT_EQ(qesp.getSampleRate(), 48000.0f);

    // Open now: every request is trimmed to nothing, so no job reaches the worker.
    manager.jobs.clear();
    for (int offset : {-64, -1, 0, 2048})
        qesp.requestRange(1, offset, 4096);
    qesp.requestRange(2, 0, -1);
    EXPECT_TRUE(manager.jobs.empty());
    EXPECT_TRUE(qesp.isRangeLoaded(-1, 4096));
    // No cluster is ever loaded on the reading thread either.
    float left[128], right[128];
    EXPECT_EQ(qesp.ReadStereo(-1, 128, left, right), 128);
    EXPECT_EQ(manager.yields, 0);
    EXPECT_EQ(std::count(left, left + 128, 0.0f), 128);
    EXPECT_EQ(std::count(right, right + 128, 0.0f), 128);
}
