/*
 * Builds blocks by looking up data.fType in a map of create functions, which registerBlockType
 * must have filled beforehand.
 */
#include "BlockFactory.h"

#include "Container.h"
#include "GainBlock.h"
#include "LogUtils.h"
#include "RoutingBlocks.h"
#include "VqException.h"

namespace Block {

std::shared_ptr<iBlock> cBlockFactory::create(const cConstructData& data)
{
    VEMORA_TRACE("Creating block: %s", data.fType.c_str());
    auto it = fCreators.find(data.fType);
    // A key registered with a null function is treated as unknown too, although hasBlockType
    // reports it as present.
    if (it == fCreators.end() || !it->second)
        VEMORA_THROW(cConnectException("Unknown block", data.fType));
    return it->second(data);
}

void cBlockFactory::registerBlockType(const std::string& key, tCreateBlockFunction create)
{
    fCreators[key] = create;
}

std::vector<std::string> cBlockFactory::getBlockTypes() const
{
    // The keys come out sorted, in the map's order, not in the order of registration.
    std::vector<std::string> keys;
    for (auto& c : fCreators)
        keys.push_back(c.first);
    return keys;
}

void registerCoreBlockTypes(cBlockFactory& factory)
{
    factory.registerBlockType("cContainer", createContainerBlock);
    factory.registerBlockType("cSelector", createSelectorBlock);
    factory.registerBlockType("cMonoToStereo", createMonoToStereoBlock);
    factory.registerBlockType("cMerge", createMergeBlock);
    factory.registerBlockType("cGain", createGainBlock);
}

}  // namespace Block
