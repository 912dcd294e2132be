/*
 * Holds the bounded identifier copy that the parameter and value templates share, and instantiates
 * those templates with their tapers and displays for float and bool. The template bodies
 * themselves stay in the headers.
 */
#include "AAX_CParameter.h"

#include "AAX_CBinaryDisplayDelegate.h"
#include "AAX_CBinaryTaperDelegate.h"
#include "AAX_CLinearTaperDelegate.h"
#include "AAX_CNumberDisplayDelegate.h"

namespace aax_detail {

void copyIdentifier(char (&out)[kAAX_ParameterIdentifierSize], const char* identifier)
{
    const char* text = identifier ? identifier : "";
    const size_t length = std::strlen(text);
    size_t kept = length;
    // With a 32-byte buffer, 31 characters fit with their terminator; a text of 32 is reported and
    // cut to 31.
    if (length >= size_t(kAAX_ParameterIdentifierSize)) {
        AAX_HostAssert("AAX_CParameter", 195, "len < eParemeterDefaultMaxIdentifierSize", 1);
        kept = kAAX_ParameterIdentifierSize - 1;
    }
    std::memcpy(out, text, kept);
    out[kept] = 0;
}

} // namespace aax_detail

// The instantiations the plug-in uses.
template class AAX_CParameterValue<float>;
template class AAX_CParameterValue<bool>;
template class AAX_CParameter<float>;
template class AAX_CParameter<bool>;
template class AAX_CLinearTaperDelegate<float, 0>;
template class AAX_CBinaryTaperDelegate<bool>;
template class AAX_CNumberDisplayDelegate<float, 3, 0>;
template class AAX_CBinaryDisplayDelegate<bool>;
