/*
 * Moves values between a Lua stack and self-contained C++ LuaValue objects, and builds running
 * chunks and reading or writing global variables on top of that. ToLuaValue and PushLuaValue walk
 * nested tables recursively, with limits on depth and on repeated copying, and put the stack back
 * when they throw. doString converts whatever a chunk returns. A LuaGlobalPath just collects keys;
 * the lookup happens in a protected call when it is read or assigned. Lua status codes become C++
 * exceptions in ThrowOnLuaError.
 */
#include "Diluculum.h"

#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

namespace Diluculum {

// Lives as long as the program because the const operator[] returns a reference to it for missing
// keys.
const LuaValue Nil;
const LuaValueMap EmptyLuaValueMap;
// Must stay below EmptyLuaValueMap: objects in one source file are constructed from top to bottom,
// and this one copies that map.
const LuaValue EmptyTable(EmptyLuaValueMap);

// ---- Function payload ----

lua_CFunction LuaFunctionData::getCFunction() const {
    lua_CFunction function = nullptr;
    // The pointer is kept as raw bytes, so it is copied out rather than cast. A different kind or
    // a wrong byte count gives null, which PushLuaValue turns into an error.
    if (kind == kCFunction && bytes.size() == sizeof(function))
        std::memcpy(&function, bytes.data(), sizeof(function));
    return function;
}

// ---- Values ----

LuaValue::LuaValue() : fType(LUA_TNIL), fNumber(0.0) {}
LuaValue::LuaValue(bool value) : fType(LUA_TBOOLEAN), fBoolean(value) {}
LuaValue::LuaValue(double value) : fType(LUA_TNUMBER), fNumber(value) {}
LuaValue::LuaValue(float value) : fType(LUA_TNUMBER), fNumber(value) {}
LuaValue::LuaValue(int value) : fType(LUA_TNUMBER), fNumber(value) {}
LuaValue::LuaValue(unsigned int value) : fType(LUA_TNUMBER), fNumber(value) {}
LuaValue::LuaValue(uint16_t value) : fType(LUA_TNUMBER), fNumber(value) {}
LuaValue::LuaValue(const std::string& value) : fType(LUA_TSTRING), fString(new std::string(value)) {}
// A null pointer becomes an empty string, not nil.
LuaValue::LuaValue(const char* value)
    : fType(LUA_TSTRING), fString(new std::string(value != nullptr ? value : "")) {}
LuaValue::LuaValue(const LuaValueMap& value) : fType(LUA_TTABLE), fTable(new LuaValueMap(value)) {}
LuaValue::LuaValue(lua_CFunction value) : fType(LUA_TFUNCTION), fFunction(new LuaFunctionData) {
    fFunction->kind = LuaFunctionData::kCFunction;
    // Keeping the pointer as bytes lets C functions and dumped Lua functions share one comparison:
    // kind first, then bytes.
    fFunction->bytes.assign(reinterpret_cast<const char*>(&value), sizeof(value));
}
LuaValue::LuaValue(const LuaFunctionData& value)
    : fType(LUA_TFUNCTION), fFunction(new LuaFunctionData(value)) {}
LuaValue::LuaValue(const LuaUserDataBlock& value)
    : fType(LUA_TUSERDATA), fUserData(new LuaUserDataBlock(value)) {}

LuaValue::LuaValue(const LuaValue& other) : fType(LUA_TNIL), fNumber(0.0) { copyFrom(other); }

// Takes over the payload pointer instead of copying, which is why it can be noexcept.
LuaValue::LuaValue(LuaValue&& other) noexcept : fType(other.fType), fNumber(0.0) {
    switch (fType) {
        case LUA_TBOOLEAN: fBoolean = other.fBoolean; break;
        case LUA_TNUMBER: fNumber = other.fNumber; break;
        case LUA_TSTRING: fString = other.fString; break;
        case LUA_TTABLE: fTable = other.fTable; break;
        case LUA_TFUNCTION: fFunction = other.fFunction; break;
        case LUA_TUSERDATA: fUserData = other.fUserData; break;
        default: break;
    }
    // The source becomes nil, so its destructor does not free the payload that has just been
    // taken.
    other.fType = LUA_TNIL;
    other.fNumber = 0.0;
}

LuaValue& LuaValue::operator=(const LuaValue& other) {
    if (this != &other) {
        // Copy first: the source may live inside the payload about to be freed.
        LuaValue copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// Frees the present payload and rebuilds the object in place with the move constructor. The source
// must not live inside this value's own table, because destroy() runs before it is read; copy
// assignment covers that case.
LuaValue& LuaValue::operator=(LuaValue&& other) noexcept {
    if (this != &other) {
        destroy();
        new (this) LuaValue(std::move(other));
    }
    return *this;
}

LuaValue::~LuaValue() { destroy(); }

// Frees the payload that fType names and leaves the value nil, so a second call has nothing to
// free.
void LuaValue::destroy() {
    switch (fType) {
        case LUA_TSTRING: delete fString; break;
        case LUA_TTABLE: delete fTable; break;
        case LUA_TFUNCTION: delete fFunction; break;
        case LUA_TUSERDATA: delete fUserData; break;
        default: break;
    }
    fType = LUA_TNIL;
    fNumber = 0.0;
}

// Makes a deep copy, nested tables included. It does not free an earlier payload, so it is meant
// for a fresh nil value, as in the copy constructor.
void LuaValue::copyFrom(const LuaValue& other) {
    switch (other.fType) {
        case LUA_TBOOLEAN: fBoolean = other.fBoolean; break;
        case LUA_TNUMBER: fNumber = other.fNumber; break;
        case LUA_TSTRING: fString = new std::string(*other.fString); break;
        case LUA_TTABLE: fTable = new LuaValueMap(*other.fTable); break;
        case LUA_TFUNCTION: fFunction = new LuaFunctionData(*other.fFunction); break;
        case LUA_TUSERDATA: fUserData = new LuaUserDataBlock(*other.fUserData); break;
        default: break;
    }
    // Set last: if an allocation above throws, the value does not claim a payload it lacks.
    fType = other.fType;
}

std::string LuaValue::typeName() const {
    switch (fType) {
        case LUA_TNIL: return "nil";
        case LUA_TBOOLEAN: return "boolean";
        case LUA_TNUMBER: return "number";
        case LUA_TSTRING: return "string";
        case LUA_TTABLE: return "table";
        case LUA_TFUNCTION: return "function";
        case LUA_TUSERDATA: return "userdata";
        // Types without a LuaValue form, such as threads, have an empty name.
        default: return "";
    }
}

bool LuaValue::asBoolean() const {
    if (fType != LUA_TBOOLEAN)
        throw TypeMismatchError("boolean", typeName());
    return fBoolean;
}

double LuaValue::asNumber() const {
    if (fType != LUA_TNUMBER)
        throw TypeMismatchError("number", typeName());
    return fNumber;
}

// Cuts toward zero and then clamps: 3.9 gives 3, -3.9 gives -3 and 3e9 gives 2147483647.
int32_t LuaValue::asInteger() const {
    if (fType != LUA_TNUMBER)
        throw TypeMismatchError("number", typeName());
    // Out of range (and NaN) would be undefined as a plain conversion: clamp instead.
    const double truncated = std::trunc(fNumber);
    // True just for NaN, the one number that differs from itself.
    if (!(truncated == truncated))
        return 0;
    if (truncated >= 2147483647.0)
        return INT32_MAX;
    if (truncated <= -2147483648.0)
        return INT32_MIN;
    return static_cast<int32_t>(truncated);
}

// The reference points at this value's payload and dies with it when the value is assigned or
// destroyed.
const std::string& LuaValue::asString() const {
    if (fType != LUA_TSTRING)
        throw TypeMismatchError("string", typeName());
    return *fString;
}

// Returns a copy of the whole table, nested ones included, so changes to it do not reach this
// value. Use operator[] for single entries.
LuaValueMap LuaValue::asTable() const {
    if (fType != LUA_TTABLE)
        throw TypeMismatchError("table", typeName());
    return *fTable;
}

const LuaFunctionData& LuaValue::asFunction() const {
    if (fType != LUA_TFUNCTION)
        throw TypeMismatchError("function", typeName());
    return *fFunction;
}

const LuaUserDataBlock& LuaValue::asUserData() const {
    if (fType != LUA_TUSERDATA)
        throw TypeMismatchError("userdata", typeName());
    return *fUserData;
}

// Inserts nil under a missing key, as std::map does, so even a plain read through this form can
// grow the table.
LuaValue& LuaValue::operator[](const LuaValue& key) {
    if (fType != LUA_TTABLE)
        throw TypeMismatchError("table", typeName());
    return (*fTable)[key];
}

// Leaves the table unchanged and answers a missing key with the shared Nil, so a missing key and a
// stored nil look alike.
const LuaValue& LuaValue::operator[](const LuaValue& key) const {
    if (fType != LUA_TTABLE)
        throw TypeMismatchError("table", typeName());
    const auto found = fTable->find(key);
    return found != fTable->end() ? found->second : Nil;
}

namespace {

// Rank of a type in the order of the type names: boolean < function < nil < number < string
// < table < userdata; anything else has the empty name and comes first.
int typeRank(int32_t type) {
    switch (type) {
        case LUA_TBOOLEAN: return 1;
        case LUA_TFUNCTION: return 2;
        case LUA_TNIL: return 3;
        case LUA_TNUMBER: return 4;
        case LUA_TSTRING: return 5;
        case LUA_TTABLE: return 6;
        case LUA_TUSERDATA: return 7;
        default: return 0;
    }
}

// -1, 0 or 1 for byte strings: shorter first, then the bytes.
int compareSizedBytes(const std::string& a, const std::string& b) {
    // Length decides first, so "b" comes before "aa" although its byte is larger.
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

bool LuaValue::operator==(const LuaValue& other) const {
    // Ranks are compared, not raw types, so all types without a payload share rank 0 and count as
    // equal to each other.
    if (typeRank(fType) != typeRank(other.fType))
        return false;
    switch (fType) {
        case LUA_TBOOLEAN: return fBoolean == other.fBoolean;
        // Unordered (NaN) compares equal: only ordered, different numbers differ.
        case LUA_TNUMBER: return !(fNumber < other.fNumber) && !(other.fNumber < fNumber);
        case LUA_TSTRING: return *fString == *other.fString;
        case LUA_TTABLE: {
            if (fTable->size() != other.fTable->size())
                return false;
            // Both maps iterate in key order and have the same size, so equal tables match entry
            // by entry in a single pass.
            for (auto a = fTable->begin(), b = other.fTable->begin(); a != fTable->end(); ++a, ++b)
                if (!(a->first == b->first) || !(a->second == b->second))
                    return false;
            return true;
        }
        case LUA_TFUNCTION:
            return fFunction->kind == other.fFunction->kind &&
                   fFunction->bytes == other.fFunction->bytes;
        case LUA_TUSERDATA: return fUserData->bytes == other.fUserData->bytes;
        default: return true;  // nil, and types without a payload
    }
}

// The order that lets values serve as map keys, across types by typeRank and within a type by
// content. It has to agree with operator==, which the table comparison below uses to find the
// first difference.
bool LuaValue::operator<(const LuaValue& other) const {
    const int rankA = typeRank(fType);
    const int rankB = typeRank(other.fType);
    if (rankA != rankB)
        return rankA < rankB;
    switch (fType) {
        case LUA_TBOOLEAN: return !fBoolean && other.fBoolean;
        case LUA_TNUMBER: return fNumber < other.fNumber;
        // Strings sort byte by byte, unlike function and userdata bytes, where length comes first.
        case LUA_TSTRING: return *fString < *other.fString;
        case LUA_TFUNCTION:
            // Kind, then length, then bytes: a strict order, as the map needs.
            if (fFunction->kind != other.fFunction->kind)
                return fFunction->kind < other.fFunction->kind;
            return compareSizedBytes(fFunction->bytes, other.fFunction->bytes) < 0;
        case LUA_TUSERDATA:
            return compareSizedBytes(fUserData->bytes, other.fUserData->bytes) < 0;
        // Size decides first, then the keys, then the values. {a=5, b=0} comes before {a=1, c=0},
        // because the keys b and c differ and the values are not looked at.
        case LUA_TTABLE: {
            if (fTable->size() != other.fTable->size())
                return fTable->size() < other.fTable->size();
            for (auto a = fTable->begin(), b = other.fTable->begin(); a != fTable->end(); ++a, ++b)
                if (!(a->first == b->first))
                    return a->first < b->first;
            for (auto a = fTable->begin(), b = other.fTable->begin(); a != fTable->end(); ++a, ++b)
                if (!(a->second == b->second))
                    return a->second < b->second;
            return false;
        }
        default: return false;  // nil is never smaller than nil
    }
}

bool LuaValue::operator>(const LuaValue& other) const { return other < *this; }

// ---- Errors ----

TypeMismatchError::TypeMismatchError(const std::string& expected, const std::string& found)
    : LuaError("Type mismatch: '" + expected + "' was expected but '" + found + "' was found."),
      fExpected(expected),
      fFound(found) {}

namespace Impl {

// Turns a status from loading or calling into the matching exception. A text or number on top of
// the stack is popped and becomes the message; an error object of another type stays there, so
// callers restore the stack height themselves.
void ThrowOnLuaError(lua_State* state, int status) {
    if (status == 0)
        return;
    std::string message = "Sorry, there is no additional information about this error.";
    if (lua_type(state, -1) == LUA_TSTRING || lua_type(state, -1) == LUA_TNUMBER) {
        size_t length = 0;
        const char* text = lua_tolstring(state, -1, &length);
        // Copied with its length, which keeps embedded zero bytes, and before the pop, after which
        // Lua may free the string.
        message.assign(text, length);
        lua_pop(state, 1);
    }
    switch (status) {
        case LUA_ERRRUN: throw LuaRunTimeError(message);
        case LUA_ERRSYNTAX: throw LuaSyntaxError(message);
        case LUA_ERRMEM: throw LuaMemoryError(message);
        case LUA_ERRERR: throw LuaErrorError(message);
        case LUA_ERRERR + 1: throw LuaFileError(message);  // LUA_ERRFILE
        default:
            throw LuaError("Unknown Lua return code passed to 'Diluculum::Impl::ThrowOnLuaError()'.");
    }
}

}  // namespace Impl

// ---- Stack conversion ----

namespace {

// Lua's push functions do not check for room, so space has to be reserved before pushing. A
// refusal becomes an exception here.
void ensureStack(lua_State* state, int slots) {
    if (lua_checkstack(state, slots) == 0)
        throw LuaError("Lua stack cannot grow: too many values or too deep a table.");
}

std::string tooDeepText(const char* where) {
    return std::string("Tables nested deeper than ") + std::to_string(kMaxTableDepth) +
           " levels found in call to '" + where + "()'.";
}

// State for lua_load, which asks for the chunk piece by piece. The bytes are borrowed and must
// stay alive until the load returns.
struct ChunkReader {
    const std::string* bytes;
    bool done;
};

// Hands over the whole chunk on the first call. The null result of the next call, or of the first
// when there are no bytes, tells Lua that the chunk has ended.
const char* readChunk(lua_State*, void* data, size_t* size) {
    auto* reader = static_cast<ChunkReader*>(data);
    if (reader->done || reader->bytes->empty()) {
        *size = 0;
        return nullptr;
    }
    reader->done = true;
    *size = reader->bytes->size();
    return reader->bytes->data();
}

// Collects the pieces of a dumped function; failed remembers an exception that had to be stopped
// inside the callback.
struct DumpWriter {
    std::string bytes;
    bool failed = false;
};

// Lua's dump is C: an exception must not leave this function.
int writeDump(lua_State*, const void* piece, size_t size, void* data) noexcept {
    auto* writer = static_cast<DumpWriter*>(data);
    try {
        writer->bytes.append(static_cast<const char*>(piece), size);
        return 0;
    } catch (...) {
        writer->failed = true;
        // A non-zero result tells lua_dump to stop; toValue then sees the failure and throws in
        // C++ code.
        return 1;
    }
}


std::string unsupportedTypeText(const char* where, int type, const std::string& name) {
    return std::string("Unsupported type found in call to '") + where + "()': " +
           std::to_string(type) + " (typename: '" + name + "')";
}

// Table nesting counts from 1 at the outermost table.
void pushValue(lua_State* state, const LuaValue& value, int depth) {
    // Room for this value and, for a table, one key and one value above it. Nested calls reserve
    // their own.
    ensureStack(state, 3);
    switch (value.type()) {
        case LUA_TNIL: lua_pushnil(state); break;
        case LUA_TBOOLEAN: lua_pushboolean(state, value.asBoolean() ? 1 : 0); break;
        case LUA_TNUMBER: lua_pushnumber(state, value.asNumber()); break;
        case LUA_TSTRING: {
            const std::string& text = value.asString();
            // The explicit length keeps zero bytes inside the text.
            lua_pushlstring(state, text.data(), text.size());
            break;
        }
        case LUA_TTABLE: {
            // depth is 0 for the outermost value, so exactly kMaxTableDepth levels pass, the same
            // limit as when reading in toValue.
            if (depth >= kMaxTableDepth)
                throw LuaTypeError(tooDeepText("PushLuaValue"));
            const LuaValueMap map = value.asTable();
            // The size is a hint that saves rehashing. From 1048576 entries on no hint is given
            // and the table grows as it is filled.
            lua_createtable(state, 0, map.size() < 1u << 20 ? static_cast<int>(map.size()) : 0);
            for (const auto& entry : map) {
                // Lua refuses nil and NaN keys (with an error no one would catch here).
                const LuaValue& key = entry.first;
                if (key.type() == LUA_TNIL ||
                    (key.type() == LUA_TNUMBER && std::isnan(key.asNumber())))
                    continue;
                pushValue(state, key, depth + 1);
                pushValue(state, entry.second, depth + 1);
                // The new table lies below key and value, hence -3. The call pops both, so the
                // table is back on top for the next entry.
                lua_rawset(state, -3);
            }
            break;
        }
        case LUA_TFUNCTION: {
            const LuaFunctionData& function = value.asFunction();
            if (function.kind == LuaFunctionData::kCFunction) {
                const lua_CFunction pointer = function.getCFunction();
                if (pointer == nullptr)
                    throw LuaTypeError("Invalid C function found in call to 'PushLuaValue()'.");
                lua_pushcfunction(state, pointer);
            } else if (function.kind == LuaFunctionData::kLuaFunction) {
                // The dumped bytes are loaded as a chunk, which leaves the function on the stack
                // without running it. Bytes that Lua does not accept come back as a status and are
                // thrown.
                ChunkReader reader{&function.bytes, false};
                const int status = lua_load(state, readChunk, &reader, "Diluculum Lua chunk");
                Impl::ThrowOnLuaError(state, status);
            } else {
                throw LuaTypeError("Invalid function kind found in call to 'PushLuaValue()': " +
                                   std::to_string(function.kind));
            }
            break;
        }
        case LUA_TUSERDATA: {
            const LuaUserDataBlock& block = value.asUserData();
            // Lua allocates the block and the bytes are copied in. No metatable is set, so the
            // pushed userdata has contents but no methods.
            void* data = lua_newuserdata(state, block.size());
            if (block.size() != 0)
                std::memcpy(data, block.data(), block.size());
            break;
        }
        default:
            throw LuaTypeError(unsupportedTypeText("PushLuaValue", value.type(), value.typeName()));
    }
}

// Tables read whole, with the number of entries their value holds (nested ones included).
// The first few are kept in place: the arguments of most calls allocate nothing here.
class DoneTables {
public:
    // Searches the in-place entries first and then the hash map. Null means that the table has not
    // been read to its end yet.
    const size_t* find(const void* table) const {
        for (int i = 0; i < fFirstCount; ++i)
            if (fFirst[i].first == table)
                return &fFirst[i].second;
        // Spares the hashing while eight or fewer tables have been recorded.
        if (fMore.empty())
            return nullptr;
        const auto found = fMore.find(table);
        return found != fMore.end() ? &found->second : nullptr;
    }
    // Expects a table that is not recorded yet; toValue adds one after its first complete read.
    void add(const void* table, size_t entries) {
        if (fFirstCount < kFirst)
            fFirst[fFirstCount++] = {table, entries};
        else
            fMore.emplace(table, entries);
    }

private:
    static constexpr int kFirst = 8;
    std::pair<const void*, size_t> fFirst[kFirst];
    int fFirstCount = 0;
    std::unordered_map<const void*, size_t> fMore;
};

// Shared by all recursive toValue calls of one ToLuaValue. open catches cycles, while done, copied
// and copying bound the work that shared tables cause.
struct Conversion {
    std::vector<const void*> open;  // the tables being read, outermost first
    DoneTables done;
    size_t copied = 0;  // entries made again for tables met before
    int copying = 0;    // > 0 while reading a table met before: its entries are counted already
};

std::string tooLargeText() {
    return "A value too large to convert found in call to 'ToLuaValue()': its shared tables "
           "would be copied into more than " + std::to_string(kMaxCopiedEntries) + " entries.";
}

// Adds the entries of the value made to `entries`.
LuaValue toValue(lua_State* state, int index, Conversion& conversion, size_t& entries) {
    const int type = lua_type(state, index);
    switch (type) {
        case LUA_TNIL: return LuaValue();
        case LUA_TBOOLEAN: return LuaValue(lua_toboolean(state, index) != 0);
        case LUA_TNUMBER: return LuaValue(static_cast<double>(lua_tonumber(state, index)));
        case LUA_TSTRING: {
            size_t length = 0;
            const char* text = lua_tolstring(state, index, &length);
            return LuaValue(std::string(text, length));
        }
        case LUA_TTABLE: {
            // The address identifies the table, so two references to one table are recognised as
            // such.
            const void* table = lua_topointer(state, index);
            std::vector<const void*>& open = conversion.open;
            // Looks at the tables on the present path alone. A table reached twice side by side is
            // allowed; one reached from inside itself would never end.
            for (const void* outer : open)
                if (outer == table)
                    throw LuaTypeError("A table that contains itself found in call to 'ToLuaValue()'.");
            if (open.size() >= static_cast<size_t>(kMaxTableDepth))
                throw LuaTypeError(tooDeepText("ToLuaValue"));
            // A table met before is copied: its whole size is charged before the work.
            bool again = false;
            // Inside a table that is being copied nothing more is charged, since the size charged
            // for it already includes its nested tables.
            if (conversion.copying == 0) {
                if (const size_t* size = conversion.done.find(table)) {
                    // Sharing can grow quickly: if A has 2 entries and B holds A twice, B counts 2
                    // + 2 + 2 = 6 and a table holding B twice counts 14. The limit is tested by
                    // subtraction, which cannot overflow because copied stays at or below it.
                    if (*size > kMaxCopiedEntries - conversion.copied)
                        throw LuaTypeError(tooLargeText());
                    conversion.copied += *size;
                    again = true;
                    ++conversion.copying;
                }
            }
            ensureStack(state, 4);
            open.push_back(table);
            // Filled in place (indexing inserts), so that nested maps are not copied again.
            LuaValue result = EmptyTable;
            // Counts the entries of this table plus those of the tables below it, which the nested
            // calls add.
            size_t mine = 0;
            lua_pushnil(state);
            // index must be absolute here: the key and value on the stack would shift a negative
            // one. ToLuaValue sees to that for the outermost table.
            while (lua_next(state, index) != 0) {
                const int top = lua_gettop(state);
                LuaValue element = toValue(state, top, conversion, mine);
                // Below the value lies the key, converted according to its own type. Number keys
                // must not go through lua_tolstring, which would turn them into strings on the
                // stack and confuse lua_next.
                result[toValue(state, top - 1, conversion, mine)] = std::move(element);
                ++mine;
                // Removes the value but keeps the key, from which lua_next goes on.
                lua_pop(state, 1);
            }
            open.pop_back();
            // A first read is recorded with its full count, so that a later meeting knows its
            // cost. A copy just leaves copying mode.
            if (again)
                --conversion.copying;
            else if (conversion.copying == 0)
                conversion.done.add(table, mine);
            entries += mine;
            return result;
        }
        case LUA_TFUNCTION: {
            // Just the function pointer is kept; values bound to a C closure are lost.
            if (lua_iscfunction(state, index))
                return LuaValue(lua_tocfunction(state, index));
            ensureStack(state, 2);
            // lua_dump takes the function on top of the stack and leaves it there, hence the push
            // and the pop around it. The dump holds the code but not the values of the upvalues.
            lua_pushvalue(state, index);
            DumpWriter writer;
            const int status = lua_dump(state, writeDump, &writer);
            lua_pop(state, 1);
            if (writer.failed || status != 0)
                throw LuaError("A Lua function could not be dumped in call to 'ToLuaValue()'.");
            LuaFunctionData function;
            function.kind = LuaFunctionData::kLuaFunction;
            function.bytes = std::move(writer.bytes);
            return LuaValue(function);
        }
        case LUA_TUSERDATA: {
            LuaUserDataBlock block;
            const void* data = lua_touserdata(state, index);
            // Copies the raw bytes; the metatable is not kept. Light userdata has another type
            // code and ends in the default case.
            block.bytes.assign(static_cast<const char*>(data), lua_objlen(state, index));
            return LuaValue(block);
        }
        default:
            throw LuaTypeError(unsupportedTypeText("ToLuaValue", type,
                                                   type == LUA_TNONE ? "no value" : lua_typename(state, type)));
    }
}

// With 5 values on the stack, -1 becomes 5. Positive indexes and the pseudo-indexes at or below
// LUA_REGISTRYINDEX pass unchanged, since they do not move with the top.
int absoluteIndex(lua_State* state, int index) {
    return index < 0 && index > LUA_REGISTRYINDEX ? lua_gettop(state) + index + 1 : index;
}

}  // namespace

// Leaves exactly one new value on the stack, or none when it throws.
void PushLuaValue(lua_State* state, const LuaValue& value) {
    const int top = lua_gettop(state);
    try {
        pushValue(state, value, 0);
    } catch (...) {
        // Drops half-built tables and pending keys from the nested calls.
        lua_settop(state, top);
        throw;
    }
}

// Leaves the stack height as it was, on success and on failure. The result shares nothing with
// Lua, so it stays valid after the original is collected.
LuaValue ToLuaValue(lua_State* state, int index) {
    const int top = lua_gettop(state);
    Conversion conversion;
    size_t entries = 0;
    try {
        return toValue(state, absoluteIndex(state, index), conversion, entries);
    } catch (...) {
        lua_settop(state, top);
        throw;
    }
}

// ---- States ----

LuaState::LuaState(bool openStandardLibraries) : fState(luaL_newstate()), fOwned(true) {
    if (fState == nullptr)
        throw LuaError("Error opening Lua state.");
    if (openStandardLibraries)
        luaL_openlibs(fState);
}

// Wraps a state that belongs to someone else: fOwned is false, so the destructor leaves it open
// and the owner must keep it alive.
LuaState::LuaState(lua_State* state, bool openStandardLibraries) : fState(state), fOwned(false) {
    if (fState == nullptr)
        throw LuaError("Constructor of 'LuaState' got a NULL pointer.");
    if (openStandardLibraries)
        luaL_openlibs(fState);
}

LuaState::~LuaState() {
    if (fOwned && fState != nullptr)
        lua_close(fState);
}

// Loads and runs a chunk and returns all its results. With 3 values on the stack before and two
// results, newTop is 5 and the slots 4 and 5 are converted in order.
LuaValueList LuaState::doString(const std::string& chunk, const std::string& chunkName) {
    const int top = lua_gettop(fState);
    try {
        Impl::ThrowOnLuaError(
            fState, luaL_loadbuffer(fState, chunk.data(), chunk.size(), chunkName.c_str()));
        // Takes the function left by the load and replaces it with its results, as many as there
        // are.
        Impl::ThrowOnLuaError(fState, lua_pcall(fState, 0, LUA_MULTRET, 0));
        const int newTop = lua_gettop(fState);
        LuaValueList results;
        results.reserve(static_cast<size_t>(newTop - top));
        for (int i = top + 1; i <= newTop; ++i)
            results.push_back(ToLuaValue(fState, i));
        // The results are independent copies by now, so the Lua originals can go.
        lua_settop(fState, top);
        return results;
    } catch (...) {
        // A failed chunk leaves nothing behind either (not even an error object that is no text).
        lua_settop(fState, top);
        throw;
    }
}

// Does not touch Lua yet: it makes a path of one key, and errors appear when the path is read or
// assigned.
LuaGlobalPath LuaState::operator[](const std::string& name) {
    return LuaGlobalPath(fState, LuaValueList{LuaValue(name)});
}

// ---- Global paths ----

namespace {

// Walks a path from the globals table inside a protected call, so that an error of an
// __index or __newindex handler comes back as a status. Arguments: write flag, the keys,
// then (when writing) the value. Returns true and the value read, or false and the type name
// of the first step that is no table.
int walkGlobalPath(lua_State* state) {
    // Slot 1 holds the flag, slots 2 to lastKey the keys and, when writing, slot lastKey + 1 the
    // value.
    const bool write = lua_toboolean(state, 1) != 0;
    const int lastKey = lua_gettop(state) - (write ? 1 : 0);
    lua_pushvalue(state, LUA_GLOBALSINDEX);
    for (int key = 2; key <= lastKey; ++key) {
        // Asks for a real table, so a userdata is refused even if it has an __index handler.
        if (!lua_istable(state, -1)) {
            lua_pushboolean(state, 0);
            // The flag has just been pushed, so the offending value is now at -2.
            lua_pushstring(state, luaL_typename(state, -2));
            return 2;
        }
        // A write stops at the table that is to hold the last key, instead of reading the old
        // value. lua_settable honours __newindex.
        if (write && key == lastKey) {
            lua_pushvalue(state, key);
            lua_pushvalue(state, lastKey + 1);
            lua_settable(state, -3);
            lua_pushboolean(state, 1);
            return 1;
        }
        lua_pushvalue(state, key);
        lua_gettable(state, -2);
        // Drops the parent table, so the stack holds one current value however long the path is.
        lua_remove(state, -2);
    }
    lua_pushboolean(state, 1);
    // Puts the flag below the value, the order in which runGlobalPath expects them.
    lua_insert(state, -2);
    return 2;
}

// Runs the walk with the value (when writing) already on top of the stack; leaves the value
// read on top when reading.
void runGlobalPath(lua_State* state, const LuaValueList& keys, bool write) {
    if (keys.empty())
        throw LuaError("A global path needs at least one key.");
    // The height without the value to be written. Restoring it therefore also removes that value.
    const int top = lua_gettop(state) - (write ? 1 : 0);
    try {
        // Besides the keys there are the function, the flag and a copy of the value to push.
        ensureStack(state, static_cast<int>(keys.size()) + 4);
        lua_pushcfunction(state, walkGlobalPath);
        lua_pushboolean(state, write ? 1 : 0);
        for (const LuaValue& key : keys)
            PushLuaValue(state, key);
        if (write)
            lua_pushvalue(state, top + 1);
        // Two results are always asked for. A successful write returns the flag alone and Lua
        // fills up with nil, so the flag is at -2 in each case.
        Impl::ThrowOnLuaError(state, lua_pcall(state, static_cast<int>(keys.size()) + (write ? 2 : 1),
                                               2, 0));
        if (lua_toboolean(state, -2) == 0)
            throw TypeMismatchError("table", lua_tostring(state, -1));
        if (write) {
            // Removes the results together with the written value, which the callers rely on.
            lua_settop(state, top);
        } else {
            lua_remove(state, -2);  // the flag: the value read is left at top + 1
        }
    } catch (...) {
        // After a failed write the value is gone as well, so callers need no clean-up of their
        // own.
        lua_settop(state, top);
        throw;
    }
}

}  // namespace

// Keeps a plain pointer to the state, so the path can be used only while that state is open.
LuaGlobalPath::LuaGlobalPath(lua_State* state, const LuaValueList& keys)
    : fState(state), fKeys(keys) {}

// Extends a copy and leaves this path as it is, so a common prefix can be reused. state["a"]["b"]
// ends with the keys "a" and "b".
LuaGlobalPath LuaGlobalPath::operator[](const LuaValue& key) const {
    LuaValueList keys = fKeys;
    keys.push_back(key);
    return LuaGlobalPath(fState, keys);
}

// Walks the path anew on each call, so it sees the present state of the globals.
LuaValue LuaGlobalPath::value() const {
    runGlobalPath(fState, fKeys, false);
    try {
        LuaValue result = ToLuaValue(fState, -1);
        lua_pop(fState, 1);
        return result;
    } catch (...) {
        // ToLuaValue restores the height it found, which still includes the value read, so that
        // one is removed here.
        lua_pop(fState, 1);
        throw;
    }
}

// Tables along the way are not created: assigning to a.b.c while b is missing throws a
// TypeMismatchError that expected a table and found nil.
LuaGlobalPath& LuaGlobalPath::operator=(const LuaValue& value) {
    PushLuaValue(fState, value);
    // Takes the pushed value off the stack again, whether the write succeeds or throws during the
    // walk.
    runGlobalPath(fState, fKeys, true);
    return *this;
}

namespace Impl {

// Stores the value on top of the stack (popped) in the variable of the path.
void StoreAtGlobalPath(lua_State* state, const LuaValueList& keys) {
    // For a value that is already on the Lua stack: it is stored as it is, without a round trip
    // through LuaValue, so tables keep their identity.
    runGlobalPath(state, keys, true);
}

}  // namespace Impl

}  // namespace Diluculum
