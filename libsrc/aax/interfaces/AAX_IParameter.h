// A host-visible parameter and a snapshot of its value. Every bool result means success;
// operations on value types other than the parameter's own answer false and change nothing.
#pragma once

#include <cstdint>

#include "AAX_CString.h"
#include "AAX_IDisplayDelegate.h"
#include "AAX_ITaperDelegate.h"

// Declared without a definition because this header uses nothing but pointers to it.
class AAX_IAutomationDelegate;

// Identifiers hold at most 31 characters.
constexpr int32_t kAAX_ParameterIdentifierSize = 32;

// A detached copy of a value with its identifier: later changes to the parameter do not reach it.
class AAX_IParameterValue {
public:
    virtual ~AAX_IParameterValue() = default;
    // The caller owns the new object, as with AAX_IParameter::CloneValue.
    virtual AAX_IParameterValue* Clone() const = 0;
    virtual const char* Identifier() const = 0;
    // The four typed getters do not convert: the one matching the stored type succeeds, and the
    // others leave *value untouched.
    virtual bool GetValueAsBool(bool* value) const = 0;
    virtual bool GetValueAsInt32(int32_t* value) const = 0;
    virtual bool GetValueAsFloat(float* value) const = 0;
    virtual bool GetValueAsDouble(double* value) const = 0;
    virtual bool GetValueAsString(AAX_IString* value) const = 0;
};

// Carries no value type, so float and bool parameters can be kept and driven through one pointer
// type. The normalized calls work for both, while the typed calls succeed for the parameter's own
// type.
class AAX_IParameter {
public:
    virtual ~AAX_IParameter() = default;
    virtual AAX_IParameterValue* CloneValue() const = 0;
    // In AAX_CParameter this points into the parameter itself, so the text is valid as long as the
    // parameter lives.
    virtual const char* Identifier() const = 0;
    virtual void SetName(const AAX_CString& name) = 0;
    virtual const AAX_CString& Name() const = 0;
    virtual void AddShortenedName(const AAX_IString& name) = 0;
    // The reference is to a name stored in the parameter: copy it if it must survive SetName,
    // AddShortenedName or ClearShortenedNames.
    virtual const AAX_CString& ShortenedName(int32_t length) const = 0;
    virtual void ClearShortenedNames() = 0;
    virtual bool Automatable() const = 0;
    // The delegate is not owned. Null detaches the present one.
    virtual void SetAutomationDelegate(AAX_IAutomationDelegate* delegate) = 0;
    virtual void Touch() = 0;
    virtual void Release() = 0;
    // With a delegate attached this is a request, so GetNormalizedValue may still give the old
    // value right after the call.
    virtual void SetNormalizedValue(double value) = 0;
    virtual double GetNormalizedValue() const = 0;
    virtual void SetNormalizedDefaultValue(double value) = 0;
    virtual double GetNormalizedDefaultValue() const = 0;
    virtual void SetToDefaultValue() = 0;
    // Zero is refused; at least 2 are needed before the step conversions give anything but 0.
    virtual void SetNumberOfSteps(uint32_t steps) = 0;
    virtual uint32_t GetNumberOfSteps() const = 0;
    virtual int32_t GetStepValue() const = 0;
    virtual double GetNormalizedValueFromStep(int32_t step) const = 0;
    // Accepts values outside 0..1, which land on the first or last step.
    virtual int32_t GetStepValueFromNormalizedValue(double normalizedValue) const = 0;
    virtual void SetStepValue(int32_t step) = 0;
    virtual bool GetValueStringLimited(int32_t maxChars, AAX_CString* out) const = 0;
    virtual bool GetValueString(AAX_CString* out) const = 0;
    virtual bool GetNormalizedValueFromBool(bool value, double* normalized) const = 0;
    virtual bool GetNormalizedValueFromInt32(int32_t value, double* normalized) const = 0;
    virtual bool GetNormalizedValueFromFloat(float value, double* normalized) const = 0;
    virtual bool GetNormalizedValueFromDouble(double value, double* normalized) const = 0;
    // normalized may be null when just the validity of the text matters.
    virtual bool GetNormalizedValueFromString(const AAX_CString& text, double* normalized) const = 0;
    virtual bool GetBoolFromNormalizedValue(double normalized, bool* value) const = 0;
    virtual bool GetInt32FromNormalizedValue(double normalized, int32_t* value) const = 0;
    virtual bool GetFloatFromNormalizedValue(double normalized, float* value) const = 0;
    virtual bool GetDoubleFromNormalizedValue(double normalized, double* value) const = 0;
    // A false result does not mean that out is unchanged: the text is written before the range
    // check.
    virtual bool GetStringFromNormalizedValueLimited(double normalized, int32_t maxChars, AAX_CString& out) const = 0;
    virtual bool GetStringFromNormalizedValue(double normalized, AAX_CString& out) const = 0;
    virtual bool SetValueFromString(const AAX_CString& text) = 0;
    virtual bool GetValueAsBool(bool* value) const = 0;
    virtual bool GetValueAsInt32(int32_t* value) const = 0;
    virtual bool GetValueAsFloat(float* value) const = 0;
    virtual bool GetValueAsDouble(double* value) const = 0;
    virtual bool GetValueAsString(AAX_IString* out) const = 0;
    // For the setters, true means the value was accepted. Whether it is stored already depends on
    // the automation delegate.
    virtual bool SetValueWithBool(bool value) = 0;
    virtual bool SetValueWithInt32(int32_t value) = 0;
    virtual bool SetValueWithFloat(float value) = 0;
    virtual bool SetValueWithDouble(double value) = 0;
    virtual bool SetValueWithString(const AAX_IString& text) = 0;
    virtual void SetType(int32_t type) = 0;
    virtual int32_t GetType() const = 0;
    // Stored and handed back by AAX_CParameter without any effect on value or steps.
    virtual void SetOrientation(int32_t orientation) = 0;
    virtual int32_t GetOrientation() const = 0;
    // A taper or display of another value type than the parameter's is ignored.
    virtual void SetTaperDelegate(const AAX_ITaperDelegateBase& taper, bool preserveRealValue) = 0;
    // The display is cloned, so the argument need not outlive the call.
    virtual void SetDisplayDelegate(const AAX_IDisplayDelegateBase& display) = 0;
    // The value the host confirms.
    virtual void UpdateNormalizedValue(double value) = 0;
};
