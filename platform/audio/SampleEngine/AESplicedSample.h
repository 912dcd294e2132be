#pragma once
// The start of one source followed, from a splice point on, by another source from an
// offset on: frame p >= splicePoint plays frame p + secondOffset - splicePoint of the second.
#include <string>

#include "AESampleDataSupplier.h"

class cAESplicedSample : public iAESampleDataSupplier {
public:
    // Both parts non-null, splicePoint >= 0, secondOffset >= 0 (the manager checks).
    cAESplicedSample(iAESampleDataSupplier* first, int splicePoint, iAESampleDataSupplier* second,
                     int secondOffset);

    // first's name + "->" + second's name.
    const std::string& getName() override { return fName; }
    bool isMono() override;
    int getLength() override;
    float getSampleRate() override;
    int alignPosition(int frame) override;
    bool isRangeLoaded(int offset, int count) override;
    void requestRange(int priority, int offset, int count) override;
    // Never crosses the splice point; a read at the splice point delivers the second part
    // from exactly its offset.
    int ReadStereo(int offset, int count, float* left, float* right) override;
    float getLevelAt(int offset) override;
    int getPeakPosition() override;
    void addUsers(int delta) override;
    int serviceLoadRequest(const sSampleLoadJob& job, int) override { return job.clusterCount; }
    void unload(int) override {}

    iAESampleDataSupplier* getFirst() const { return fFirst; }
    int getSplicePoint() const { return fSplicePoint; }
    iAESampleDataSupplier* getSecond() const { return fSecond; }
    int getSecondOffset() const { return fSecondOffset; }

private:
    // The two parts' ranges for a range of the spliced source (count < 0: to the end).
    struct sRanges {
        int firstOffset, firstCount;    // count 0: nothing of the first part
        int secondOffset, secondCount;  // count 0: nothing; -1: to the end
    };
    sRanges splitRange(int offset, int count) const;

    std::string fName;
    iAESampleDataSupplier* fFirst;
    int fSplicePoint;
    iAESampleDataSupplier* fSecond;
    int fSecondOffset;
};
