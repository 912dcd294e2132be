// The methods of `cpp` that read and write the rows of the connection's store, and the two
// plain C functions fastModelGet / fastModelSet for script hot paths.
//
// Row ids and names come from scripts: every id is checked against the store's row count and
// every name against find() before a store operation sees it, so a script bug is a Lua error
// and never a read or write of a row that does not exist.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "LogUtils.h"
#include "LuaWithModel.h"
#include "Model.h"
#include "StringUtils.h"
#include "VqException.h"

using Diluculum::LuaValue;
using Diluculum::LuaValueList;
using Diluculum::LuaValueMap;
using List = Diluculum::LuaValueList;

namespace {

bool isString(const LuaValue& value) { return value.type() == LUA_TSTRING; }
bool isNumber(const LuaValue& value) { return value.type() == LUA_TNUMBER; }
bool isBoolean(const LuaValue& value) { return value.type() == LUA_TBOOLEAN; }

// A script number as the store's float: the nearest float (out of range gives an infinity).
float toStoreFloat(double value) { return static_cast<float>(value); }

// A non-digit reads as all ones.
int hexDigit(char c) {
    const int value = hexDigitValue(c);
    return value < 0 ? 255 : value;
}

// ---- fastModelGet / fastModelSet ----
//
// Lua here is C and raises errors with longjmp: these functions keep no C++ object with a
// destructor alive while they call into Lua in a way that may raise, and no C++ exception
// leaves them.

// Null for a copy that came back through a value list: Lua keeps only the C function.
Model::iStore* storeOfClosure(lua_State* state) {
    if (lua_type(state, lua_upvalueindex(1)) != LUA_TLIGHTUSERDATA)
        return nullptr;
    return static_cast<Model::iStore*>(lua_touserdata(state, lua_upvalueindex(1)));
}

int raiseNoStore(lua_State* state, const char* function) {
    return luaL_error(state, "%s : no model store", function);
}

// The row of the first argument (converted as lua_tointeger converts), or -1 when it is no
// row of the store.
int32_t rowArgument(lua_State* state, const Model::iStore& store) {
    const lua_Integer id = lua_tointeger(state, 1);
    if (id < 0 || id >= static_cast<lua_Integer>(store.getObjectCount()))
        return -1;
    return static_cast<int32_t>(id);
}

int raiseUnknownRow(lua_State* state, const char* function) {
    char text[96];
    std::snprintf(text, sizeof text, "%s : Unknown model row! %lld", function,
                  static_cast<long long>(lua_tointeger(state, 1)));
    return luaL_error(state, "%s", text);
}

// Pushes the text of an object row (up to its first zero byte). The bytes are copied into a
// Lua-owned buffer so that nothing needs freeing if Lua raises a memory error.
void pushObjectText(lua_State* state, const Model::iStore& store, int32_t row) {
    for (int attempt = 0;; ++attempt) {
        const int32_t size = std::max<int32_t>(0, store.getDataSize(row));
        char* buffer = static_cast<char*>(lua_newuserdata(state, static_cast<size_t>(size) + 1));
        const int32_t copied = store.getData(row, buffer, size + 1);
        // Fewer bytes than room: the whole value of one version. A value that keeps growing
        // between the two reads is taken as far as it was copied.
        if (copied <= size || attempt == 8) {
            const size_t length = copied > 0 ? strnlen(buffer, static_cast<size_t>(copied)) : 0;
            lua_pushlstring(state, buffer, length);
            lua_remove(state, -2);
            return;
        }
        lua_pop(state, 1);
    }
}

int fastModelGet(lua_State* state) {
    const Model::iStore* store = storeOfClosure(state);
    if (store == nullptr)
        return raiseNoStore(state, "fastModelGet");
    const int32_t row = rowArgument(state, *store);
    if (row < 0)
        return raiseUnknownRow(state, "fastModelGet");
    if (store->isObject(row))
        pushObjectText(state, *store, row);
    else
        lua_pushnumber(state, store->getFloat(row));
    return 1;
}

// The store's setters run the row's direct listeners, which may throw: the write runs here,
// and its error text is handed back in the buffer.
bool writeRow(Model::iStore& store, int32_t row, int type, double number, const char* text,
              char* error, size_t errorSize) noexcept {
    try {
        if (type == LUA_TSTRING)
            store.setData(row, text, -1);
        else
            store.setFloat(row, toStoreFloat(number));
        return true;
    } catch (const std::exception& e) {
        std::snprintf(error, errorSize, "fastModelSet : %s", e.what());
    } catch (...) {
        std::snprintf(error, errorSize, "fastModelSet : unknown exception");
    }
    return false;
}

void traceCallstackNoThrow(lua_State* state) noexcept {
    try {
        traceLuaCallstack(state);
    } catch (...) {
    }
}

int fastModelSet(lua_State* state) {
    Model::iStore* store = storeOfClosure(state);
    if (store == nullptr)
        return raiseNoStore(state, "fastModelSet");
    const int32_t row = rowArgument(state, *store);
    if (row < 0)
        return raiseUnknownRow(state, "fastModelSet");
    const int type = lua_type(state, 2);
    double number = 0.0;
    const char* text = nullptr;
    switch (type) {
        case LUA_TNUMBER:
            number = lua_tonumber(state, 2);
            break;
        case LUA_TBOOLEAN:
            number = lua_toboolean(state, 2) ? 1.0 : 0.0;
            break;
        case LUA_TSTRING:
            text = lua_tostring(state, 2);
            break;
        default:
            traceCallstackNoThrow(state);
            return luaL_error(state, "fastModelSet");
    }
    char error[256];
    if (!writeRow(*store, row, type, number, text, error, sizeof error))
        return luaL_error(state, "%s", error);
    // The topmost value goes back: the last argument, normally the value just written.
    return 1;
}

int registerFastModelFunctionsProtected(lua_State* state) {
    void* store = lua_touserdata(state, 1);
    lua_pushlightuserdata(state, store);
    lua_pushcclosure(state, &fastModelGet, 1);
    lua_setglobal(state, "fastModelGet");
    lua_pushlightuserdata(state, store);
    lua_pushcclosure(state, &fastModelSet, 1);
    lua_setglobal(state, "fastModelSet");
    return 0;
}

}  // namespace

// The store is bound as an upvalue of the two closures (Lua keeps no spare word per state).
void registerFastModelFunctions(lua_State* state, Model::iStore* store) {
    if (state == nullptr || store == nullptr)
        throw Diluculum::LuaError("registerFastModelFunctions: no state or no store");
    const int status = lua_cpcall(state, &registerFastModelFunctionsProtected, store);
    Diluculum::Impl::ThrowOnLuaError(state, status);
}

// ---- get ----

List cLuaWithModelConnection::get(const List& params) {
    requireBound("get");
    if (params.empty() || params.size() > 2 || !isString(params[0]) ||
        (params.size() == 2 && !isBoolean(params[1])))
        badParameters("get");
    const std::string& name = params[0].asString();
    const bool traceValue = params.size() < 2 || params[1].asBoolean();
    const int32_t row = fStore->find(name);
    if (row < 0) {
        VEMORA_TRACE("lua model->get(%s) -DOES NOT EXIST", name.c_str());
        failWithLuaError(fLuaState->getState(), "ModelGet : Unknown model object! " + name);
    }
    if (fStore->isObject(row)) {
        std::string text;
        fStore->getString(row, text);
        if (traceValue)
            VEMORA_TRACE("lua model->get(%s) : %s", name.c_str(), text.c_str());
        return {LuaValue(text)};
    }
    const double value = fStore->getFloat(row);
    if (traceValue)
        VEMORA_TRACE("lua model->get(%s) : %f", name.c_str(), value);
    return {LuaValue(value)};
}

// ---- set and create ----

namespace {

// The body that set and create share.
void setOrCreate(Model::iStore& store, lua_State* state, const LuaValueList& params,
                 bool create) {
    if (params.size() != 2 || !isString(params[0]))
        failWithLuaError(state, "setOrCreate Bad parameters!");
    const std::string& name = params[0].asString();
    const LuaValue& value = params[1];
    int32_t row = store.find(name);
    if (row < 0) {
        if (!create)
            failWithLuaError(state, "setOrCreate() : Unknown model object! : " + name);
        VEMORA_TRACE("lua model->create(%s)", name.c_str());
        row = store.findOrCreate(name, isString(value) ? Model::kObjectRow : Model::kFloatRow);
    } else if (create) {
        return;  // create never touches an existing row
    }
    switch (value.type()) {
        case LUA_TSTRING:
            VEMORA_TRACE("lua model->set(%s) : %s", name.c_str(), value.asString().c_str());
            store.setData(row, value.asString().c_str(), -1);
            break;
        case LUA_TNUMBER:
            VEMORA_TRACE("lua model->set(%s) : %f", name.c_str(), value.asNumber());
            store.setFloat(row, toStoreFloat(value.asNumber()));
            break;
        case LUA_TBOOLEAN:
            VEMORA_TRACE("lua model->set(%s) : %s", name.c_str(),
                         value.asBoolean() ? "true (1)" : "false (0)");
            store.setFloat(row, value.asBoolean() ? 1.0f : 0.0f);
            break;
        default:
            // A new row made by create keeps its float 0.
            if (!create)
                failWithLuaError(state, "ModelSet : Unknown type! " + name);
            break;
    }
}

}  // namespace

List cLuaWithModelConnection::set(const List& params) {
    requireBound("set");
    setOrCreate(*fStore, fLuaState->getState(), params, false);
    return {};
}

List cLuaWithModelConnection::create(const List& params) {
    requireBound("create");
    setOrCreate(*fStore, fLuaState->getState(), params, true);
    return {};
}

// ---- createMeta ----

List cLuaWithModelConnection::createMeta(const List& params) {
    requireBound("createMeta");
    lua_State* state = fLuaState->getState();
    if (params.size() != 3 || !isString(params[0]) || !isString(params[1]))
        failWithLuaError(state, "createMeta Bad parameters 1!");
    const std::string& name = params[0].asString();
    const std::string& member = params[1].asString();
    const LuaValue& value = params[2];
    if (member.compare(0, 4, "Set_") == 0) {
        if (!isBoolean(value) && !isNumber(value))
            failWithLuaError(state, "createMeta Bad parameters 3!");
        const bool add = isBoolean(value) ? value.asBoolean() : value.asNumber() == 1.0;
        if (!add)
            return {};  // membership is never removed here
        int32_t setRow = fStore->find(member);
        if (setRow < 0) {
            setRow = fStore->findOrCreate(member, Model::kObjectRow);
            fStore->setData(setRow, "", -1);
        }
        const int32_t id = Model::requireRow(*fStore, name);
        Model::appendRawDataInts(*fStore, setRow, {id}, true);
        return {};
    }
    if (isNumber(value))
        Model::findOrCreateMemberFloat(*fStore, name, member, toStoreFloat(value.asNumber()));
    else if (isString(value))
        Model::findOrCreateMemberString(*fStore, name, member, value.asString());
    else
        failWithLuaError(state, "createMeta Bad parameters 2!");
    return {};
}

// ---- names and ids ----

List cLuaWithModelConnection::nameToId(const List& params) {
    requireBound("nameToId");
    if (params.size() != 1 || !isString(params[0]))
        badParameters("nameToId");
    VEMORA_TRACE("lua nameToId(%s)", params[0].asString().c_str());
    return {LuaValue(static_cast<double>(fStore->find(params[0].asString())))};
}

List cLuaWithModelConnection::getName(const List& params) {
    requireBound("getName");
    if (params.size() != 1 || !isNumber(params[0]))
        badParameters("getName");
    const double id = params[0].asNumber();
    VEMORA_TRACE("lua getName(%f)", id);
    // Truncated toward zero; NaN and every value outside the rows fail both comparisons.
    if (!(id > -1.0 && id < static_cast<double>(fStore->getObjectCount()))) {
        char text[96];
        std::snprintf(text, sizeof text, "getName() : Unknown model row! %g", id);
        failWithLuaError(fLuaState->getState(), text);
    }
    return {LuaValue(std::string(fStore->getName(static_cast<int32_t>(id))))};
}

List cLuaWithModelConnection::objectExists(const List& params) {
    requireBound("objectExists");
    if (params.size() != 1 || !isString(params[0]))
        badParameters("objectExists");
    VEMORA_TRACE("lua objectExists(%s)", params[0].asString().c_str());
    return {LuaValue(fStore->find(params[0].asString()) != -1)};
}

// ---- parameter sets ----

List cLuaWithModelConnection::getParamSet(const List& params) {
    requireBound("getParamSet");
    if (params.size() != 1 || !isString(params[0]))
        badParameters("getParamSet");
    const std::string& name = params[0].asString();
    VEMORA_TRACE("lua getParamSet(%s)", name.c_str());
    const int32_t row = fStore->find(name);
    if (row < 0)
        failWithLuaError(fLuaState->getState(), "getParamSet : Unknown model object! " + name);
    std::vector<int32_t> ids;
    Model::getRawDataInts(*fStore, row, ids);
    LuaValueMap names;
    int index = 1;
    // An id that is no row (the set row was overwritten by a script) reads as "".
    for (int32_t id : ids)
        names[LuaValue(index++)] = LuaValue(std::string(fStore->getName(id)));
    (*fLuaState)["_getParamSetReturn"] = LuaValue(names);
    return {};
}

// ---- raw data as hex text ----

List cLuaWithModelConnection::getRawDataState(const List& params) {
    requireBound("getRawDataState");
    lua_State* state = fLuaState->getState();
    if (params.size() != 1 || !isString(params[0]))
        failWithLuaError(state, "getRawDataState Bad parameters!");
    const std::string& name = params[0].asString();
    const int32_t row = fStore->find(name);
    if (row < 0)
        failWithLuaError(state, "getRawDataState : Unknown model object! " + name);
    std::string text;
    fStore->getString(row, text);
    std::string bytes;
    bytes.reserve(text.size() / 2 + 1);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = hexDigit(text[i]);
        // A lone last digit pairs with the text's terminating zero, which is no digit.
        const int lo = i + 1 < text.size() ? hexDigit(text[i + 1]) : 255;
        bytes.push_back(static_cast<char>(((hi << 4) & 0xFF) | lo));
    }
    return {LuaValue(bytes)};
}

List cLuaWithModelConnection::setRawDataState(const List& params) {
    requireBound("setRawDataState");
    lua_State* state = fLuaState->getState();
    if (params.size() != 2 || !isString(params[0]) || !isString(params[1]))
        failWithLuaError(state, "setRawDataState Bad parameters!");
    const std::string& name = params[0].asString();
    const int32_t row = fStore->find(name);
    if (row < 0)
        failWithLuaError(state, "setRawDataState : Unknown model object! " + name);
    static const char kDigits[] = "0123456789ABCDEF";
    const std::string& bytes = params[1].asString();
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0F]);
    }
    fStore->setData(row, text.c_str(), -1);
    return {};
}

// ---- numbers ----

List cLuaWithModelConnection::truncToFloat(const List& params) {
    requireBound("truncToFloat");
    if (params.size() != 1 || !isNumber(params[0]))
        badParameters("truncToFloat");
    return {LuaValue(static_cast<double>(toStoreFloat(params[0].asNumber())))};
}
