// The host's automation as a parameter sees it. Changes the plug-in makes go to the host as
// requests; the host answers through the parameter's UpdateNormalizedValue.
#pragma once

#include <cstdint>

#include "AAX_Errors.h"

class AAX_IAutomationDelegate {
public:
    virtual ~AAX_IAutomationDelegate() = default;
    virtual AAX_Result RegisterParameter(const char* identifier) = 0;
    virtual AAX_Result UnregisterParameter(const char* identifier) = 0;
    virtual AAX_Result RequestValueChange(const char* identifier, double normalizedValue) = 0;
    virtual AAX_Result ReportCurrentValue(const char* identifier, double normalizedValue) = 0;
    virtual AAX_Result RequestTouch(const char* identifier) = 0;
    virtual AAX_Result RequestRelease(const char* identifier) = 0;
};
