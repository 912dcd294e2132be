// The "marshal" library. Written in plain C style on purpose: every function here may end in a
// Lua error (a longjmp), so none holds a C++ object with a destructor. Memory that must be
// freed lives in userdata on the Lua stack, which the collector reclaims after an error.
//
// Layout: the magic byte 142, then one encoded value: a type byte (Lua's type number) and its
// payload; integers are 4-byte little-endian, numbers 8-byte little-endian doubles. Tables,
// functions and hooked values carry a tag: 1 = reference to an object met before (numbers
// 1..n are the constants, new objects count on from n + 1), 2 = value, 3 = the pairs
// {[1] = f} where f, called without arguments, rebuilds the value.
//
// Those hook functions are code from the data, and decode runs them: they run with a table
// of safe globals (no io, os, debug, loaders or environments) and under one instruction and
// memory budget per decode; going past it ends the decode with "bad code".
#include "Marshal.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

const unsigned char kMagic = 142;
const int kTagReference = 1;
const int kTagValue = 2;
const int kTagHook = 3;
// Encode and decode recurse once per nested table, function or hooked value.
const int kMaxNesting = 200;
const char* const kBufferMetatable = "pelmor.marshal.buffer";
const size_t kMaxLength = 0xFFFFFFFFu;

// ---- Output buffer ----

// Malloc'd bytes owned by a userdata whose __gc frees them.
struct BufferBox {
    unsigned char* data;
    size_t size;
    size_t capacity;
};

int freeBuffer(lua_State* state) {
    auto* box = static_cast<BufferBox*>(lua_touserdata(state, 1));
    if (box != nullptr) {
        std::free(box->data);
        box->data = nullptr;
        box->size = box->capacity = 0;
    }
    return 0;
}

// Pushes a new buffer of 128 bytes.
BufferBox* newBuffer(lua_State* state) {
    auto* box = static_cast<BufferBox*>(lua_newuserdata(state, sizeof(BufferBox)));
    box->data = nullptr;
    box->size = box->capacity = 0;
    luaL_getmetatable(state, kBufferMetatable);
    lua_setmetatable(state, -2);
    box->data = static_cast<unsigned char*>(std::malloc(128));
    if (box->data == nullptr)
        luaL_error(state, "Out of memory!");
    box->capacity = 128;
    return box;
}

struct Encoder {
    lua_State* state;
    BufferBox* buffer;
    int seen;       // stack index of the table object -> reference number
    double next;    // the next reference number
    int nesting;
};

void append(Encoder* e, const void* bytes, size_t count) {
    BufferBox* b = e->buffer;
    if (count > kMaxLength || b->size + count > kMaxLength)
        luaL_error(e->state, "buffer too long");
    if (b->size + count > b->capacity) {
        size_t capacity = b->capacity;
        while (capacity < b->size + count)
            capacity *= 2;
        auto* grown = static_cast<unsigned char*>(std::realloc(b->data, capacity));
        if (grown == nullptr)
            luaL_error(e->state, "Out of memory!");
        b->data = grown;
        b->capacity = capacity;
    }
    if (count != 0)
        std::memcpy(b->data + b->size, bytes, count);
    b->size += count;
}

void appendByte(Encoder* e, int value) {
    const unsigned char byte = static_cast<unsigned char>(value);
    append(e, &byte, 1);
}

void putUint32(unsigned char* at, size_t value) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<unsigned char>(value >> (8 * i));
}

void appendUint32(Encoder* e, size_t value) {
    unsigned char bytes[4];
    putUint32(bytes, value);
    append(e, bytes, 4);
}

void appendNumber(Encoder* e, double value) {
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<unsigned char>(bits >> (8 * i));
    append(e, bytes, 8);
}

// A length field to fill in once what it measures is written: returns its position.
size_t openLength(Encoder* e) {
    appendUint32(e, 0);
    return e->buffer->size;
}

void closeLength(Encoder* e, size_t start) {
    const size_t length = e->buffer->size - start;
    if (length > kMaxLength)
        luaL_error(e->state, "buffer too long");
    putUint32(e->buffer->data + start - 4, length);
}

int dumpWriter(lua_State*, const void* piece, size_t size, void* data) {
    append(static_cast<Encoder*>(data), piece, size);
    return 0;
}

void encodeValue(Encoder* e, int index);

// Writes the reference when the object at the index was met before.
bool encodeReference(Encoder* e, int index) {
    lua_State* L = e->state;
    lua_pushvalue(L, index);
    lua_rawget(L, e->seen);
    if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        return false;
    }
    appendByte(e, kTagReference);
    appendUint32(e, static_cast<size_t>(lua_tonumber(L, -1)));
    lua_pop(L, 1);
    return true;
}

void registerObject(Encoder* e, int index) {
    lua_State* L = e->state;
    lua_pushvalue(L, index);
    lua_pushnumber(L, e->next);
    lua_rawset(L, e->seen);
    e->next += 1;
}

// Calls the __persist hook (on top of the stack) with the value and writes tag 3 and the pairs
// {[1] = the function it returned}.
void encodeHook(Encoder* e, int index) {
    lua_State* L = e->state;
    lua_pushvalue(L, index);
    lua_call(L, 1, 1);
    if (!lua_isfunction(L, -1))
        luaL_error(L, "__persist must return a function");
    appendByte(e, kTagHook);
    const size_t start = openLength(e);
    appendByte(e, LUA_TNUMBER);
    appendNumber(e, 1.0);
    encodeValue(e, lua_gettop(L));
    closeLength(e, start);
    lua_pop(L, 1);
}

void encodeTable(Encoder* e, int index) {
    lua_State* L = e->state;
    if (encodeReference(e, index))
        return;
    if (luaL_getmetafield(L, index, "__persist") != 0) {
        encodeHook(e, index);
        return;
    }
    registerObject(e, index);
    appendByte(e, kTagValue);
    const size_t start = openLength(e);
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
        const int top = lua_gettop(L);
        encodeValue(e, top - 1);
        encodeValue(e, top);
        lua_pop(L, 1);
    }
    closeLength(e, start);
}

void encodeFunction(Encoder* e, int index) {
    lua_State* L = e->state;
    if (encodeReference(e, index))
        return;
    lua_Debug info;
    lua_pushvalue(L, index);
    lua_getinfo(L, ">nuS", &info);
    if (std::strcmp(info.what, "C") == 0)
        luaL_error(L, "attempt to persist a C function '%s'", info.name != nullptr ? info.name : "?");
    registerObject(e, index);
    appendByte(e, kTagValue);
    size_t start = openLength(e);
    lua_pushvalue(L, index);
    lua_dump(L, dumpWriter, e);
    lua_pop(L, 1);
    closeLength(e, start);
    // The upvalues as the pairs of {[1] = upvalue 1, ...}; nil upvalues are left out.
    start = openLength(e);
    for (int i = 1; i <= info.nups; ++i) {
        // Lua pushes nothing for an upvalue without a name (code loaded from damaged data).
        if (lua_getupvalue(L, index, i) == nullptr)
            continue;
        if (!lua_isnil(L, -1)) {
            appendByte(e, LUA_TNUMBER);
            appendNumber(e, i);
            encodeValue(e, lua_gettop(L));
        }
        lua_pop(L, 1);
    }
    closeLength(e, start);
}

void encodeUserData(Encoder* e, int index) {
    lua_State* L = e->state;
    if (encodeReference(e, index))
        return;
    if (luaL_getmetafield(L, index, "__persist") == 0)
        luaL_error(L, "attempt to encode userdata (no __persist hook)");
    registerObject(e, index);
    encodeHook(e, index);
}

void encodeValue(Encoder* e, int index) {
    lua_State* L = e->state;
    const int type = lua_type(L, index);
    switch (type) {
        case LUA_TNIL: appendByte(e, type); break;
        case LUA_TBOOLEAN:
            appendByte(e, type);
            appendByte(e, lua_toboolean(L, index) != 0 ? 1 : 0);
            break;
        case LUA_TNUMBER:
            appendByte(e, type);
            appendNumber(e, lua_tonumber(L, index));
            break;
        case LUA_TSTRING: {
            size_t length = 0;
            const char* text = lua_tolstring(L, index, &length);
            if (length > kMaxLength)
                luaL_error(L, "buffer too long");
            appendByte(e, type);
            appendUint32(e, length);
            append(e, text, length);
            break;
        }
        case LUA_TTABLE:
        case LUA_TFUNCTION:
        case LUA_TUSERDATA:
            if (e->nesting >= kMaxNesting)
                luaL_error(L, "nesting too deep");
            luaL_checkstack(L, 8, "nesting too deep");
            e->nesting += 1;
            appendByte(e, type);
            if (type == LUA_TTABLE)
                encodeTable(e, index);
            else if (type == LUA_TFUNCTION)
                encodeFunction(e, index);
            else
                encodeUserData(e, index);
            e->nesting -= 1;
            break;
        default: luaL_error(L, "invalid value type (%s)", lua_typename(L, type));
    }
}

// Builds the seen table of the constants at `constants` (a table or nil) on top of the stack:
// object -> number when `byObject`, number -> object otherwise. Returns the count.
int pushConstants(lua_State* L, int constants, bool byObject) {
    lua_newtable(L);
    if (!lua_istable(L, constants))
        return 0;
    const int count = static_cast<int>(lua_objlen(L, constants));
    for (int i = 1; i <= count; ++i) {
        lua_rawgeti(L, constants, i);
        if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
            continue;
        }
        if (byObject) {
            lua_pushinteger(L, i);
            lua_rawset(L, -3);
        } else {
            lua_rawseti(L, -2, i);
        }
    }
    return count;
}

// Pushes the encoding of the value at `value` with the constants at `constants` (table or nil).
void encodeAt(lua_State* L, int value, int constants) {
    Encoder e;
    e.state = L;
    e.next = pushConstants(L, constants, true) + 1;
    e.seen = lua_gettop(L);
    e.buffer = newBuffer(L);
    e.nesting = 0;
    const int bufferSlot = lua_gettop(L);
    appendByte(&e, kMagic);
    encodeValue(&e, value);
    lua_pushlstring(L, reinterpret_cast<const char*>(e.buffer->data), e.buffer->size);
    // Release the bytes now rather than at the next collection.
    lua_pushcfunction(L, freeBuffer);
    lua_pushvalue(L, bufferSlot);
    lua_call(L, 1, 0);
    lua_replace(L, e.seen);
    lua_settop(L, e.seen);
}

// ---- Decoding ----

// What all hook functions of one decode may spend together. Instructions are counted by a
// count hook; memory through the state's allocator, both as growth of what the state holds
// and as the sum of every allocation (copying long strings over and over costs no growth).
const long long kHookInstructions = 1000000;
const int kHookStep = 1000;
const long long kHookLiveBytes = 16LL << 20;
const long long kHookAllocatedBytes = 128LL << 20;

struct HookBudget {
    lua_Alloc next;  // the state's own allocator while a hook runs
    void* nextData;
    lua_Hook previous;  // the caller's debug hook, which keeps its events
    int previousMask;
    int previousCount;
    int step;  // instructions per count event
    long long instructions;
    long long live;
    long long allocated;
    bool spent;
};

struct Decoder {
    lua_State* state;
    const unsigned char* at;
    const unsigned char* end;  // of the innermost length-delimited section
    int seen;                  // stack index of the table number -> object
    double next;
    int nesting;
    int sandbox;  // stack index of the hooks' globals (nil until the first hook)
    int loaded;   // stack index of the list of functions loaded (nil until the first)
    int loadedCount;
    int sandboxedCount;  // the first functions of that list, which have the hooks' globals
    HookBudget budget;
};

void need(Decoder* d, size_t count) {
    if (static_cast<size_t>(d->end - d->at) < count)
        luaL_error(d->state, "bad code");
}

int readByte(Decoder* d) {
    need(d, 1);
    return *d->at++;
}

size_t readUint32(Decoder* d) {
    need(d, 4);
    size_t value = 0;
    for (int i = 0; i < 4; ++i)
        value |= static_cast<size_t>(d->at[i]) << (8 * i);
    d->at += 4;
    return value;
}

double readNumber(Decoder* d) {
    need(d, 8);
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i)
        bits |= static_cast<uint64_t>(d->at[i]) << (8 * i);
    d->at += 8;
    double value = 0.0;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

// Registers the value on top of the stack under the next number.
void registerDecoded(Decoder* d) {
    lua_State* L = d->state;
    lua_pushnumber(L, d->next);
    lua_pushvalue(L, -2);
    lua_rawset(L, d->seen);
    d->next += 1;
}

void pushReference(Decoder* d) {
    lua_State* L = d->state;
    lua_pushnumber(L, static_cast<double>(readUint32(d)));
    lua_rawget(L, d->seen);
}

void decodeValue(Decoder* d);

// Reads pairs filling exactly `length` bytes into the table at `table`.
void decodePairs(Decoder* d, int table, size_t length) {
    lua_State* L = d->state;
    need(d, length);
    const unsigned char* outerEnd = d->end;
    d->end = d->at + length;
    while (d->at < d->end) {
        decodeValue(d);
        if (lua_isnil(L, -1) || (lua_type(L, -1) == LUA_TNUMBER && lua_tonumber(L, -1) != lua_tonumber(L, -1)))
            luaL_error(L, "bad code");
        decodeValue(d);
        lua_rawset(L, table);
    }
    d->end = outerEnd;
}

// ---- Running hook functions ----

void* budgetAlloc(void* data, void* block, size_t oldSize, size_t newSize) {
    auto* b = static_cast<HookBudget*>(data);
    const long long held = block != nullptr ? static_cast<long long>(oldSize) : 0;
    const long long growth = newSize != 0 ? static_cast<long long>(newSize) - held : -held;
    // Lua requires that shrinking never fails: only growth is refused.
    if (growth > 0 &&
        (b->spent || b->live + growth > kHookLiveBytes || b->allocated + growth > kHookAllocatedBytes)) {
        b->spent = true;
        return nullptr;
    }
    void* result = b->next(b->nextData, block, oldSize, newSize);
    if (result != nullptr || newSize == 0) {
        b->live += growth;
        if (growth > 0)
            b->allocated += growth;
    }
    return result;
}

void budgetHook(lua_State* L, lua_Debug* event) {
    void* data = nullptr;
    if (lua_getallocf(L, &data) != budgetAlloc)
        return;
    auto* b = static_cast<HookBudget*>(data);
    const int bit = event->event == LUA_HOOKTAILRET ? LUA_MASKRET : 1 << event->event;
    if (b->previous != nullptr && (b->previousMask & bit) != 0)
        b->previous(L, event);
    if (event->event != LUA_HOOKCOUNT)
        return;
    b->instructions -= b->step;
    if (b->instructions < 0)
        b->spent = true;
    if (b->spent) {
        // From now on every instruction raises, so that no pcall in the hook can go on.
        b->step = 1;
        lua_sethook(L, budgetHook, lua_gethookmask(L), 1);
        luaL_error(L, "bad code");
    }
}

// Library functions a hook may call: what rebuilding a value needs, and nothing whose run
// no instruction count bounds (patterns, rep, sorting and shifting, the collector).
const char* const kSafeBase[] = {"assert", "error", "ipairs", "next", "pairs", "rawequal", "rawget",
                                 "rawset", "select", "setmetatable", "tonumber", "tostring",
                                 "type", "unpack", "_VERSION", nullptr};
const char* const kSafeString[] = {"byte", "char", "format", "len", "lower", "reverse", "sub",
                                   "upper", nullptr};
const char* const kSafeTable[] = {"concat", nullptr};
const char* const kSafeMath[] = {"abs", "acos", "asin", "atan", "atan2", "ceil", "cos", "cosh",
                                 "deg", "exp", "floor", "fmod", "frexp", "huge", "ldexp", "log",
                                 "log10", "max", "min", "modf", "pi", "pow", "rad", "random",
                                 "sin", "sinh", "sqrt", "tan", "tanh", nullptr};

// Copies the named fields of the table on top (raw) into a new table left on top instead.
void copyFields(lua_State* L, const char* const* names) {
    lua_newtable(L);
    for (; *names != nullptr; ++names) {
        lua_pushstring(L, *names);
        lua_rawget(L, -3);
        lua_setfield(L, -2, *names);
    }
    lua_replace(L, -2);
}

// The hooks' globals: copies of the safe functions of the state's globals as they are now.
void ensureSandbox(Decoder* d) {
    lua_State* L = d->state;
    if (!lua_isnil(L, d->sandbox))
        return;
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    copyFields(L, kSafeBase);
    const char* const libraries[] = {"string", "table", "math"};
    const char* const* fields[] = {kSafeString, kSafeTable, kSafeMath};
    for (int i = 0; i < 3; ++i) {
        lua_pushstring(L, libraries[i]);
        lua_rawget(L, LUA_GLOBALSINDEX);
        if (lua_istable(L, -1)) {
            copyFields(L, fields[i]);
            lua_setfield(L, -2, libraries[i]);
        } else {
            lua_pop(L, 1);
        }
    }
    lua_replace(L, d->sandbox);
}

// Gives the functions loaded since the last hook the hooks' globals: a hook reaches only
// functions decoded before it.
void sandboxLoaded(Decoder* d) {
    lua_State* L = d->state;
    for (; d->sandboxedCount < d->loadedCount; ++d->sandboxedCount) {
        lua_rawgeti(L, d->loaded, d->sandboxedCount + 1);
        lua_pushvalue(L, d->sandbox);
        lua_setfenv(L, -2);
        lua_pop(L, 1);
    }
}

// Calls the function on top without arguments under the decode's budget, the hooks' globals
// for decoded code and the safe string functions as string methods; replaces it with its
// first result. The caller's hook and allocator are back before any error leaves.
void callHook(Decoder* d) {
    lua_State* L = d->state;
    HookBudget* b = &d->budget;
    luaL_checkstack(L, 8, "nesting too deep");
    ensureSandbox(d);
    sandboxLoaded(d);
    const int function = lua_gettop(L);
    int stringMeta = 0;
    lua_pushliteral(L, "");
    if (lua_getmetatable(L, -1) != 0) {
        lua_replace(L, -2);
        stringMeta = lua_gettop(L);
        lua_pushliteral(L, "__index");
        lua_rawget(L, stringMeta);
        lua_pushliteral(L, "__index");
        lua_getfield(L, d->sandbox, "string");
        lua_rawset(L, stringMeta);
    } else {
        lua_pop(L, 1);
    }
    lua_pushvalue(L, function);

    b->previous = lua_gethook(L);
    b->previousMask = b->previous != nullptr ? lua_gethookmask(L) : 0;
    b->previousCount = lua_gethookcount(L);
    // A count hook of the caller's with a longer period (a script's own budget) stays: setting
    // it again afterwards would restart its count, and a loop of decodes would never end.
    const bool callerCounts = (b->previousMask & LUA_MASKCOUNT) != 0 && b->previousCount > 0;
    const bool counted = !callerCounts || b->previousCount <= kHookStep;
    b->next = lua_getallocf(L, &b->nextData);
    lua_setallocf(L, budgetAlloc, b);
    if (counted) {
        b->step = b->spent ? 1 : callerCounts ? b->previousCount : kHookStep;
        lua_sethook(L, budgetHook, b->previousMask | LUA_MASKCOUNT, b->step);
    }
    const int status = lua_pcall(L, 0, 1, 0);
    if (counted)
        lua_sethook(L, b->previous, b->previousMask, b->previousCount);
    lua_setallocf(L, b->next, b->nextData);

    if (stringMeta != 0) {
        lua_pushliteral(L, "__index");
        lua_pushvalue(L, stringMeta + 1);
        lua_rawset(L, stringMeta);
    }
    if (status != 0) {
        if (b->spent)
            luaL_error(L, "bad code");
        lua_error(L);
    }
    lua_replace(L, function);
    lua_settop(L, function);
}

// After a whole decode: decoded functions see the state's globals, as any loaded code does,
// and functions a hook made find them through the hooks' globals.
void finishDecode(Decoder* d) {
    lua_State* L = d->state;
    if (lua_isnil(L, d->sandbox))
        return;
    for (int i = 1; i <= d->sandboxedCount; ++i) {
        lua_rawgeti(L, d->loaded, i);
        lua_pushvalue(L, LUA_GLOBALSINDEX);
        lua_setfenv(L, -2);
        lua_pop(L, 1);
    }
    lua_newtable(L);
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    lua_setfield(L, -2, "__index");
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    lua_setfield(L, -2, "__newindex");
    lua_setmetatable(L, d->sandbox);
}

// Tag 3: the pairs {[1] = f}; f() stands for the value. The numbering follows the encoder's:
// a hooked userdata owns the number taken before its hook is read, a hooked table none (a
// result numbered after the call would shift every later reference by one).
void decodeHook(Decoder* d, bool numbered) {
    lua_State* L = d->state;
    const size_t length = readUint32(d);
    const double number = d->next;
    if (numbered)
        d->next += 1;
    lua_newtable(L);
    decodePairs(d, lua_gettop(L), length);
    lua_rawgeti(L, -1, 1);
    callHook(d);
    lua_remove(L, -2);
    if (numbered) {
        lua_pushnumber(L, number);
        lua_pushvalue(L, -2);
        lua_rawset(L, d->seen);
    }
}

struct ChunkReader {
    const char* bytes;
    size_t size;
};

const char* readChunk(lua_State*, void* data, size_t* size) {
    auto* reader = static_cast<ChunkReader*>(data);
    *size = reader->size;
    reader->size = 0;
    return *size != 0 ? reader->bytes : nullptr;
}

// Lua's loader sizes its arrays from the counts in a chunk before it reads them, so a damaged
// count would make it allocate gigabytes; and it recurses once per nested function without a
// bound. Walk the chunk first: every count must fit in the bytes that follow, the header must
// be this build's, and functions may nest no deeper than the compiler itself allows.
struct ChunkCursor {
    const unsigned char* at;
    const unsigned char* end;
};

bool skipBytes(ChunkCursor* c, size_t count) {
    if (static_cast<size_t>(c->end - c->at) < count)
        return false;
    c->at += count;
    return true;
}

bool readChunkInt(ChunkCursor* c, int* value) {
    if (static_cast<size_t>(c->end - c->at) < sizeof(int))
        return false;
    std::memcpy(value, c->at, sizeof(int));
    c->at += sizeof(int);
    return *value >= 0;
}

// A length of 0 stands for no string at all: the dumper writes it only for a missing source
// name, and the loader would make a null string constant of it that crashes its first use.
bool skipChunkString(ChunkCursor* c, bool mayBeMissing) {
    size_t length = 0;
    if (static_cast<size_t>(c->end - c->at) < sizeof(size_t))
        return false;
    std::memcpy(&length, c->at, sizeof(size_t));
    c->at += sizeof(size_t);
    return (length != 0 || mayBeMissing) && skipBytes(c, length);
}

bool checkChunkFunction(ChunkCursor* c, int depth) {
    int count = 0;
    // Source name, first and last line, then upvalue, parameter, vararg and stack bytes.
    if (depth > kMaxNesting || !skipChunkString(c, true) || !skipBytes(c, 2 * sizeof(int) + 4))
        return false;
    if (!readChunkInt(c, &count) || !skipBytes(c, static_cast<size_t>(count) * 4))  // code
        return false;
    if (!readChunkInt(c, &count))  // constants
        return false;
    for (int i = 0; i < count; ++i) {
        if (!skipBytes(c, 1))
            return false;
        bool ok = true;
        switch (c->at[-1]) {
            case LUA_TNIL: break;
            case LUA_TBOOLEAN: ok = skipBytes(c, 1); break;
            case LUA_TNUMBER: ok = skipBytes(c, sizeof(lua_Number)); break;
            case LUA_TSTRING: ok = skipChunkString(c, false); break;
            default: ok = false;
        }
        if (!ok)
            return false;
    }
    if (!readChunkInt(c, &count))  // nested functions
        return false;
    for (int i = 0; i < count; ++i)
        if (!checkChunkFunction(c, depth + 1))
            return false;
    if (!readChunkInt(c, &count) || !skipBytes(c, static_cast<size_t>(count) * sizeof(int)))
        return false;  // line numbers
    if (!readChunkInt(c, &count))  // locals: name, first and last instruction
        return false;
    for (int i = 0; i < count; ++i)
        if (!skipChunkString(c, false) || !skipBytes(c, 2 * sizeof(int)))
            return false;
    if (!readChunkInt(c, &count))  // upvalue names
        return false;
    for (int i = 0; i < count; ++i)
        if (!skipChunkString(c, false))
            return false;
    return true;
}

bool chunkIsWhole(const unsigned char* bytes, size_t length) {
    const int one = 1;
    const unsigned char header[12] = {
        0x1b, 'L', 'u', 'a', 0x51, 0,
        static_cast<unsigned char>(*reinterpret_cast<const char*>(&one)),
        sizeof(int), sizeof(size_t), 4 /* instruction */, sizeof(lua_Number),
        static_cast<unsigned char>(static_cast<lua_Number>(0.5) == 0 ? 1 : 0),
    };
    if (length < sizeof(header) || std::memcmp(bytes, header, sizeof(header)) != 0)
        return false;
    ChunkCursor cursor = {bytes + sizeof(header), bytes + length};
    return checkChunkFunction(&cursor, 0);
}

void decodeFunction(Decoder* d) {
    lua_State* L = d->state;
    const size_t length = readUint32(d);
    need(d, length);
    // Only precompiled chunks, as the encoder writes them; never source text.
    if (!chunkIsWhole(d->at, length))
        luaL_error(L, "bad code");
    ChunkReader reader = {reinterpret_cast<const char*>(d->at), length};
    if (lua_load(L, readChunk, &reader, "=marshal") != 0)
        luaL_error(L, "bad code");
    d->at += length;
    registerDecoded(d);
    const int function = lua_gettop(L);
    if (lua_isnil(L, d->loaded)) {
        lua_newtable(L);
        lua_replace(L, d->loaded);
    }
    lua_pushvalue(L, function);
    lua_rawseti(L, d->loaded, ++d->loadedCount);
    const size_t upvaluesLength = readUint32(d);
    lua_newtable(L);
    decodePairs(d, function + 1, upvaluesLength);
    // Every upvalue the function has: the pairs leave out nil ones, so the table's length
    // may end before the last.
    lua_Debug info;
    lua_pushvalue(L, function);
    lua_getinfo(L, ">u", &info);
    for (int i = 1; i <= info.nups; ++i) {
        lua_rawgeti(L, function + 1, i);
        if (lua_isnil(L, -1) || lua_setupvalue(L, function, i) == nullptr)
            lua_pop(L, 1);  // nil already, or an upvalue Lua does not name
    }
    lua_pop(L, 1);
}

void decodeValue(Decoder* d) {
    lua_State* L = d->state;
    const int type = readByte(d);
    switch (type) {
        case LUA_TNIL:
        case LUA_TTHREAD: lua_pushnil(L); return;
        case LUA_TBOOLEAN: lua_pushboolean(L, readByte(d)); return;
        case LUA_TNUMBER: lua_pushnumber(L, readNumber(d)); return;
        case LUA_TSTRING: {
            const size_t length = readUint32(d);
            need(d, length);
            lua_pushlstring(L, reinterpret_cast<const char*>(d->at), length);
            d->at += length;
            return;
        }
        case LUA_TTABLE:
        case LUA_TFUNCTION:
        case LUA_TUSERDATA: break;
        default: luaL_error(L, "bad code");
    }
    if (d->nesting >= kMaxNesting)
        luaL_error(L, "nesting too deep");
    luaL_checkstack(L, 8, "nesting too deep");
    d->nesting += 1;
    const int tag = readByte(d);
    if (tag == kTagReference) {
        pushReference(d);
    } else if (type == LUA_TTABLE) {
        if (tag == kTagValue) {
            const size_t length = readUint32(d);
            lua_newtable(L);
            registerDecoded(d);
            decodePairs(d, lua_gettop(L), length);
        } else if (tag == kTagHook) {
            decodeHook(d, false);
        } else {
            luaL_error(L, "bad encoded data");
        }
    } else if (type == LUA_TFUNCTION) {
        decodeFunction(d);
    } else if (tag == kTagHook) {
        decodeHook(d, true);
    } else {
        lua_pushnil(L);
    }
    d->nesting -= 1;
}

// Pushes the value decoded from the string at `bytes` with the constants at `constants`.
void decodeAt(lua_State* L, int bytes, int constants) {
    size_t length = 0;
    const char* text = lua_tolstring(L, bytes, &length);
    if (length == 0)
        luaL_error(L, "bad header");
    if (static_cast<unsigned char>(text[0]) != kMagic)
        luaL_error(L, "bad magic");
    Decoder d;
    d.state = L;
    d.next = pushConstants(L, constants, false) + 1;
    d.seen = lua_gettop(L);
    lua_pushnil(L);
    d.sandbox = lua_gettop(L);
    lua_pushnil(L);
    d.loaded = lua_gettop(L);
    d.loadedCount = d.sandboxedCount = 0;
    d.at = reinterpret_cast<const unsigned char*>(text) + 1;
    d.end = reinterpret_cast<const unsigned char*>(text) + length;
    d.nesting = 0;
    std::memset(&d.budget, 0, sizeof d.budget);
    d.budget.instructions = kHookInstructions;
    decodeValue(&d);
    finishDecode(&d);
    lua_replace(L, d.seen);
    lua_settop(L, d.seen);
}

// encode(value, constants): a missing value is nil, missing or nil constants are none.
int encode(lua_State* L) {
    if (lua_gettop(L) == 0)
        lua_pushnil(L);
    lua_settop(L, 2);
    if (!lua_isnil(L, 2) && !lua_istable(L, 2))
        luaL_error(L, "bad argument #2 to encode (expected table)");
    encodeAt(L, 1, 2);
    return 1;
}

int decode(lua_State* L) {
    luaL_checklstring(L, 1, nullptr);
    lua_settop(L, 2);
    if (!lua_isnil(L, 2) && !lua_istable(L, 2))
        luaL_error(L, "bad argument #2 to decode (expected table)");
    decodeAt(L, 1, 2);
    return 1;
}

int clone(lua_State* L) {
    lua_settop(L, 2);
    if (!lua_isnil(L, 2) && !lua_istable(L, 2))
        luaL_error(L, "bad argument #2 to encode (expected table)");
    encodeAt(L, 1, 2);
    decodeAt(L, 3, 2);
    return 1;
}

const luaL_Reg kFunctions[] = {
    {"encode", encode},
    {"decode", decode},
    {"clone", clone},
    {nullptr, nullptr},
};

}  // namespace

int luaopen_marshal(lua_State* state) {
    luaL_newmetatable(state, kBufferMetatable);
    lua_pushcfunction(state, freeBuffer);
    lua_setfield(state, -2, "__gc");
    lua_pop(state, 1);
    luaL_register(state, "marshal", kFunctions);
    return 1;
}
