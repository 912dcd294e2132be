#pragma once
// The process globals as the sampler and the tools see them: the loaded sample stacks by kit
// piece and stroke type, the stroke-type names, and the process's sample manager.
//
// Stacks are loaded once (loadStacks) before any instance plays; afterwards getMultiSample and
// strokeTypeNameToId take no lock and change nothing, so the audio thread may call them.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class iMultiSample;
class iAESampleManager;

class iPelmorGlobals {
public:
    // The stack of a kit piece for a stroke-type id ("stack id"); empty when either id is
    // unknown. No lock, no side effect.
    virtual std::shared_ptr<iMultiSample> getMultiSample(int32_t kitPieceId,
                                                         int32_t strokeTypeId) = 0;
    // Id of a stroke-type name ("000".."126" are 0..126 once stacks are loaded; other names
    // get ids from 127 on); -1 when the name is unknown.
    virtual int32_t strokeTypeNameToId(const std::string& name) = 0;
    // Creates the sample manager, registers the sample files of the given domains with it,
    // reads the kit pieces' stack files and starts the manager. Only the first call does
    // anything. Errors of a domain's scan or of a stack text propagate (the stacks built so
    // far stay).
    virtual void loadStacks(const std::vector<std::string>& domains) = 0;
    // The process's sample manager; empty before loadStacks.
    virtual std::shared_ptr<iAESampleManager> getSampleManager() = 0;

    virtual ~iPelmorGlobals() = default;
};
