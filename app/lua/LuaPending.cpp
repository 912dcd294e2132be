// TEMPORARY, removed before this work lands on main: placeholders so that the Lua states link
// while their parts are written on other branches. A branch that defines one of these
// functions deletes its placeholder here (the two groups are marked).
#include "LuaWithModel.h"

using List = Diluculum::LuaValueList;

// ---- model and resource access group (LuaModelAccess.cpp, LuaResourceAccess.cpp) ----
List cLuaWithModelConnection::create(const List&) { return {}; }
List cLuaWithModelConnection::createMeta(const List&) { return {}; }
List cLuaWithModelConnection::get(const List&) { return {}; }
List cLuaWithModelConnection::set(const List&) { return {}; }
List cLuaWithModelConnection::getName(const List&) { return {}; }
List cLuaWithModelConnection::getParamSet(const List&) { return {}; }
List cLuaWithModelConnection::getRawDataState(const List&) { return {}; }
List cLuaWithModelConnection::setRawDataState(const List&) { return {}; }
List cLuaWithModelConnection::nameToId(const List&) { return {}; }
List cLuaWithModelConnection::objectExists(const List&) { return {}; }
List cLuaWithModelConnection::truncToFloat(const List&) { return {}; }
void registerFastModelFunctions(lua_State*, Model::iStore*) {}
List cLuaWithModelConnection::clearCache(const List&) { return {}; }
List cLuaWithModelConnection::getFlatFileList(const List&) { return {}; }
List cLuaWithModelConnection::getFullPath(const List&) { return {}; }
List cLuaWithModelConnection::getRawResource(const List&) { return {}; }
List cLuaWithModelConnection::getResourceHash(const List&) { return {}; }
List cLuaWithModelConnection::getResourceModifiedTime(const List&) { return {}; }
List cLuaWithModelConnection::getResourceSize(const List&) { return {}; }
List cLuaWithModelConnection::getTextResource(const List&) { return {}; }
List cLuaWithModelConnection::isResourceLocked(const List&) { return {}; }
List cLuaWithModelConnection::removeResource(const List&) { return {}; }
List cLuaWithModelConnection::resourceExists(const List&) { return {}; }
List cLuaWithModelConnection::saveTableResource(const List&) { return {}; }
List cLuaWithModelConnection::saveTextResource(const List&) { return {}; }
List cLuaWithModelConnection::scanDomain(const List&) { return {}; }

// ---- connection group (LuaWithModel.cpp, LuaDebugHooks.cpp, LuaChangeHooks.cpp) ----
// (the connection's own functions have no placeholders: the access branch links only once the
// connection branch has landed its first commit)
