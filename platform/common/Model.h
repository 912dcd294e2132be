#pragma once
// The named-value store of one plug-in instance (Model::iStore), its observers,
// value views, float-parameter meta data, scratch pads, raw-data rows and
// value histories.
//
// Rows are found once by exact name and then addressed by index. A row holds a
// float or a reference-counted byte string. Values live in two versioned cells
// per row: readers on any thread (the audio thread included) read without a
// lock and without waiting for a writer (a float read is a single atomic load);
// a writer publishes a new version only when the value changed and then
// notifies the row's listeners, directly on its own thread or through the
// lock-free queue of a queued observer handle. Rows without listeners are
// written without taking any lock.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "LockFreeRing.h"

namespace PlugWrap {
struct cMidiEvent;  // 8-byte MIDI event record {int32 time, status, data1, data2, spare}
}
struct cKeyTrigRecord;  // 21-byte key-trigger record

namespace Model {

class iStore;
class iObserverHandle;
class cMidiScratchPad;
class cFloatParam;

// Kinds for iStore::findOrCreate.
enum : int32_t { kFloatRow = 0, kObjectRow = 1 };

// ---------------------------------------------------------------------------
// Object values

class iRefCounted {
public:
    virtual ~iRefCounted() = default;
    virtual bool equals(const iRefCounted* other) const = 0;
    virtual void addRef() = 0;
    // Deletes the object when the count reaches 0.
    virtual void release() = 0;
};

class iString : public iRefCounted {
public:
    virtual int32_t getSize() const = 0;
    // The bytes up to the first NUL (or all of them); empty when there are none.
    virtual void getString(std::string& out) const = 0;
    // Copies min(maxLength, size) bytes; returns that number (0 for maxLength <= 0).
    virtual int32_t getData(void* destination, int32_t maxLength) const = 0;
};

// An immutable byte string (a text is stored with its NUL). Made with
// create(); starts with one reference.
class cString final : public iString {
public:
    static cString* create(const void* bytes, int32_t size);

    bool equals(const iRefCounted* other) const override;
    void addRef() override;
    void release() override;
    int32_t getSize() const override { return fSize; }
    void getString(std::string& out) const override;
    int32_t getData(void* destination, int32_t maxLength) const override;
    const uint8_t* getBytes() const { return reinterpret_cast<const uint8_t*>(this + 1); }

    // The process-wide shared objects: no bytes, and one NUL byte.
    static cString* getEmptyData();
    static cString* getEmptyText();

    // Bytes follow the object in the same allocation.
    static void operator delete(void* p) { ::operator delete(p); }

private:
    friend void freeDeferredReleases();
    explicit cString(int32_t size) : fSize(size) {}
    ~cString() override = default;

    std::atomic<int32_t> fRefCount{1};
    int32_t fSize;
};

// An object whose last reference goes on a real-time thread (one inside a cRealTimeScope, the
// audio thread's process call) is not freed there: it waits in a fixed list until a thread
// outside real time calls freeDeferredReleases (the instance's idle tick). When the list is
// full it is freed at once, as before.
class cRealTimeScope {
public:
    cRealTimeScope();
    ~cRealTimeScope();
    cRealTimeScope(const cRealTimeScope&) = delete;
    cRealTimeScope& operator=(const cRealTimeScope&) = delete;

private:
    bool fWasRealTime;
};
// Frees what real-time threads let go of; does nothing on a real-time thread.
void freeDeferredReleases();
// Objects waiting to be freed.
int32_t deferredReleaseCount();

// ---------------------------------------------------------------------------
// Observers

class iObserver {
public:
    // Called for each delivered change of a row the observer listens to.
    virtual void objectChanged(int32_t row, int32_t userId) = 0;
    virtual ~iObserver() = default;
};

// One registration context with a store (8192 notification items; a queued
// handle also has its queue). Made by iStore::createObserverHandle. Destroying
// the handle removes every registration it still has. A handle keeps its store
// alive.
class iObserverHandle {
public:
    virtual ~iObserverHandle() = default;
};

// ---------------------------------------------------------------------------
// Scratch pads

// Recorded MIDI events handed from the audio side to the user interface.
// Events are copied as their 8 raw bytes.
class iMidiScratchPad {
public:
    // Drops everything queued; returns how many events were dropped.
    virtual int32_t clear() = 0;
    // 1 when queued, 0 when the pad is full.
    virtual int32_t push(const PlugWrap::cMidiEvent& event) = 0;
    // True when an event was taken.
    virtual bool pop(PlugWrap::cMidiEvent& event) = 0;
    // Events published and not yet taken.
    virtual int32_t getCount() = 0;

protected:
    ~iMidiScratchPad() = default;
};

class cMidiScratchPad final : public iMidiScratchPad {
public:
    // capacity: a power of two.
    explicit cMidiScratchPad(uint32_t capacity) : fRing(capacity) {}
    ~cMidiScratchPad() = default;

    int32_t clear() override;
    int32_t push(const PlugWrap::cMidiEvent& event) override;
    bool pop(PlugWrap::cMidiEvent& event) override;
    int32_t getCount() override { return fRing.getCount(); }

private:
    cLockFreeRing<uint64_t> fRing;
};

std::shared_ptr<cMidiScratchPad> createMidiScratchPad(uint32_t capacity);

// Recorded audio offered by a recorder block (implemented there).
class iAudioScratchPad {
public:
    virtual bool hasData() = 0;
    // A complete WAV image of the recording, valid until unlockData; null with
    // size 0 when nothing is recorded or the data is already locked.
    virtual const uint8_t* lockData(int32_t& size, float fadeSeconds, int32_t from, int32_t to,
                                    bool ringPositions) = 0;
    virtual void unlockData(const uint8_t* data) = 0;
    // Recorded length in frames.
    virtual int32_t getLength() = 0;
    // Appends waveform points of the range to out.
    virtual void renderWaveform(int32_t from, int32_t to, bool ringPositions, int32_t points,
                                std::vector<float>& out) = 0;

protected:
    ~iAudioScratchPad() = default;
};

// ---------------------------------------------------------------------------
// The store

// Every row argument must be a row of this store (as find/findOrCreate return
// it). A row outside the store is ignored by writes and reads as 0 / empty.
class iStore {
public:
    // Under the store lock (write): the row of the name, created when missing
    // (as the next row, holding float 0; kind 1 stores the shared empty text in
    // a new row). An existing row keeps its value whatever the kind.
    // Throws std::runtime_error when the store is full.
    virtual int32_t findOrCreate(const std::string& name, int32_t kind) = 0;
    // The row of the name, or -1.
    virtual int32_t find(const std::string& name) const = 0;
    virtual int32_t getCapacity() const = 0;
    // Number of rows in use.
    virtual int32_t getObjectCount() const = 0;
    // The row's name; valid while the store lives ("" for a bad row).
    virtual const char* getName(int32_t row) const = 0;
    virtual bool isObject(int32_t row) const = 0;
    // Change-detecting setter: an equal value (or NaN) notifies nobody.
    virtual void setFloat(int32_t row, float value) = 0;
    // Lock-free; 0 when the row holds an object.
    virtual float getFloat(int32_t row) const = 0;
    // length 0: the shared empty data; -1: the C text with its NUL; a single NUL
    // byte is the shared empty text; otherwise a copy of the bytes.
    virtual void setData(int32_t row, const void* bytes, int32_t length) = 0;
    // Lock-free reads of an object value (empty / 0 when the row holds a float).
    virtual void getString(int32_t row, std::string& out) const = 0;
    virtual int32_t getData(int32_t row, void* destination, int32_t maxLength) const = 0;
    virtual int32_t getDataSize(int32_t row) const = 0;
    // A mailbox row that some threads fill and one empties. appendData keeps the row's whole
    // records of recordSize bytes (none when it holds a float) and appends length bytes, in one
    // step against every other writer. takeData empties the row and copies what it held, up to
    // maxLength bytes (the rest is dropped); it never waits nor allocates: it returns the bytes
    // copied, 0 for an empty row, or -1 while another writer is publishing (try again later).
    virtual void appendData(int32_t row, const void* bytes, int32_t length, int32_t recordSize);
    virtual int32_t takeData(int32_t row, void* destination, int32_t maxLength);

    // Registers one notification item of the handle for the row (observer null:
    // the handle's default observer). Direct when the handle is direct or
    // forceDirect is set, else queued. Throws std::runtime_error
    // "c.fNotificationItemsFree.empty()  (you need to set a higher MaxListeners)"
    // when the handle has no free item.
    virtual void addListener(const std::shared_ptr<iObserverHandle>& handle, int32_t row, int32_t userId,
                             iObserver* observer = nullptr, bool forceDirect = false) = 0;
    // Removes the first matching registration (observer null: any observer).
    virtual void removeListener(const std::shared_ptr<iObserverHandle>& handle, int32_t row, int32_t userId,
                                iObserver* observer = nullptr) = 0;
    virtual void enableListener(const std::shared_ptr<iObserverHandle>& handle, int32_t row, int32_t userId,
                                bool enable, iObserver* observer = nullptr) = 0;
    // Delivers the handle's queued changes on the calling thread; returns the
    // number of objectChanged calls made.
    virtual int32_t flushObserver(const std::shared_ptr<iObserverHandle>& handle) = 0;
    virtual std::shared_ptr<iObserverHandle> createObserverHandle(iObserver* defaultObserver, bool direct) = 0;

    // Operations on every live store of the process, by this row's name, in
    // creation order.
    virtual int32_t getNumStores() const = 0;
    virtual void getFloatInAllStores(int32_t row, std::vector<float>& out) = 0;
    virtual void getStringInAllStores(int32_t row, std::vector<std::string>& out) = 0;
    virtual void setFloatInAllStores(int32_t row, float value) = 0;
    virtual void setStringInAllStores(int32_t row, const char* text) = 0;

    // Model monitor (trace of watched rows). filters null or empty: all rows.
    virtual void setMonitor(bool enable, const std::vector<std::string>* filters) = 0;
    // Returns the previous flag.
    virtual bool setMonitorEnabled(bool enable) = 0;
    virtual bool isMonitored(int32_t row) const = 0;

    // Set counter: published changes. Get counter: lock-free reads made while
    // the monitor is enabled.
    virtual int32_t getSetCount() const = 0;
    virtual int32_t getGetCount() const = 0;
    virtual void resetSetCount() = 0;
    virtual void resetGetCount() = 0;

    virtual std::shared_ptr<cMidiScratchPad> getMidiScratchPad() = 0;
    virtual void* getUserData() const = 0;
    virtual void setUserData(void* data) = 0;

    virtual ~iStore() = default;
};

using tStorePtr = std::shared_ptr<iStore>;
using tHandlePtr = std::shared_ptr<iObserverHandle>;

// A new store of that many rows (2 to 1048576; std::runtime_error otherwise).
// Creates "InstanceId" and "InstanceCount".
tStorePtr createStore(int32_t capacity);

// Frees the process-wide store list, the shared empty strings and the deferred releases for a
// plug-in library that is being unloaded. Does nothing (false) while any store is left.
bool releaseProcessState();

// Row of the name; std::runtime_error "No such model param: <name>" when missing.
int32_t requireRow(iStore& store, const std::string& name);
inline int32_t requireRow(const tStorePtr& store, const std::string& name) { return requireRow(*store, name); }

// Finds the row, or creates it (float) and sets the default. With
// withAudioToGui also finds or creates "<name>.AudioToGui" with 1.0.
int32_t findOrCreateFloat(iStore& store, const std::string& name, float defaultValue, bool withAudioToGui = false);
inline int32_t findOrCreateFloat(const tStorePtr& store, const std::string& name, float defaultValue,
                                 bool withAudioToGui = false) {
    return findOrCreateFloat(*store, name, defaultValue, withAudioToGui);
}
// Finds the row, or creates it (object) holding the text.
int32_t findOrCreateString(iStore& store, const std::string& name, const std::string& defaultText);
inline int32_t findOrCreateString(const tStorePtr& store, const std::string& name, const std::string& defaultText) {
    return findOrCreateString(*store, name, defaultText);
}
// The same for the name prefix + "." + member.
int32_t findOrCreateMemberFloat(iStore& store, const std::string& prefix, const std::string& member, float initial);
inline int32_t findOrCreateMemberFloat(const tStorePtr& store, const std::string& prefix, const std::string& member,
                                       float initial) {
    return findOrCreateMemberFloat(*store, prefix, member, initial);
}
int32_t findOrCreateMemberString(iStore& store, const std::string& prefix, const std::string& member,
                                 const std::string& initial);
inline int32_t findOrCreateMemberString(const tStorePtr& store, const std::string& prefix, const std::string& member,
                                        const std::string& initial) {
    return findOrCreateMemberString(*store, prefix, member, initial);
}
// A float as "%g", an object as its text, cut to maxLength (-1: no limit).
std::string& valueToString(iStore& store, int32_t row, std::string& out, int32_t maxLength = -1);
inline std::string& valueToString(const tStorePtr& store, int32_t row, std::string& out, int32_t maxLength = -1) {
    return valueToString(*store, row, out, maxLength);
}

// ---------------------------------------------------------------------------
// Raw-data rows: byte strings of whole native records.

// Appends the ints to the row's 32-bit ints (unique: only those not present,
// each once); nothing for an empty list.
void appendRawDataInts(iStore& store, int32_t row, const std::vector<int32_t>& ints, bool unique);
inline void appendRawDataInts(const tStorePtr& store, int32_t row, const std::vector<int32_t>& ints, bool unique) {
    appendRawDataInts(*store, row, ints, unique);
}

// The row's bytes as records of sizeof(tRecord), reading the size again until
// two successive sizes agree with the list.
template <class tRecord>
void getRawDataRecords(iStore& store, int32_t row, std::vector<tRecord>& out) {
    static_assert(std::is_trivially_copyable<tRecord>::value, "raw-data records are plain bytes");
    size_t n = static_cast<size_t>(std::max(0, store.getDataSize(row))) / sizeof(tRecord);
    // Bounded: a row that keeps changing size is read at the last size seen.
    for (int tries = 0; out.size() != n && tries < 64; ++tries) {
        out.resize(n);
        n = static_cast<size_t>(std::max(0, store.getDataSize(row))) / sizeof(tRecord);
    }
    out.resize(n);
    if (n != 0)
        store.getData(row, out.data(), static_cast<int32_t>(n * sizeof(tRecord)));
}
template <class tRecord>
void getRawDataRecords(const tStorePtr& store, int32_t row, std::vector<tRecord>& out) {
    getRawDataRecords(*store, row, out);
}

void getRawDataFloats(iStore& store, int32_t row, std::vector<float>& out);
inline void getRawDataFloats(const tStorePtr& store, int32_t row, std::vector<float>& out) {
    getRawDataFloats(*store, row, out);
}
void getRawDataInts(iStore& store, int32_t row, std::vector<int32_t>& out);
inline void getRawDataInts(const tStorePtr& store, int32_t row, std::vector<int32_t>& out) {
    getRawDataInts(*store, row, out);
}
// Native pointers (the sample pointer list).
void getRawDataPointers(iStore& store, int32_t row, std::vector<void*>& out);
inline void getRawDataPointers(const tStorePtr& store, int32_t row, std::vector<void*>& out) {
    getRawDataPointers(*store, row, out);
}
// 8-byte PlugWrap::cMidiEvent records.
template <class tEvent = PlugWrap::cMidiEvent>
void getRawDataEvents(const tStorePtr& store, int32_t row, std::vector<tEvent>& out) {
    static_assert(sizeof(tEvent) == 8, "MIDI events are 8-byte records");
    getRawDataRecords(*store, row, out);
}
// 21-byte cKeyTrigRecord records.
template <class tKeyTrig = cKeyTrigRecord>
void getRawDataKeyTrigs(const tStorePtr& store, int32_t row, std::vector<tKeyTrig>& out) {
    static_assert(sizeof(tKeyTrig) == 21, "key-trigger records are 21 bytes");
    getRawDataRecords(*store, row, out);
}

// ---------------------------------------------------------------------------
// Float-parameter meta data

struct cTaper;
typedef float (*tTaperFunction)(float x, const cTaper& taper);

struct cValueListEntry {
    std::string label;
    float value = 0.0f;
};
using tValueList = std::vector<cValueListEntry>;

struct cTaper {
    int32_t kind = 24;                   // 0 to 28
    tTaperFunction toValue = nullptr;    // normalised value -> value
    tTaperFunction fromValue = nullptr;  // value -> normalised value; only kind 28
    float min = 0.0f;
    float max = 1.0f;
    float mid = 0.5f;
    float lo = 0.25f;
    float hi = 0.75f;
    std::shared_ptr<const tValueList> valueList;
};

// Parsed meta text:
//   "{ " default, kind, min, max, mid, lo, hi (separated by ", ") then optionally
//   a quoted CSV part with the rows "@def,<text>", "@format,<printf format>"
//   and label,value rows of a value list.
class cMetaData {
public:
    cMetaData() { selectTaper(); }

    float defaultValue = 0.0f;
    cTaper taper;
    std::shared_ptr<const std::string> format;
    std::shared_ptr<const std::string> defaultText;

    // Updates (does not rebuild) meta from the text. Never fails: anything that
    // is not a meta text gives default 0 and kind 24.
    static void parse(const char* text, cMetaData& meta, bool parseStrings);
    static void parse(std::string_view text, cMetaData& meta, bool parseStrings);
    // Sets the taper functions for taper.kind (kinds 25 and 27 set min -1, max 1).
    void selectTaper();
    // The display text of the normalised value x.
    static void formatValue(const cMetaData& meta, std::string& out, float x);
    std::string formatValue(float x) const {
        std::string s;
        formatValue(*this, s, x);
        return s;
    }

    float toValue(float x) const { return taper.toValue(x, taper); }
    bool hasFromValue() const { return taper.fromValue != nullptr; }
    // x itself when the taper has no from-value function.
    float fromValue(float value) const { return taper.fromValue ? taper.fromValue(value, taper) : value; }
};

// Reads up to maxCount numbers after "{ "; endPosition gets the index of the
// character where reading stopped (0 when the text does not begin with "{ ").
int32_t parseMetaNumbers(const char* text, float* numbers, int32_t maxCount, int32_t* endPosition);
int32_t parseMetaNumbers(std::string_view text, float* numbers, int32_t maxCount, int32_t* endPosition);

// "{ %f, %d, %f, %f, %f, \"@format,%s\" }" (C locale; format null: "%f").
std::string makeMetaString(float defaultValue, int32_t taperKind, float min, float max, float mid,
                           const char* format = nullptr);
// makeMetaString with kind 11.
std::string makeMidMetaString(float min, float mid, float max, float defaultValue, const char* format = nullptr);

// The gain tapers (kinds 8, 9 and 10); 0 for NaN.
float taperGain8(float x);
float taperGain9(float x);
float taperGain10(float x);

// ---------------------------------------------------------------------------
// Value views. Used on their owner's thread; not copyable (the store calls
// them back by address).

// A float row, cached while it listens through a handle.
class cFloatWrap : public iObserver {
public:
    cFloatWrap() = default;
    ~cFloatWrap() override;
    cFloatWrap(const cFloatWrap&) = delete;
    cFloatWrap& operator=(const cFloatWrap&) = delete;

    // Unbinds first. With a handle, listens to the row (user id -1).
    void bind(const tStorePtr& store, int32_t row, const tHandlePtr& handle = nullptr);
    // Without a handle reads the store every time; with one, once per change.
    float getValue();
    // setFloat, then the cache holds the value (the valid flag is unchanged).
    void setValue(float value);
    void objectChanged(int32_t row, int32_t userId) override;
    // Ends the registration and drops the references; row -1.
    void unbind();

    // Valid: the cache holds the row's value. Stale: a change was notified
    // since the last read.
    bool isValid() const { return fValid.load(std::memory_order_acquire); }
    bool isStale() const { return !isValid(); }
    bool isListening() const { return fListening; }
    int32_t getRow() const { return fRow; }
    const tStorePtr& getStore() const { return fStore; }

private:
    tHandlePtr fHandle;
    tStorePtr fStore;
    int32_t fRow = -1;
    std::atomic<bool> fValid{false};
    bool fListening = false;
    float fValue = 0.0f;
};

// A text row.
class cStringWrap {
public:
    void bind(const tStorePtr& store, int32_t row);
    // The row's text, valid until the next call.
    const char* getValue();
    // setData with length -1.
    void setValue(const char* text);
    void unbind();
    int32_t getRow() const { return fRow; }

private:
    tStorePtr fStore;
    int32_t fRow = -1;
    std::string fText;
};

// A float parameter: its row (normalised value) and its ".meta" row.
class cFloatParam : public iObserver {
public:
    cFloatParam() = default;
    ~cFloatParam() override;
    cFloatParam(const cFloatParam&) = delete;
    cFloatParam& operator=(const cFloatParam&) = delete;

    // name null: use the row's name; row -1: find by name, create when missing
    // with the meta default. A missing meta row is created holding defaultMeta.
    void bind(const tStorePtr& store, const char* name, int32_t row, const tHandlePtr& handle,
              const char* defaultMeta, bool parseStrings);
    // The raw (normalised) value.
    float getValue();
    // The taper's value of getValue.
    float getTaperedValue();
    void setValue(float value);
    void objectChanged(int32_t row, int32_t userId) override;
    void unbind();

    const cMetaData& getMetaData() const { return fMeta; }
    int32_t getRow() const { return fRow; }
    int32_t getMetaRow() const { return fMetaRow; }
    bool isRawValid() const { return fRawValid.load(std::memory_order_acquire); }
    bool isTaperedValid() const { return fTaperedValid.load(std::memory_order_acquire); }
    // The display text of the current value.
    std::string formatValue() { return fMeta.formatValue(getValue()); }

private:
    void readMeta();

    tHandlePtr fHandle;
    cMetaData fMeta;
    tStorePtr fStore;
    int32_t fRow = -1;
    int32_t fMetaRow = -1;
    std::atomic<bool> fRawValid{false};
    std::atomic<bool> fTaperedValid{false};
    bool fParseStrings = false;
    bool fListening = false;
    float fRawValue = 0.0f;
    float fTaperedValue = 0.0f;
};

// One cFloatParam per row on demand.
class iCache {
public:
    // Null when the store has no such row.
    virtual std::shared_ptr<cFloatParam> getParamByName(const std::string& name) = 0;
    virtual std::shared_ptr<cFloatParam> getParam(int32_t row) = 0;
    virtual ~iCache() = default;
};

std::shared_ptr<iCache> createCache(const tStorePtr& store, const tHandlePtr& handle, bool parseStrings);

// ---------------------------------------------------------------------------
// Value history: the last N values of a measurement in rows "<name>_1" ...
// "<name>_N", the index of the last written value in "<name>".

class cModelHistory {
public:
    // count >= 1 (std::runtime_error otherwise).
    void init(const tStorePtr& store, const std::string& name, int32_t count, float initialValue, bool writeConf);
    // Writes the next value slot, then the index. Does nothing before init.
    void push(float value);
    // "<name>Conf": the rows of ".SizeMax", ".Size", name, "_1" ... "_N" as ints.
    void writeConf();

    int32_t getCount() const { return fCount; }
    int32_t getIndexRow() const { return fIndexRow; }
    const std::vector<int32_t>& getValueRows() const { return fValueRows; }

private:
    int32_t fCount = 0;
    int32_t fSizeMaxRow = -1;
    int32_t fSizeRow = -1;
    int32_t fIndexRow = -1;
    std::vector<int32_t> fValueRows;
    tStorePtr fStore;
    std::string fName;
};

}  // namespace Model
