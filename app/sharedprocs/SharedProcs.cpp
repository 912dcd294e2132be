/*
 * Dispatches script calls by name to static handlers and carries out HTTP requests, either on the
 * calling thread or on a download thread. The request handlers check their parameters before
 * anything is sent. A download started while an older one runs keeps a link to it and joins it
 * before its own transfer. Its outcome reaches the script through a model row, not as a result of
 * the call. On destruction, the abort flags are raised and the download is joined before the
 * shared members are released.
 */
#include "SharedProcs.h"

#include <strings.h>

#include <stdexcept>
#include <utility>

#include "Alert.h"
#include "LogUtils.h"
#include "VqException.h"

int32_t httpMethodFromText(const std::string& text) {
    // The comparison stops at a zero byte inside the text, so the length check keeps "post"
    // followed by a zero and more text from matching.
    if (strcasecmp(text.c_str(), "post") == 0 && text.size() == 4)
        return sHttpRequest::kPost;
    if (strcasecmp(text.c_str(), "put") == 0 && text.size() == 3)
        return sHttpRequest::kPut;
    return sHttpRequest::kGet;
}

// ---- The background download ----

cHttpDownloadAsync::cHttpDownloadAsync(std::shared_ptr<Model::iStore> store,
                                       const std::string& keyName, const sHttpRequest& request,
                                       int32_t attempts,
                                       std::shared_ptr<cHttpDownloadAsync> previous)
    : fStore(std::move(store)),
      fKeyName(keyName),
      fRequest(request),
      fAttempts(attempts),
      fPrevious(std::move(previous)) {}

cHttpDownloadAsync::~cHttpDownloadAsync() {
    // Never destroyed while its transfer runs: abort it and join (the transfer checks the flag
    // every 100 ms), never kill it.
    abort();
    // Set only after start() succeeded, so a download whose launch threw is not joined.
    if (fStarted)
        waitForExit();
}

void cHttpDownloadAsync::launch() {
    // Below-normal priority.
    setPriority(3);
    try {
        start();
    } catch (...) {
        // Never started: the older download is no longer this one's to wait for or abort.
        std::lock_guard<std::mutex> lock(fPreviousMutex);
        fPrevious.reset();
        throw;
    }
    fStarted = true;
}

// Reaches down the whole chain: if C waits for B and B for A, aborting C also aborts B and A. The
// mutexes are taken from newer to older, one per download.
void cHttpDownloadAsync::abort() {
    fAbort.exchange(1);
    std::lock_guard<std::mutex> lock(fPreviousMutex);
    if (fPrevious)
        fPrevious->abort();
}

void cHttpDownloadAsync::run() {
    std::shared_ptr<cHttpDownloadAsync> previous;
    {
        // Only the copy is made under the mutex. Holding it during the wait below would block
        // abort() until the older transfer had ended, and the abort could not reach that transfer.
        std::lock_guard<std::mutex> lock(fPreviousMutex);
        previous = fPrevious;
    }
    if (previous) {
        // One transfer at a time per window; an abort of this download reaches that one too.
        previous->waitForExit();
        std::lock_guard<std::mutex> lock(fPreviousMutex);
        fPrevious.reset();
    }
    // The local copy would otherwise keep the finished download alive during this whole transfer.
    previous.reset();

    int code = 0;
    std::string response;
    // Code 0 means that no HTTP answer came, and only that is retried; a 404 is an answer and ends
    // the loop. With an attempt count of 0 or less nothing is sent and "0," is stored.
    for (int32_t attempt = 0; attempt < fAttempts; ++attempt) {
        if (fAbort.load() != 0)
            return;
        VEMORA_TRACE("cHttpDownloadAsync::run() %d %s", static_cast<int>(attempt),
                     redactUrlForLog(fRequest.url).c_str());
        response.clear();
        // The client rewrites the url while it sets a request up: every attempt starts afresh.
        sHttpRequest request = fRequest;
        code = performHttpRequest(response, request, kLowSpeedTimeSeconds, &fAbort);
        if (code != 0)
            break;
    }
    // An aborted download leaves the row as it was, even if an answer arrived just before the
    // abort.
    if (fAbort.load() != 0)
        return;
    // Code 200 with the body "ok" becomes "200,ok". The body may contain commas itself, so only
    // the first one separates. The row is written from the download's thread.
    const std::string text = std::to_string(code) + "," + response;
    const int32_t row = Model::requireRow(*fStore, fKeyName);
    fStore->setData(row, text.c_str(), -1);
}

// ---- The procs ----

namespace {

bool isType(const Diluculum::LuaValueList& params, size_t index, int type) {
    return index < params.size() && params[index].type() == type;
}

// Absent or nil; otherwise it must have the type.
bool isOptional(const Diluculum::LuaValueList& params, size_t index, int type) {
    return index >= params.size() || params[index].type() == LUA_TNIL ||
           params[index].type() == type;
}

// The fields of a request from a table of strings, in the table's key order; false when a key
// or a value is not a string.
bool fieldsFromTable(const Diluculum::LuaValue& table,
                     std::vector<std::pair<std::string, std::string>>& fields) {
    // On a bad entry the fields gathered so far stay in the vector; both callers then throw and
    // drop the request.
    for (const auto& entry : table.asTable()) {
        if (entry.first.type() != LUA_TSTRING || entry.second.type() != LUA_TSTRING)
            return false;
        fields.emplace_back(entry.first.asString(), entry.second.asString());
    }
    return true;
}

}  // namespace

// proc() and hasProc() both answer from this table, so a handler without an entry here cannot be
// reached by scripts.
cLuaWithModelSharedProc::cLuaWithModelSharedProc() {
    fProcs["httpGet"] = &cLuaWithModelSharedProc::httpGet;
    fProcs["httpRequest"] = &cLuaWithModelSharedProc::httpRequest;
    fProcs["httpRequestAsync"] = &cLuaWithModelSharedProc::httpRequestAsync;
    fProcs["getOrCreateSharedMemory"] = &cLuaWithModelSharedProc::getOrCreateSharedMemory;
    fProcs["getSharedMemory"] = &cLuaWithModelSharedProc::getSharedMemory;
    fProcs["setSharedMemory"] = &cLuaWithModelSharedProc::setSharedMemory;
    fProcs["clearSharedMemory"] = &cLuaWithModelSharedProc::clearSharedMemory;
}

cLuaWithModelSharedProc::~cLuaWithModelSharedProc() {
    // The flag makes a synchronous request end early; the download has its own flag, raised next.
    fRequestAbort.store(1);
    if (fDownload) {
        fDownload->abort();
        // A download still busy after one second is traced and then waited for without limit,
        // since its thread must not be left running.
        if (!fDownload->waitForExit(1000)) {
            tracePrintf("cLuaWithModelSharedProc: the download %s is still ending",
                        fDownload->getKeyName().c_str());
            fDownload->waitForExit();
        }
    }
    fProcs.clear();
    fSharedMemory.clear();
    fDownload.reset();
    fLua.reset();
    fStore.reset();
}

void cLuaWithModelSharedProc::proc(const std::string& name,
                                   const Diluculum::LuaValueList& params,
                                   Diluculum::LuaValueList& results) {
    if (name.empty()) {
        alert("Err empty proc func name!");
        return;
    }
    auto handler = fProcs.find(name);
    if (handler == fProcs.end())
        VEMORA_THROW(std::runtime_error("No such proc: " + name));
    // The handlers take their arguments from index 1 on and do not read index 0.
    handler->second(*this, params, results);
}

// The returned pointer owns nothing: it is meant for use within the current call and should not be
// stored.
lua_State* cLuaWithModelSharedProc::rawLuaState() const {
    if (!fLua)
        return nullptr;
    std::shared_ptr<Diluculum::LuaState> state = fLua->getLuaState();
    return state ? state->getState() : nullptr;
}

void cLuaWithModelSharedProc::badParameters(const char* proc) const {
    if (lua_State* state = rawLuaState())
        traceLuaCallstack(state);
    else
        tracePrintf("Lua Callstack");
    VEMORA_THROW(Diluculum::LuaError(std::string(proc) + "() Bad parameters!"));
    // Keeps the [[noreturn]] promise visible to the compiler, whatever the macro above expands to.
    throw std::logic_error("unreachable");
}

// The name stays in the table, so a script that still calls it gets this alert and no results
// rather than a "No such proc" exception.
void cLuaWithModelSharedProc::httpGet(cLuaWithModelSharedProc&, const Diluculum::LuaValueList&,
                                      Diluculum::LuaValueList&) {
    alert("deprecated");
}

void cLuaWithModelSharedProc::httpRequest(cLuaWithModelSharedProc& self,
                                          const Diluculum::LuaValueList& params,
                                          Diluculum::LuaValueList& results) {
    sHttpRequest request;
    // The table is walked last, after its type has been checked; the order of these conditions
    // matters for that.
    if (!isType(params, 1, LUA_TSTRING) || !isType(params, 2, LUA_TSTRING) ||
        !isType(params, 3, LUA_TTABLE) || !isOptional(params, 4, LUA_TSTRING) ||
        !isOptional(params, 5, LUA_TBOOLEAN) || !fieldsFromTable(params[3], request.fields))
        self.badParameters("httpRequest");
    request.url = params[1].asString();
    request.method = httpMethodFromText(params[2].asString());
    if (isType(params, 4, LUA_TSTRING))
        request.bearerToken = params[4].asString();
    // An absent or nil flag passed the check above, so the type is tested again before the value
    // is read; it then counts as false.
    request.acceptJson = isType(params, 5, LUA_TBOOLEAN) && params[5].asBoolean();
    request.timeLimitMs = self.fHttpTimeLimitMs.load();
    std::string response;
    // It blocks the GUI thread: bounded by the time limit, and ended early by an abort.
    const int code = performHttpRequest(response, request, cHttpDownloadAsync::kLowSpeedTimeSeconds,
                                        &self.fRequestAbort);
    // Two results, the code first and then the text; code 0 means that no HTTP answer came.
    results.emplace_back(static_cast<double>(code));
    results.emplace_back(response);
}

// The row's key comes first, so the request's own parameters sit one place later than in
// httpRequest, and the attempt count follows at index 7.
void cLuaWithModelSharedProc::httpRequestAsync(cLuaWithModelSharedProc& self,
                                               const Diluculum::LuaValueList& params,
                                               Diluculum::LuaValueList&) {
    sHttpRequest request;
    if (!isType(params, 1, LUA_TSTRING) || !isType(params, 2, LUA_TSTRING) ||
        !isType(params, 3, LUA_TSTRING) || !isType(params, 4, LUA_TTABLE) ||
        !isOptional(params, 5, LUA_TSTRING) || !isOptional(params, 6, LUA_TBOOLEAN) ||
        !isType(params, 7, LUA_TNUMBER) || !fieldsFromTable(params[4], request.fields))
        self.badParameters("httpRequestAsync");
    const std::string& key = params[1].asString();
    request.url = params[2].asString();
    request.method = httpMethodFromText(params[3].asString());
    if (isType(params, 5, LUA_TSTRING))
        request.bearerToken = params[5].asString();
    request.acceptJson = isType(params, 6, LUA_TBOOLEAN) && params[6].asBoolean();
    request.timeLimitMs = self.fHttpTimeLimitMs.load();
    const int32_t attempts = params[7].asInteger();
    if (!self.fStore)
        VEMORA_THROW(std::runtime_error("httpRequestAsync: no model store"));

    std::shared_ptr<cHttpDownloadAsync> previous;
    // A finished download needs no waiting and is simply replaced below.
    if (self.fDownload && self.fDownload->isRunning()) {
        alert("httpRequestAsync - Old thread still alive!");
        // The new download waits for it on its own thread, not here.
        previous = self.fDownload;
    }
    auto download =
        std::make_shared<cHttpDownloadAsync>(self.fStore, key, request, attempts, std::move(previous));
    // Only a started download becomes the current one, which closing the window waits for.
    download->launch();
    // If the older download still runs, the new one's link keeps it alive. Without that link this
    // assignment could destroy it, and its destructor would join it on the calling thread.
    self.fDownload = download;
}
