/*
 * Composes exception descriptions and turns a failing result code into a traced, thrown
 * ResultError.
 */
#include "AAX_Exception.h"

namespace AAX {
namespace Exception {

// fDescription copies fWhat because the parameter is already moved from; fWhat must stay declared
// before it.
Any::Any(std::string what, std::string function, std::string line)
    : fWhat(std::move(what)), fFunction(std::move(function)), fLine(std::move(line)), fDescription(fWhat)
{
    if (!fFunction.empty())
        fDescription += " func:" + fFunction;
    if (!fLine.empty())
        fDescription += " line:" + fLine;
}

ResultError::ResultError(AAX_Result code) : Any(AAX_ResultMessage(code)), fResult(code) {}

} // namespace Exception
} // namespace AAX

void AAX_CheckedResult::Check(AAX_Result code)
{
    fCurrent = code;
    if (code == AAX_SUCCESS)
        return;
    // Reset before the throw, so a holder that outlives it reads success, with the code in
    // LastError().
    fCurrent = AAX_SUCCESS;
    fLastError = code;
    const AAX::Exception::ResultError error(code);
    AAX_HostTrace(kAAX_TracePriorityHigh, "AAX_CheckedResult - throwing %s", error.Description().c_str());
    throw error;
}
