#include "ReverbPlug.h"

std::shared_ptr<iAEPlug> createReverbPlug(int) { return nullptr; }
