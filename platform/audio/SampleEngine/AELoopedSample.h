#pragma once
// A source whose region [loopStart, loopEnd) repeats for ever: frame p >= loopEnd plays
// frame loopStart + (p - loopStart) mod (loopEnd - loopStart) of the inner source.
#include <string>

#include "AESampleDataSupplier.h"

class cAELoopedSample : public iAESampleDataSupplier {
public:
    static constexpr int kLength = 0x20000000;

    // inner non-null, 0 <= loopStart < loopEnd (the manager checks).
    cAELoopedSample(iAESampleDataSupplier* inner, int loopStart, int loopEnd);

    // inner name + "|" + loop start + ".." + loop end.
    const std::string& getName() override { return fName; }
    bool isMono() override { return fInner->isMono(); }
    int getLength() override { return kLength; }
    float getSampleRate() override { return fInner->getSampleRate(); }
    // The inner source's below the loop end; the frame itself at or past it.
    int alignPosition(int frame) override;
    bool isRangeLoaded(int offset, int count) override;
    void requestRange(int priority, int offset, int count) override;
    // Never crosses the loop end. A read at or past the loop end delivers frames from exactly
    // the wrapped position, whatever the inner source's block size.
    int ReadStereo(int offset, int count, float* left, float* right) override;
    // The inner level of the frame that plays there (wrapped from the loop end on).
    float getLevelAt(int offset) override;
    int getPeakPosition() override { return fInner->getPeakPosition(); }
    void addUsers(int delta) override { fInner->addUsers(delta); }
    int serviceLoadRequest(const sSampleLoadJob& job, int) override { return job.clusterCount; }
    void unload(int) override {}

    iAESampleDataSupplier* getInner() const { return fInner; }
    int getLoopStart() const { return fLoopStart; }
    int getLoopEnd() const { return fLoopEnd; }

private:
    int wrap(int frame) const;  // frame >= loop start

    std::string fName;
    iAESampleDataSupplier* fInner;
    int fLoopStart;
    int fLoopEnd;
    int fLoopLength;
};
