// Values: types, accessors, copies, and the order and equality that key the table maps.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "Diluculum.h"

using namespace Diluculum;

namespace {

int someCFunction(lua_State*) { return 0; }

LuaUserDataBlock block(const std::string& bytes) {
    LuaUserDataBlock b;
    b.bytes = bytes;
    return b;
}

// The bytes need not be real Lua code, because the values made here are only stored and compared
// and never loaded into a state.
LuaFunctionData luaFunction(const std::string& bytes) {
    LuaFunctionData f;
    f.kind = LuaFunctionData::kLuaFunction;
    f.bytes = bytes;
    return f;
}

// The pair has a const key to match the value type of the map, so the list can go straight to the
// constructor of LuaValueMap.
LuaValue table(std::initializer_list<std::pair<const LuaValue, LuaValue>> entries) {
    return LuaValue(LuaValueMap(entries));
}

TEST(LuaValue, TypeCodesAndNames) {
    struct Case {
        LuaValue value;
        int32_t type;
        const char* name;
    };
    // The string with a NUL inside is built with its length, since a C string would end after the
    // "a". A null const char* still makes a string value and not nil.
    const std::vector<Case> cases = {
        {LuaValue(), LUA_TNIL, "nil"},
        {LuaValue(true), LUA_TBOOLEAN, "boolean"},
        {LuaValue(1.5), LUA_TNUMBER, "number"},
        {LuaValue(1.5f), LUA_TNUMBER, "number"},
        {LuaValue(-3), LUA_TNUMBER, "number"},
        {LuaValue(4000000000u), LUA_TNUMBER, "number"},
        {LuaValue(uint16_t(65535)), LUA_TNUMBER, "number"},
        {LuaValue(std::string("a\0b", 3)), LUA_TSTRING, "string"},
        {LuaValue("text"), LUA_TSTRING, "string"},
        {LuaValue(static_cast<const char*>(nullptr)), LUA_TSTRING, "string"},
        {EmptyTable, LUA_TTABLE, "table"},
        {LuaValue(&someCFunction), LUA_TFUNCTION, "function"},
        {LuaValue(luaFunction("x")), LUA_TFUNCTION, "function"},
        {LuaValue(block("ab")), LUA_TUSERDATA, "userdata"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.value.type(), c.type) << c.name;
        EXPECT_EQ(c.value.typeName(), c.name);
    }
    // This number does not fit into a signed 32-bit integer, so a conversion by way of int would
    // change it.
    EXPECT_EQ(LuaValue(4000000000u).asNumber(), 4000000000.0);
    EXPECT_EQ(LuaValue(std::string("a\0b", 3)).asString().size(), 3u);
    EXPECT_EQ(LuaValue(&someCFunction).asFunction().getCFunction(), &someCFunction);
    EXPECT_EQ(LuaValue(luaFunction("x")).asFunction().getCFunction(), nullptr);
}

TEST(LuaValue, AccessorOnWrongTypeNamesBothTypes) {
    const LuaValue text("x");
    const LuaValue number(1);
    struct Case {
        std::function<void()> call;
        const char* expected;
        const char* found;
    };
    // asInteger() reports "number" as the expected type because integers are no Lua type of their
    // own here. The last row works on a copy because text is const and the inserting form of the
    // index operator is to be tested.
    const std::vector<Case> cases = {
        {[&] { (void)text.asBoolean(); }, "boolean", "string"},
        {[&] { (void)text.asNumber(); }, "number", "string"},
        {[&] { (void)Nil.asInteger(); }, "number", "nil"},
        {[&] { (void)number.asString(); }, "string", "number"},
        {[&] { (void)number.asTable(); }, "table", "number"},
        {[&] { (void)number.asFunction(); }, "function", "number"},
        {[&] { (void)EmptyTable.asUserData(); }, "userdata", "table"},
        {[&] { (void)number[LuaValue(1)]; }, "table", "number"},
        {[&] { LuaValue copy(text); copy[LuaValue(1)] = 2; }, "table", "string"},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            // Reached only when the accessor returned. Without it a missing exception would let
            // the row pass unnoticed.
            ADD_FAILURE() << "no throw for " << c.expected;
        } catch (const TypeMismatchError& e) {
            EXPECT_EQ(e.getExpectedType(), c.expected);
            EXPECT_EQ(e.getFoundType(), c.found);
            EXPECT_EQ(std::string(e.what()), std::string("Type mismatch: '") + c.expected +
                                                 "' was expected but '" + c.found + "' was found.");
        }
    }
}

TEST(LuaValue, AsIntegerTruncatesTowardZeroAndClamps) {
    // Converting a double outside the range of int32_t is undefined in C++, so large values and
    // NaN have to be sorted out before the cast: 3e9 is above 2147483647 and becomes INT32_MAX,
    // and NaN becomes 0.
    const std::vector<std::pair<double, int32_t>> cases = {
        {2.9, 2}, {-2.9, -2}, {0.5, 0}, {-0.5, 0}, {7.0, 7},
        {3e9, INT32_MAX}, {-3e9, INT32_MIN}, {std::nan(""), 0},
        {std::numeric_limits<double>::infinity(), INT32_MAX},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LuaValue(c.first).asInteger(), c.second) << c.first;
}

TEST(LuaValue, IndexingInsertsNilAndConstIndexingDoesNot) {
    LuaValue t = EmptyTable;
    // Reading through the non-const operator adds the key with a nil value, as std::map does, so
    // the size is 1 even though nothing was assigned.
    EXPECT_EQ(t[LuaValue("a")], Nil);
    EXPECT_EQ(t.asTable().size(), 1u);
    t[LuaValue("a")] = 5;
    // The const reference selects the const operator, which has to answer Nil for a missing key
    // without adding it.
    const LuaValue& constant = t;
    EXPECT_EQ(constant[LuaValue("a")], LuaValue(5));
    EXPECT_EQ(constant[LuaValue("b")], Nil);
    EXPECT_EQ(t.asTable().size(), 1u);
}

TEST(LuaValue, CopiesAreDeepAndMovesEmptyTheSource) {
    LuaValue inner = table({{LuaValue("k"), LuaValue("v")}});
    LuaValue outer = table({{LuaValue(1), inner}});
    LuaValue copy = outer;
    // The change is made two levels down, so a copy that shared its inner tables would show it in
    // outer as well.
    copy[LuaValue(1)][LuaValue("k")] = LuaValue("changed");
    EXPECT_EQ(outer[LuaValue(1)][LuaValue("k")], LuaValue("v"));

    LuaValue moved = std::move(copy);
    EXPECT_EQ(copy.type(), LUA_TNIL);  // NOLINT: the moved-from value is nil
    EXPECT_EQ(moved[LuaValue(1)][LuaValue("k")], LuaValue("changed"));

    // Assigning a value its own element must not read freed memory.
    outer = outer[LuaValue(1)];
    EXPECT_EQ(outer, inner);
    // Self-assignment, through a reference so that the compiler does not take it for a slip.
    const LuaValue& self = outer;
    outer = self;
    EXPECT_EQ(outer, inner);
}

TEST(LuaValue, MapKeysRunInTypeNameOrder) {
    LuaValueMap map;
    map[LuaValue(block("u"))] = 1;
    map[EmptyTable] = 2;
    map[LuaValue("s")] = 3;
    map[LuaValue(1)] = 4;
    map[Nil] = 5;
    map[LuaValue(&someCFunction)] = 6;
    map[LuaValue(true)] = 7;
    std::vector<std::string> order;
    for (const auto& entry : map)
        order.push_back(entry.first.typeName());
    // The order follows the names and not the numeric type codes: by code nil would come first, by
    // name "boolean" does.
    EXPECT_EQ(order, (std::vector<std::string>{"boolean", "function", "nil", "number", "string",
                                               "table", "userdata"}));
}

TEST(LuaValue, OrderWithinEachType) {
    struct Case {
        LuaValue smaller;
        LuaValue larger;
    };
    // Strings compare byte by byte, so "ab" comes before "abc". Userdata and Lua functions compare
    // by length first, which puts "zz" before "aaa". Tables compare by size first: two entries
    // come before three whatever they hold. At equal size all keys are compared before any value,
    // and in the last row the values at key 1, 0 and 1, decide, so the 9 at key 2 no longer
    // counts.
    const std::vector<Case> cases = {
        {LuaValue(false), LuaValue(true)},
        {LuaValue(-1), LuaValue(2.5)},
        {LuaValue("ab"), LuaValue("abc")},
        {LuaValue(std::string("a\0a", 3)), LuaValue(std::string("a\0b", 3))},
        {LuaValue("\x7f"), LuaValue("\x80")},  // bytes compare unsigned
        {LuaValue(block("zz")), LuaValue(block("aaa"))},
        {LuaValue(block("ab")), LuaValue(block("ac"))},
        {LuaValue(luaFunction("zz")), LuaValue(luaFunction("aaa"))},
        {LuaValue(&someCFunction), LuaValue(luaFunction("a"))},  // kind first
        {table({{LuaValue(1), LuaValue(9)}, {LuaValue(2), LuaValue(9)}}),
         table({{LuaValue(1), Nil}, {LuaValue(2), Nil}, {LuaValue(3), Nil}})},
        // Keys decide before values.
        {table({{LuaValue(1), LuaValue(9)}}), table({{LuaValue(2), LuaValue(0)}})},
        {table({{LuaValue(1), LuaValue(0)}, {LuaValue(2), LuaValue(9)}}),
         table({{LuaValue(1), LuaValue(1)}, {LuaValue(2), LuaValue(0)}})},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // Both directions are asked of both operators, because an order that held in both
        // directions at once would break std::map.
        EXPECT_TRUE(c.smaller < c.larger) << i;
        EXPECT_FALSE(c.larger < c.smaller) << i;
        EXPECT_TRUE(c.larger > c.smaller) << i;
        EXPECT_FALSE(c.smaller > c.larger) << i;
        EXPECT_NE(c.smaller, c.larger) << i;
    }
}

TEST(LuaValue, EqualValuesAreNeitherSmaller) {
    // Equality and order have to agree, or a map could hold one key twice. The two tables list
    // their entries in different order, which makes no difference once the map has sorted them.
    const std::vector<std::pair<LuaValue, LuaValue>> cases = {
        {Nil, Nil},
        {LuaValue(true), LuaValue(true)},
        {LuaValue(3), LuaValue(3.0)},
        {LuaValue("x"), LuaValue(std::string("x"))},
        {table({{LuaValue("a"), EmptyTable}, {LuaValue(1), LuaValue("b")}}),
         table({{LuaValue(1), LuaValue("b")}, {LuaValue("a"), EmptyTable}})},
        {LuaValue(luaFunction("abc")), LuaValue(luaFunction("abc"))},
        {LuaValue(block("abc")), LuaValue(block("abc"))},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].first, cases[i].second) << i;
        EXPECT_FALSE(cases[i].first < cases[i].second) << i;
        EXPECT_FALSE(cases[i].second < cases[i].first) << i;
    }
    // An unordered number equals every number; numbers never equal other types.
    EXPECT_EQ(LuaValue(std::nan("")), LuaValue(1));
    EXPECT_NE(LuaValue(1), LuaValue("1"));
    EXPECT_NE(LuaValue(false), Nil);
}

TEST(LuaValue, FunctionOrderIsStrict) {
    // A C function (pointer-size bytes) and Lua functions shorter and longer than it.
    const std::vector<LuaValue> values = {LuaValue(&someCFunction), LuaValue(luaFunction("a")),
                                          LuaValue(luaFunction(std::string(32, 'b')))};
    for (const LuaValue& a : values)
        for (const LuaValue& b : values)
            if (!(a == b)) {
                // Exactly one of the two comparisons may be true. The loops meet each pair in both
                // directions, and the condition above leaves out a value paired with itself.
                EXPECT_NE(a < b, b < a);
            }
}

}  // namespace
