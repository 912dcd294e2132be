#pragma once
// The one checked argument reader of the window's procs: argument i of a call (1 = the first
// after the proc name). A missing argument is the caller's error, never a read past the list.
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "Diluculum.h"

inline const Diluculum::LuaValue& procArg(const Diluculum::LuaValueList& params, size_t i) {
    if (i >= params.size()) {
        const std::string name =
            params.empty() || params[0].type() != LUA_TSTRING ? std::string("proc") : params[0].asString();
        throw std::runtime_error(name + "() Bad parameters!");
    }
    return params[i];
}

// A number argument truncated to an int, held to +-1e9 (NaN reads as 1e9): positions and sizes.
inline int32_t procWhole(const Diluculum::LuaValueList& params, size_t i) {
    return static_cast<int32_t>(std::max(-1e9, std::min(1e9, procArg(params, i).asNumber())));
}
