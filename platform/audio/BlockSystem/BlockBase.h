#pragma once
// Bases of the concrete blocks: abcBlock (every block), abcFilter (in-place
// audio effects with "in", optional "insidechain" and "out"), abcMidiFilter
// (MIDI filters with "inMidi" and "outMidi"); the ties through which a block's
// model listeners and drive entries leave with it; makeBlock, the way create
// functions build blocks.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "BlockInterfaces.h"
#include "DriveManager.h"

namespace Model {
class iObserver;
}

namespace Block {

// Registrations of one block that must end when the block goes: model
// listeners (store, handle, row, user id, observer) and drive entries.
// release() removes the drive entries first (after it the audio thread no
// longer drives the block), then the listeners; it is idempotent.
class cBlockTies {
public:
    cBlockTies() = default;
    ~cBlockTies();
    cBlockTies(const cBlockTies&) = delete;
    cBlockTies& operator=(const cBlockTies&) = delete;

    void addListener(const std::shared_ptr<Model::iStore>& store,
                     const std::shared_ptr<Model::iObserverHandle>& handle, int32_t row, int32_t userId,
                     Model::iObserver* observer);
    void addDrive(const std::shared_ptr<cDriveRegistration>& registration);
    void release();

    size_t getListenerCount();

private:
    struct cListener {
        std::shared_ptr<Model::iStore> fStore;
        std::shared_ptr<Model::iObserverHandle> fHandle;
        int32_t fRow;
        int32_t fUserId;
        Model::iObserver* fObserver;
    };
    std::mutex fLock;
    std::vector<cListener> fListeners;
    std::vector<std::shared_ptr<cDriveRegistration>> fDrives;
};

// Registers the observer for the row through the handle (user id, not forced
// direct) and ties the registration to the block built from data.
void listenToRow(const cConstructData& data, const std::shared_ptr<Model::iObserverHandle>& handle, int32_t row,
                 Model::iObserver* observer, int32_t userId = 0);

// Registers the processor in data's drive manager (entry enabled) and ties the
// entry to the block. Returns null, and the block is never driven, when data
// has no drive manager.
std::shared_ptr<cDriveRegistration> registerDriven(const cConstructData& data, iProcessor* processor,
                                                   int32_t priority, int32_t subPriority = 0);

// The base of every block.
class abcBlock : public iBlock {
public:
    explicit abcBlock(const cConstructData& data);
    ~abcBlock() override;

    const std::string& getPath() override { return fConstructData.fPath; }
    const std::string& getName() override { return fName; }
    const std::string& getType() override { return fConstructData.fType; }
    const std::string& getModelPrefix() override { return fConstructData.fModelPrefix; }
    const std::shared_ptr<Model::iStore>& getStore() override { return fConstructData.fStore; }
    iConstruct* asConstruct() override { return nullptr; }
    std::shared_ptr<iPortManager> getPortManager() override { return fPortManager; }
    iBlock* asBlock() override { return this; }
    iPortManager* getOwnerPortManager() override { return nullptr; }

    // The block's copy of its construct data (its ties included): bind views
    // and register listeners through it.
    const cConstructData& getConstructData() const { return fConstructData; }

protected:
    // Registers a port of this block (endpoint: address of a connection pointer
    // inside the block, or null).
    void registerPort(cConnection** endpoint, const std::string& name, int32_t index, int32_t channels)
    {
        fPortManager->registerPort(endpoint, name, index, channels);
    }

    std::string fName;
    std::shared_ptr<iPortManager> fPortManager;
    cConstructData fConstructData;
};

// Builds a block of class T from the data (and further constructor arguments)
// so that its listeners and drive entries leave before its memory does: the
// ties are released first when the last reference goes, and also when the
// constructor throws.
template <class T, class... tArgs>
std::shared_ptr<iBlock> makeBlock(const cConstructData& data, tArgs&&... args)
{
    cConstructData d = data;
    d.fTies = std::make_shared<cBlockTies>();
    std::shared_ptr<cBlockTies> ties = d.fTies;
    T* block = nullptr;
    try {
        block = new T(d, std::forward<tArgs>(args)...);
    } catch (...) {
        ties->release();
        throw;
    }
    return std::shared_ptr<iBlock>(static_cast<iBlock*>(block), [ties](iBlock* b) {
        ties->release();
        delete b;
    });
}

// In-place audio effect base: "in" (0), optional "insidechain" (1), "out" (1000).
class abcFilter : public abcBlock {
public:
    explicit abcFilter(const cConstructData& data);

    void prepare(float sampleRate) override { fSampleRate = sampleRate; }
    void process(int32_t port, cAudioBatchBuffer& buffer) override;
    void processMidi(int32_t, cMidiBatch&) override {}
    void drive(int32_t) override {}
    void wake(int32_t port, int32_t tick) override;

    // Called when batches were skipped.
    virtual void reset() {}
    // Works on the buffer that already holds the input (possibly silent).
    virtual void processInPlace(cAudioBatchBuffer& buffer) = 0;

protected:
    cConnection fInConnection;
    cConnection* fInEndpoint = &fInConnection;
    cConnection fSidechainConnection;
    cConnection* fSidechainEndpoint = &fSidechainConnection;
    cConnection* fOutEndpoint = nullptr;
    int32_t fLastTick = -1;
    int32_t fChannels = 2;
    float fSampleRate = 0.0f;
    bool fHasSidechain = false;
};

// MIDI filter base: "inMidi" (0) and "outMidi" (1000), 0 channels.
class abcMidiFilter : public abcBlock {
public:
    explicit abcMidiFilter(const cConstructData& data);

    void prepare(float sampleRate) override;
    void process(int32_t, cAudioBatchBuffer&) override {}
    void processMidi(int32_t port, cMidiBatch& batch) override;
    void drive(int32_t) override {}
    void wake(int32_t port, int32_t tick) override;

    // Appends the filter's output events for the tick to fOutEvents.
    virtual void processEvents(cMidiBatch& input) = 0;

protected:
    cConnection fInConnection;
    cConnection* fInEndpoint = &fInConnection;
    cConnection* fOutEndpoint = nullptr;
    std::vector<PlugWrap::cMidiEvent> fOutEvents;
    // Set by a filter that makes its events without pulling its input.
    bool fInputPulledElsewhere = false;
    int32_t fLastTick = -1;

private:
    bool fPulling = false;
};

}  // namespace Block
