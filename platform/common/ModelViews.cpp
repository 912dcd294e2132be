// Value views of rows: float wraps, text wraps, float parameters and their cache.
#include "Model.h"

#include <map>
#include <stdexcept>

#include "VqException.h"

namespace Model {

// ---------------------------------------------------------------------------
// cFloatWrap

cFloatWrap::~cFloatWrap() { unbind(); }

// Dropping the old binding first matters because unbind() needs the old store, row and handle to
// remove the registration, and the lines below overwrite them.
void cFloatWrap::bind(const tStorePtr& store, int32_t row, const tHandlePtr& handle) {
    unbind();
    if (store && handle)
        store->addListener(handle, row, -1, this, false);
    fStore = store;
    fRow = row;
    fHandle = handle;
    // Caching depends on change notices. With a store but no handle nothing would mark the value
    // stale, so getValue() then reads the store on each call.
    fListening = store && handle;
    fValid.store(false, std::memory_order_release);
}

// An unbound wrap returns the last value it held, since unbind() leaves fValue alone. A listening
// wrap reads the store only after bind() or objectChanged() has cleared fValid.
float cFloatWrap::getValue() {
    if (!fStore)
        return fValue;
    if (!fListening) {
        fValue = fStore->getFloat(fRow);
        return fValue;
    }
    if (!fValid.load(std::memory_order_acquire)) {
        // Valid first: a change notified during the read marks it stale again.
        fValid.store(true, std::memory_order_release);
        fValue = fStore->getFloat(fRow);
    }
    return fValue;
}

void cFloatWrap::setValue(float value) {
    if (fStore)
        fStore->setFloat(fRow, value);
    fValue = value;
}

// Only marks the value stale; the read waits for the next getValue(), so several changes in a row
// cost one read.
void cFloatWrap::objectChanged(int32_t, int32_t) { fValid.store(false, std::memory_order_release); }

void cFloatWrap::unbind() {
    // The registration goes with the binding, so a handle that outlives the
    // wrap never calls it.
    if (fListening && fStore && fHandle) {
        // The destructor comes through here, and an exception leaving it would end the program.
        // Swallowing it also lets the resets below run.
        try {
            fStore->removeListener(fHandle, fRow, -1, this);
        } catch (...) {
        }
    }
    fHandle.reset();
    fStore.reset();
    fRow = -1;
    fValid.store(false, std::memory_order_release);
    fListening = false;
}

// ---------------------------------------------------------------------------
// cStringWrap

void cStringWrap::bind(const tStorePtr& store, int32_t row) {
    unbind();
    fStore = store;
    fRow = row;
}

// The returned pointer refers to fText, so it holds only until the next getValue(), bind() or
// unbind(), or the end of the wrap.
const char* cStringWrap::getValue() {
    if (fStore)
        fStore->getString(fRow, fText);
    else
        fText.clear();
    return fText.c_str();
}

// Null is written as an empty string. Without a store the text is dropped, not kept locally as
// cFloatWrap does.
void cStringWrap::setValue(const char* text) {
    if (fStore)
        fStore->setData(fRow, text != nullptr ? text : "", -1);
}

void cStringWrap::unbind() {
    fStore.reset();
    fRow = -1;
    fText.clear();
}

// ---------------------------------------------------------------------------
// cFloatParam

cFloatParam::~cFloatParam() { unbind(); }

// Binds a value row and its companion meta row, creating whichever is missing. For name "gain" and
// row -1 it looks up "gain" and "gain.meta".
void cFloatParam::bind(const tStorePtr& store, const char* name, int32_t row, const tHandlePtr& handle,
                       const char* defaultMeta, bool parseStrings) {
    unbind();
    if (!store)
        VEMORA_THROW(std::runtime_error("cFloatParam::bind: no store"));
    // A row given by the caller takes precedence; the name then serves only to form the meta name.
    if (row < 0 && name != nullptr)
        row = store->find(name);
    const std::string base = name != nullptr ? std::string(name) : std::string(store->getName(row));
    if (base.empty())
        VEMORA_THROW(std::runtime_error("cFloatParam::bind: neither a name nor a row"));
    // These are set before the try block because unbind() in the handler needs them to remove
    // listeners already added.
    fStore = store;
    fHandle = handle;
    fParseStrings = parseStrings;
    fListening = static_cast<bool>(handle);
    try {
        const std::string metaName = base + ".meta";
        int32_t metaRow = store->find(metaName);
        // The default text is written only when the meta row is new, so an existing description is
        // kept.
        if (metaRow < 0) {
            metaRow = store->findOrCreate(metaName, kObjectRow);
            store->setData(metaRow, defaultMeta != nullptr ? defaultMeta : "", -1);
        }
        fMetaRow = metaRow;
        if (handle)
            store->addListener(handle, metaRow, -1, this, false);
        // Must come before the value row is created, since a new row starts at fMeta.defaultValue.
        // An existing row keeps its value.
        readMeta();
        if (row < 0) {
            row = store->findOrCreate(base, kFloatRow);
            store->setFloat(row, fMeta.defaultValue);
        }
        fRow = row;
        if (handle)
            store->addListener(handle, row, -1, this, false);
    } catch (...) {
        unbind();
        throw;
    }
    fRawValid.store(false, std::memory_order_release);
    fTaperedValid.store(false, std::memory_order_release);
}

// The limit of 511 leaves one byte of the buffer for the terminator. A negative count is treated
// as empty text.
void cFloatParam::readMeta() {
    char text[512];
    int32_t n = fStore->getData(fMetaRow, text, 511);
    if (n < 0)
        n = 0;
    text[n] = 0;
    cMetaData::parse(static_cast<const char*>(text), fMeta, fParseStrings);
}

float cFloatParam::getValue() {
    if (!fStore)
        return fRawValue;
    if (!fListening) {
        fRawValue = fStore->getFloat(fRow);
        return fRawValue;
    }
    if (!fRawValid.load(std::memory_order_acquire)) {
        fRawValid.store(true, std::memory_order_release);
        fRawValue = fStore->getFloat(fRow);
    }
    return fRawValue;
}

// Caches the mapped value on top of the raw cache: getValue() refreshes the raw value first if
// needed. Without a listener the mapping is computed on each call.
float cFloatParam::getTaperedValue() {
    if (!fListening)
        return fMeta.toValue(getValue());
    if (!fTaperedValid.load(std::memory_order_acquire)) {
        fTaperedValid.store(true, std::memory_order_release);
        fTaperedValue = fMeta.toValue(getValue());
    }
    return fTaperedValue;
}

void cFloatParam::setValue(float value) {
    if (fStore)
        fStore->setFloat(fRow, value);
    fRawValue = value;
    // The tapered cache must follow the raw one at once, not only after the flush.
    fTaperedValid.store(false, std::memory_order_release);
}

void cFloatParam::objectChanged(int32_t row, int32_t) {
    if (row == fRow) {
        // Raw is cleared before tapered. In the other order, a reader between the two stores could
        // recompute the tapered value from the old raw one and leave it marked valid.
        fRawValid.store(false, std::memory_order_release);
        fTaperedValid.store(false, std::memory_order_release);
        return;
    }
    // Any other row is taken as the meta row. Its text changes only the mapping, so the raw value
    // stays valid and just the tapered one is recomputed.
    if (fStore && fMetaRow >= 0)
        readMeta();
    fTaperedValid.store(false, std::memory_order_release);
}

// Also cleans up after a bind() that failed midway: a row still at -1 was never registered and is
// skipped. fRawValue and fMeta survive, so an unbound parameter still answers with its last value.
void cFloatParam::unbind() {
    if (fListening && fStore && fHandle) {
        try {
            if (fRow >= 0)
                fStore->removeListener(fHandle, fRow, -1, this);
            if (fMetaRow >= 0)
                fStore->removeListener(fHandle, fMetaRow, -1, this);
        } catch (...) {
        }
    }
    fHandle.reset();
    fStore.reset();
    fRow = -1;
    fMetaRow = -1;
    fListening = false;
    fRawValid.store(false, std::memory_order_release);
    fTaperedValid.store(false, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// cCache

namespace {

// Hands out one shared cFloatParam per row, so callers asking for the same row share its cached
// values. The map keeps each parameter alive as long as the cache.
class cCache final : public iCache, public iObserver {
public:
    cCache(const tStorePtr& store, const tHandlePtr& handle, bool parseStrings)
        : fStore(store), fHandle(handle), fParseStrings(parseStrings) {}

    // An unknown name yields null and creates nothing, unlike cFloatParam::bind().
    std::shared_ptr<cFloatParam> getParamByName(const std::string& name) override {
        const int32_t row = fStore->find(name);
        return row < 0 ? nullptr : getParam(row);
    }

    std::shared_ptr<cFloatParam> getParam(int32_t row) override {
        if (row < 0 || row >= fStore->getObjectCount())
            return nullptr;
        auto it = fParams.find(row);
        if (it != fParams.end())
            return it->second;
        // Built once on first use, and used only for rows that have no meta row yet.
        static const std::string defaultMeta = makeMetaString(0.0f, 24, 0.0f, 1.0f, 0.5f, nullptr);
        auto param = std::make_shared<cFloatParam>();
        // Binding comes before the insertion, so a bind() that throws leaves no unusable entry in
        // the map. The null name makes bind() take the name from the store.
        param->bind(fStore, nullptr, row, fHandle, defaultMeta.c_str(), fParseStrings);
        fParams.emplace(row, param);
        return param;
    }

    // Nothing to do here: each parameter registers itself and handles its own changes.
    void objectChanged(int32_t, int32_t) override {}

private:
    tStorePtr fStore;
    std::map<int32_t, std::shared_ptr<cFloatParam>> fParams;
    tHandlePtr fHandle;
    bool fParseStrings;
};

}  // namespace

// The store is checked here because cCache uses it without testing. A null handle is accepted; the
// parameters then read the store on each call.
std::shared_ptr<iCache> createCache(const tStorePtr& store, const tHandlePtr& handle, bool parseStrings) {
    if (!store)
        VEMORA_THROW(std::runtime_error("Model::createCache: no store"));
    return std::make_shared<cCache>(store, handle, parseStrings);
}

}  // namespace Model
