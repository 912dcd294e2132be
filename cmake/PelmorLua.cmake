# Lua 5.1, built from Debian's source package (fetched by scripts/setup) as a position-independent
# static library whose symbols are hidden. The plug-in links it privately: a host that carries
# its own Lua exports lua_* too, and an import of those names would bind to the host's copy.
# No dynamic C-module loading: a module loaded into the host's process would bind its lua_*
# imports to whichever Lua the host exports, so `require` of a C module fails cleanly instead.
set(PELMOR_LUA_SOURCE_DIR "/usr/local/src/pelmor/lua5.1-5.1.5-9" CACHE PATH
    "Unpacked lua5.1 source package (scripts/setup fetches it)")
if(NOT EXISTS ${PELMOR_LUA_SOURCE_DIR}/src/lapi.c)
  message(FATAL_ERROR "No Lua 5.1 sources in ${PELMOR_LUA_SOURCE_DIR}: run scripts/setup")
endif()
set(lua_core lapi lcode ldebug ldo ldump lfunc lgc llex lmem lobject lopcodes lparser lstate
    lstring ltable ltm lundump lvm lzio lauxlib lbaselib ldblib liolib lmathlib loslib ltablib
    lstrlib loadlib linit)
set(lua_sources)
foreach(f ${lua_core})
  list(APPEND lua_sources ${PELMOR_LUA_SOURCE_DIR}/src/${f}.c)
endforeach()
# The source package's module paths name the machine's multiarch folder.
set(lua_generated ${CMAKE_BINARY_DIR}/generated/lua5.1)
file(WRITE ${lua_generated}/lua5.1-deb-multiarch.h.in
    "#define DEB_HOST_MULTIARCH \"${CMAKE_LIBRARY_ARCHITECTURE}\"\n")
configure_file(${lua_generated}/lua5.1-deb-multiarch.h.in ${lua_generated}/lua5.1-deb-multiarch.h COPYONLY)
add_library(pelmor_lua51 STATIC ${lua_sources})
set_target_properties(pelmor_lua51 PROPERTIES POSITION_INDEPENDENT_CODE ON C_VISIBILITY_PRESET hidden)
target_compile_definitions(pelmor_lua51 PRIVATE LUA_USE_POSIX)
# Every user of lua.h reads luaconf.h, which includes the generated header: it must be public.
target_include_directories(pelmor_lua51 SYSTEM PUBLIC ${lua_generated}
    ${PELMOR_LUA_SOURCE_DIR}/src ${PELMOR_LUA_SOURCE_DIR}/etc)
target_compile_options(pelmor_lua51 PRIVATE -w)
target_link_libraries(pelmor_lua51 PUBLIC m)
# Instrumented in the sanitizer trees, like the framework. Lua's table code converts any number
# key to int to test for an array index (lua_number2int) and steps that int, which UBSan reports
# for keys beyond int's range, and its "floating point byte" decoder shifts into the sign bit for
# the largest values: those checks are recoverable here, so that tests/sanitizers/ubsan.supp can
# name them in the files they are in.
if(PELMOR_SANITIZE)
  target_compile_options(pelmor_lua51 PRIVATE ${PELMOR_SANITIZE_FLAGS}
      -fsanitize-recover=float-cast-overflow,signed-integer-overflow,shift-base)
elseif(PELMOR_TSAN)
  target_compile_options(pelmor_lua51 PRIVATE ${PELMOR_SANITIZE_FLAGS})
endif()
