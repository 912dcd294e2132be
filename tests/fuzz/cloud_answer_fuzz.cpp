// The answers of the preset and cloud services. The cloud list gives only safe names, and its
// Lua text is a plain table of (string, integer) pairs that names the same files; a preset
// reply read back from its own upload text is the same state.
#include <lua.hpp>

#include <cstdlib>
#include <map>
#include <string>

#include "FuzzSupport.h"
#include "GuiCloud.h"

PELMOR_FUZZ_QUIET_INIT

namespace {

// Runs "return " + list text in a state without libraries and checks every entry.
void checkListText(const sCloudList& list) {
    lua_State* L = luaL_newstate();
    if (!L)
        return;
    const std::string chunk = "return " + list.listText;
    if (luaL_loadbuffer(L, chunk.data(), chunk.size(), "list") != 0 || lua_pcall(L, 0, 1, 0) != 0 ||
        !lua_istable(L, -1))
        std::abort();
    const size_t count = lua_objlen(L, -1);
    for (size_t i = 1; i <= count; ++i) {
        lua_rawgeti(L, -1, static_cast<int>(i));
        lua_rawgeti(L, -1, 1);
        lua_rawgeti(L, -2, 2);
        size_t length = 0;
        const char* name = lua_type(L, -2) == LUA_TSTRING ? lua_tolstring(L, -2, &length) : nullptr;
        if (!name || lua_type(L, -1) != LUA_TNUMBER || lua_objlen(L, -3) != 2)
            std::abort();
        if (list.fileStamps.count(std::string(name, length)) == 0)
            std::abort();
        lua_pop(L, 3);
    }
    if (count < list.fileStamps.size())
        std::abort();
    lua_close(L);
}

bool plainKey(const std::string& key) { return key.find_first_of(",\"\r\n") == std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = fuzz::asText(data, size);

    const sCloudList list = parseCloudListAnswer(text);
    for (const auto& entry : list.fileStamps)
        if (!isSafeCloudName(entry.first))
            std::abort();
    checkListText(list);

    const std::map<std::string, std::string> state = parsePresetReply(text);
    std::map<std::string, std::string> plain;
    for (const auto& entry : state)
        if (plainKey(entry.first))
            plain.insert(entry);
    if (parsePresetReply(presetUploadText(plain)) != plain)
        std::abort();
    return 0;
}
