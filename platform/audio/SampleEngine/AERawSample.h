#pragma once
// Uncompressed frames held in memory (a WAV sample file decoded at registration).
#include <memory>
#include <string>
#include <vector>

#include "AESampleDataSupplier.h"

class cAERawSample : public iAESampleDataSupplier {
public:
    // For a mono sample pass the same vector twice (or a null right channel).
    cAERawSample(float sampleRate, std::shared_ptr<std::vector<float>> left,
                 std::shared_ptr<std::vector<float>> right);

    // "cAERawSample @" + the object's full 64-bit address in 16 lower-case hex digits.
    const std::string& getName() override { return fName; }
    bool isMono() override { return fLeft == fRight; }
    int getLength() override { return fLength; }
    float getSampleRate() override { return fSampleRate; }
    int alignPosition(int frame) override { return frame; }
    bool isRangeLoaded(int, int) override { return true; }
    void requestRange(int, int, int) override {}
    // Copies frames inside the sample and zeros outside; returns count (0 for count <= 0).
    int ReadStereo(int offset, int count, float* left, float* right) override;
    // Peak of the 2048-frame region that holds the offset, measured as the compressed format
    // stores its cluster levels (the larger magnitude of both channels, no gain), so a kit
    // steals voices alike in either format. 0 before frame 0 and past the last region.
    float getLevelAt(int offset) override;
    // First frame of the loudest region (the first of equal levels).
    int getPeakPosition() override { return fPeakPosition; }
    void addUsers(int) override {}
    int serviceLoadRequest(const sSampleLoadJob& job, int) override { return job.clusterCount; }
    void unload(int) override {}

    int getFramesPerBlock() const { return 1; }

private:
    float fSampleRate;
    std::shared_ptr<std::vector<float>> fLeft;
    std::shared_ptr<std::vector<float>> fRight;
    std::string fName;
    int fLength;
    std::vector<float> fRegionLevels;  // computed once here: reads never allocate
    int fPeakPosition = 0;
};
