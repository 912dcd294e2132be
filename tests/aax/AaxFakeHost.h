// A host whose objects record every call they receive ("Controller.PostPacket 3 4") and answer
// a distinct result per slot, so a test sees which host slot a plug-in operation reached and
// that the result came back unchanged. Each object counts the references it hands out.
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "AAX_Errors.h"
#include "AAX_IACFHostInterfaces.h"

// Calls may come from the host's and the processing thread at once. Muted, nothing is written
// (and nothing allocated): the plug-in's processing side can be counted.
struct cHostLog {
    // One entry per logged call, in the order the lock was taken, so calls from two threads never
    // interleave within an entry.
    std::vector<std::string> calls;
    // Read without the lock, hence atomic: the processing thread can test it while another thread
    // is inside Add.
    std::atomic<bool> muted{false};
    std::mutex lock;
    // Hands back the result it was given, so a fake method can log and answer in one return
    // statement.
    int32_t Add(const std::string& call, int32_t result)
    {
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back(call);
        return result;
    }
    // Compares whole entries, arguments included: after "Controller.PostPacket 3 4" a search for
    // "Controller.PostPacket 3" finds nothing.
    bool Has(const std::string& call) const
    {
        for (const auto& c : calls)
            if (c == call)
                return true;
        return false;
    }
};

// What every fake host object shares: the interfaces it offers and its reference count.
struct cFakeBase {
    explicit cFakeBase(cHostLog& log, std::string name) : fLog(log), fName(std::move(name)) {}
    // Held by reference, so all the objects of one host write to a single log and their calls keep
    // a common order. The log must outlive every object built on it.
    cHostLog& fLog;
    std::string fName;
    // Starts at zero, not one: the test owns the object, and only references handed out through
    // Query or AddRef are counted.
    std::atomic<int32_t> fRefs{0};
    // Each pointer was cast to its interface type before it became void*. A caller reads the void*
    // as exactly that interface, and with several bases the addresses may differ, so an entry
    // needs the cast that fits its identifier.
    std::vector<std::pair<AAX_GUID, void*>> fOffers;
    // Answers success with a null pointer for this identifier (a broken host).
    AAX_GUID fNullAnswer{};
    // Walks the offers in order and adds one reference for a match, which the caller has to
    // Release. On a refusal the out pointer is null and the count is untouched.
    int32_t Query(const AAX_GUID& iid, void** out)
    {
        // A default identifier means the switch is off, so the second test keeps a query for the
        // all-zero identifier from being taken as the broken case. No reference is counted here,
        // since none was handed out.
        if (iid == fNullAnswer && fNullAnswer != AAX_GUID{}) {
            *out = nullptr;
            return 0;
        }
        for (const auto& offer : fOffers) {
            if (offer.first == iid) {
                *out = offer.second;
                ++fRefs;
                return 0;
            }
        }
        *out = nullptr;
        return kACFResultNoInterface;
    }
    // The arguments stay in their own type until the muted test has passed, so a literal passed
    // while muted never becomes a string. The result is the same either way: muting changes what
    // is recorded, not what the plug-in sees.
    template <class Args>
    int32_t Log(const char* op, const Args& args, int32_t result)
    {
        if (fLog.muted)
            return result;
        const std::string text(args);
        // The space is added only when there are arguments: "Transport.GetTempo" stands alone,
        // while a port 3 and a size 4 give "Controller.PostPacket 3 4".
        return fLog.Add(fName + "." + op + (text.empty() ? "" : " " + text), result);
    }
};

// The three reference-counting methods, passed on to cFakeBase. Release never deletes, because
// members or unique_ptrs own the objects; a count of zero leaves the object usable, and one
// Release too many shows as -1 in fRefs.
#define FAKE_UNKNOWN                                                                                   \
    int32_t QueryInterface(const AAX_GUID& iid, void** out) override { return Query(iid, out); }      \
    uint32_t AddRef() override { return uint32_t(++fRefs); }                                          \
    uint32_t Release() override { return uint32_t(--fRefs); }
// Fills a plain slot: HostOp7 called with 5 on the controller logs "Controller.HostOp7 5" and
// answers 107. The pointer argument is ignored and is not part of the log entry.
#define FAKE_OP(slot) \
    int32_t HostOp##slot(uint32_t value, void*) override { return Log("HostOp" #slot, std::to_string(value), 100 + slot); }

// Trace and HandleAssertFailure take the numbers 104 and 106 that lie between the macro slots 3
// and 5 and after them, so the five results remain distinct.
struct cFakeHostServices final : AAX_IACFHostServices3, cFakeBase {
    explicit cFakeHostServices(cHostLog& log) : cFakeBase(log, "Services")
    {
        fOffers = {{IID_AAX_HostServices1, static_cast<AAX_IACFHostServices1*>(this)},
            {IID_AAX_HostServices2, static_cast<AAX_IACFHostServices2*>(this)},
            {IID_AAX_HostServices3, static_cast<AAX_IACFHostServices3*>(this)}};
    }
    FAKE_UNKNOWN
    FAKE_OP(3)
    int32_t Trace(int32_t priority, const char* text) override { return Log("Trace", std::to_string(priority) + " " + text, 104); }
    FAKE_OP(5)
    int32_t HandleAssertFailure(const char* file, int32_t line, const char* text, int32_t flag) override
    {
        return Log("HandleAssertFailure", std::string(file) + " " + std::to_string(line) + " " + text + " " + std::to_string(flag), 106);
    }
};

struct cFakePageTable final : AAX_IACFPageTable2, cFakeBase {
    // With offerFirst false the table answers for version 2 only, which lets a test see how a
    // caller copes when the first version is refused.
    explicit cFakePageTable(cHostLog& log, bool offerFirst = true) : cFakeBase(log, "PageTable")
    {
        if (offerFirst)
            fOffers.push_back({IID_AAX_PageTable1, static_cast<AAX_IACFPageTable1*>(this)});
        fOffers.push_back({IID_AAX_PageTable2, static_cast<AAX_IACFPageTable2*>(this)});
    }
    FAKE_UNKNOWN
    FAKE_OP(3) FAKE_OP(4) FAKE_OP(5) FAKE_OP(6) FAKE_OP(7) FAKE_OP(8) FAKE_OP(9) FAKE_OP(10) FAKE_OP(11)
    FAKE_OP(12) FAKE_OP(13) FAKE_OP(14) FAKE_OP(15) FAKE_OP(16) FAKE_OP(17) FAKE_OP(18) FAKE_OP(19)
};

// Creates services and page tables; keeps every object it made for the test to inspect.
struct cFakeFactory final : IACFComponentFactory, cFakeBase {
    explicit cFakeFactory(cHostLog& log) : cFakeBase(log, "Factory")
    {
        fOffers = {{IID_IACFComponentFactory, static_cast<IACFComponentFactory*>(this)}};
    }
    FAKE_UNKNOWN
    int32_t CreateComponent(const AAX_GUID& classID, IACFUnknown* outer, const AAX_GUID& iid, void** out) override
    {
        *out = nullptr;
        // A request to be made part of an outer object is turned down before anything is created,
        // and leaves no log entry.
        if (outer)
            return kACFResultUnexpected;
        cFakeBase* made = nullptr;
        if (classID == CLSID_AAX_HostServices) {
            // The object enters the list before it is queried. If the identifier is not offered,
            // it stays there with no references and control falls through to "refused"; a
            // successful query leaves it with one reference, owed by the caller.
            services.push_back(std::make_unique<cFakeHostServices>(fLog));
            made = services.back().get();
            if (made->Query(iid, out) == 0)
                return Log("CreateComponent", "services", 0);
        } else if (classID == CLSID_AAX_PageTable && !refusePageTables) {
            tables.push_back(std::make_unique<cFakePageTable>(fLog));
            // The raw pointer stays good when the vector grows, since only the unique_ptrs move
            // and not the objects they own.
            made = tables.back().get();
            if (made->Query(iid, out) == 0)
                return Log("CreateComponent", "page table", 0);
        }
        return Log("CreateComponent", "refused", kACFResultNoInterface);
    }
    // Sends page table requests to the "refused" answer without creating a table; services are
    // still made.
    bool refusePageTables = false;
    std::vector<std::unique_ptr<cFakeHostServices>> services;
    std::vector<std::unique_ptr<cFakePageTable>> tables;
};

// Has no offers of its own after construction and refuses every query until cFakeHost::OfferAll
// fills them in. A test that builds it alone has to set fOffers first.
struct cFakeController final : AAX_IACFController3, AAX_IACFController5, cFakeBase {
    explicit cFakeController(cHostLog& log) : cFakeBase(log, "Controller") {}
    int32_t QueryInterface(const AAX_GUID& iid, void** out) override { return Query(iid, out); }
    uint32_t AddRef() override { return uint32_t(++fRefs); }
    uint32_t Release() override { return uint32_t(--fRefs); }
    FAKE_OP(3)
    int32_t GetSampleRate(float* rate) override
    {
        *rate = 48000.f;
        return Log("GetSampleRate", "", 104);
    }
    // The format is written even when the result is not 0, so a test can tell whether the caller
    // passes on both the value and the code.
    int32_t GetInputStemFormat(int32_t* format) override
    {
        *format = inputFormat;
        return Log("GetInputStemFormat", "", inputFormatResult);
    }
    int32_t GetOutputStemFormat(int32_t* format) override
    {
        *format = outputFormat;
        return Log("GetOutputStemFormat", "", outputFormatResult);
    }
    FAKE_OP(7) FAKE_OP(8) FAKE_OP(9)
    int32_t SetSignalLatency(int32_t samples) override { return Log("SetSignalLatency", std::to_string(samples), 110); }
    // From here the results skip 112 for PostPacket, which answers postResult so that a test can
    // choose between success and a failure.
    FAKE_OP(11)
    int32_t PostPacket(uint32_t port, const void*, uint32_t size) override
    {
        return Log("PostPacket", std::to_string(port) + " " + std::to_string(size), postResult);
    }
    FAKE_OP(13) FAKE_OP(14) FAKE_OP(15) FAKE_OP(16) FAKE_OP(17) FAKE_OP(18) FAKE_OP(19)
    int32_t HostOp20(uint32_t a, uint32_t b, uint32_t c) override
    {
        // Logs all three arguments in order, so a swapped pair shows: 1, 2, 3 gives
        // "Controller.HostOp20 1 2 3".
        return Log("HostOp20", std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c), 120);
    }
    FAKE_OP(21)
    int32_t HostOp22(int64_t* value) override
    {
        *value = 77;
        return Log("HostOp22", "", 122);
    }
    FAKE_OP(23) FAKE_OP(24) FAKE_OP(25)
    int32_t CopyHostPageTable1(uint32_t a, uint32_t, uint32_t, uint32_t, uint32_t e, IACFUnknown* table) override { return Copy("CopyHostPageTable1", a, e, table); }
    int32_t CopyHostPageTable2(uint32_t a, uint32_t, uint32_t, uint32_t d, IACFUnknown* table) override { return Copy("CopyHostPageTable2", a, d, table); }
    int32_t CopyHostPageTable3(uint32_t a, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t g, IACFUnknown* table) override { return Copy("CopyHostPageTable3", a, g, table); }
    int32_t CopyHostPageTable4(uint32_t a, uint32_t, uint32_t, uint32_t, uint32_t e, IACFUnknown* table) override { return Copy("CopyHostPageTable4", a, e, table); }
    // Shared by the four copy operations, which pass their first and last numbers whatever the
    // count between them. CopyHostPageTable1 called with 1, 2, 3, 4, 5 and a table logs
    // "Controller.CopyHostPageTable1 1 5 table". The table is only tested for null; no reference
    // is taken on it.
    int32_t Copy(const char* op, uint32_t first, uint32_t last, IACFUnknown* table)
    {
        return Log(op, std::to_string(first) + " " + std::to_string(last) + (table ? " table" : " null"), copyResult);
    }
    int32_t postResult = 0;
    int32_t copyResult = 0;
    int32_t inputFormat = 2;
    int32_t outputFormat = 18;
    // The defaults follow the 100-plus-slot pattern and so are not success; a test that needs the
    // formats accepted sets these to 0.
    int32_t inputFormatResult = 105;
    int32_t outputFormatResult = 106;
};

struct cFakeTransport final : AAX_IACFTransport2, cFakeBase {
    explicit cFakeTransport(cHostLog& log) : cFakeBase(log, "Transport") {}
    FAKE_UNKNOWN
    int32_t GetTempo(double* bpm) override
    {
        *bpm = 120.0;
        return Log("GetTempo", "", Answer(103));
    }
    int32_t GetMeter(int32_t* n, int32_t* d) override
    {
        *n = 7;
        *d = 8;
        return Log("GetMeter", "", Answer(104));
    }
    int32_t IsPlaying(bool* isPlaying) override
    {
        // Runs before the state is written, so a hook that changes playing affects the very query
        // that called it. It runs while the log is muted too.
        if (onIsPlaying)
            onIsPlaying();
        *isPlaying = playing;
        return Log("IsPlaying", "", Answer(105));
    }
    int32_t GetTickPosition(int64_t* ticks) override
    {
        *ticks = 960000;
        return Log("GetTickPosition", "", Answer(106));
    }
    int32_t GetLoop(bool* looping, int64_t* start, int64_t* end) override
    {
        *looping = true;
        *start = 1;
        *end = 2;
        return Log("GetLoop", "", Answer(107));
    }
    int32_t GetSamplePosition(int64_t* samples) override
    {
        *samples = 44100;
        // samplePositionFails wins over succeed: with both set this answers 108 while GetTempo
        // answers 0.
        return Log("GetSamplePosition", "", samplePositionFails ? 108 : Answer(108));
    }
    FAKE_OP(9) FAKE_OP(10) FAKE_OP(11) FAKE_OP(12)
    int32_t GetStoppedPosition(int64_t* samples) override
    {
        *samples = 22050;
        return Log("GetStoppedPosition", "", stoppedResult);
    }
    int32_t GetTimeCodeInfo(int32_t* rate, int64_t* offset) override
    {
        *rate = 5;
        *offset = 9;
        return Log("GetTimeCodeInfo", "", 114);
    }
    FAKE_OP(15) FAKE_OP(16)
    // Every position query answers success when set, else its own code.
    bool succeed = false;
    // GetStoppedPosition and GetTimeCodeInfo do not come through here: the first answers
    // stoppedResult, the second 114, whatever succeed says.
    int32_t Answer(int32_t code) const { return succeed ? 0 : code; }
    bool playing = true;
    bool samplePositionFails = false;  // even when the others succeed
    // A plain function pointer, so a lambda given here cannot capture; whatever it changes must be
    // reachable from static storage.
    void (*onIsPlaying)() = nullptr;   // the host's own code, run inside the plug-in's query
    int32_t stoppedResult = 113;
};

struct cFakeAutomation final : AAX_IACFAutomationDelegate1, cFakeBase {
    explicit cFakeAutomation(cHostLog& log) : cFakeBase(log, "Automation") {}
    FAKE_UNKNOWN
    static std::string Number(double v)
    {
        char text[32];
        std::snprintf(text, sizeof text, "%.3f", v);
        return text;
    }
    int32_t RegisterParameter(const char* id) override { return Log("Register", id, 103); }
    int32_t UnregisterParameter(const char* id) override { return Log("Unregister", id, 104); }
    int32_t RequestValueChange(const char* id, double v) override { return Log("Request", std::string(id) + " " + Number(v), 105); }
    int32_t ReportCurrentValue(const char* id, double v) override { return Log("Report", std::string(id) + " " + Number(v), 106); }
    int32_t RequestTouch(const char* id) override { return Log("Touch", id, 107); }
    int32_t RequestRelease(const char* id) override { return Log("Release", id, 108); }
    FAKE_OP(9)
};

struct cFakeViewContainer final : AAX_IACFViewContainer2, cFakeBase {
    explicit cFakeViewContainer(cHostLog& log) : cFakeBase(log, "View")
    {
        fOffers = {{IID_AAX_ViewContainer1, static_cast<AAX_IACFViewContainer1*>(this)},
            {IID_AAX_ViewContainer2, static_cast<AAX_IACFViewContainer2*>(this)}};
    }
    FAKE_UNKNOWN
    int32_t GetType() override { return kAAX_ViewContainerNativeWindow; }
    // The address of a plain int, good for comparing and for being non-null, but not a window that
    // could be drawn in or attached to.
    void* GetPointer() override { return &window; }
    FAKE_OP(5)
    int32_t SetViewSize(const AAX_Point* size) override
    {
        // The vertical size comes first and fractions are cut off: 300.7 by 400 is logged as
        // "View.SetViewSize 300 400".
        return Log("SetViewSize", std::to_string(int(size->vert)) + " " + std::to_string(int(size->horz)), 106);
    }
    FAKE_OP(7) FAKE_OP(8) FAKE_OP(9) FAKE_OP(10) FAKE_OP(11) FAKE_OP(12)
    int window = 0;
};

#undef FAKE_UNKNOWN
#undef FAKE_OP

// The object a host hands to an effect at initialisation: it answers for the controller, the
// transport, the automation and the component factory, each version switchable.
struct cFakeHost final : IACFUnknown, cFakeBase {
    // The base is built before the member log and merely binds a reference to it. The other
    // objects receive the same log, and OfferAll runs last because it stores their addresses.
    cFakeHost() : cFakeBase(log, "Host"), controller(log), transport(log), automation(log), factory(log) { OfferAll(); }
    int32_t QueryInterface(const AAX_GUID& iid, void** out) override
    {
        // The objects behind the root count their own references.
        *out = nullptr;
        // Answers for the root as a whole, before any object is asked. Setting fNullAnswer on the
        // controller instead takes effect inside the loop, in that object's own Query.
        if (iid == fNullAnswer && fNullAnswer != AAX_GUID{})
            return 0;
        // The first object that offers the identifier wins and counts the reference itself; the
        // root's own fRefs moves only through AddRef and Release. The casts give the list one
        // common element type.
        for (auto* object : {static_cast<cFakeBase*>(&controller), static_cast<cFakeBase*>(&transport), static_cast<cFakeBase*>(&automation), static_cast<cFakeBase*>(&factory)}) {
            if (object->Query(iid, out) == 0)
                return 0;
        }
        // The instance's other objects, as a host finds them for the GUI.
        if (peer && peer->QueryInterface(iid, out) == 0)
            return 0;
        // factoryResult matters only once the factory's offer is gone, as after
        // OfferNothing(true), since otherwise the loop has already answered. Left at 0 it gives
        // the ordinary refusal.
        return factoryResult != 0 && iid == IID_IACFComponentFactory ? factoryResult : kACFResultNoInterface;
    }
    uint32_t AddRef() override { return uint32_t(++fRefs); }
    uint32_t Release() override { return uint32_t(--fRefs); }

    // Replaces the lists rather than adding to them, so it can be called again to undo
    // OfferNothing or a test's own selection of versions.
    void OfferAll()
    {
        controller.fOffers = {{IID_AAX_Controller1, static_cast<AAX_IACFController1*>(&controller)},
            {IID_AAX_Controller2, static_cast<AAX_IACFController2*>(&controller)},
            {IID_AAX_Controller3, static_cast<AAX_IACFController3*>(&controller)},
            {IID_AAX_Controller4, static_cast<AAX_IACFController4*>(&controller)},
            {IID_AAX_Controller5, static_cast<AAX_IACFController5*>(&controller)}};
        transport.fOffers = {{IID_AAX_Transport1, static_cast<AAX_IACFTransport1*>(&transport)},
            {IID_AAX_Transport2, static_cast<AAX_IACFTransport2*>(&transport)}};
        automation.fOffers = {{IID_AAX_AutomationDelegate1, static_cast<AAX_IACFAutomationDelegate1*>(&automation)}};
        factory.fOffers = {{IID_IACFComponentFactory, static_cast<IACFComponentFactory*>(&factory)}};
    }
    // Every interface but the factory withdrawn; the factory too when noFactory.
    void OfferNothing(bool noFactory = false)
    {
        controller.fOffers.clear();
        transport.fOffers.clear();
        automation.fOffers.clear();
        if (noFactory)
            factory.fOffers.clear();
    }
    // References handed out and not returned, over every object of this host.
    int32_t OutstandingReferences() const
    {
        int32_t total = fRefs + controller.fRefs + transport.fRefs + automation.fRefs + factory.fRefs;
        for (const auto& s : factory.services)
            total += s->fRefs;
        for (const auto& t : factory.tables)
            total += t->fRefs;
        return total;
    }

    // Declared before the objects that write to it, so it is constructed before them and destroyed
    // after them.
    cHostLog log;
    cFakeController controller;
    cFakeTransport transport;
    cFakeAutomation automation;
    cFakeFactory factory;
    int32_t factoryResult = 0;
    // Not owned and not counted here, so it has to outlive any query that may reach it.
    IACFUnknown* peer = nullptr;
};
