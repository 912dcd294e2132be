#pragma once
// "cGain": a smoothed gain stage whose gain is the product of model rows.
//   conf ""                      : gain row modelPrefix + "Gain" (a block parameter), not driven
//   conf "[#n|#i][:]A*!B*$C"     : n channels ("#i": the row "NumInChannels" at prepare);
//                                  gain = A x (1 - B), sign flipped while C >= 0.5;
//                                  driven with priority 40 so that its input keeps
//                                  running while its output is silent.
#include <memory>
#include <string>
#include <vector>

#include "BlockBase.h"
#include "Model.h"

namespace Block {

class cGainBlock : public abcBlock, public Model::iObserver {
public:
    explicit cGainBlock(const cConstructData& data);
    ~cGainBlock() override;

    void prepare(float sampleRate) override;
    void process(int32_t port, cAudioBatchBuffer& buffer) override;
    void processMidi(int32_t, cMidiBatch&) override {}
    void drive(int32_t tick) override;
    void wake(int32_t port, int32_t tick) override;
    void objectChanged(int32_t row, int32_t userId) override;

    // Recomputes the gain from its entries when a row changed.
    virtual void computeGain();

    float getGain() const { return fGain; }
    float getCurrent() const { return fCurrent; }
    bool isDriven() const { return fDrive != nullptr; }
    int32_t getDriveKey() const { return fDriveKey; }
    bool isDriveEnabled() const { return fDriveEnabled; }
    int32_t getChannels() const { return fChannels; }

private:
    struct cGainEntry {
        bool fInvert = false;
        bool fPolaritySwitch = false;
        std::shared_ptr<Model::cFloatWrap> fView;
        int32_t fRow = -1;
    };
    void addEntry(std::string name);
    void setDriveEnabled(bool enabled);

    std::shared_ptr<Model::iStore> fStore;
    float fGain = 1.0f;
    std::vector<cGainEntry> fGainEntries;
    bool fGainValid = true;
    bool fWasSilent = true;
    cConnection fInConnection;
    cConnection* fInEndpoint = &fInConnection;
    cConnection* fOutEndpoint = nullptr;
    float fCurrent = 0.0f;
    float fCoefficient = 0.0f;
    int32_t fDriveKey = -1;
    int32_t fTimeStampRow = -1;
    int32_t fLastTick = -1;
    int32_t fChannelsRow = -1;
    bool fDriveEnabled = false;
    cAudioBatchBuffer fScratch;
    int32_t fChannels = 2;
    bool fBusy = false;
    std::shared_ptr<cDriveRegistration> fDrive;
};

std::shared_ptr<iBlock> createGainBlock(const cConstructData& data);

}  // namespace Block
