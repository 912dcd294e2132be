// Publishing a class: the class table, objects, and errors raised through every trampoline
// with the C++ objects of the failing call destroyed (run under the sanitizers too).
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "Diluculum.h"

using namespace Diluculum;

namespace {

// Counts the objects that were destroyed, so that a skipped destructor shows.
struct cGuard {
    // One counter serves every guard in the process, so the fixture's constructor and the loop
    // over the error cases set it back to zero before the calls they measure.
    static int sDestroyed;
    std::string payload = std::string(100, 'g');  // heap memory: a leak shows under ASan
    ~cGuard() { ++sDestroyed; }
};
int cGuard::sDestroyed = 0;

class cProbe {
public:
    // Probes alive right now. The fixture's own probe is one of them, so the resting value inside
    // a test is 1, not 0.
    static int sLive;
    cProbe() { ++sLive; }
    ~cProbe() { --sLive; }

    LuaValueList echo(const LuaValueList& parameters) { return parameters; }
    LuaValueList fail(const LuaValueList& parameters) {
        cGuard guard;
        throw std::runtime_error("boom after " + std::to_string(parameters.size()));
    }
    // Throws an int, which no handler for std::exception can match. The trampoline therefore needs
    // a catch-all to turn it into the "Unknown exception" text, and the guard must still be
    // destroyed on that path.
    LuaValueList failOddly(const LuaValueList&) {
        cGuard guard;
        throw 42;
    }
    // The guard is made before the argument is read, so it counts on success and on failure alike:
    // twice(21) returns 42 with one guard destroyed, and twice('x') throws in asNumber() with one
    // guard destroyed as well.
    LuaValueList twice(const LuaValueList& parameters) {
        cGuard guard;
        return {LuaValue(parameters.at(0).asNumber() * 2)};
    }
};
int cProbe::sLive = 0;

// A class whose constructor fails after a member with a destructor was made.
class cFragile {
public:
    // By the time the body throws, fMember is complete, so unwinding destroys that one guard
    // although the destructor of cFragile never runs. This is the count of 1 expected for
    // cFragile.new().
    cFragile() { throw std::runtime_error("cannot make one"); }
    LuaValueList any(const LuaValueList&) { return {}; }

private:
    cGuard fMember;
};

// The map is built on the first call and then shared, so registering the class twice passes the
// very same map. Each entry is its own instantiation of MethodTrampoline with the member pointer
// as a template argument, which makes it a plain C function that Lua can call.
LuaValueMap& probeMethods() {
    static LuaValueMap methods = {
        {LuaValue("echo"), LuaValue(&MethodTrampoline<cProbe, &cProbe::echo>)},
        {LuaValue("fail"), LuaValue(&MethodTrampoline<cProbe, &cProbe::fail>)},
        {LuaValue("failOddly"), LuaValue(&MethodTrampoline<cProbe, &cProbe::failOddly>)},
        {LuaValue("twice"), LuaValue(&MethodTrampoline<cProbe, &cProbe::twice>)},
    };
    return methods;
}

LuaValueMap& fragileMethods() {
    static LuaValueMap methods = {
        {LuaValue("any"), LuaValue(&MethodTrampoline<cFragile, &cFragile::any>)},
    };
    return methods;
}

// There is no return statement because control does not come back: the call leaves by a Lua error,
// which carries the text to the caller.
int raiseFromCall(lua_State* state) {
    Impl::RaiseLuaErrorFromCall(state, "plain text");
}

class LuaClassTest : public ::testing::Test {
protected:
    LuaClassTest() {
        // The class has to be registered before the instance, because RegisterObjectInstance
        // throws a LuaError for a class name it does not know.
        RegisterClassTable(lua["cProbe"], "cProbe", probeMethods(), &ConstructorTrampoline<cProbe>,
                           &DestructorTrampoline<cProbe>);
        RegisterObjectInstance(lua["probe"], "cProbe", &probe);
        cGuard::sDestroyed = 0;
    }
    // Runs after each test body and before the members are destroyed, so the state can still be
    // asked. A test that leaves a value on the Lua stack fails here.
    ~LuaClassTest() override { EXPECT_EQ(lua_gettop(lua.getState()), 0); }

    // Gives the first result only. An expression that yields no value and one that yields nil both
    // come back as Nil, so a test that must tell them apart counts with select('#', ...).
    LuaValue eval(const std::string& expression) {
        const LuaValueList results = lua.doString("return " + expression, "test");
        return results.empty() ? Nil : results.front();
    }
    // The message of the error that the chunk raises ("" when none).
    std::string errorOf(const std::string& chunk) {
        try {
            lua.doString(chunk, "test");
        } catch (const LuaError& e) {
            return e.what();
        }
        return "";
    }

    // Members are destroyed in reverse order, so probe is gone before lua. No script may use the
    // published instance once the fixture's destructor body is done.
    LuaState lua;
    cProbe probe;
};

TEST_F(LuaClassTest, ClassTableHoldsTheMethodsAndTheEntriesOfTheClass) {
    // value() copies the Lua table into a C++ map, so this is a snapshot that later scripts do not
    // change.
    const LuaValueMap classTable = lua["cProbe"].value().asTable();
    for (const char* name : {"echo", "fail", "failOddly", "twice", "new", "delete", "__gc", "__index"})
        EXPECT_EQ(classTable.at(LuaValue(name)).type(), name == std::string("__index") ? LUA_TTABLE : LUA_TFUNCTION) << name;
    EXPECT_EQ(classTable.at(LuaValue("classname")), LuaValue("cProbe"));
    const LuaValueMap index = classTable.at(LuaValue("__index")).asTable();
    // The __index table is a copy of the class table without the __index entry. If it were the
    // class table itself, the conversion above would throw, since tables that contain themselves
    // are refused.
    EXPECT_EQ(index.count(LuaValue("__index")), 0u);
    EXPECT_EQ(index.size(), classTable.size() - 1);
    EXPECT_EQ(lua["__Diluculum__Class_Metatables"]["cProbe"].value(), LuaValue(classTable));

    // Three distinct tables with the same content.
    lua.doString("cProbe.extra = 1", "x");
    // Equal content does not show that the tables are separate, so each one is changed in turn and
    // the others are looked at: first an entry is added to the class table, then one is removed
    // from the __index of the metatable.
    EXPECT_EQ(eval("__Diluculum__Class_Metatables.cProbe.extra"), Nil);
    EXPECT_EQ(eval("cProbe.__index.extra"), Nil);
    lua.doString("__Diluculum__Class_Metatables.cProbe.__index.echo = nil", "x");
    EXPECT_EQ(eval("type(cProbe.echo)"), LuaValue("function"));
    EXPECT_EQ(eval("type(cProbe.__index.echo)"), LuaValue("function"));
}

TEST_F(LuaClassTest, RegisteringAgainKeepsTheTableAndTheMetatables) {
    const LuaValue before = lua["cProbe"].value();
    // A marker in the shared table of metatables. It survives only if the second registration
    // reuses that table instead of building a new one.
    lua.doString("__Diluculum__Class_Metatables.other = 5", "x");
    RegisterClassTable(lua["cProbe"], "cProbe", probeMethods(), &ConstructorTrampoline<cProbe>,
                       &DestructorTrampoline<cProbe>);
    EXPECT_EQ(lua["cProbe"].value(), before);
    EXPECT_EQ(eval("__Diluculum__Class_Metatables.other"), LuaValue(5));
    // A second class in the same process gets its own entries.
    RegisterClassTable(lua["cFragile"], "cFragile", fragileMethods(),
                       &ConstructorTrampoline<cFragile>, &DestructorTrampoline<cFragile>);
    EXPECT_EQ(eval("cFragile.classname"), LuaValue("cFragile"));
    EXPECT_EQ(eval("cFragile.echo"), Nil);
    EXPECT_EQ(eval("cProbe.classname"), LuaValue("cProbe"));
}

TEST_F(LuaClassTest, MethodsTakeAndReturnValueLists) {
    const LuaValueList results =
        lua.doString("return probe:echo(1, 'two', {3}, nil, true)", "call");
    // Five results also show that the nil in fourth place keeps its slot. The test stops here on a
    // wrong size, because the lines below index into the list.
    ASSERT_EQ(results.size(), 5u);
    EXPECT_EQ(results[1], LuaValue("two"));
    EXPECT_EQ(results[2], LuaValue(LuaValueMap{{LuaValue(1), LuaValue(3)}}));
    EXPECT_EQ(results[3], Nil);
    EXPECT_EQ(eval("select('#', probe:echo())"), LuaValue(0));
    EXPECT_EQ(eval("probe:twice(21)"), LuaValue(42));
    // Of the methods called so far only twice() makes a guard, and it ran once since the fixture
    // reset the counter.
    EXPECT_EQ(cGuard::sDestroyed, 1);
    EXPECT_EQ(eval("getmetatable(probe).classname"), LuaValue("cProbe"));
}

TEST_F(LuaClassTest, ErrorsOfEveryPathBecomeLuaErrorsAfterCleanUp) {
    struct Case {
        const char* chunk;
        const char* error;
        int guardsDestroyed;
    };
    // A count of 0 means that the call failed before the method or constructor ran, while the
    // object or the arguments were being checked. In the first row the colon passes probe as the
    // object, which leaves two parameters and gives "boom after 2". In the last row pcall calls
    // the function directly, so Lua knows no name for it and the text says '?'.
    const std::vector<Case> cases = {
        {"probe:fail(1, {2})", "Error found when calling 'fail': boom after 2", 1},
        {"probe:failOddly()", "Error found when calling 'failOddly': Unknown exception caught by wrapper.", 1},
        {"probe:twice('x')",
         "Error found when calling 'twice': Type mismatch: 'number' was expected but 'string' was found.", 1},
        {"probe.echo(5)",
         "Error found when calling 'echo': Type mismatch: 'userdata' was expected but 'number' was found.", 0},
        {"probe.echo()",
         "Error found when calling 'echo': Type mismatch: 'userdata' was expected but 'nil' was found.", 0},
        {"probe.echo(io.stdout)", "Error found when calling 'echo': The userdata is no object of a published class.", 0},
        {"probe:echo(coroutine.create(function() end))",
         "Error found when calling 'echo': Unsupported type found in call to 'ToLuaValue()': 8 (typename: 'thread')", 0},
        {"local t = {} t.t = t probe:echo(t)",
         "Error found when calling 'echo': A table that contains itself found in call to 'ToLuaValue()'.", 0},
        {"cFragile.new()", "Error found when calling 'new': cannot make one", 1},
        {"cFragile.new(coroutine.create(function() end))",
         "Error found when calling 'new': Unsupported type found in call to 'ToLuaValue()': 8 (typename: 'thread')", 0},
        {"cProbe.delete()",
         "Error found when calling 'delete': Type mismatch: 'userdata' was expected but 'nil' was found.", 0},
        {"cProbe.delete(7)",
         "Error found when calling 'delete': Type mismatch: 'userdata' was expected but 'number' was found.", 0},
        // Without a name from Lua's debug information.
        {"pcall(error) local ok, e = pcall(probe.fail, probe) error(e, 0)",
         "Error found when calling '?': boom after 0", 1},
    };
    RegisterClassTable(lua["cFragile"], "cFragile", fragileMethods(),
                       &ConstructorTrampoline<cFragile>, &DestructorTrampoline<cFragile>);
    for (const Case& c : cases) {
        // Without this reset the counts of earlier rows would add up.
        cGuard::sDestroyed = 0;
        EXPECT_EQ(errorOf(c.chunk), c.error) << c.chunk;
        EXPECT_EQ(cGuard::sDestroyed, c.guardsDestroyed) << c.chunk;
        EXPECT_EQ(lua_gettop(lua.getState()), 0);
    }
    // Scripts catch them, and the state goes on.
    EXPECT_EQ(eval("select(2, pcall(function() return probe:fail() end))"),
              LuaValue("Error found when calling 'fail': boom after 0"));
    EXPECT_EQ(eval("probe:twice(2)"), LuaValue(4));
    // Only the fixture's probe is left: no failing call made or destroyed a cProbe.
    EXPECT_EQ(cProbe::sLive, 1);
}

TEST_F(LuaClassTest, NewMakesOwnedObjectsThatDieOnce) {
    EXPECT_EQ(cProbe::sLive, 1);
    lua.doString("made = cProbe.new(1, 'ignored')", "new");
    EXPECT_EQ(cProbe::sLive, 2);
    EXPECT_EQ(eval("made:twice(4)"), LuaValue(8));
    // Three deletions of one object, of which only the first may destroy it: sLive goes from 2 to
    // 1, and a second destruction would bring it to 0.
    lua.doString("made:delete() made:delete() cProbe.delete(made)", "delete");
    EXPECT_EQ(cProbe::sLive, 1);
    EXPECT_EQ(errorOf("made:echo()"), "Error found when calling 'echo': The object was deleted.");

    // The collector destroys an object nobody deleted; the published instance is not owned.
    lua.doString("made = nil for i = 1, 3 do cProbe.new() end collectgarbage() collectgarbage()", "gc");
    // The three objects of the loop are gone, and collecting the userdata of the already deleted
    // object did not lower the count again.
    EXPECT_EQ(cProbe::sLive, 1);
    // The published instance is a member of the fixture, so destroying it from Lua would destroy
    // it twice. Both calls leave it alone, and it still answers below.
    lua.doString("probe:delete() cProbe.__gc(probe)", "not owned");
    EXPECT_EQ(cProbe::sLive, 1);
    EXPECT_EQ(eval("probe:twice(1)"), LuaValue(2));
}

TEST_F(LuaClassTest, CopiesOfAnObjectAreNoObjects) {
    // A method that hands back its argument gives a plain copy of the userdata's bytes.
    lua.doString("made = cProbe.new() copy = made:echo(made)", "copy");
    EXPECT_EQ(eval("type(copy) == 'userdata' and getmetatable(copy) == nil"), LuaValue(true));
    // The copy has no metatable and so no methods of its own, which is why the function is taken
    // from the class table.
    EXPECT_EQ(errorOf("cProbe.echo(copy)"),
              "Error found when calling 'echo': The userdata is no object of a published class.");
    EXPECT_NE(errorOf("cProbe.delete(copy)"), "");
    // The fixture's probe and the one behind made. Neither making the copy nor the refused
    // deletion touched the object whose bytes were copied.
    EXPECT_EQ(cProbe::sLive, 2);
    lua.doString("made:delete()", "delete");
    EXPECT_EQ(cProbe::sLive, 1);
}

TEST_F(LuaClassTest, RaiseFromAPlainCFunctionNamesIt) {
    lua["raiser"] = LuaValue(&raiseFromCall);
    EXPECT_EQ(errorOf("raiser()"), "Error found when calling 'raiser': plain text");
    EXPECT_EQ(errorOf("local ok, e = pcall(raiser) error(e, 0)"),
              "Error found when calling '?': plain text");
}

TEST_F(LuaClassTest, InstancesOfUnknownClassesAreRefused) {
    EXPECT_THROW(RegisterObjectInstance(lua["x"], "cNobody", &probe), LuaError);
    // The refusal comes before anything is written to the target variable.
    EXPECT_EQ(eval("x"), Nil);
    lua["holder"] = EmptyTable;
    RegisterObjectInstance(lua["holder"]["inner"], "cProbe", &probe);
    EXPECT_EQ(eval("holder.inner:twice(3)"), LuaValue(6));
}

}  // namespace
