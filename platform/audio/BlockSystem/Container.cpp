/*
 * Builds and wires the block graph held by a container. Children are stored by name, and connect
 * turns two textual ends into processors with port indexes, creates container ports that do not
 * exist yet and hands the connection to its sink's port manager. A path with "/" goes down one
 * container at a time, each level cutting off its own part. After wiring, optimise replaces
 * pass-through ports by direct connections. fChildren holds the blocks; fOrder keeps plain
 * pointers to them in the order they were added.
 */
#include "Container.h"

#include <cstdlib>
#include <unordered_set>

#include "CSVTable.h"
#include "LogUtils.h"
#include "PortManager.h"
#include "VqException.h"

namespace Block {

// The table cells are flattened into one list and read as pairs: "in,1,out,2" asks for 1 input and
// 2 output channels. An empty text keeps the defaults of 2, unknown cells are skipped, and a key
// without a value is ignored.
cContainer::cContainer(const cConstructData& data) : abcBlock(data), fStore(data.fStore)
{
    const std::string& conf = fConstructData.fConf;
    if (conf.empty())
        return;
    cCSVTable table(conf.c_str(), static_cast<ptrdiff_t>(conf.size()), ',', '"', '\r', '\n');
    std::vector<std::string> cells;
    for (int r = 0; r < table.getNumRows(); ++r)
        for (int c = 0; c < table.getNumColumns(); ++c)
            cells.emplace_back(table.getCell(r, c));
    for (size_t i = 0; i + 1 < cells.size(); ++i) {
        if (cells[i] == "in") {
            fInputChannels = limitChannelCount(std::strtol(cells[i + 1].c_str(), nullptr, 10));
            ++i;
        } else if (cells[i] == "out") {
            fOutputChannels = limitChannelCount(std::strtol(cells[i + 1].c_str(), nullptr, 10));
            ++i;
        }
    }
}

cContainer::~cContainer()
{
    // Children go first (while the store reference still holds the store).
    fChildren.clear();
    fOrder.clear();
}

std::shared_ptr<iBlock> cContainer::getBlock(const std::string& path)
{
    const size_t p = path.find('/');
    if (p == std::string::npos) {
        auto it = fChildren.find(path);
        return it == fChildren.end() ? nullptr : it->second;
    }
    auto it = fChildren.find(path.substr(0, p));
    if (it == fChildren.end() || !it->second->asConstruct())
        return nullptr;
    return it->second->asConstruct()->getBlock(path.substr(p + 1));
}

void cContainer::addBlock(const std::string& path, const std::shared_ptr<iBlock>& block)
{
    const size_t p = path.find('/');
    if (p == std::string::npos) {
        // Both checks come before either collection changes, so the map and the order list stay in
        // step when one of them throws.
        if (!block)
            VEMORA_THROW(cConnectException("Unknown block", path));
        // A second child of the same name would leave the first one's pointer
        // in the order list: refuse it.
        if (fChildren.count(path))
            VEMORA_THROW(cConnectException("Duplicate block", path));
        fChildren.emplace(path, block);
        fOrder.push_back(block.get());
        return;
    }
    const std::string blockName = path.substr(0, p);
    auto it = fChildren.find(blockName);
    if (it == fChildren.end() || !it->second->asConstruct())
        VEMORA_THROW(cConnectException("Unknown block", blockName + ',' + path));
    it->second->asConstruct()->addBlock(path.substr(p + 1), block);
}

// Text without a dot names a port of this container; "osc.out" names a port of the child "osc". An
// own port that is not found leaves fProcessor null and sets only fNewPortName, which tells
// connect to create it.
cContainer::cEnd cContainer::resolveEnd(const std::string& iPortPath, bool isSource)
{
    cEnd end;
    const size_t dot = iPortPath.find('.');
    if (dot == std::string::npos) {
        const int32_t index = fPortManager->findPort(iPortPath);
        if (index == -1) {
            end.fNewPortName = iPortPath;
        } else {
            end.fIndex = index;
            end.fProcessor = fPortManager->getPortProcessor(index);
        }
        return end;
    }
    const std::string blockName = iPortPath.substr(0, dot);
    const std::string portName = iPortPath.substr(dot + 1);
    auto it = fChildren.find(blockName);
    if (it == fChildren.end())
        VEMORA_THROW(cConnectException("Unknown block", blockName + ',' + iPortPath));
    iBlock* block = it->second.get();
    // A throwaway connection from the port to itself: it only serves to turn the names into a
    // processor and index, and is never given to a port manager.
    cConnection c(block, portName, block, portName, true);
    end.fProcessor = isSource ? c.fSource : c.fSink;
    end.fIndex = isSource ? c.fSourcePort : c.fSinkPort;
    return end;
}

// Seen from inside, a source is an input of the container, hence the input channel count. Inputs
// are numbered from 0 and outputs from kFirstOutputPort; both counters start one below.
void cContainer::createPort(cEnd& end, bool isSource)
{
    const std::string& name = end.fNewPortName;
    int32_t channels = isSource ? fInputChannels : fOutputChannels;
    if (name.find("Midi") != std::string::npos)
        channels = 0;
    const int32_t index = isSource ? ++fLastInputIndex : ++fLastOutputIndex;
    fPortManager->registerPort(nullptr, name, index, channels);
    end.fIndex = index;
    end.fProcessor = fPortManager->getPortProcessor(index);
}

// The first slash in the source picks the child: "sub/osc.out" and "sub/filter.in" reach "sub" as
// "osc.out" and "filter.in". The slash is part of the prefix comparison, so a sink in "sub2" does
// not match.
void cContainer::connect(const std::string& from, const std::string& to)
{
    const size_t p = from.find('/');
    if (p != std::string::npos) {
        const std::string blockName = from.substr(0, p);
        auto it = fChildren.find(blockName);
        if (it == fChildren.end() || !it->second->asConstruct())
            VEMORA_THROW(cConnectException("Unknown block", blockName + ',' + from));
        // Both ends must lie in the same child container.
        if (to.compare(0, p + 1, from, 0, p + 1) != 0) {
            const std::string toName = to.substr(0, to.find('/'));
            VEMORA_THROW(cConnectException("Unknown block", toName + ',' + to));
        }
        it->second->asConstruct()->connect(from.substr(p + 1), to.substr(p + 1));
        return;
    }
    VEMORA_TRACE("connecting: %s to %s", from.c_str(), to.c_str());
    // Resolve both ends before creating any port, so a failed connect adds nothing.
    cEnd source = resolveEnd(from, true);
    cEnd sink = resolveEnd(to, false);
    if (!source.fProcessor)
        createPort(source, true);
    if (!sink.fProcessor)
        createPort(sink, false);
    cConnection c(source.fProcessor, source.fIndex, sink.fProcessor, sink.fIndex, true);
    // The sink's manager keeps the record, because a pull runs from sink to source. Without a
    // manager nothing is recorded.
    if (iPortManager* m = managerOf(c.fSink))
        m->addConnection(c);
}

void cContainer::prepare(float sampleRate)
{
    for (auto& child : fChildren) {
        child.second->prepare(sampleRate);
        prepareAllPorts(child.second->getPortManager(), sampleRate);
    }
    prepareAllPorts(fPortManager, sampleRate);
}

namespace {

// The processors a pull of p goes on to.
void pullTargets(iProcessor* p, std::vector<iProcessor*>& out)
{
    if (p->getOwnerPortManager()) {
        if (auto* port = dynamic_cast<cPortData*>(p))
            for (auto& r : port->getSources())
                if (r.fSource)
                    out.push_back(r.fSource);
        return;
    }
    if (iBlock* b = p->asBlock()) {
        auto pm = b->getPortManager();
        if (auto* m = dynamic_cast<cPortManager*>(pm.get())) {
            std::vector<cConnection*> records;
            m->collectInputRecords(records);
            for (cConnection* r : records)
                if (r->fSource)
                    out.push_back(r->fSource);
        }
    }
}

}  // namespace

// Depth-first walk that begins at the processor's targets, not at the processor itself, so meeting
// it again proves a loop. The seen set stops the walk from circling in loops that do not contain
// it.
bool isOnPullLoop(iProcessor* processor)
{
    std::unordered_set<iProcessor*> seen;
    std::vector<iProcessor*> stack;
    pullTargets(processor, stack);
    while (!stack.empty()) {
        iProcessor* p = stack.back();
        stack.pop_back();
        if (p == processor)
            return true;
        if (!seen.insert(p).second)
            continue;
        pullTargets(p, stack);
    }
    return false;
}

void cContainer::optimise()
{
    for (iBlock* child : fOrder) {
        if (auto* sub = dynamic_cast<cContainer*>(child))
            sub->optimise();
        auto pm = child->getPortManager();
        if (!pm)
            continue;
        const std::vector<int32_t> indexes = pm->getPortIndexes();
        for (int32_t index : indexes) {
            auto* port = dynamic_cast<cPortData*>(pm->getPortProcessor(index));
            // A missing side leaves nothing to join, and more than one connection on a side cannot
            // be replaced by a single bypass.
            if (!port || port->getSources().size() != 1 || port->getSinks().size() != 1)
                continue;
            if (isOnPullLoop(port))
                continue;
            VEMORA_TRACE("BLOCK: optimising away port: %s", port->getFullName().c_str());
            // Copied, because the records are removed before the bypass is built from them.
            const cConnection in = port->getSources()[0];
            if (iPortManager* m = managerOf(in.fSink))
                m->removeConnection(in);
            const cConnection out = *port->getSinks()[0];
            if (iPortManager* m = managerOf(out.fSink))
                m->removeConnection(out);
            // With osc to port to filter, the filter now pulls osc directly. The bypass takes the
            // active flag of the incoming connection; the outgoing one's flag is dropped.
            const cConnection bypass(in.fSource, in.fSourcePort, out.fSink, out.fSinkPort, in.fActive);
            if (iPortManager* m = managerOf(bypass.fSink))
                m->addConnection(bypass);
        }
    }
}

std::shared_ptr<iBlock> createContainerBlock(const cConstructData& data)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("Block::createContainerBlock");
    return makeBlock<cContainer>(data);
}

}  // namespace Block
