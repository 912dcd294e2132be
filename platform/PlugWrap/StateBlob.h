#pragma once
// The plug-in state blob that hosts store: the magic "PELM", then the pair "#pairs" = the
// number of entries in decimal, then for every entry of the state map (in key order) the key's
// bytes, a zero byte, the value's bytes and a zero byte. Each text ends with a zero byte. An
// empty map is the magic alone. Blobs written before the count was added start with the
// entries and are still read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "PlugWrap.h"

namespace PlugWrap {

// Keys and values must not hold a zero byte: such an entry is cut at it.
std::vector<uint8_t> makeStateBlob(const tStateMap& state);

// Reads a blob into state. On a refused blob returns false, leaves state untouched and sets
// error to the reason ("setStateInformation Failed, ..."). A blob that ends inside a key or a
// value is refused whole ("... odd ending, ...").
bool parseStateBlob(const uint8_t* bytes, size_t size, tStateMap& state, std::string& error);

}  // namespace PlugWrap
