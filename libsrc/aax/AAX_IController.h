// The host controller as the plug-in's own code uses it; the host-interface wrapper implements
// it.
#pragma once

#include <cstdint>

#include "AAX_Errors.h"

class AAX_IController {
public:
    virtual ~AAX_IController() = default;
    // A controller without a host behind it answers as one whose interface is missing.
    virtual AAX_Result GetSampleRate(float*) const { return AAX_ERROR_NULL_OBJECT; }
    virtual AAX_Result GetInputStemFormat(int32_t*) const { return AAX_ERROR_NULL_OBJECT; }
    virtual AAX_Result GetOutputStemFormat(int32_t*) const { return AAX_ERROR_NULL_OBJECT; }
    virtual AAX_Result SetSignalLatency(int32_t) { return AAX_ERROR_NULL_OBJECT; }
    // Sends size bytes at data to the component's data-in port.
    virtual AAX_Result PostPacket(uint32_t port, const void* data, uint32_t size) = 0;
};
