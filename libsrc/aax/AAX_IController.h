// The host controller as the plug-in's own code uses it. Only what the packet dispatcher needs
// is here; the host-interface wrapper implements it.
#pragma once

#include <cstdint>

#include "AAX_Errors.h"

class AAX_IController {
public:
    virtual ~AAX_IController() = default;
    // Sends size bytes at data to the component's data-in port.
    virtual AAX_Result PostPacket(uint32_t port, const void* data, uint32_t size) = 0;
};
