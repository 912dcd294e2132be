/*
 * Carries plug-in calls to the host's objects and marks the thread as out in the host while each
 * call runs. Constructors fill one holder per interface version, and a refused version shows only
 * later, as the fixed result of the operations that need it. Most operations pass through forward.
 * Objects the plug-in asks the host to make come from its component factory: host services during
 * construction, page tables on demand, where the controller has the host fill a new table and then
 * wraps it.
 */
#include "AAX_HostWrappers.h"

namespace {
// The host slot, or the fixed result without the interface.
template <class Interface, class Call>
AAX_Result forward(const AAX_CHostInterface<Interface>& holder, AAX_Result missing, Call&& call)
{
    // The pointer is borrowed from the holder, which keeps the reference for the length of the
    // call.
    Interface* host = holder.Get();
    if (!host)
        return missing;
    // Once exit stopped waiting, the call that comes back ends at once (see HostCalls.h).
    AAX_OutInHost out;
    // Skipped before the host is entered, so the arguments, output pointers included, are left
    // untouched.
    if (out.skip())
        return missing;
    const AAX_Result result = call(host);
    // Here the host has already run but its result is dropped. The missing code therefore does not
    // prove that the host did nothing.
    return out.back() ? missing : result;
}

// A new host object through the factory; null when the host refuses or has no factory.
template <class Interface>
void createThrough(IACFComponentFactory* factory, const AAX_GUID& classID, const AAX_GUID& iid, AAX_CHostInterface<Interface>& into)
{
    // Emptied first, so each early return and the throw below leave the holder empty rather than
    // with an older object.
    into.Reset();
    if (!factory)
        return;
    void* out = nullptr;
    int32_t result = 0;
    {
        // The inner scope ends the out-in-host mark as soon as the host returns; the checks and
        // the throw below run back in the plug-in.
        const AAX_OutInHost away;
        result = factory->CreateComponent(classID, nullptr, iid, &out);
    }
    // Any nonzero code counts as a refusal, positive ones too, and whatever is in out is then
    // ignored.
    if (result != 0)
        return;
    if (!out)
        throw kACFResultPointer;
    // The new object arrives with a reference already counted for us, so it is adopted without
    // adding another.
    into.Adopt(static_cast<Interface*>(out));
}
} // namespace

AAX_VHostServices::AAX_VHostServices(IACFUnknown* host)
{
    if (!host)
        return;
    // Needed only while constructing: the local holder releases the factory on return and also
    // when a later step throws.
    AAX_CHostInterface<IACFComponentFactory> factory;
    void* out = nullptr;
    int32_t result = 0;
    {
        const AAX_OutInHost away;
        result = host->QueryInterface(IID_IACFComponentFactory, &out);
    }
    // A host without a factory is accepted here. All three holders stay empty and the operations
    // answer their fixed results, unlike in AAX_VController, which throws on a negative code.
    if (result != 0)
        return;
    if (!out)
        throw kACFResultPointer;
    factory.Adopt(static_cast<IACFComponentFactory*>(out));
    // Each version is a separate create request, not a query on one object, so one may be refused
    // while the others succeed.
    createThrough(factory.Get(), CLSID_AAX_HostServices, IID_AAX_HostServices1, fServices1);
    createThrough(factory.Get(), CLSID_AAX_HostServices, IID_AAX_HostServices2, fServices2);
    createThrough(factory.Get(), CLSID_AAX_HostServices, IID_AAX_HostServices3, fServices3);
}

int32_t AAX_VHostServices::HandleAssertFailure(const char* file, int32_t line, const char* text, int32_t flag)
{
    // Depends on version 3 alone: a host that offers only version 1 can still trace, but this call
    // gives AAX_ERROR_NULL_OBJECT.
    return forward(fServices3, AAX_ERROR_NULL_OBJECT, [&](auto* host) { return host->HandleAssertFailure(file, line, text, flag); });
}

int32_t AAX_VHostServices::Trace(int32_t priority, const char* text)
{
    return forward(fServices1, AAX_ERROR_NULL_OBJECT, [&](auto* host) { return host->Trace(priority, text); });
}

AAX_VAutomationDelegate::AAX_VAutomationDelegate(IACFUnknown* host)
{
    // Acquire calls through host without testing it, so null has to be stopped here. The wrapper
    // then exists with an empty holder.
    if (host)
        fDelegate1.Acquire(host, IID_AAX_AutomationDelegate1);
}

AAX_Result AAX_VAutomationDelegate::RegisterParameter(const char* identifier)
{
    return forward(fDelegate1, AAX_ERROR_NULL_OBJECT, [&](auto* host) { return host->RegisterParameter(identifier); });
}

AAX_Result AAX_VAutomationDelegate::UnregisterParameter(const char* identifier)
{
    return forward(fDelegate1, AAX_ERROR_NULL_OBJECT, [&](auto* host) { return host->UnregisterParameter(identifier); });
}

AAX_Result AAX_VAutomationDelegate::RequestValueChange(const char* identifier, double normalizedValue)
{
    // The value is passed on as given; no range check or clamping happens on this side.
    return forward(fDelegate1, AAX_ERROR_NULL_OBJECT, [&](auto* host) { return host->RequestValueChange(identifier, normalizedValue); });
}

AAX_Result AAX_VAutomationDelegate::ReportCurrentValue(const char* identifier, double normalizedValue)
{
    return forward(fDelegate1, AAX_ERROR_NULL_OBJECT, [&](auto* host) { return host->ReportCurrentValue(identifier, normalizedValue); });
}

AAX_Result AAX_VAutomationDelegate::RequestTouch(const char* identifier)
{
    return forward(fDelegate1, AAX_ERROR_NULL_OBJECT, [&](auto* host) { return host->RequestTouch(identifier); });
}

AAX_Result AAX_VAutomationDelegate::RequestRelease(const char* identifier)
{
    return forward(fDelegate1, AAX_ERROR_NULL_OBJECT, [&](auto* host) { return host->RequestRelease(identifier); });
}

AAX_VTransport::AAX_VTransport(IACFUnknown* host)
{
    if (!host)
        return;
    fTransport1.Acquire(host, IID_AAX_Transport1);
    // The versions are held independently. With version 1 only, GetTempo reaches the host while
    // GetStoppedPosition returns AAX_ERROR_UNIMPLEMENTED.
    fTransport2.Acquire(host, IID_AAX_Transport2);
}

AAX_Result AAX_VTransport::GetTempo(double* beatsPerMinute) const
{
    // Without the interface the output is not written, so callers must look at the result before
    // using the value. The same holds for the other transport getters.
    return forward(fTransport1, AAX_ERROR_NULL_OBJECT, [&](auto* host) { return host->GetTempo(beatsPerMinute); });
}

AAX_Result AAX_VTransport::GetMeter(int32_t* numerator, int32_t* denominator) const
{
    return forward(fTransport1, AAX_ERROR_NULL_OBJECT, [&](auto* host) { return host->GetMeter(numerator, denominator); });
}

AAX_Result AAX_VTransport::IsPlaying(bool* playing) const
{
    return forward(fTransport1, AAX_ERROR_NULL_OBJECT, [&](auto* host) { return host->IsPlaying(playing); });
}

AAX_Result AAX_VTransport::GetTickPosition(int64_t* ticks) const
{
    return forward(fTransport1, AAX_ERROR_NULL_OBJECT, [&](auto* host) { return host->GetTickPosition(ticks); });
}

AAX_Result AAX_VTransport::GetLoop(bool* looping, int64_t* startTicks, int64_t* endTicks) const
{
    return forward(fTransport1, AAX_ERROR_NULL_OBJECT, [&](auto* host) { return host->GetLoop(looping, startTicks, endTicks); });
}

AAX_Result AAX_VTransport::GetSamplePosition(int64_t* samples) const
{
    return forward(fTransport1, AAX_ERROR_NULL_OBJECT, [&](auto* host) { return host->GetSamplePosition(samples); });
}

AAX_Result AAX_VTransport::GetStoppedPosition(int64_t* samples) const
{
    return forward(fTransport2, AAX_ERROR_UNIMPLEMENTED, [&](auto* host) { return host->GetStoppedPosition(samples); });
}

AAX_Result AAX_VTransport::GetTimeCodeInfo(int32_t* rateCode, int64_t* offset) const
{
    return forward(fTransport2, AAX_ERROR_UNIMPLEMENTED, [&](auto* host) { return host->GetTimeCodeInfo(rateCode, offset); });
}

AAX_VPageTable::AAX_VPageTable(IACFUnknown* host)
{
    if (!host)
        return;
    fTable1.Acquire(host, IID_AAX_PageTable1);
    fTable2.Acquire(host, IID_AAX_PageTable2);
}

AAX_VController::AAX_VController(IACFUnknown* host)
{
    if (!host)
        return;
    // If a later step throws, the holders filled so far are destroyed as members and release their
    // references.
    fController1.Acquire(host, IID_AAX_Controller1);
    fController2.Acquire(host, IID_AAX_Controller2);
    fController3.Acquire(host, IID_AAX_Controller3);
    fController4.Acquire(host, IID_AAX_Controller4);
    fController5.Acquire(host, IID_AAX_Controller5);
    void* out = nullptr;
    int32_t result = 0;
    {
        const AAX_OutInHost away;
        result = host->QueryInterface(IID_IACFComponentFactory, &out);
    }
    // Only negative codes fail here. A result of 1 with a pointer is adopted, whereas the zero
    // tests in Acquire and createThrough would treat that 1 as a refusal.
    if (result < 0)
        throw result;
    // Reached with zero or a positive code: without a pointer there is no factory to build page
    // tables with, so construction fails.
    if (!out)
        throw kACFResultPointer;
    fFactory.Adopt(static_cast<IACFComponentFactory*>(out));
}

AAX_Result AAX_VController::GetSampleRate(float* rate) const
{
    return forward(fController1, AAX_ERROR_NULL_OBJECT, [&](auto* host) { return host->GetSampleRate(rate); });
}

AAX_Result AAX_VController::GetInputStemFormat(int32_t* format) const
{
    return forward(fController1, AAX_ERROR_NULL_OBJECT, [&](auto* host) { return host->GetInputStemFormat(format); });
}

AAX_Result AAX_VController::GetOutputStemFormat(int32_t* format) const
{
    return forward(fController1, AAX_ERROR_NULL_OBJECT, [&](auto* host) { return host->GetOutputStemFormat(format); });
}

AAX_Result AAX_VController::SetSignalLatency(int32_t samples)
{
    return forward(fController1, AAX_ERROR_NULL_OBJECT, [&](auto* host) { return host->SetSignalLatency(samples); });
}

AAX_Result AAX_VController::PostPacket(uint32_t port, const void* data, uint32_t size)
{
    return forward(fController1, AAX_ERROR_NULL_OBJECT, [&](auto* host) { return host->PostPacket(port, data, size); });
}

AAX_Result AAX_VController::HostOp20FirstOnly(uint32_t first)
{
    // Shares the host slot with HostOp20 below: HostOp20FirstOnly(7) arrives exactly as
    // HostOp20(7, 0, 0).
    return forward(fController2, AAX_ERROR_UNIMPLEMENTED, [&](auto* host) { return host->HostOp20(first, 0, 0); });
}

AAX_Result AAX_VController::HostOp20(uint32_t first, uint32_t second, uint32_t third)
{
    return forward(fController2, AAX_ERROR_UNIMPLEMENTED, [&](auto* host) { return host->HostOp20(first, second, third); });
}

AAX_Result AAX_VController::HostOp22(int64_t* value)
{
    // The missing-interface path also has to write the output, which forward does not do, so the
    // holder is tested here. A null value is tolerated on this path; otherwise it goes to the host
    // unchanged.
    if (!fController2.Get()) {
        if (value)
            *value = 0;
        return AAX_ERROR_UNIMPLEMENTED;
    }
    const AAX_OutInHost out;
    return fController2.Get()->HostOp22(value);
}

// Shared by the four copy operations: creates a table, lets fill have the host write into it, then
// wraps it. The caller's fill does its own out-in-host marking, since creation has already ended
// its own.
template <class Fill>
std::unique_ptr<AAX_VPageTable> AAX_VController::CopyPageTable(Fill&& fill)
{
    AAX_CHostInterface<AAX_IACFPageTable2> table;
    // Only version 2 is requested; the wrapper built below queries this object for both versions.
    createThrough(fFactory.Get(), CLSID_AAX_PageTable, IID_AAX_PageTable2, table);
    // Any nonzero answer gives up the copy, and the local holder releases the new table on the way
    // out.
    if (fill(static_cast<IACFUnknown*>(table.Get())) != 0)
        return nullptr;
    // The wrapper takes its own references; ours goes with the holder.
    return std::make_unique<AAX_VPageTable>(table.Get());
}

std::unique_ptr<AAX_VPageTable> AAX_VController::CopyHostPageTable1(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e)
{
    auto* host = fController4.Get();
    // Tested before a table is created, so a host without version 4 is never asked to make one
    // that could not be filled.
    if (!host)
        return nullptr;
    // Capturing by reference is fine because CopyPageTable runs the lambda before it returns.
    return CopyPageTable([&](IACFUnknown* table) {
        const AAX_OutInHost out;
        return host->CopyHostPageTable1(a, b, c, d, e, table);
    });
}

std::unique_ptr<AAX_VPageTable> AAX_VController::CopyHostPageTable2(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    auto* host = fController4.Get();
    if (!host)
        return nullptr;
    return CopyPageTable([&](IACFUnknown* table) {
        const AAX_OutInHost out;
        return host->CopyHostPageTable2(a, b, c, d, table);
    });
}

std::unique_ptr<AAX_VPageTable> AAX_VController::CopyHostPageTable3(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f, uint32_t g)
{
    // This copy and the next need version 5. A host that stops at version 4 supports the first two
    // and gets null from these.
    auto* host = fController5.Get();
    if (!host)
        return nullptr;
    return CopyPageTable([&](IACFUnknown* table) {
        const AAX_OutInHost out;
        return host->CopyHostPageTable3(a, b, c, d, e, f, g, table);
    });
}

std::unique_ptr<AAX_VPageTable> AAX_VController::CopyHostPageTable4(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e)
{
    auto* host = fController5.Get();
    if (!host)
        return nullptr;
    return CopyPageTable([&](IACFUnknown* table) {
        const AAX_OutInHost out;
        return host->CopyHostPageTable4(a, b, c, d, e, table);
    });
}

AAX_VViewContainer::AAX_VViewContainer(IACFUnknown* host)
{
    if (!host)
        return;
    fContainer1.Acquire(host, IID_AAX_ViewContainer1);
    fContainer2.Acquire(host, IID_AAX_ViewContainer2);
}

int32_t AAX_VViewContainer::GetType()
{
    // 0 is also the answer without a container, so a caller cannot tell the two apart by this
    // value.
    return forward(fContainer1, 0, [&](auto* host) { return host->GetType(); });
}

void* AAX_VViewContainer::GetPointer()
{
    // Does not use forward, which carries an AAX_Result and could not hold a pointer.
    auto* host = fContainer1.Get();
    if (!host)
        return nullptr;
    const AAX_OutInHost out;
    return host->GetPointer();
}

AAX_Result AAX_VViewContainer::SetViewSize(const AAX_Point& size)
{
    // Without a container the resize reports success, so success does not prove that the host
    // changed anything. The host gets the address of the caller's object, which is valid only
    // during the call.
    return forward(fContainer1, AAX_SUCCESS, [&](auto* host) { return host->SetViewSize(&size); });
}
