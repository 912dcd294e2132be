// The built-in prelude: app/lua/LuaPrelude.lua, compiled into the program as bytes by the build
// (cmake/EmbedText.cmake).
#include <atomic>
#include <cstddef>
#include <string>

#include "LuaWithModel.h"
#include "OnceInstance.h"

extern const char gLuaPreludeText[];
extern const std::size_t gLuaPreludeText_size;

namespace {

struct sPrelude {
    std::string text{gLuaPreludeText, gLuaPreludeText_size};
};
std::atomic<sPrelude*> gPrelude{nullptr};

}  // namespace

const std::string& getLuaPrelude() { return onceInstance(gPrelude).text; }

void releaseLuaPrelude() { delete gPrelude.exchange(nullptr); }
