#pragma once
// The interfaces of the block graph: processors (blocks and their ports),
// blocks, port managers, containers and the factory; the connection record, the
// graph-building error and the record every block is built from.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "AudioBatch.h"

namespace Model {
class iStore;
class iObserverHandle;
}  // namespace Model

class iPelmorGlobals;

namespace Block {

class iBlock;
class iPortManager;
class iConstruct;
class cDriveManager;
class cBlockTies;

// Everything that takes part in a batch: every block and every port.
class iProcessor {
public:
    // Size buffers for the rate; called before audio runs and on rate changes.
    virtual void prepare(float sampleRate) = 0;
    // Audio pull: fill buffer with the given port's output for buffer.fTick and set its level.
    virtual void process(int32_t port, cAudioBatchBuffer& buffer) = 0;
    // MIDI pull: set batch.fEvents and batch.fCount for batch.fTick.
    virtual void processMidi(int32_t port, cMidiBatch& batch) = 0;
    // Run for this tick although nobody pulled.
    virtual void drive(int32_t tick) = 0;
    // The source behind the given input became active again.
    virtual void wake(int32_t port, int32_t tick) = 0;
    // The block this processor is, or null (ports).
    virtual iBlock* asBlock() = 0;
    // The port manager that owns this processor when it is a port, else null.
    virtual iPortManager* getOwnerPortManager() = 0;

protected:
    ~iProcessor() = default;
};

// One directed connection. The record lives at its sink end; the source end
// keeps a pointer to it. Equality ignores the active flag.
struct cConnection {
    iProcessor* fSource = nullptr;
    int32_t fSourcePort = -1;
    iProcessor* fSink = nullptr;
    int32_t fSinkPort = -1;
    bool fActive = true;

    cConnection() = default;
    cConnection(iProcessor* source, int32_t sourcePort, iProcessor* sink, int32_t sinkPort, bool active = true)
        : fSource(source), fSourcePort(sourcePort), fSink(sink), fSinkPort(sinkPort), fActive(active)
    {
    }
    // Resolves both ends through the blocks' port managers. With check, an
    // unknown port name throws cConnectException "Unknown port"; without it the
    // end stays unset.
    cConnection(iBlock* fromBlock, const std::string& fromPortName, iBlock* toBlock, const std::string& toPortName,
                bool check);

    bool operator==(const cConnection& o) const
    {
        return fSource == o.fSource && fSourcePort == o.fSourcePort && fSink == o.fSink && fSinkPort == o.fSinkPort;
    }
    bool operator!=(const cConnection& o) const { return !(*this == o); }

    // Back to unset and active.
    void reset() { *this = cConnection(); }

    // Audio pull through this record: an active record asks its source and goes
    // inactive when the result is silent; an inactive (or unset) one yields level 0.
    void pull(cAudioBatchBuffer& buffer)
    {
        if (fActive && fSource) {
            fSource->process(fSourcePort, buffer);
            if (buffer.isSilent())
                fActive = false;
        } else {
            buffer.fLevel = 0.0f;
        }
    }

    // Hands the connection to the manager that owns its sink, which wires both ends.
    static void attach(const cConnection& connection);
};

// The output rule of wake: an inactive record behind the endpoint becomes
// active and the wake goes on to its sink; an active one ends it here.
inline void wakeEndpoint(cConnection* endpoint, int32_t tick)
{
    if (endpoint && !endpoint->fActive && endpoint->fSink) {
        endpoint->fActive = true;
        endpoint->fSink->wake(endpoint->fSinkPort, tick);
    }
}

// The graph-building error: its text is the kind, ": " and the detail.
class cConnectException : public std::runtime_error {
public:
    cConnectException(const std::string& kind, const std::string& detail)
        : std::runtime_error(kind + ": " + detail), fKind(kind), fDetail(detail)
    {
    }
    const std::string& getKind() const { return fKind; }
    const std::string& getDetail() const { return fDetail; }

private:
    std::string fKind;
    std::string fDetail;
};

// What every block is built from; copied into each block.
struct cConstructData {
    std::string fPath;   // "Root/" + the path inside the root container
    std::string fType;   // factory type key
    std::shared_ptr<Model::iStore> fStore;
    // Queued handle under which blocks register as observers of their rows (user id 0).
    std::shared_ptr<Model::iObserverHandle> fListenerHandle;
    // Queued handle given to the float views bound to parameter rows.
    std::shared_ptr<Model::iObserverHandle> fParameterHandle;
    std::string fModelPrefix;
    std::string fConf;
    bool fAddToStateSet = false;  // a new parameter row also joins "State" (with the block set only)
    bool fAddToBlockSet = false;  // a new parameter row joins the block's own set
    std::shared_ptr<iPelmorGlobals> fGlobals;
    std::shared_ptr<cDriveManager> fDriveManager;  // may be empty
    // The root container the block is built into: only that root's run list drives it.
    const iBlock* fDriveRoot = nullptr;
    // Registrations (listeners, drive entries) that must leave with the block.
    // Set up by the create functions (makeBlock) and by abcBlock.
    std::shared_ptr<cBlockTies> fTies;
};

// A block of the graph.
class iBlock : public iProcessor {
public:
    virtual const std::string& getPath() = 0;
    virtual const std::string& getName() = 0;
    virtual const std::string& getType() = 0;
    virtual const std::string& getModelPrefix() = 0;
    virtual const std::shared_ptr<Model::iStore>& getStore() = 0;
    // The container side when the block is a container, else null.
    virtual iConstruct* asConstruct() = 0;
    virtual std::shared_ptr<iPortManager> getPortManager() = 0;
    virtual ~iBlock() = default;
};

// The named ports of one block. Inputs are numbered from 0, outputs from 1000.
class iPortManager {
public:
    // endpoint: address of a connection pointer inside the owner block, or null.
    virtual void registerPort(cConnection** endpoint, const std::string& name, int32_t index, int32_t channels) = 0;
    virtual void addConnection(const cConnection& connection) = 0;
    virtual void removeConnection(const cConnection& connection) = 0;
    virtual const std::vector<int32_t>& getPortIndexes() = 0;
    // Index of the port with exactly that name, or -1.
    virtual int32_t findPort(const std::string& name) = 0;
    virtual std::string getPortName(int32_t index, bool full) = 0;
    virtual int32_t getChannelCount(int32_t index) = 0;
    virtual const std::vector<cConnection>& getPortSources(int32_t index) = 0;
    virtual iProcessor* getPortProcessor(int32_t index) = 0;

protected:
    ~iPortManager() = default;
};

constexpr int32_t kFirstOutputPort = 1000;
inline bool isOutputPort(int32_t index) { return index >= kFirstOutputPort; }

// Channel counts read from conf texts are kept within this range, so that a
// bad conf cannot ask for a huge allocation.
constexpr int32_t kMaxPortChannels = 256;
inline int32_t limitChannelCount(long n)
{
    return n < 0 ? 0 : (n > kMaxPortChannels ? kMaxPortChannels : static_cast<int32_t>(n));
}

// A container of named blocks addressed by "/"-separated paths.
class iConstruct {
public:
    virtual const std::vector<iBlock*>& getBlocks() = 0;
    // The block at the path, or empty.
    virtual std::shared_ptr<iBlock> getBlock(const std::string& path) = 0;
    virtual void addBlock(const std::string& path, const std::shared_ptr<iBlock>& block) = 0;
    // Connects "block.port" (or a port of the container itself) to another.
    virtual void connect(const std::string& from, const std::string& to) = 0;

protected:
    ~iConstruct() = default;
};

// Creates blocks by type key.
class iBlockFactory {
public:
    virtual std::shared_ptr<iBlock> create(const cConstructData& data) = 0;
    virtual ~iBlockFactory() = default;
};

// Calls prepare on the processor of every port, in registration order.
void prepareAllPorts(iPortManager& portManager, float sampleRate);
inline void prepareAllPorts(const std::shared_ptr<iPortManager>& portManager, float sampleRate)
{
    if (portManager)
        prepareAllPorts(*portManager, sampleRate);
}

// The manager that owns a processor: its owner port manager, or its block's.
iPortManager* managerOf(iProcessor* processor);

}  // namespace Block
