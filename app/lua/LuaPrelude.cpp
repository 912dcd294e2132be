// The built-in prelude: app/lua/LuaPrelude.lua, compiled into the program as bytes by the build
// (cmake/EmbedText.cmake).
#include <cstddef>
#include <string>

#include "LuaWithModel.h"

extern const char gLuaPreludeText[];
extern const std::size_t gLuaPreludeText_size;

const std::string& getLuaPrelude() {
    static const std::string prelude(gLuaPreludeText, gLuaPreludeText_size);
    return prelude;
}
