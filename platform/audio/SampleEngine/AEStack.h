#pragma once
// Sample stacks: every recorded hit of one stroke of one kit piece, as velocity layers (softest
// first) whose sample slots alternate from hit to hit. Each slot holds up to nine sample parts
// (0 close, 1 overhead, 2 room, 3..8 numbered further parts). A stack is read once from its
// tab-separated text and then shared; on the audio thread it only chooses a layer, a gain and
// a slot for each hit (no allocation, no lock).
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "AESampleDataSupplier.h"

class iAESampleManager;

constexpr int kAEStackPartCount = 9;
constexpr int kAEStackMaxEnvelopePoints = 12;
// Level in dB of an envelope value v: 0.1 * v + kAEStackEnvelopeDbOffset.
constexpr float kAEStackEnvelopeDbOffset = -90.28511f;
// Peak level of a layer without envelope.
constexpr float kAEStackNoPeakDb = -999.0f;

// One sample slot: one source per part, null where the part is missing.
using tAESampleSlot = std::array<iAESampleDataSupplier*, kAEStackPartCount>;

// One point of a layer's amplitude envelope.
struct sAEEnvelopePoint {
    float time = 0.0f;   // seconds from the start of the hit
    int16_t value = 0;   // dB = 0.1 * value - 90.28511
    int16_t curve = 0;   // curve of the segment that ends here, times 1000
};

class scAEStack;

class cAEStackLayer {
public:
    cAEStackLayer() = default;
    cAEStackLayer(const cAEStackLayer& other);
    cAEStackLayer& operator=(const cAEStackLayer& other);
    virtual ~cAEStackLayer() = default;

    // The slot the next hit plays; an empty slot (all null) when the layer has no slots.
    virtual const tAESampleSlot& getCurrentSlot() const;
    // The slot at index modulo the slot count; an empty slot when the layer has no slots.
    virtual const tAESampleSlot& getSlot(uint8_t index) const;
    // Records the current slot as played (the next rotation moves away from it); returns it.
    virtual int32_t markCurrentSlot();
    // Level of the recorded sound t seconds into the hit, in dB.
    virtual float getAmpEnvLevelDb(float time);
    virtual float getPeakLevelDb() const { return fPeakLevelDb; }

    int getSlotCount() const { return static_cast<int>(fSlots.size()); }
    int32_t getUpperVelocity() const { return fUpperVelocity; }
    float getVdr() const { return fVdr; }
    int32_t getCurrentSlotIndex() const { return fCurrentSlot.load(std::memory_order_relaxed); }
    int32_t getLastSlotIndex() const { return fLastSlot.load(std::memory_order_relaxed); }
    int32_t getEnvelopeCount() const { return fEnvelopeCount; }
    const sAEEnvelopePoint& getEnvelopePoint(int index) const { return fEnvelope[index]; }

private:
    friend class scAEStack;

    int32_t fUpperVelocity = 0;
    float fVdr = 0.0f;
    std::vector<tAESampleSlot> fSlots;
    int32_t fEnvelopeCount = 0;
    std::array<sAEEnvelopePoint, kAEStackMaxEnvelopePoints> fEnvelope{};
    std::atomic<int32_t> fSegmentIndex{0};
    float fPeakLevelDb = kAEStackNoPeakDb;
    std::atomic<int32_t> fCurrentSlot{0};
    std::atomic<int32_t> fLastSlot{0};
};

// A sample stack. The choices run on the audio thread and allocate nothing.
class iMultiSample {
public:
    // Layer for a level 0..1 of the stack's dynamic range: the layer, its gain in dB (0 or
    // below) and what is left below the layer's top in dB (0 or below); both outs may be null.
    // Rotates the layer's slots. False without layers or when the layer has no slots.
    virtual bool selectLayerByLevel(float level, cAEStackLayer*& layer, float* gainDb,
                                    float* restDb) = 0;
    // Layer for a velocity (clamped to 0..127); top: always the loudest layer, slot 0, with a
    // gain over the whole dynamic range. gain is linear. False without layers or when the
    // layer has no slots; sets the layer's current slot.
    virtual bool selectLayerByVelocity(int32_t velocity, bool top, float& gain,
                                       cAEStackLayer*& layer) = 0;
    // Layer of velocityA with a gain that moves towards velocityB's level by (1 - mix); the
    // slot is the rotated one when randomSlot, else chosen by the position inside the layer.
    virtual bool selectLayerBetween(int32_t velocityA, int32_t velocityB, bool randomSlot,
                                    float mix, float& gain, cAEStackLayer*& layer) = 0;
    // addUsers(delta) on every part whose mask entry is not 0 (all parts without a mask).
    virtual void addUsers(int32_t delta, const int32_t* partMask) = 0;
    // Counts the masked parts whose first 32768 frames are loaded, those fully loaded, and
    // all of them. sparse: every 4th layer and every 2nd slot only.
    virtual void getLoadStatus(int32_t& headLoaded, int32_t& fullyLoaded, int32_t& total,
                               const int32_t* partMask, bool sparse) = 0;
    // requestRange(priority, offset, count) on every masked part.
    virtual void requestLoad(int32_t priority, int32_t offset, int32_t count,
                             const int32_t* partMask) = 0;
    // Linear gain of each of the nine parts.
    virtual const std::vector<float>& getPartGains() const = 0;
    // Playback rate factor (also the owner's tuning factor).
    virtual double getPitch() const = 0;
    virtual void setPitch(double pitch) = 0;
    // The softest layer has at least one envelope point.
    virtual bool hasAmpEnv() const = 0;
    // Envelope level of the softest / loudest layer at 0.14 s.
    virtual float getFirstLayerEnvLevel() = 0;
    virtual float getLastLayerEnvLevel() = 0;

    virtual int getLayerCount() const = 0;
    // Layer 0 is the softest; null outside 0..count-1.
    virtual cAEStackLayer* getLayer(int index) = 0;
    // Total dynamic range in dB.
    virtual float getDynamicRange() const = 0;
    virtual const std::string& getName() const = 0;

    // The tuning factor under its other name.
    double getUserValue() const { return getPitch(); }
    void setUserValue(double value) { setPitch(value); }

    virtual ~iMultiSample() = default;
};

// One slot of the slot table while a stack is read.
struct sStackSlot {
    bool defined = false;
    bool resolved = false;
    bool visiting = false;
    int32_t jumpFrom = -1;  // frame of this slot's sample where the jump leaves
    int32_t jumpSlot = -1;  // slot the jump enters
    int32_t jumpTo = -1;    // frame of the target's sample where the jump enters
    int32_t loopStart = -1;
    int32_t loopEnd = -1;
    std::string name;       // sample name with "XX" in place of the part code
    tAESampleSlot parts{};
};

class scAEStack : public iMultiSample {
public:
    // Slots at most this number.
    static constexpr int32_t kMaxSlotNumber = 2000;
    static constexpr int32_t kMaxLayerNumber = 128;

    explicit scAEStack(std::string name);
    ~scAEStack() override;

    // Reads the text (see createAEStack); throws xVqFormatException.
    void read(const std::string& text, int32_t format, float maximumPitch, int32_t keyOffset,
              iAESampleManager& manager);

    // Resolves one slot's sources and, first, those of every slot it jumps into.
    static void resolveJumps(int32_t slot, const std::string& stackName,
                             std::vector<sStackSlot>& table, iAESampleManager& manager);
    // Position of the two-character part code in a sample name; -1 when the name is too short
    // to hold it there.
    static int partCodePosition(const std::string& name);
    // The code a file of part k carries in its name: "CL", "OH", "RM", then "03".."08".
    static std::string partCode(int part);
    // A slot's sample name (with "XX") as the file of part k is named, without extension.
    static std::string partSampleName(const std::string& name, int part);

    bool selectLayerByLevel(float level, cAEStackLayer*& layer, float* gainDb,
                            float* restDb) override;
    bool selectLayerByVelocity(int32_t velocity, bool top, float& gain,
                               cAEStackLayer*& layer) override;
    bool selectLayerBetween(int32_t velocityA, int32_t velocityB, bool randomSlot, float mix,
                            float& gain, cAEStackLayer*& layer) override;
    void addUsers(int32_t delta, const int32_t* partMask) override;
    void getLoadStatus(int32_t& headLoaded, int32_t& fullyLoaded, int32_t& total,
                       const int32_t* partMask, bool sparse) override;
    void requestLoad(int32_t priority, int32_t offset, int32_t count,
                     const int32_t* partMask) override;
    const std::vector<float>& getPartGains() const override { return fPartGains; }
    double getPitch() const override { return fPitch.load(std::memory_order_relaxed); }
    void setPitch(double pitch) override { fPitch.store(pitch, std::memory_order_relaxed); }
    bool hasAmpEnv() const override;
    float getFirstLayerEnvLevel() override;
    float getLastLayerEnvLevel() override;
    int getLayerCount() const override { return static_cast<int>(fLayers.size()); }
    cAEStackLayer* getLayer(int index) override;
    float getDynamicRange() const override { return fDynamicRange; }
    const std::string& getName() const override { return fName; }

    // Every defined slot by number: its sample name (with "XX" for the part code) and the parts
    // whose file was found (bit k: part k). What a kit lacks is told from these.
    struct sSlotParts {
        std::string name;
        uint32_t found = 0;
    };
    const std::vector<sSlotParts>& getSlotParts() const { return fSlotParts; }
    uint32_t getRotationState() const { return fRotationState; }
    void setRotationState(uint32_t state) { fRotationState = state; }

private:
    // Moves the layer's current slot away from its last played one (2 slots or more).
    void rotate(cAEStackLayer& layer);
    // Rotated slot index, or 0 for a layer of fewer than 2 slots.
    int32_t rotatedSlot(cAEStackLayer& layer);
    // Layer index of a velocity (clamped to 0..127), the position t (0..1) inside the layer's
    // velocity span and the sum of the ranges of the layers below it.
    int findVelocityLayer(int32_t velocity, float& t, float& rangeBelow) const;

    std::string fName;
    float fDynamicRange = 0.0f;
    std::vector<float> fPartGains;
    std::vector<cAEStackLayer> fLayers;
    std::vector<sSlotParts> fSlotParts;
    std::atomic<double> fPitch{1.0};
    uint32_t fRotationState = 0x5EED1234u;
};

// Reads a stack text. name names the stack in messages; format must be 1; the pitch factor
// after transposing by keyOffset semitones must lie in (0, maximumPitch). Sources are looked
// up in the sample manager (missing files leave parts null). Throws xVqFormatException with
// a text that begins "Invalid stack file (" on malformed text.
std::shared_ptr<iMultiSample> createAEStack(const std::string& name, const std::string& text,
                                            int32_t format, float maximumPitch,
                                            int32_t keyOffset,
                                            const std::shared_ptr<iAESampleManager>& manager);

// The alert for sample files a kit lacks is shown once per process unless the user confirms
// it each time; tests reset it.
void setAEStackNoSampleAlertEnabled(bool enabled);
bool isAEStackNoSampleAlertEnabled();
