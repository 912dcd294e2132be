#pragma once
// One insert effect ("plug"): a small in-place processor with numbered parameters, optional
// meter values, a prepare step and a reset. Plugs are made by keyword through createAEPlug.
#include <memory>
#include <string>

#include "Model.h"

class iAEPlug {
public:
    // False only for plugs that process one channel; a stereo chain gives them a twin.
    virtual bool isStereo() = 0;
    virtual int getNumParams() = 0;
    virtual int getNumFeedbacks() = 0;
    // Exact, case-sensitive name; -1 when there is none.
    virtual int findParam(const std::string& name) = 0;
    // The natural range in the parameter's own units; may leave the caller's presets.
    virtual void getParamRange(int index, float* min, float* max) = 0;
    // False (out untouched) when the plug has no text for that parameter.
    virtual bool getParamText(int index, float value, std::string& out) = 0;
    virtual bool spareFlag() = 0;
    // Before processing and whenever rate, block size or channel count change.
    virtual void prepare(float sampleRate, int blockSize, bool stereo) = 0;
    // Clears filter memories, delay lines and envelopes; parameters stay.
    virtual void reset() {}
    virtual int spareCount() = 0;
    // In the parameter's own units; allowed any time after construction.
    virtual void setParam(int index, float value) = 0;
    virtual float getFeedback(int index) = 0;
    // In place; a mono chain passes the same buffer twice. *silent is in and out: true means
    // digital silence. frames is a multiple of 4, buffers are 16-byte aligned.
    virtual void process(int frames, bool bypass, bool* silent, float* left, float* right) = 0;
    virtual void spareHook() = 0;
    virtual ~iAEPlug() = default;
};

// A new plug for the keyword (exact, case-sensitive), or an empty pointer for an unknown one.
std::shared_ptr<iAEPlug> createAEPlug(const std::string& keyword, std::shared_ptr<Model::iStore> store);

// The defaults of the slots that no caller uses, for plugs to inherit.
class abcAEPlug : public iAEPlug {
public:
    bool spareFlag() override { return false; }
    int spareCount() override { return 0; }
    void spareHook() override {}
    int getNumFeedbacks() override { return 0; }
    float getFeedback(int) override { return 0.0f; }
    bool getParamText(int, float, std::string&) override { return false; }
};
