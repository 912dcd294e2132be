#pragma once
// A chain of insert effects read from a tab-separated plug-chain text: the plugs in order,
// constant parameters set once, the others bound to model rows through a mapping curve, enable
// switches and meter (feedback) rows. Runs in place on one mono or stereo signal.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AEPlug.h"
#include "Model.h"
#include "WideString.h"

// One model row driving one plug parameter (paramIndex -1: the enable switch).
struct cPlugParamBinding {
    int32_t plugIndex = 0;
    int32_t paramIndex = 0;
    float plugMin = 0.0f;
    float plugMax = 1.0f;
    float min = 0.0f;
    float max = 1.0f;
    int32_t scale = 0;
    float curve = 0.0f;
    bool disabled = false;
};

// One meter value of a plug published to a model row, normalised between min and max.
struct cPlugFeedbackBinding {
    int32_t row = -1;
    int32_t plugIndex = 0;
    int32_t feedbackIndex = 0;
    float min = 0.0f;
    float max = 1.0f;
};

class scAEPlugChain : public Model::iObserver {
public:
    // Makes the plug of a keyword, or an empty pointer for an unknown one.
    using tPlugMaker =
        std::function<std::shared_ptr<iAEPlug>(const std::string& keyword, const std::shared_ptr<Model::iStore>&)>;

    enum eScale { kLinear = 0, kLog, kPLog, kSqr, kCube, kSym, kLogCut };

    // Reads the text and builds the chain with the plugs of createAEPlug. The name only
    // appears in error messages; the prefix goes before every row name that is not global
    // ("^"). Throws xVqFormatException for any error of the text; a chain that fails half
    // way leaves no listener behind (rows it created stay in the store).
    static std::shared_ptr<scAEPlugChain> create(const WideString& name, const std::string& text, bool stereo,
                                                 const std::string& prefix,
                                                 const std::shared_ptr<Model::iStore>& store,
                                                 const std::shared_ptr<Model::iObserverHandle>& handle,
                                                 bool addToPrefixSet, bool addToStateSet);
    // The same with another source of plugs (tests and benchmarks).
    static std::shared_ptr<scAEPlugChain> create(const WideString& name, const std::string& text, bool stereo,
                                                 const std::string& prefix,
                                                 const std::shared_ptr<Model::iStore>& store,
                                                 const std::shared_ptr<Model::iObserverHandle>& handle,
                                                 bool addToPrefixSet, bool addToStateSet, const tPlugMaker& maker);

    ~scAEPlugChain() override;
    scAEPlugChain(const scAEPlugChain&) = delete;
    scAEPlugChain& operator=(const scAEPlugChain&) = delete;

    void prepare(float sampleRate, int blockSize, bool stereo);
    void reset();
    // In place; a mono host passes the same buffer twice. Returns bypass.
    bool process(int frames, bool bypass, bool* silent, float* left, float* right);

    int getFeedbackCount() const { return static_cast<int>(fFeedbacks.size()); }
    // The binding's row and its meter value normalised to 0..1 (row -1 for a bad index).
    void getFeedback(int index, int* row, float* value);

    void objectChanged(int32_t row, int32_t userId) override;
    // Sends a model value to every binding of the row.
    void applyModelValue(int row, float value);

    // The mapped parameter value of a model value x, clamped as the scale asks.
    static double mapValue(const cPlugParamBinding& binding, double x);

    int getPlugCount() const { return static_cast<int>(fLeftPlugs.size()); }
    int getBypassCount(int plugIndex) const { return fBypassCounts[static_cast<size_t>(plugIndex)]; }
    const std::shared_ptr<iAEPlug>& getLeftPlug(int plugIndex) const { return fLeftPlugs[static_cast<size_t>(plugIndex)]; }
    const std::shared_ptr<iAEPlug>& getRightPlug(int plugIndex) const { return fRightPlugs[static_cast<size_t>(plugIndex)]; }
    const std::multimap<int, cPlugParamBinding>& getBindings() const { return fBindings; }
    const cPlugFeedbackBinding& getFeedbackBinding(int index) const { return fFeedbacks[static_cast<size_t>(index)]; }

private:
    scAEPlugChain(const std::shared_ptr<Model::iStore>& store, const std::shared_ptr<Model::iObserverHandle>& handle);
    void read(const std::string& errorPrefix, const std::string& text, bool stereo, const std::string& prefix,
              bool addToPrefixSet, bool addToStateSet, const tPlugMaker& maker);

    std::vector<int> fBypassCounts;
    std::vector<std::shared_ptr<iAEPlug>> fLeftPlugs;
    std::vector<std::shared_ptr<iAEPlug>> fRightPlugs;
    std::multimap<int, cPlugParamBinding> fBindings;
    std::vector<cPlugFeedbackBinding> fFeedbacks;
    std::shared_ptr<Model::iObserverHandle> fObserverHandle;
    std::shared_ptr<Model::iStore> fStore;
    // The rows this chain listens to; their registrations go with the chain.
    std::vector<int> fListenedRows;
};
