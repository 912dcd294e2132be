/*
 * Declares a block that streams a single named sample to its output and follows its model rows as
 * an observer. The rows say what to play and when, while the streamer holds the position.
 */
#pragma once
// Playing one sample of the sample manager on request.
#include <memory>
#include <string>

#include "AESampleStreamer.h"
#include "BlockBase.h"
#include "BlockInterfaces.h"
#include "Model.h"

namespace Block {

class cAudioPlayerBlock : public abcBlock, public Model::iObserver {
public:
    // Counted without the closing zero; a longer name opens nothing.
    static constexpr int32_t kMaxFileName = 256;

    explicit cAudioPlayerBlock(const cConstructData& data);
    ~cAudioPlayerBlock() override;

    void prepare(float sampleRate) override;
    void process(int32_t port, cAudioBatchBuffer& buffer) override;
    void processMidi(int32_t, cMidiBatch&) override {}
    void drive(int32_t) override {}
    void wake(int32_t port, int32_t tick) override;
    void objectChanged(int32_t row, int32_t userId) override;

    bool isPlaying() const { return fPlaying; }
    uint32_t getPosition() const { return fStreamer.getPosition(); }

private:
    // Reads "File" and opens it (an over-long name opens nothing).
    void openFile();

    Model::cFloatWrap fPlay;
    int32_t fPlayRow = -1;
    int32_t fFileRow = -1;
    Model::cFloatWrap fGain;
    Model::cFloatWrap fLoop;
    cConnection* fOutEndpoint = nullptr;
    int32_t fTimeStampRow = -1;
    int32_t fChannels = 2;
    cAESampleStreamer fStreamer;
    std::string fFileName;
    // Stays true for one batch after Play drops, which is how process knows that a fade is due.
    bool fPlaying = false;
    // Holds the 257 bytes that openFile asks for.
    char fNameBuffer[kMaxFileName + 2] = {};
};

std::shared_ptr<iBlock> createAudioPlayerBlock(const cConstructData& data);

}  // namespace Block
