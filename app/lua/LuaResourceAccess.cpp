// The methods of `cpp` that reach resources by (domain, path, flat). Each call takes the
// process's current globals and holds them only for its own length, so a script keeps working
// across clearCache (the next call finds the new globals once an instance holds them). While no
// globals are current (a reference released, none built since), the call uses the connection's
// own: it never builds a set of globals (a scan, a log) only to drop it again.
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "DamagedPacks.h"
#include "LogUtils.h"
#include "LuaWithModel.h"
#include "PelmorGlobals.h"
#include "PelmorGlobalsImpl.h"
#include "VqException.h"

using Diluculum::LuaValue;
using Diluculum::LuaValueList;
using Diluculum::LuaValueMap;
using List = Diluculum::LuaValueList;

namespace {

bool isString(const LuaValue& value) { return value.type() == LUA_TSTRING; }
bool isBoolean(const LuaValue& value) { return value.type() == LUA_TBOOLEAN; }

// (domain: string, path: string, flat: boolean), then at most maxExtra booleans.
bool fitsResourceArguments(const List& params, size_t maxExtra) {
    if (params.size() < 3 || params.size() > 3 + maxExtra)
        return false;
    if (!isString(params[0]) || !isString(params[1]) || !isBoolean(params[2]))
        return false;
    for (size_t i = 3; i < params.size(); ++i)
        if (!isBoolean(params[i]))
            return false;
    return true;
}

// (domain, path, flat, text: string): the arguments of the two savers.
bool fitsSaveArguments(const List& params) {
    return params.size() == 4 && isString(params[0]) && isString(params[1]) &&
           isBoolean(params[2]) && isString(params[3]);
}

// A pack of the domain that could not be read is named: a copy cut short is why its files
// are missing.
std::string noSuchResource(iPelmorGlobals& globals, const char* method, const std::string& domain,
                           const std::string& path) {
    std::string text = std::string(method) + "() no such resource: " + domain + " " + path;
    if (!anyDamagedPack())
        return text;
    const std::string damaged = describeDamagedPacksUnder(globals.getFullPath(domain, "", false));
    if (!damaged.empty())
        text += "; " + damaged;
    return text;
}

// Flags of the optional trailing arguments, from the first index on.
bool optionalFlag(const List& params, size_t index, bool defaultValue) {
    return index < params.size() ? params[index].asBoolean() : defaultValue;
}

// The globals a call uses: the current ones, else the connection's own (see above).
std::shared_ptr<iPelmorGlobals> callGlobals(const std::shared_ptr<iPelmorGlobals>& own) {
    if (std::shared_ptr<iPelmorGlobals> current = currentPelmorGlobals())
        return current;
    return own ? own : getPelmorGlobals();
}

}  // namespace

// ---- reading ----

List cLuaWithModelConnection::getRawResource(const List& params) {
    requireBound("getRawResource");
    if (!fitsResourceArguments(params, 1))
        badParameters("getRawResource");
    const std::string& domain = params[0].asString();
    const std::string& path = params[1].asString();
    const bool flat = params[2].asBoolean();
    VEMORA_TRACE("lua getRawResource(%s,%s)", domain.c_str(), path.c_str());
    std::shared_ptr<iPelmorGlobals> globals = callGlobals(fGlobals);
    if (!globals->resourceExists(domain, path, flat))
        failWithLuaError(fLuaState->getState(), noSuchResource(*globals, "getRawResource", domain, path));
    std::vector<uint8_t> bytes;
    globals->getRawResource(domain, path, flat, bytes);
    // The read's trailing zero byte is part of the result.
    return {LuaValue(std::string(bytes.begin(), bytes.end()))};
}

List cLuaWithModelConnection::getTextResource(const List& params) {
    requireBound("getTextResource");
    if (!fitsResourceArguments(params, 1))
        badParameters("getTextResource");
    const std::string& domain = params[0].asString();
    const std::string& path = params[1].asString();
    const bool flat = params[2].asBoolean();
    VEMORA_TRACE("lua getTextResource(%s,%s)", domain.c_str(), path.c_str());
    std::shared_ptr<iPelmorGlobals> globals = callGlobals(fGlobals);
    if (!globals->resourceExists(domain, path, flat))
        failWithLuaError(fLuaState->getState(), noSuchResource(*globals, "getTextResource", domain, path));
    std::string text;
    globals->getTextResource(domain, path, flat, text);
    return {LuaValue(text)};
}

List cLuaWithModelConnection::getFullPath(const List& params) {
    requireBound("getFullPath");
    if (!fitsResourceArguments(params, 1))
        badParameters("getFullPath");
    const std::string& domain = params[0].asString();
    const std::string& path = params[1].asString();
    VEMORA_TRACE("lua getFullPath(%s,%s)", domain.c_str(), path.c_str());
    return {LuaValue(callGlobals(fGlobals)->getFullPath(domain, path, params[2].asBoolean()))};
}

// ---- queries ----

List cLuaWithModelConnection::resourceExists(const List& params) {
    requireBound("resourceExists");
    if (!fitsResourceArguments(params, 0))
        badParameters("resourceExists");
    const std::string& domain = params[0].asString();
    const std::string& path = params[1].asString();
    VEMORA_TRACE("lua resourceExists(%s,%s)", domain.c_str(), path.c_str());
    const bool exists = callGlobals(fGlobals)->resourceExists(domain, path, params[2].asBoolean());
    VEMORA_TRACE("lua resourceExists(%s,%s): %s", domain.c_str(), path.c_str(),
                 exists ? "true" : "false");
    return {LuaValue(exists)};
}

List cLuaWithModelConnection::isResourceLocked(const List& params) {
    requireBound("isResourceLocked");
    if (!fitsResourceArguments(params, 0))
        badParameters("isResourceLocked");
    const std::string& domain = params[0].asString();
    const std::string& path = params[1].asString();
    VEMORA_TRACE("lua isResourceLocked(%s,%s)", domain.c_str(), path.c_str());
    return {LuaValue(callGlobals(fGlobals)->isResourceLocked(domain, path, params[2].asBoolean()))};
}

List cLuaWithModelConnection::getResourceSize(const List& params) {
    requireBound("getResourceSize");
    if (!fitsResourceArguments(params, 0))
        badParameters("getResourceSize");
    const std::string& domain = params[0].asString();
    const std::string& path = params[1].asString();
    const bool flat = params[2].asBoolean();
    VEMORA_TRACE("lua getResourceSize(%s,%s)", domain.c_str(), path.c_str());
    std::shared_ptr<iPelmorGlobals> globals = callGlobals(fGlobals);
    if (!globals->resourceExists(domain, path, flat))
        return {LuaValue(0), LuaValue(noSuchResource(*globals, "getResourceSize", domain, path))};
    return {LuaValue(static_cast<double>(globals->getResourceSize(domain, path, flat)))};
}

List cLuaWithModelConnection::getResourceModifiedTime(const List& params) {
    requireBound("getResourceModifiedTime");
    if (!fitsResourceArguments(params, 0))
        badParameters("getResourceModifiedTime");
    const std::string& domain = params[0].asString();
    const std::string& path = params[1].asString();
    const bool flat = params[2].asBoolean();
    VEMORA_TRACE("lua getResourceModifiedTime(%s,%s)", domain.c_str(), path.c_str());
    std::shared_ptr<iPelmorGlobals> globals = callGlobals(fGlobals);
    if (!globals->resourceExists(domain, path, flat))
        return {LuaValue(""), LuaValue(noSuchResource(*globals, "getResourceModifiedTime", domain, path))};
    return {LuaValue(globals->getResourceModifiedTime(domain, path, flat))};
}

List cLuaWithModelConnection::getResourceHash(const List& params) {
    requireBound("getResourceHash");
    if (!fitsResourceArguments(params, 0))
        badParameters("getResourceHash");
    const std::string& domain = params[0].asString();
    const std::string& path = params[1].asString();
    const bool flat = params[2].asBoolean();
    VEMORA_TRACE("lua getResourceHash(%s,%s)", domain.c_str(), path.c_str());
    std::shared_ptr<iPelmorGlobals> globals = callGlobals(fGlobals);
    if (!globals->resourceExists(domain, path, flat))
        return {LuaValue(""), LuaValue(noSuchResource(*globals, "getResourceHash", domain, path))};
    return {LuaValue(globals->getResourceHash(domain, path, flat))};
}

// ---- writing ----
// A failed save or removal is answered with its error text as the one result, never raised:
// scripts test for it.

List cLuaWithModelConnection::saveTextResource(const List& params) {
    requireBound("saveTextResource");
    if (!fitsSaveArguments(params))
        failWithLuaError(fLuaState->getState(), "Bad parameters!");
    const std::string& domain = params[0].asString();
    const std::string& path = params[1].asString();
    VEMORA_TRACE("lua saveTextResource(%s,%s)", domain.c_str(), path.c_str());
    try {
        callGlobals(fGlobals)->saveTextResource(domain, path, params[2].asBoolean(),
                                             params[3].asString(), false);
    } catch (const std::exception& e) {
        return {LuaValue(e.what())};
    } catch (...) {
        return {LuaValue("saveTextResource: unknown exception")};
    }
    return {};
}

// A table is kept as the Lua source "return <constructor text>", checked to compile first. Source
// loads in every build of the program (a compiled chunk would tie the file to one build's word
// sizes) and cannot carry crafted bytecode into a later load.
List cLuaWithModelConnection::saveTableResource(const List& params) {
    requireBound("saveTableResource");
    lua_State* state = fLuaState->getState();
    if (!fitsSaveArguments(params))
        failWithLuaError(state, "Bad parameters!");
    const std::string& domain = params[0].asString();
    const std::string& path = params[1].asString();
    VEMORA_TRACE("lua saveTableResource(%s,%s)", domain.c_str(), path.c_str());
    try {
        const std::string chunk = "return " + params[3].asString();
        if (chunk.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
            return {LuaValue("saveTableResource: table text too large")};
        // The loader reports its errors as a status; it never raises.
        const int status =
            luaL_loadbuffer(state, chunk.data(), chunk.size(), "Diluculum Lua chunk");
        if (status != 0) {
            size_t length = 0;
            const char* message = lua_tolstring(state, -1, &length);
            std::string text = message != nullptr ? std::string(message, length)
                                                  : std::string("saveTableResource: load failed");
            lua_pop(state, 1);
            return {LuaValue(text)};
        }
        lua_pop(state, 1);
        callGlobals(fGlobals)->saveRawResource(domain, path, params[2].asBoolean(), chunk.data(),
                                            static_cast<int32_t>(chunk.size()));
    } catch (const std::exception& e) {
        return {LuaValue(e.what())};
    } catch (...) {
        return {LuaValue("saveTableResource: unknown exception")};
    }
    return {};
}

List cLuaWithModelConnection::removeResource(const List& params) {
    requireBound("removeResource");
    if (!fitsResourceArguments(params, 0))
        badParameters("removeResource");
    const std::string& domain = params[0].asString();
    const std::string& path = params[1].asString();
    VEMORA_TRACE("lua removeResource(%s,%s)", domain.c_str(), path.c_str());
    try {
        callGlobals(fGlobals)->removeResource(domain, path, params[2].asBoolean());
    } catch (const std::exception& e) {
        return {LuaValue(e.what())};
    } catch (...) {
        return {LuaValue("removeResource: unknown exception")};
    }
    return {};
}

// ---- scans and listings ----

List cLuaWithModelConnection::scanDomain(const List& params) {
    requireBound("scanDomain");
    bool fits = !params.empty() && params.size() <= 3 && isString(params[0]);
    for (size_t i = 1; fits && i < params.size(); ++i)
        fits = isBoolean(params[i]);
    if (!fits)
        badParameters("scanDomain");
    callGlobals(fGlobals)->scanDomain(params[0].asString(), optionalFlag(params, 1, false),
                                   optionalFlag(params, 2, false));
    return {};
}

List cLuaWithModelConnection::getFlatFileList(const List& params) {
    requireBound("getFlatFileList");
    bool fits = params.size() >= 2 && params.size() <= 5 && isString(params[0]) &&
                isString(params[1]);
    for (size_t i = 2; fits && i < params.size(); ++i)
        fits = isBoolean(params[i]);
    if (!fits)
        badParameters("getFlatFileList");
    std::vector<std::string> names;
    callGlobals(fGlobals)->getFlatFileList(params[0].asString(), params[1].asString(),
                                        optionalFlag(params, 2, true),
                                        optionalFlag(params, 3, false),
                                        optionalFlag(params, 4, false), names);
    LuaValueMap list;
    int index = 1;
    for (const std::string& name : names)
        list[LuaValue(index++)] = LuaValue(name);
    (*fLuaState)["_getFlatFileListReturn"] = LuaValue(list);
    return {};
}

List cLuaWithModelConnection::clearCache(const List&) {
    requireBound("clearCache");
    releasePelmorGlobalsReference();
    return {};
}
