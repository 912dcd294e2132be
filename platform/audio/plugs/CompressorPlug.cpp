#include "CompressorPlug.h"

std::shared_ptr<iAEPlug> createModernSoftComp() { return nullptr; }
