// One wrapper per host object the plug-in receives. A wrapper asks the host object once for
// every interface version it knows and keeps what it gets; each operation forwards to its host
// slot unchanged, or answers a fixed result when the host lacks that version. Wrappers are
// owned by whoever built them, take no lock and are never copied.
//
// Hosts are trusted only as far as their answers go: a host that reports success with a null
// pointer makes the constructor throw the int32 kACFResultPointer, and the controller throws
// the negative result of a failed component-factory request. Everything else never throws.
#pragma once

#include <cstdint>
#include <memory>

#include "AAX_Exception.h"
#include "AAX_IACFHostInterfaces.h"
#include "AAX_IAutomationDelegate.h"
#include "AAX_IController.h"
#include "AAX_IHostServices.h"
#include "AAX_IPageTable.h"
#include "AAX_ITransport.h"
#include "AAX_IViewContainer.h"
#include "platform/common/HostCalls.h"

// Runs the body of an operation the host calls: nothing it throws reaches the host. The code a
// wrapper throws comes back as the result; other exceptions as in AAX_ResultFromCall.
template <class Body>
int32_t AAX_GuardedHostCall(const char* label, Body&& body) noexcept
{
    return AAX_ResultFromCall(label, kACFResultUnexpected, [&]() -> int32_t {
        try {
            return body();
        } catch (int32_t code) {
            return code;
        }
    });
}

// Every call into a host object is made out in the host (see HostCalls.h): exit does not wait
// for a thread while it is in the host's code.
using AAX_OutInHost = hostcalls::cOutInHost;

// One held host interface; released when the holder goes.
template <class Interface>
class AAX_CHostInterface {
public:
    AAX_CHostInterface() = default;
    AAX_CHostInterface(const AAX_CHostInterface&) = delete;
    AAX_CHostInterface& operator=(const AAX_CHostInterface&) = delete;
    ~AAX_CHostInterface() { Reset(); }

    Interface* Get() const { return fInterface; }
    void Reset()
    {
        if (!fInterface)
            return;
        const AAX_OutInHost out;
        AAX_ReleaseInterface(&fInterface);
    }
    // Asks host for iid; a refusal leaves the holder empty.
    void Acquire(IACFUnknown* host, const AAX_GUID& iid)
    {
        Reset();
        void* out = nullptr;
        int32_t result = 0;
        {
            const AAX_OutInHost away;
            result = host->QueryInterface(iid, &out);
        }
        if (result != 0)
            return;
        if (!out)
            throw kACFResultPointer;
        fInterface = static_cast<Interface*>(out);
    }
    // Takes over a reference the caller holds.
    void Adopt(Interface* held)
    {
        Reset();
        fInterface = held;
    }

private:
    Interface* fInterface = nullptr;
};

// Unnamed host slots: arguments through, the fixed result without the interface.
#define AAX_HOST_PASS_THROUGH(slot, holder, missing)                     \
    int32_t HostOp##slot(uint32_t value, void* data)                      \
    {                                                                      \
        auto* host = holder.Get();                                         \
        if (!host)                                                         \
            return int32_t(missing);                                       \
        const AAX_OutInHost out;                                           \
        return host->HostOp##slot(value, data);                            \
    }

class AAX_VHostServices final : public AAX_IHostServices {
public:
    explicit AAX_VHostServices(IACFUnknown* host);
    int32_t HandleAssertFailure(const char* file, int32_t line, const char* text, int32_t flag) override;
    int32_t Trace(int32_t priority, const char* text) override;
    AAX_HOST_PASS_THROUGH(5, fServices2, AAX_ERROR_UNIMPLEMENTED)

private:
    AAX_CHostInterface<AAX_IACFHostServices1> fServices1;
    AAX_CHostInterface<AAX_IACFHostServices2> fServices2;
    AAX_CHostInterface<AAX_IACFHostServices3> fServices3;
};

class AAX_VAutomationDelegate final : public AAX_IAutomationDelegate {
public:
    explicit AAX_VAutomationDelegate(IACFUnknown* host);
    AAX_Result RegisterParameter(const char* identifier) override;
    AAX_Result UnregisterParameter(const char* identifier) override;
    AAX_Result RequestValueChange(const char* identifier, double normalizedValue) override;
    AAX_Result ReportCurrentValue(const char* identifier, double normalizedValue) override;
    AAX_Result RequestTouch(const char* identifier) override;
    AAX_Result RequestRelease(const char* identifier) override;
    AAX_HOST_PASS_THROUGH(9, fDelegate1, AAX_ERROR_NULL_OBJECT)

private:
    AAX_CHostInterface<AAX_IACFAutomationDelegate1> fDelegate1;
};

class AAX_VTransport final : public AAX_ITransport {
public:
    explicit AAX_VTransport(IACFUnknown* host);
    AAX_Result GetTempo(double* beatsPerMinute) const override;
    AAX_Result GetMeter(int32_t* numerator, int32_t* denominator) const override;
    AAX_Result IsPlaying(bool* playing) const override;
    AAX_Result GetTickPosition(int64_t* ticks) const override;
    AAX_Result GetLoop(bool* looping, int64_t* startTicks, int64_t* endTicks) const override;
    AAX_Result GetSamplePosition(int64_t* samples) const override;
    AAX_HOST_PASS_THROUGH(9, fTransport1, AAX_ERROR_NULL_OBJECT)
    AAX_HOST_PASS_THROUGH(10, fTransport1, AAX_ERROR_NULL_OBJECT)
    AAX_HOST_PASS_THROUGH(11, fTransport1, AAX_ERROR_NULL_OBJECT)
    AAX_HOST_PASS_THROUGH(12, fTransport1, AAX_ERROR_NULL_OBJECT)
    AAX_Result GetStoppedPosition(int64_t* samples) const override;
    AAX_Result GetTimeCodeInfo(int32_t* rateCode, int64_t* offset) const override;
    AAX_HOST_PASS_THROUGH(15, fTransport2, AAX_ERROR_UNIMPLEMENTED)
    AAX_HOST_PASS_THROUGH(16, fTransport2, AAX_ERROR_UNIMPLEMENTED)

private:
    AAX_CHostInterface<AAX_IACFTransport1> fTransport1;
    AAX_CHostInterface<AAX_IACFTransport2> fTransport2;
};

class AAX_VPageTable final : public AAX_IPageTable {
public:
    explicit AAX_VPageTable(IACFUnknown* host);
    AAX_HOST_PASS_THROUGH(3, fTable1, AAX_ERROR_UNIMPLEMENTED)
    AAX_HOST_PASS_THROUGH(4, fTable1, AAX_ERROR_UNIMPLEMENTED)
    AAX_HOST_PASS_THROUGH(5, fTable1, AAX_ERROR_UNIMPLEMENTED)
    AAX_HOST_PASS_THROUGH(6, fTable1, AAX_ERROR_UNIMPLEMENTED)
    AAX_HOST_PASS_THROUGH(7, fTable1, AAX_ERROR_UNIMPLEMENTED)
    AAX_HOST_PASS_THROUGH(8, fTable1, AAX_ERROR_UNIMPLEMENTED)
    AAX_HOST_PASS_THROUGH(9, fTable1, AAX_ERROR_UNIMPLEMENTED)
    AAX_HOST_PASS_THROUGH(10, fTable1, AAX_ERROR_UNIMPLEMENTED)
    AAX_HOST_PASS_THROUGH(11, fTable1, AAX_ERROR_UNIMPLEMENTED)
    AAX_HOST_PASS_THROUGH(12, fTable2, AAX_ERROR_UNIMPLEMENTED)
    AAX_HOST_PASS_THROUGH(13, fTable2, AAX_ERROR_UNIMPLEMENTED)
    AAX_HOST_PASS_THROUGH(14, fTable2, AAX_ERROR_UNIMPLEMENTED)
    AAX_HOST_PASS_THROUGH(15, fTable2, AAX_ERROR_UNIMPLEMENTED)
    AAX_HOST_PASS_THROUGH(16, fTable2, AAX_ERROR_UNIMPLEMENTED)
    AAX_HOST_PASS_THROUGH(17, fTable2, AAX_ERROR_UNIMPLEMENTED)
    AAX_HOST_PASS_THROUGH(18, fTable2, AAX_ERROR_UNIMPLEMENTED)
    AAX_HOST_PASS_THROUGH(19, fTable2, AAX_ERROR_UNIMPLEMENTED)

    bool HasInterface1() const { return fTable1.Get() != nullptr; }

private:
    AAX_CHostInterface<AAX_IACFPageTable1> fTable1;
    AAX_CHostInterface<AAX_IACFPageTable2> fTable2;
};

class AAX_VController final : public AAX_IController {
public:
    explicit AAX_VController(IACFUnknown* host);
    AAX_HOST_PASS_THROUGH(3, fController1, AAX_ERROR_NULL_OBJECT)
    AAX_Result GetSampleRate(float* rate) const override;
    AAX_Result GetInputStemFormat(int32_t* format) const override;
    AAX_Result GetOutputStemFormat(int32_t* format) const override;
    AAX_HOST_PASS_THROUGH(7, fController1, AAX_ERROR_NULL_OBJECT)
    AAX_HOST_PASS_THROUGH(8, fController1, AAX_ERROR_NULL_OBJECT)
    AAX_HOST_PASS_THROUGH(9, fController1, AAX_ERROR_NULL_OBJECT)
    AAX_Result SetSignalLatency(int32_t samples) override;
    AAX_HOST_PASS_THROUGH(11, fController1, AAX_ERROR_NULL_OBJECT)
    AAX_Result PostPacket(uint32_t port, const void* data, uint32_t size) override;
    // Host slot 20 with its second and third arguments 0.
    AAX_Result HostOp20FirstOnly(uint32_t first);
    AAX_Result HostOp20(uint32_t first, uint32_t second, uint32_t third);
    AAX_HOST_PASS_THROUGH(13, fController1, AAX_ERROR_NULL_OBJECT)
    AAX_HOST_PASS_THROUGH(14, fController1, AAX_ERROR_NULL_OBJECT)
    AAX_HOST_PASS_THROUGH(15, fController1, AAX_ERROR_NULL_OBJECT)
    AAX_HOST_PASS_THROUGH(18, fController1, AAX_ERROR_NULL_OBJECT)
    AAX_HOST_PASS_THROUGH(16, fController1, AAX_ERROR_NULL_OBJECT)
    AAX_HOST_PASS_THROUGH(17, fController1, AAX_ERROR_NULL_OBJECT)
    AAX_HOST_PASS_THROUGH(19, fController1, AAX_ERROR_NULL_OBJECT)
    AAX_HOST_PASS_THROUGH(21, fController2, AAX_ERROR_UNIMPLEMENTED)
    // Without the interface the value is set to 0.
    AAX_Result HostOp22(int64_t* value);
    AAX_HOST_PASS_THROUGH(23, fController2, AAX_ERROR_UNIMPLEMENTED)
    AAX_HOST_PASS_THROUGH(24, fController3, AAX_ERROR_UNIMPLEMENTED)
    AAX_HOST_PASS_THROUGH(25, fController3, AAX_ERROR_UNIMPLEMENTED)
    // A new table filled by the host, owned by the caller; null without the interface or when
    // the host refuses.
    std::unique_ptr<AAX_VPageTable> CopyHostPageTable1(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e);
    std::unique_ptr<AAX_VPageTable> CopyHostPageTable2(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
    std::unique_ptr<AAX_VPageTable> CopyHostPageTable3(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f, uint32_t g);
    std::unique_ptr<AAX_VPageTable> CopyHostPageTable4(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e);

private:
    template <class Fill>
    std::unique_ptr<AAX_VPageTable> CopyPageTable(Fill&& fill);

    AAX_CHostInterface<AAX_IACFController1> fController1;
    AAX_CHostInterface<AAX_IACFController2> fController2;
    AAX_CHostInterface<AAX_IACFController3> fController3;
    AAX_CHostInterface<AAX_IACFController4> fController4;
    AAX_CHostInterface<AAX_IACFController5> fController5;
    AAX_CHostInterface<IACFComponentFactory> fFactory;
};

class AAX_VViewContainer final : public AAX_IViewContainer {
public:
    explicit AAX_VViewContainer(IACFUnknown* host);
    int32_t GetType() override;
    void* GetPointer() override;
    AAX_HOST_PASS_THROUGH(5, fContainer1, AAX_ERROR_UNIMPLEMENTED)
    AAX_Result SetViewSize(const AAX_Point& size) override;
    AAX_HOST_PASS_THROUGH(7, fContainer1, AAX_ERROR_UNIMPLEMENTED)
    AAX_HOST_PASS_THROUGH(8, fContainer1, AAX_ERROR_UNIMPLEMENTED)
    AAX_HOST_PASS_THROUGH(9, fContainer1, AAX_ERROR_UNIMPLEMENTED)
    AAX_HOST_PASS_THROUGH(10, fContainer2, AAX_ERROR_UNIMPLEMENTED)
    AAX_HOST_PASS_THROUGH(11, fContainer2, AAX_ERROR_UNIMPLEMENTED)
    AAX_HOST_PASS_THROUGH(12, fContainer2, AAX_ERROR_UNIMPLEMENTED)

private:
    AAX_CHostInterface<AAX_IACFViewContainer1> fContainer1;
    AAX_CHostInterface<AAX_IACFViewContainer2> fContainer2;
};

#undef AAX_HOST_PASS_THROUGH
