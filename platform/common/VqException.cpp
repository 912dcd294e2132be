/*
 * Stores the message, with null as empty text, and traces it on construction; copies are not
 * traced.
 */
#include "VqException.h"

xVqException::xVqException(const char* text) : fMessage(text ? text : "") {
    tracePrintf("Exception: %s", fMessage.c_str());
}

xVqException::~xVqException() = default;
