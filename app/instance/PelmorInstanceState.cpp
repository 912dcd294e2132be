// PLACEHOLDER: replaced by the state save and restore.
#include <stdexcept>

#include "PelmorInstance.h"

void cPelmorInstance::getState(PlugWrap::tStateMap&) { throw std::logic_error("not built yet"); }
void cPelmorInstance::setState(const PlugWrap::tStateMap&) { throw std::logic_error("not built yet"); }
void cPelmorInstance::getPlugState(Model::iStore&, PlugWrap::tStateMap&, const std::string&) { throw std::logic_error("not built yet"); }
void cPelmorInstance::setPlugState(Model::iStore&, const PlugWrap::tStateMap&, const std::string&) { throw std::logic_error("not built yet"); }
