#pragma once
// A MIDI transformation written in Lua: the conf text is a chunk that runs once
// in a state of the block's own, bound to the model; its global "process" is
// called for every input event with (time, status, data1, data2, spare) and
// emits events with cpp:proc("pushMidiEvent", time, status, data1, data2,
// spare). The block wakes its consumers in every batch ("TimeStamp"), so a
// script may also make events without input.
//
// A failing script (it does not compile, "process" is missing or raises an
// error, or a call runs past its instruction budget) is reported once: a posted
// alert for the user interface (traced when it is shown) and the row
// "<prefix>LuaScriptError" set to 1; a failure while the block is built is also
// traced at once. From then on the block calls no Lua and outputs nothing until
// it is built again; the audio thread neither waits nor allocates for the report.
#include <cstdint>
#include <memory>
#include <string>

#include "BlockBase.h"
#include "LuaMidiArena.h"
#include "LuaWithModel.h"
#include "Model.h"

namespace Block {

class cLuaMidiProcessor : public abcMidiFilter, public iHardCodedLuaListener, public Model::iObserver {
public:
    explicit cLuaMidiProcessor(const cConstructData& data);
    ~cLuaMidiProcessor() override;

    void prepare(float sampleRate) override;
    void processEvents(cMidiBatch& input) override;

    // cpp:proc from the script: "pushMidiEvent" appends an event; other names raise.
    void proc(const std::string& name, const Diluculum::LuaValueList& params,
              Diluculum::LuaValueList& results) override;
    // "TimeStamp" changed: signal activity for that tick.
    void objectChanged(int32_t row, int32_t userId) override;

    // Appends an event: the time kept within the batch (0 to 63), each byte the
    // low eight bits of its value. Beyond the reserved output the event is
    // dropped and counted.
    void appendEvent(int32_t time, int32_t status, int32_t data1, int32_t data2, int32_t spare);

    // Inspection (tests, diagnostics).
    bool isStopped() const { return fStopped; }
    int32_t getReportCount() const { return fReportCount; }
    const char* getLastReport() const { return fReport; }
    int64_t getDroppedCount() const { return fDropped; }
    const cLuaMidiArena& getArena() const { return fArena; }
    lua_State* getLuaState() const { return fState; }

    // Lua instructions one call may run (process, or one batch's notifications),
    // and the conf chunk.
    static constexpr int kCallBudget = 1000000;
    static constexpr int kChunkBudget = 20000000;
    static constexpr size_t kReservedOutput = 2048;

    // Used by the Lua side of the block (the batch function and the hook).
    struct cBatchContext;
    void onBudgetExceeded(lua_State* state);
    void chainHook(lua_State* state, lua_Debug* debug);

private:
    void setBudget(int instructions);
    void clearBudget();
    // Posts the text as an alert (traced too when `trace`: not on the audio
    // thread), sets the error row and stops the block.
    void report(const char* text, bool trace);
    void reportLuaError(const char* what, int status);
    void installFastProc();

    // The arena goes after the Lua state (declared first, destroyed last).
    cLuaMidiArena fArena;
    std::shared_ptr<cLuaWithModelConnection> fLua;
    lua_State* fState = nullptr;
    int fBatchFunction = -2;  // registry reference (LUA_NOREF)
    int32_t fErrorRow = -1;
    bool fStopped = false;
    bool fOverBudget = false;
    int32_t fReportCount = 0;
    int64_t fDropped = 0;
    bool fDropTraced = false;
    // The hook the state had before a call got its budget.
    lua_Hook fSavedHook = nullptr;
    int fSavedMask = 0;
    int fSavedCount = 0;
    char fReport[512] = {};
    // The fatal-error texts that open a report.
    std::string fFatalText;
    std::string fOutOfMemoryText;
};

std::shared_ptr<iBlock> createLuaMidiProcessorBlock(const cConstructData& data);

}  // namespace Block
