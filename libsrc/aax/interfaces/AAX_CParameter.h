// Parameters over float (every host-exposed parameter) and bool (the master bypass). Changes
// made by the plug-in go to the host as requests while an automation delegate is set; the
// value changes when the host answers through UpdateNormalizedValue. Values that are not
// finite, from the host or from a stored state, are ignored.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <type_traits>

#include "AAX_Assert.h"
#include "AAX_IAutomationDelegate.h"
#include "AAX_IParameter.h"

namespace aax_detail {
template <class T>
bool isFinite(T value)
{
    // The branch is chosen at compile time, so std::isfinite is not instantiated for bool, which
    // has no non-finite values.
    if constexpr (std::is_floating_point_v<T>)
        return std::isfinite(value);
    else
        return true;
}
// Copies at most 31 characters; a longer identifier is reported to the host once.
void copyIdentifier(char (&out)[kAAX_ParameterIdentifierSize], const char* identifier);
} // namespace aax_detail

// Keeps its own copy of the identifier text beside the value, so a snapshot stays usable after the
// parameter it was cloned from is gone.
template <class T>
class AAX_CParameterValue : public AAX_IParameterValue {
public:
    AAX_CParameterValue(const char* identifier, T value) : fValue(value)
    {
        aax_detail::copyIdentifier(fIdentifier, identifier);
    }
    // The source identifier was already cut to 31 characters when it was made, so copying it again
    // raises no second report.
    AAX_CParameterValue(const AAX_CParameterValue& other) : fValue(other.fValue)
    {
        aax_detail::copyIdentifier(fIdentifier, other.fIdentifier);
    }
    AAX_CParameterValue& operator=(const AAX_CParameterValue&) = delete;

    AAX_CParameterValue* Clone() const override { return new AAX_CParameterValue(*this); }
    const char* Identifier() const override { return fIdentifier; }
    bool GetValueAsBool(bool* value) const override { return Get(value); }
    bool GetValueAsInt32(int32_t* value) const override { return Get(value); }
    bool GetValueAsFloat(float* value) const override { return Get(value); }
    bool GetValueAsDouble(double* value) const override { return Get(value); }
    // A bare value has no display to make text with; AAX_CParameter::GetValueAsString uses the
    // parameter's own display instead.
    bool GetValueAsString(AAX_IString*) const override { return false; }

    T Value() const { return fValue; }
    // Stores the value as given. Range and finiteness are the caller's duty: UpdateNormalizedValue
    // passes a value that has just come out of the taper.
    void SetValue(T value) { fValue = value; }

private:
    // Succeeds just when the requested type is the stored type. A float value asked for as double
    // or int32_t answers false and leaves *out as it was, with no conversion tried.
    template <class U>
    bool Get(U* out) const
    {
        if constexpr (std::is_same_v<T, U>) {
            if (!out)
                return false;
            *out = fValue;
            return true;
        } else {
            (void)out;
            return false;
        }
    }

    char fIdentifier[kAAX_ParameterIdentifierSize];
    T fValue;
};

// Owns clones of the taper and display, so the ones passed in may be destroyed afterwards. The
// automation delegate is borrowed: it must stay valid until it is replaced or the parameter is
// destroyed, because the destructor still calls it.
template <class T>
class AAX_CParameter : public AAX_IParameter {
public:
    AAX_CParameter(const char* identifier, const AAX_CString& name, T defaultValue,
        const AAX_ITaperDelegate<T>& taper, const AAX_IDisplayDelegate<T>& display, bool automatable)
        : fName(name), fAutomatable(automatable), fTaper(taper.Clone()), fDisplay(display.Clone()),
          fValue(identifier, T()), fDefault(defaultValue)
    {
        // SetValue ignores non-finite values, so such a default has to become finite first. With
        // the linear taper NaN turns into the lower end and +infinity into the upper end.
        if (!aax_detail::isFinite(fDefault))
            fDefault = fTaper->ConstrainRealValue(fDefault);
        // fType still has its initial 1 here, so a single pass sets 128 steps and the non-zero
        // count ends the loop. A later SetType does not come back here: the step count stays until
        // SetNumberOfSteps changes it.
        while (fNumSteps == 0) {
            if (fType == 0) {
                SetNumberOfSteps(2);
            } else if (fType == 1) {
                SetNumberOfSteps(128);
            } else {
                AAX_HostAssert("AAX_CParameter", 700, "0", 1);
                break;
            }
        }
        // No delegate is attached yet, so this stores the default at once instead of sending a
        // request, and the taper constrains it on the way.
        SetValue(fDefault);
    }
    AAX_CParameter(const AAX_CParameter&) = delete;
    AAX_CParameter& operator=(const AAX_CParameter&) = delete;

    ~AAX_CParameter() override
    {
        // Done in the destructor body, while fValue still holds the identifier text that is handed
        // to the delegate.
        if (fAutomation)
            fAutomation->UnregisterParameter(Identifier());
    }

    // The current real value and the set-value path (a request to the host with a delegate).
    T GetValue() const { return fValue.Value(); }
    // Converts to normalized form and then takes one of two routes. With a delegate the stored
    // value stays as it is until UpdateNormalizedValue is called; without one that method is
    // called directly. On a linear taper from 0 to 10, setting 5 sends or applies 0.5.
    void SetValue(T value)
    {
        if (!aax_detail::isFinite(value))
            return;
        const double normalized = fTaper->RealToNormalized(value);
        if (fAutomation) {
            // The request is bracketed by touch and release, so a programmatic change has the same
            // begin and end as a gesture made by the user.
            Touch();
            fAutomation->RequestValueChange(Identifier(), normalized);
            Release();
        } else {
            // Makes UpdateNormalizedValue go through even when the value equals the stored one.
            fNeedNotify = true;
            UpdateNormalizedValue(normalized);
        }
    }
    T GetDefaultValue() const { return fDefault; }

    // The caller owns the returned snapshot and has to delete it.
    AAX_IParameterValue* CloneValue() const override { return new AAX_CParameterValue<T>(fValue); }
    const char* Identifier() const override { return fValue.Identifier(); }
    void SetName(const AAX_CString& name) override { fName = name; }
    const AAX_CString& Name() const override { return fName; }
    void AddShortenedName(const AAX_IString& name) override
    {
        // The key is the length of the name, so a second short name of the same length replaces
        // the first.
        fShortNames[int32_t(name.Length())] = AAX_CString(name);
    }
    // Returns the longest short name that fits. With a full name of 12 characters and short names
    // of 3 and 6, a length of 5 gives the 3-character name, 8 gives the 6-character one, 2 still
    // gives the 3-character one, and 12 or a negative length gives the full name.
    const AAX_CString& ShortenedName(int32_t length) const override
    {
        if (length < 0 || fShortNames.empty() || length >= int32_t(fName.Length()))
            return fName;
        // Finds the first name longer than the limit; the entry before it is the longest that
        // fits. When no name is longer this is end(), and the entry before it is the longest of
        // all.
        auto it = fShortNames.upper_bound(length);
        if (it == fShortNames.begin())
            return it->second; // every short name is longer: the shortest
        return std::prev(it)->second;
    }
    void ClearShortenedNames() override { fShortNames.clear(); }
    bool Automatable() const override { return fAutomatable; }

    // Leaves the old delegate before joining the new one, so the parameter is registered with one
    // delegate at a time. Null detaches it, after which SetValue changes the value directly. The
    // current value is not reported here.
    void SetAutomationDelegate(AAX_IAutomationDelegate* delegate) override
    {
        if (fAutomation)
            fAutomation->UnregisterParameter(Identifier());
        fAutomation = delegate;
        if (fAutomation)
            fAutomation->RegisterParameter(Identifier());
    }
    void Touch() override
    {
        if (fAutomation)
            fAutomation->RequestTouch(Identifier());
    }
    void Release() override
    {
        if (fAutomation)
            fAutomation->RequestRelease(Identifier());
    }

    void SetNormalizedValue(double value) override
    {
        // Checked before the taper runs: the linear taper would turn NaN into its finite lower
        // end, which SetValue would then accept.
        if (std::isfinite(value))
            SetValue(fTaper->NormalizedToReal(value));
    }
    double GetNormalizedValue() const override { return fTaper->RealToNormalized(GetValue()); }
    // Changes the default alone; the current value follows once SetToDefaultValue is called.
    void SetNormalizedDefaultValue(double value) override
    {
        if (std::isfinite(value))
            fDefault = fTaper->ConstrainRealValue(fTaper->NormalizedToReal(value));
    }
    double GetNormalizedDefaultValue() const override { return fTaper->RealToNormalized(fDefault); }
    void SetToDefaultValue() override { SetValue(fDefault); }

    void SetNumberOfSteps(uint32_t steps) override
    {
        // Zero is refused and the earlier count kept. A count of 1 is accepted, but the step
        // conversions below treat it as having no steps.
        if (steps == 0) {
            AAX_HostAssert("AAX_CParameter", 835, "0 < numSteps", 1);
            return;
        }
        fNumSteps = steps;
    }
    uint32_t GetNumberOfSteps() const override { return fNumSteps; }
    int32_t GetStepValue() const override { return GetStepValueFromNormalizedValue(GetNormalizedValue()); }
    // Spreads the steps evenly over 0..1 with both ends included. With 5 steps the spacing is
    // 0.25, so step 3 gives 0.75, step 7 is held at 1.0 and step -1 at 0.0.
    double GetNormalizedValueFromStep(int32_t step) const override
    {
        const double steps = double(fNumSteps);
        // A single step would divide by zero in the spacing below.
        if (steps < 2)
            return 0.0;
        const double x = (1.0 / (steps - 1)) * step;
        return x < 0 ? 0.0 : x > 1 ? 1.0 : x;
    }
    // Rounds to the nearest step by adding one half and truncating. With 5 steps, 0.6 gives 2.4 +
    // 0.5 = 2.9 and so step 2, while 0.65 gives 3.1 and so step 3.
    int32_t GetStepValueFromNormalizedValue(double normalizedValue) const override
    {
        const double steps = double(fNumSteps);
        // NaN would pass through both comparisons of the clamp and reach the integer conversion,
        // where the result is undefined. Infinities need no test, since the clamp handles them.
        if (steps < 2 || std::isnan(normalizedValue))
            return 0;
        double t = normalizedValue / (1.0 / (steps - 1)) + 0.5;
        // Counts above INT32_MAX would overflow the step number.
        const double last = std::min(steps - 1, double(INT32_MAX));
        t = t < 0 ? 0 : t > last ? last : t;
        return int32_t(t);
    }
    void SetStepValue(int32_t step) override
    {
        // Without this test a parameter with one step would be moved to normalized 0.0, because
        // that is what the step conversion answers for it.
        if (fNumSteps >= 2)
            SetNormalizedValue(GetNormalizedValueFromStep(step));
    }

    bool GetValueStringLimited(int32_t maxChars, AAX_CString* out) const override
    {
        return out && fDisplay->ValueToStringLimited(GetValue(), maxChars, out);
    }
    bool GetValueString(AAX_CString* out) const override { return out && fDisplay->ValueToString(GetValue(), out); }

    // In these conversions just the overload for the parameter's own type can succeed:
    // AAX_CParameter<float> answers false for bool, and AAX_CParameter<bool> answers false for
    // float.
    bool GetNormalizedValueFromBool(bool value, double* normalized) const override { return ToNormalized(value, normalized); }
    bool GetNormalizedValueFromInt32(int32_t, double*) const override { return UnsupportedConversion(); }
    bool GetNormalizedValueFromFloat(float value, double* normalized) const override { return ToNormalized(value, normalized); }
    bool GetNormalizedValueFromDouble(double, double*) const override { return UnsupportedConversion(); }
    bool GetNormalizedValueFromString(const AAX_CString& text, double* normalized) const override
    {
        T value;
        // The order matters: value is set by StringToValue, so it is examined only after the parse
        // has succeeded.
        if (!fDisplay->StringToValue(text, &value) || !aax_detail::isFinite(value))
            return false;
        // A null output is allowed here, unlike in ToNormalized, so the call can serve as a plain
        // test of the text.
        if (normalized)
            *normalized = fTaper->RealToNormalized(value);
        return true;
    }
    bool GetBoolFromNormalizedValue(double normalized, bool* value) const override { return FromNormalized(normalized, value); }
    bool GetInt32FromNormalizedValue(double, int32_t*) const override { return UnsupportedConversion(); }
    bool GetFloatFromNormalizedValue(double normalized, float* value) const override { return FromNormalized(normalized, value); }
    bool GetDoubleFromNormalizedValue(double, double*) const override { return UnsupportedConversion(); }

    bool GetStringFromNormalizedValueLimited(double normalized, int32_t maxChars, AAX_CString& out) const override
    {
        return StringFromNormalized(normalized, maxChars, true, out);
    }
    bool GetStringFromNormalizedValue(double normalized, AAX_CString& out) const override
    {
        return StringFromNormalized(normalized, 0, false, out);
    }
    // True means that the text was parsed. With a delegate attached, the new value shows up only
    // after the host has answered.
    bool SetValueFromString(const AAX_CString& text) override
    {
        T value;
        if (!fDisplay->StringToValue(text, &value))
            return false;
        SetValue(value);
        return true;
    }

    bool GetValueAsBool(bool* value) const override { return fValue.GetValueAsBool(value); }
    bool GetValueAsInt32(int32_t* value) const override { return fValue.GetValueAsInt32(value); }
    bool GetValueAsFloat(float* value) const override { return fValue.GetValueAsFloat(value); }
    bool GetValueAsDouble(double* value) const override { return fValue.GetValueAsDouble(value); }
    bool GetValueAsString(AAX_IString* out) const override
    {
        if (!out)
            return false;
        // The display writes into an AAX_CString while the caller supplies an AAX_IString, so the
        // text goes through a local copy. On failure the caller's string keeps its content.
        AAX_CString text;
        const bool ok = GetValueString(&text);
        if (ok)
            out->AssignString(text);
        return ok;
    }

    bool SetValueWithBool(bool value) override { return SetOwn(value); }
    bool SetValueWithInt32(int32_t) override { return UnsupportedConversion(); }
    bool SetValueWithFloat(float value) override { return SetOwn(value); }
    bool SetValueWithDouble(double) override { return UnsupportedConversion(); }
    bool SetValueWithString(const AAX_IString& text) override { return SetValueFromString(AAX_CString(text)); }

    void SetType(int32_t type) override { fType = type; }
    int32_t GetType() const override { return fType; }
    void SetOrientation(int32_t orientation) override { fOrientation = orientation; }
    int32_t GetOrientation() const override { return fOrientation; }

    // Chooses what survives the change of taper. Going from 0..10 to 0..100 with a value of 5,
    // preserving the real value keeps 5 and its position becomes 0.05; otherwise the position 0.5
    // is kept and the value becomes 50.
    void SetTaperDelegate(const AAX_ITaperDelegateBase& taper, bool preserveRealValue) override
    {
        const auto* own = dynamic_cast<const AAX_ITaperDelegate<T>*>(&taper);
        if (!own)
            return;
        // Read before the swap, since afterwards the new taper would do the mapping.
        const double normalized = GetNormalizedValue();
        fTaper.reset(own->Clone());
        // The real value may come out equal while its normalized position has moved, so the
        // equality shortcut in UpdateNormalizedValue has to be bypassed. With a delegate the flag
        // stays set until the host answers.
        fNeedNotify = true;
        if (preserveRealValue)
            SetValue(GetValue());
        else
            UpdateNormalizedValue(normalized);
    }
    void SetDisplayDelegate(const AAX_IDisplayDelegateBase& display) override
    {
        const auto* own = dynamic_cast<const AAX_IDisplayDelegate<T>*>(&display);
        if (!own)
            return;
        fDisplay.reset(own->Clone());
        // The value is the same but its text may differ, so the current value is reported again to
        // the delegate.
        if (fAutomation)
            fAutomation->ReportCurrentValue(Identifier(), GetNormalizedValue());
    }

    // The point where the stored value changes, reached from the host's answer, from SetValue
    // without a delegate and from SetTaperDelegate.
    void UpdateNormalizedValue(double value) override
    {
        if (!std::isfinite(value))
            return;
        const T real = fTaper->NormalizedToReal(value);
        // Compared as T after the taper, so two normalized values that round to the same real
        // value count as no change.
        if (!fNeedNotify && real == GetValue())
            return;
        fValue.SetValue(real);
        // Reports the number that was received, not one computed back from the rounded real value.
        if (fAutomation)
            fAutomation->ReportCurrentValue(Identifier(), value);
        fNeedNotify = false;
    }

private:
    static bool UnsupportedConversion() { return false; }

    template <class U>
    bool ToNormalized(U value, double* normalized) const
    {
        if constexpr (std::is_same_v<T, U>) {
            if (!normalized || !aax_detail::isFinite(value))
                return false;
            *normalized = fTaper->RealToNormalized(value);
            return true;
        } else {
            return UnsupportedConversion();
        }
    }

    template <class U>
    bool FromNormalized(double normalized, U* value) const
    {
        if constexpr (std::is_same_v<T, U>) {
            if (!value || !std::isfinite(normalized))
                return false;
            *value = fTaper->NormalizedToReal(normalized);
            return true;
        } else {
            return UnsupportedConversion();
        }
    }

    template <class U>
    bool SetOwn(U value)
    {
        if constexpr (std::is_same_v<T, U>) {
            if (!aax_detail::isFinite(value))
                return false;
            SetValue(value);
            return true;
        } else {
            return UnsupportedConversion();
        }
    }

    // Formats the tapered value and then checks it against the taper's limits. The text is already
    // in out when that last check answers false. maxChars is read just when limited is set.
    bool StringFromNormalized(double normalized, int32_t maxChars, bool limited, AAX_CString& out) const
    {
        if (!std::isfinite(normalized))
            return false;
        const T real = fTaper->NormalizedToReal(normalized);
        const bool ok = limited ? fDisplay->ValueToStringLimited(real, maxChars, &out) : fDisplay->ValueToString(real, &out);
        if (!ok)
            return false;
        return !(real > fTaper->GetMaximumValue() || real < fTaper->GetMinimumValue());
    }

    AAX_CString fName;
    // Short names keyed by their length, which keeps them sorted for the search in ShortenedName.
    std::map<int32_t, AAX_CString> fShortNames;
    bool fAutomatable;
    // Zero means not set yet and exists only until the constructor has run its loop.
    uint32_t fNumSteps = 0;
    int32_t fType = 1;
    int32_t fOrientation = 0;
    std::unique_ptr<AAX_ITaperDelegate<T>> fTaper;
    std::unique_ptr<AAX_IDisplayDelegate<T>> fDisplay;
    AAX_IAutomationDelegate* fAutomation = nullptr;
    // When set, the next UpdateNormalizedValue stores and reports even an unchanged value, then
    // clears the flag.
    bool fNeedNotify = true;
    AAX_CParameterValue<T> fValue;
    T fDefault;
};
