#pragma once
// Plays one sample source as a stream of output frames at the engine's rate: by name from
// the process's sample manager or handed over directly; asks for the whole sample to be
// loaded; resamples with 4-point Lagrange interpolation when the rates differ; counts the
// position in output frames and can loop. Audio thread only; no lock, no allocation.
#include <cstdint>
#include <memory>
#include <string>

#include "AESampleDataSupplier.h"

class cAESampleStreamer {
public:
    static constexpr int kRingFrames = 128;
    static constexpr int kFetchFrames = 64;

    explicit cAESampleStreamer(std::shared_ptr<iAESampleManager> manager = nullptr);
    // Releases the use of the source.
    ~cAESampleStreamer();
    cAESampleStreamer(const cAESampleStreamer&) = delete;
    cAESampleStreamer& operator=(const cAESampleStreamer&) = delete;

    void setOutputRate(double rate);
    void setLoop(bool loop) { fLoop = loop; }
    iAESampleDataSupplier* getSource() const { return fSource; }

    // The current source when its name equals name exactly (rewound); the empty name releases
    // the source (true); otherwise the manager's source of that name (false when unknown or
    // without a manager).
    bool open(const std::string& name);
    // Takes s (one use held, the whole sample requested at priority 1) and rewinds; null
    // releases the current source and returns false.
    bool setSource(iAESampleDataSupplier* s);
    // Writes up to count frames to left and right (right null or equal to left: mono, left
    // only) and returns how many; fewer when the source delivers nothing more.
    int32_t read(int32_t count, float* left, float* right);
    // The stream's length in output frames.
    uint32_t getLength();
    // Moves to output frame `frame`; false without a source or past the length.
    bool seek(int32_t frame);
    void rewind();

    uint32_t getPosition() const { return fPosition; }
    double getStep() const { return fStep; }
    bool isDirect() const { return fDirect; }

    // 4-point third-order Lagrange interpolation between b (t = 0) and c (t = 1).
    static float lagrange(float t, float a, float b, float c, float d);

private:
    void prepare();
    void release();
    // Frames from exactly `frame` on, whatever the source's block size.
    int readAligned(int32_t frame, int count, float* left, float* right);

    std::shared_ptr<iAESampleManager> fManager;
    iAESampleDataSupplier* fSource = nullptr;
    double fOutputRate = 44100.0;
    double fSourceRate = 44100.0;
    double fStep = 1.0;
    bool fPrepared = false;
    bool fDirect = false;
    bool fLoop = false;
    uint32_t fSourceLength = 0;
    uint32_t fLength = 0;
    uint32_t fPosition = 0;
    int64_t fFetched = 0;
    float fRingLeft[kRingFrames];
    float fRingRight[kRingFrames];
    float fScratch[kFetchFrames];
    double fSourcePosition = 0.0;
};
