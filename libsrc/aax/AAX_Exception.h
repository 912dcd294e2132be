// The AAX layer's exceptions and the result holder that raises them. No exception may reach a
// host: entry points run their bodies through AAX_ResultFromCall.
#pragma once

#include <exception>
#include <string>

#include "AAX_Assert.h"
#include "AAX_Errors.h"

namespace AAX {
namespace Exception {

class Any {
public:
    explicit Any(std::string what, std::string function = std::string(), std::string line = std::string());
    virtual ~Any() = default;

    const std::string& What() const { return fWhat; }
    const std::string& Function() const { return fFunction; }
    const std::string& Line() const { return fLine; }
    // what, " func:" function, " line:" line; the last two only when not empty.
    const std::string& Description() const { return fDescription; }

private:
    std::string fWhat;
    std::string fFunction;
    std::string fLine;
    std::string fDescription;
};

class ResultError : public Any {
public:
    explicit ResultError(AAX_Result code);
    AAX_Result Result() const { return fResult; }

private:
    AAX_Result fResult;
};

} // namespace Exception
} // namespace AAX

// Holds the current result; storing a code that is not accepted (anything but success) resets
// the current result to success, remembers the code, traces and throws ResultError.
class AAX_CheckedResult {
public:
    AAX_CheckedResult() = default;
    explicit AAX_CheckedResult(AAX_Result code) { Check(code); }

    AAX_CheckedResult& operator=(AAX_Result code)
    {
        Check(code);
        return *this;
    }
    void Check(AAX_Result code);

    AAX_Result Result() const { return fCurrent; }
    AAX_Result LastError() const { return fLastError; }

private:
    AAX_Result fCurrent = AAX_SUCCESS;
    AAX_Result fLastError = AAX_SUCCESS;
};

// Runs body at a boundary the host calls: its result, the code of a ResultError, or
// otherResult for any other exception. Each caught exception is traced once as
// "<label> exception caught: <description>".
template <class Body>
AAX_Result AAX_ResultFromCall(const char* label, AAX_Result otherResult, Body&& body) noexcept
{
    try {
        try {
            return body();
        } catch (const AAX::Exception::ResultError& e) {
            AAX_HostTrace(kAAX_TracePriorityNormal, "%s exception caught: %s", label, e.Description().c_str());
            return e.Result();
        } catch (const AAX::Exception::Any& e) {
            AAX_HostTrace(kAAX_TracePriorityNormal, "%s exception caught: %s", label, e.Description().c_str());
        } catch (const std::exception& e) {
            AAX_HostTrace(kAAX_TracePriorityNormal, "%s exception caught: %s", label, e.what());
        } catch (...) {
            AAX_HostTrace(kAAX_TracePriorityNormal, "%s exception caught: unknown", label);
        }
    } catch (...) {
        // A trace that throws must not reach the host either.
    }
    return otherResult;
}
