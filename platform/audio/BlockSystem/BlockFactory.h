#pragma once
// The block factory: type keys to create functions. Each library registers the
// block types it implements (registerCoreBlockTypes here; the effect, MIDI and
// sampler libraries their own); Block::createBlockFactory in AllBlocks makes a
// factory that knows every type built into the program.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BlockInterfaces.h"

namespace Block {

typedef std::shared_ptr<iBlock> (*tCreateBlockFunction)(const cConstructData& data);

class cBlockFactory : public iBlockFactory {
public:
    cBlockFactory() = default;

    // Traces "Creating block: %s" (verbose), then calls the key's create
    // function; an unknown key throws cConnectException "Unknown block" with
    // the key. Errors of the block's constructor pass through.
    std::shared_ptr<iBlock> create(const cConstructData& data) override;

    // Adds or replaces the create function of a key (while the factory is set
    // up, before it is shared).
    void registerBlockType(const std::string& key, tCreateBlockFunction create);
    bool hasBlockType(const std::string& key) const { return fCreators.count(key) != 0; }
    std::vector<std::string> getBlockTypes() const;

private:
    std::map<std::string, tCreateBlockFunction> fCreators;
};

// The keys of this library: "cContainer", "cSelector", "cMonoToStereo", "cMerge", "cGain".
void registerCoreBlockTypes(cBlockFactory& factory);

}  // namespace Block
