#pragma once
// The procs that every GUI script state reaches through cpp:proc when its window does not answer
// the name itself: HTTP requests (one synchronous, one background download at a time) and named
// blocks of shared memory that windows of any process share.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <memory>
#include <set>
#include <string>

#include "BryThreads.h"
#include "HttpClient.h"
#include "LuaWithModel.h"
#include "Model.h"
#include "SharedMemoryData.h"

// "post" -> POST, "put" -> PUT (any letter case), anything else GET.
int32_t httpMethodFromText(const std::string& text);

// One background request: up to the attempt count, retrying only while no HTTP answer came, then
// "code,text" into the model row of the key. A download started while an older one still runs
// first waits for that one on its own thread, so the GUI thread never waits and one transfer runs
// at a time. Raising the abort flag ends a transfer in progress within about 100 ms.
class cHttpDownloadAsync : public BryThreads::Thread {
public:
    cHttpDownloadAsync(std::shared_ptr<Model::iStore> store, const std::string& keyName,
                       const sHttpRequest& request, int32_t attempts,
                       std::shared_ptr<cHttpDownloadAsync> previous);
    ~cHttpDownloadAsync() override;

    // Starts the thread at below-normal priority; when it cannot start, throws and lets go of
    // the older download.
    void launch();
    // Raises the abort flag of this download and of the one it still waits for.
    void abort();
    const std::string& getKeyName() const { return fKeyName; }

    // How long the low-speed limit lets a silent server hold a transfer.
    static constexpr int kLowSpeedTimeSeconds = 300;

protected:
    void run() override;

private:
    std::shared_ptr<Model::iStore> fStore;
    std::string fKeyName;
    sHttpRequest fRequest;
    int32_t fAttempts;
    tHttpAbortFlag fAbort{0};
    bool fStarted = false;
    // The older download to wait for; guarded because abort() reaches it from the GUI thread.
    std::mutex fPreviousMutex;
    std::shared_ptr<cHttpDownloadAsync> fPrevious;
};

class cLuaWithModelSharedProc : public iHardCodedLuaListener {
public:
    cLuaWithModelSharedProc();
    virtual ~cLuaWithModelSharedProc();
    cLuaWithModelSharedProc(const cLuaWithModelSharedProc&) = delete;
    cLuaWithModelSharedProc& operator=(const cLuaWithModelSharedProc&) = delete;

    // The owner sets both before the first proc call.
    void setModelStore(std::shared_ptr<Model::iStore> store) { fStore = std::move(store); }
    void setLuaState(std::shared_ptr<iLuaWithModel> lua) { fLua = std::move(lua); }

    // Answers the names of the table below; an empty name alerts, any other name throws
    // "No such proc: " + name.
    void proc(const std::string& name, const Diluculum::LuaValueList& params,
              Diluculum::LuaValueList& results) override;
    bool hasProc(const std::string& name) const { return fProcs.count(name) != 0; }

    // The block's first byte, mapped for writing when size > 0; none when it is still empty and
    // size is 0.
    char* openSharedMemory(const std::string& name, int32_t size);

    // The latest background download (empty before the first).
    std::shared_ptr<cHttpDownloadAsync> getDownload() const { return fDownload; }
    // The total time limit of every later request of both HTTP procs (kHttpDefaultTimeLimitMs
    // unless set; 0: none).
    void setHttpTimeLimitMs(int32_t milliseconds) { fHttpTimeLimitMs.store(milliseconds); }
    // From any thread: ends the synchronous request in progress within about 100 ms and makes
    // every later one fail at once (the window is closing). Background downloads are stopped by
    // the destructor.
    void abortHttpRequest() { fRequestAbort.store(1); }

    // Bytes of a block, its text ending at the first zero byte.
    static constexpr int32_t kSharedMemoryBytes = 1000;
    // How long set and clear wait for another holder of a block's lock.
    static constexpr int kSharedMemoryLockWaitMs = 2000;

private:
    using tHandler = void (*)(cLuaWithModelSharedProc&, const Diluculum::LuaValueList&,
                              Diluculum::LuaValueList&);

    static void httpGet(cLuaWithModelSharedProc& self, const Diluculum::LuaValueList& params,
                        Diluculum::LuaValueList& results);
    static void httpRequest(cLuaWithModelSharedProc& self, const Diluculum::LuaValueList& params,
                            Diluculum::LuaValueList& results);
    static void httpRequestAsync(cLuaWithModelSharedProc& self,
                                 const Diluculum::LuaValueList& params,
                                 Diluculum::LuaValueList& results);
    static void getOrCreateSharedMemory(cLuaWithModelSharedProc& self,
                                        const Diluculum::LuaValueList& params,
                                        Diluculum::LuaValueList& results);
    static void getSharedMemory(cLuaWithModelSharedProc& self,
                                const Diluculum::LuaValueList& params,
                                Diluculum::LuaValueList& results);
    static void setSharedMemory(cLuaWithModelSharedProc& self,
                                const Diluculum::LuaValueList& params,
                                Diluculum::LuaValueList& results);
    static void clearSharedMemory(cLuaWithModelSharedProc& self,
                                  const Diluculum::LuaValueList& params,
                                  Diluculum::LuaValueList& results);

    // Traces the Lua call stack and throws Diluculum::LuaError "<proc>() Bad parameters!".
    [[noreturn]] void badParameters(const char* proc) const;
    lua_State* rawLuaState() const;
    // The text of a block read under its lock (size 0: never sizes it); false when the lock was
    // busy or the block is still empty.
    bool readBlock(const std::string& name, int32_t size, std::string& text);
    // The body of both get procs: the text as the one result, or none.
    void getBlockText(const char* proc, const Diluculum::LuaValueList& params, int32_t size,
                      Diluculum::LuaValueList& results);
    // Waits a bounded time for a block's lock; empty when it did not come (or when this object
    // already holds it: a script function that sets or clears its own block).
    std::shared_ptr<class cResourceLock> waitForBlockLock(const char* proc,
                                                          const std::string& name);
    // Runs the update function of setSharedMemory on the text; false when it returned nothing.
    bool callUpdateFunction(const std::string& function, const std::string& text,
                            std::string& result);

    std::shared_ptr<Model::iStore> fStore;
    std::shared_ptr<iLuaWithModel> fLua;
    std::atomic<int32_t> fHttpTimeLimitMs{kHttpDefaultTimeLimitMs};
    tHttpAbortFlag fRequestAbort{0};
    std::shared_ptr<cHttpDownloadAsync> fDownload;
    std::map<std::string, std::unique_ptr<cSharedMemoryData>> fSharedMemory;
    std::map<std::string, tHandler> fProcs;
    // Blocks whose lock a proc of this object holds right now.
    std::set<std::string> fLockedBlocks;
};
