#pragma once
// Ports of a block and the pull protocol through them: a port mixes its
// sources, fans one batch out to several sinks through a per-tick cache, cuts
// feedback loops, merges MIDI of several sources in order and passes wakes on.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BlockInterfaces.h"

namespace Block {

class cPortManager;

// The processor of one port.
class cPortData final : public iProcessor {
public:
    cPortData(cPortManager* owner, const std::string& name, const std::string& fullName, int32_t channels);

    void prepare(float sampleRate) override;
    void process(int32_t port, cAudioBatchBuffer& buffer) override;
    void processMidi(int32_t port, cMidiBatch& batch) override;
    void drive(int32_t) override {}
    void wake(int32_t port, int32_t tick) override;
    iBlock* asBlock() override { return nullptr; }
    iPortManager* getOwnerPortManager() override;

    const std::string& getName() const { return fName; }
    const std::string& getFullName() const { return fFullName; }
    int32_t getChannels() const { return fChannels; }
    std::vector<cConnection>& getSources() { return fSources; }
    std::vector<cConnection*>& getSinks() { return fSinks; }

private:
    friend class cPortManager;

    std::string fName;
    std::string fFullName;
    int32_t fChannels;
    int32_t fLastAudioTick = -1;
    int32_t fLastMidiTick = -1;
    cAudioBatchBuffer fCache;
    std::vector<PlugWrap::cMidiEvent> fEvents;
    std::vector<PlugWrap::cMidiEvent> fSortScratch;
    cPortManager* fOwner;
    bool fBusy = false;
    bool fMidiBusy = false;
    std::vector<cConnection> fSources;
    std::vector<cConnection*> fSinks;
};

class cPortManager final : public iPortManager {
public:
    explicit cPortManager(iBlock* owner);

    void registerPort(cConnection** endpoint, const std::string& name, int32_t index, int32_t channels) override;
    void addConnection(const cConnection& connection) override;
    void removeConnection(const cConnection& connection) override;
    const std::vector<int32_t>& getPortIndexes() override { return fPortIndexes; }
    int32_t findPort(const std::string& name) override;
    std::string getPortName(int32_t index, bool full) override;
    int32_t getChannelCount(int32_t index) override;
    const std::vector<cConnection>& getPortSources(int32_t index) override;
    iProcessor* getPortProcessor(int32_t index) override;

    iBlock* getOwner() const { return fOwner; }
    // The port's data, or null for an index that is not registered.
    cPortData* getPortData(int32_t index);
    // The connection records inside the owner block behind its input endpoints
    // (what the block pulls), for graph inspection while building.
    void collectInputRecords(std::vector<cConnection*>& out);

private:
    bool ownsPort(iProcessor* p);
    void attachSource(cConnection& record);
    void detachSource(cConnection& record);

    iBlock* fOwner;
    std::vector<int32_t> fPortIndexes;
    std::map<int32_t, cPortData> fPorts;
    std::map<int32_t, cConnection**> fEndpoints;
};

// A new port manager for the block.
std::shared_ptr<iPortManager> createPortManager(iBlock* block);

}  // namespace Block
