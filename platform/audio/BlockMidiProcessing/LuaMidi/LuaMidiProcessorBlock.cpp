/*
 * Runs a Lua chunk as a MIDI filter. The constructor builds the state, moves its allocation to the
 * arena, stores the block's address and the batch function in the registry and runs the conf text.
 * Each batch then delivers the model's notifications and calls the script through one protected
 * call; its events come back through fastProc (or proc) to appendEvent, which fills fOutEvents.
 * Script code runs between setBudget and clearBudget, whose count hook ends a call that runs too
 * long. A failure ends in report, which stops the block, and processEvents returns early from then
 * on.
 */
#include "LuaMidiProcessorBlock.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "Alert.h"
#include "LogUtils.h"
#include "VqException.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

namespace Block {

namespace {

// Its address is the registry key under which the state keeps its block.
char gBlockKey = 0;

// 1 MiB of arena for the script, and at most 256 MiB more from the system heap before the
// allocator refuses.
constexpr size_t kArenaBytes = 1 << 20;
constexpr size_t kSystemLimit = 256u << 20;
constexpr char kProcessName[] = "process";
constexpr char kPushName[] = "pushMidiEvent";

// A hook receives just the state, so the block is found through the registry, which a state shares
// with its coroutines. The result is null as long as the key has not been stored.
cLuaMidiProcessor* blockOf(lua_State* state)
{
    lua_pushlightuserdata(state, &gBlockKey);
    lua_rawget(state, LUA_REGISTRYINDEX);
    void* block = lua_touserdata(state, -1);
    lua_pop(state, 1);
    return static_cast<cLuaMidiProcessor*>(block);
}

// The hook that setBudget puts in place. A count event means the budget is used up; other events
// arrive because the hook it replaced had asked for them, and are passed on.
void budgetHook(lua_State* state, lua_Debug* debug)
{
    cLuaMidiProcessor* block = blockOf(state);
    if (block == nullptr)
        return;
    if (debug->event == LUA_HOOKCOUNT) {
        // This has to come first, because luaL_error does not return.
        block->onBudgetExceeded(state);
        luaL_error(state, "the script ran longer than its instruction budget");
        return;
    }
    block->chainHook(state, debug);
}

// Converts through LuaValue so that the fast path turns a number into an integer just as proc
// does.
int32_t toInteger(lua_State* state, int index) { return Diluculum::LuaValue(lua_tonumber(state, index)).asInteger(); }

// cpp:proc in the block's state. Calls on the block's own `cpp` are answered
// here: "pushMidiEvent" with five numbers goes straight to the block, and any
// other call raises a Lua error (the messages of the block's proc), so that a
// faulty script costs no C++ allocation either. Calls on other objects go to
// the general proc.
int fastProc(lua_State* state)
{
    // The upvalues set by installFastProc are the general proc (1), the block's own cpp object (2)
    // and the block (3). On the stack, 1 is the object called, 2 the name and 3 to 7 the values.
    const int top = lua_gettop(state);
    if (top >= 1 && lua_rawequal(state, 1, lua_upvalueindex(2))) {
        if (lua_type(state, 2) != LUA_TSTRING)
            return luaL_error(state, "cpp:proc needs the name of a proc");
        size_t length = 0;
        const char* name = lua_tolstring(state, 2, &length);
        // The length is compared as well, since a Lua string may contain zero bytes and go on
        // after them.
        if (length != sizeof(kPushName) - 1 || std::memcmp(name, kPushName, length) != 0)
            return luaL_error(state, "No such proc: %s", name);
        if (top < 7)
            return luaL_error(state, "pushMidiEvent needs time, status, data1, data2 and spare");
        // The test is on the type, so a numeric string such as "60" is refused too. Stack slot 3
        // is value 1 in the message, hence i - 2.
        for (int i = 3; i <= 7; ++i)
            if (lua_type(state, i) != LUA_TNUMBER)
                return luaL_error(state, "pushMidiEvent: value %d is a %s, not a number", i - 2,
                                  luaL_typename(state, i));
        auto* block = static_cast<cLuaMidiProcessor*>(lua_touserdata(state, lua_upvalueindex(3)));
        block->appendEvent(toInteger(state, 3), toInteger(state, 4), toInteger(state, 5), toInteger(state, 6),
                           toInteger(state, 7));
        return 0;
    }
    // Puts the general proc below the unchanged arguments. After the call the stack holds nothing
    // but its results, so the top is their number.
    lua_pushvalue(state, lua_upvalueindex(1));
    lua_insert(state, 1);
    lua_call(state, top, LUA_MULTRET);
    return lua_gettop(state);
}

}  // namespace

// Carries one batch into runBatch as a light userdata. It lives on the stack of processEvents and
// must not be kept beyond the protected call.
struct cLuaMidiProcessor::cBatchContext {
    cLuaMidiProcessor* block;
    const PlugWrap::cMidiEvent* events;
    int32_t count;
};

namespace {

// Calls "process" once per input event, in protected mode as a whole: the
// first error ends the batch.
int runBatch(lua_State* state)
{
    const auto* context = static_cast<const cLuaMidiProcessor::cBatchContext*>(lua_touserdata(state, 1));
    for (int32_t i = 0; i < context->count; ++i) {
        const PlugWrap::cMidiEvent& e = context->events[i];
        // The name is looked up again for every event, so a script may replace "process" between
        // two events. The raw access ignores a metatable on the globals; if the function is
        // missing, the call below raises and the batch fails.
        lua_pushlstring(state, kProcessName, sizeof(kProcessName) - 1);
        lua_rawget(state, LUA_GLOBALSINDEX);
        lua_pushnumber(state, e.time);
        lua_pushnumber(state, e.status);
        lua_pushnumber(state, e.data1);
        lua_pushnumber(state, e.data2);
        lua_pushnumber(state, e.spare);
        // Every call gets the whole budget.
        lua_sethook(state, lua_gethook(state), lua_gethookmask(state), cLuaMidiProcessor::kCallBudget);
        lua_call(state, 5, 0);
    }
    return 0;
}

}  // namespace

// The order matters: the texts and the error row must exist before anything can fail, and the
// arena, the registry key and the fast proc must be in place before the chunk runs.
cLuaMidiProcessor::cLuaMidiProcessor(const cConstructData& data)
    : abcMidiFilter(data), fArena(kArenaBytes, kSystemLimit)
{
    fOutEvents.reserve(kReservedOutput);
    // Read here: on the audio thread the texts would take a lock and a copy.
    fFatalText = getFatalErrorText(false);
    fOutOfMemoryText = getFatalErrorText(true);
    const std::shared_ptr<Model::iStore>& store = fConstructData.fStore;
    if (store)
        fErrorRow = Model::findOrCreateFloat(*store, fConstructData.fModelPrefix + "LuaScriptError", 0.0f);

    bool initFailed = false;
    // As large as fReport, so that copying it there cuts nothing further.
    char text[sizeof fReport];
    try {
        fLua = createLuaWithModelConnection(store, fConstructData.fGlobals, this, nullptr, true);
        fState = fLua->getLuaState()->getState();
        // What the connection made so far lives in the system heap; its garbage
        // goes now, so that the audio thread rarely frees a block there.
        lua_gc(fState, LUA_GCCOLLECT, 0);
        // Blocks allocated before this point stay with the previous allocator, which the arena
        // still calls to free or resize them.
        fArena.install(fState);
        // budgetHook finds the block through this key, so it is stored before the first setBudget.
        lua_pushlightuserdata(fState, &gBlockKey);
        lua_pushlightuserdata(fState, this);
        lua_rawset(fState, LUA_REGISTRYINDEX);
        // Kept as a reference because pushing a C function makes a new closure, which would cost
        // an allocation in each batch.
        lua_pushcfunction(fState, &runBatch);
        fBatchFunction = luaL_ref(fState, LUA_REGISTRYINDEX);
        installFastProc();
        // The chunk may build tables and other data once, so it gets 20 million instructions
        // instead of the 1 million of a later call.
        setBudget(kChunkBudget);
        fLua->doString(fConstructData.fConf, "");
        clearBudget();
    } catch (const std::bad_alloc& e) {
        std::snprintf(text, sizeof text, "%scLuaMidiProcessor script init exception: %s",
                      fOutOfMemoryText.c_str(), e.what());
        initFailed = true;
    } catch (const std::exception& e) {
        std::snprintf(text, sizeof text, "%scLuaMidiProcessor script init exception: %s",
                      fFatalText.c_str(), e.what());
        initFailed = true;
    } catch (...) {
        std::snprintf(text, sizeof text, "%scLuaMidiProcessor script initunknown exception",
                      fFatalText.c_str());
        initFailed = true;
    }
    if (initFailed) {
        if (fState != nullptr)
            clearBudget();
        // report sets fStopped, so the decision about "process" below has to follow it. A chunk
        // that defines "process" and then raises an error is reported, yet keeps running.
        report(text, true);
        // The block goes on with what the chunk built before the error, as long
        // as that includes "process".
        bool hasProcess = false;
        if (fState != nullptr) {
            lua_pushlstring(fState, kProcessName, sizeof(kProcessName) - 1);
            lua_rawget(fState, LUA_GLOBALSINDEX);
            hasProcess = lua_isfunction(fState, -1) != 0;
            lua_pop(fState, 1);
        }
        fStopped = !hasProcess;
        // Left set, this would make setBudget allow a single instruction, and the first batch
        // would fail.
        fOverBudget = false;
    }

    // Each change of this row reaches objectChanged, which wakes the block.
    if (store && fConstructData.fListenerHandle)
        listenToRow(fConstructData, fConstructData.fListenerHandle,
                    Model::findOrCreateFloat(*store, "TimeStamp", 0.0f), this, 0);
}

cLuaMidiProcessor::~cLuaMidiProcessor()
{
    // The state goes before the arena it allocates from.
    fLua.reset();
}

// Replaces "proc" in the method table behind the global cpp with a closure that keeps the old
// function as its first upvalue. Objects that share the table get the closure as well, which is
// why fastProc compares the object. If cpp does not have the expected shape nothing is replaced,
// and calls arrive at proc instead.
void cLuaMidiProcessor::installFastProc()
{
    lua_State* s = fState;
    const int top = lua_gettop(s);
    lua_pushliteral(s, "cpp");
    lua_rawget(s, LUA_GLOBALSINDEX);
    const int object = lua_gettop(s);
    if (lua_type(s, object) == LUA_TUSERDATA && lua_getmetatable(s, object)) {
        lua_pushliteral(s, "__index");
        lua_rawget(s, -2);
        const int methods = lua_gettop(s);
        if (lua_istable(s, methods)) {
            lua_pushliteral(s, "proc");
            lua_rawget(s, methods);
            if (lua_isfunction(s, -1)) {
                lua_pushvalue(s, object);
                lua_pushlightuserdata(s, this);
                lua_pushcclosure(s, &fastProc, 3);
                lua_pushliteral(s, "proc");
                // Moves the key below the closure, the order lua_rawset expects.
                lua_insert(s, -2);
                lua_rawset(s, methods);
            }
        }
    }
    // Drops whatever the branch taken has left on the stack.
    lua_settop(s, top);
}

void cLuaMidiProcessor::prepare(float sampleRate)
{
    // appendEvent drops events at the capacity instead of growing, so the reserved room must be
    // there before processing.
    abcMidiFilter::prepare(sampleRate);
    if (fOutEvents.capacity() < kReservedOutput)
        fOutEvents.reserve(kReservedOutput);
}

// Remembers the present hook and puts budgetHook in its place, adding the count event to the mask
// so that the old hook still gets its other events through chainHook. Needs a state and is paired
// with clearBudget.
void cLuaMidiProcessor::setBudget(int instructions)
{
    fSavedHook = lua_gethook(fState);
    fSavedMask = lua_gethookmask(fState);
    fSavedCount = lua_gethookcount(fState);
    // Saving budgetHook as its own predecessor would let chainHook call it again without end.
    if (fSavedHook == &budgetHook) {
        fSavedHook = nullptr;
        fSavedMask = fSavedCount = 0;
    }
    lua_sethook(fState, &budgetHook, fSavedMask | LUA_MASKCOUNT, fOverBudget ? 1 : instructions);
}

void cLuaMidiProcessor::clearBudget()
{
    // A hook the script itself set during the call stays.
    if (lua_gethook(fState) == &budgetHook)
        lua_sethook(fState, fSavedHook, fSavedHook ? fSavedMask : 0, fSavedCount);
}

void cLuaMidiProcessor::onBudgetExceeded(lua_State* state)
{
    // From now on every instruction raises, so that no pcall in the script
    // can catch the error and go on.
    fOverBudget = true;
    lua_sethook(state, &budgetHook, lua_gethookmask(state) | LUA_MASKCOUNT, 1);
}

void cLuaMidiProcessor::chainHook(lua_State* state, lua_Debug* debug)
{
    // The mask of an event is 1 shifted by its number, so a line event (2) has mask 4. A tail
    // return has no mask of its own and belongs to the return mask.
    const int bit = debug->event == LUA_HOOKTAILRET ? LUA_MASKRET : 1 << debug->event;
    if (fSavedHook != nullptr && (fSavedMask & bit) != 0)
        fSavedHook(state, debug);
}

// Notifications come first, so that the script's listeners have seen the model's changes before
// "process" gets the events. Both steps share one hook, whose count runBatch renews for each
// event.
void cLuaMidiProcessor::processEvents(cMidiBatch& input)
{
    if (fStopped || fState == nullptr)
        return;
    char text[sizeof fReport];
    const char* failure = nullptr;
    setBudget(kCallBudget);
    try {
        fLua->sendNotifications(0.0f, true);
    } catch (const std::bad_alloc& e) {
        std::snprintf(text, sizeof text, "%scLuaMidiProcessor process exception: %s  %s",
                      fOutOfMemoryText.c_str(), getName().c_str(), e.what());
        failure = text;
    } catch (const std::exception& e) {
        std::snprintf(text, sizeof text, "%scLuaMidiProcessor process exception: %s  %s",
                      fFatalText.c_str(), getName().c_str(), e.what());
        failure = text;
    } catch (...) {
        std::snprintf(text, sizeof text, "%scLuaMidiProcessor processunknown exception: %s",
                      fFatalText.c_str(), getName().c_str());
        failure = text;
    }
    // What listeners pushed is not this batch's output.
    fOutEvents.clear();
    if (failure == nullptr && input.fCount > 0) {
        cBatchContext context{this, input.fEvents, input.fCount};
        lua_rawgeti(fState, LUA_REGISTRYINDEX, fBatchFunction);
        lua_pushlightuserdata(fState, &context);
        // One protected call covers the batch. If the third event raises an error, the events
        // pushed up to that moment stay in fOutEvents and the remaining input is not processed.
        const int status = lua_pcall(fState, 1, 0, 0);
        if (status != 0) {
            size_t length = 0;
            const char* message = lua_tolstring(fState, -1, &length);
            const std::string& fatal = status == LUA_ERRMEM ? fOutOfMemoryText : fFatalText;
            // The message belongs to Lua and may be collected once it is popped, so it is copied
            // first.
            std::snprintf(text, sizeof text, "%scLuaMidiProcessor process exception: %s  %s", fatal.c_str(),
                          getName().c_str(), message != nullptr ? message : "(no message)");
            lua_pop(fState, 1);
            failure = text;
        }
    }
    clearBudget();
    if (failure != nullptr)
        report(failure, false);
}

// Writes into a fixed buffer, cutting the text to 511 characters, so that the report needs no
// allocation here. The error row is -1 when the block has no store, and then nothing is set.
void cLuaMidiProcessor::report(const char* text, bool trace)
{
    std::snprintf(fReport, sizeof fReport, "%s", text);
    ++fReportCount;
    fStopped = true;
    if (trace)
        tracePrintf("%s", fReport);
    postAlert(fReport);
    if (fErrorRow >= 0)
        fConstructData.fStore->setFloat(fErrorRow, 1.0f);
}

void cLuaMidiProcessor::appendEvent(int32_t time, int32_t status, int32_t data1, int32_t data2, int32_t spare)
{
    // Adding just while there is room keeps push_back from allocating. The first drop is traced;
    // later ones are merely counted.
    if (fOutEvents.size() >= fOutEvents.capacity()) {
        ++fDropped;
        if (!fDropTraced) {
            fDropTraced = true;
            tracePrintf("cLuaMidiProcessor %s: more than %d events in one batch, the rest are dropped",
                        getName().c_str(), static_cast<int>(fOutEvents.capacity()));
        }
        return;
    }
    PlugWrap::cMidiEvent e;
    // Consumers index their batch by the event time.
    e.time = time < 0 ? 0 : (time > kBatchFrames - 1 ? kBatchFrames - 1 : time);
    // Keeps the low byte: 400 (0x190) becomes 0x90.
    e.status = static_cast<uint8_t>(status & 0xFF);
    e.data1 = static_cast<uint8_t>(data1 & 0xFF);
    e.data2 = static_cast<uint8_t>(data2 & 0xFF);
    e.spare = static_cast<uint8_t>(spare & 0xFF);
    fOutEvents.push_back(e);
}

// The general way in, taken when the fast proc is not in place. The five values start at
// params[1], so the list must hold at least six entries.
void cLuaMidiProcessor::proc(const std::string& name, const Diluculum::LuaValueList& params,
                             Diluculum::LuaValueList&)
{
    if (name == kPushName) {
        if (params.size() < 6)
            throw Diluculum::LuaError("pushMidiEvent needs time, status, data1, data2 and spare");
        appendEvent(params[1].asInteger(), params[2].asInteger(), params[3].asInteger(), params[4].asInteger(),
                    params[5].asInteger());
        return;
    }
    VEMORA_THROW(std::runtime_error("No such proc: " + name));
}

void cLuaMidiProcessor::objectChanged(int32_t row, int32_t)
{
    const float v = fConstructData.fStore->getFloat(row);
    // Converting a float outside the range of int32_t is undefined, so the ends are handled first.
    // 2147483520 is the largest float below 2^31; it and anything above give INT32_MAX. NaN fails
    // v == v and leaves the tick at 0.
    int32_t tick = 0;
    if (v >= 2147483520.0f)
        tick = INT32_MAX;
    else if (v <= -2147483648.0f)
        tick = INT32_MIN;
    else if (v == v)
        tick = static_cast<int32_t>(v);
    wake(0, tick);
}

std::shared_ptr<iBlock> createLuaMidiProcessorBlock(const cConstructData& data)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("Block::createLuaMidiProcessorBlock");
    return makeBlock<cLuaMidiProcessor>(data);
}

}  // namespace Block
