// The host's own interfaces, as the host lays them out, and the identifiers they are asked for
// by (the component factory that creates host objects is with the description interfaces).
// Each later version extends the one before it, so the slot numbers run on. Crosses the
// host boundary: no destructors, fixed-width types, no overloads. Slots nothing in the plug-in
// calls are named HostOp<slot> and take a generic pair of arguments that is passed through.
#pragma once

#include <cstdint>

#include "IACFDescriptionInterfaces.h"
#include "IACFUnknown.h"

namespace aax_detail {
// Both letter cases are accepted: '7' gives 7, 'B' and 'b' give 11. The throw makes a wrong
// character a compile error, because a constant expression may not reach one.
constexpr uint32_t hexDigit(char c)
{
    return c >= '0' && c <= '9' ? uint32_t(c - '0') : c >= 'A' && c <= 'F' ? uint32_t(c - 'A' + 10) : c >= 'a' && c <= 'f' ? uint32_t(c - 'a' + 10) : throw "not a hex digit";
}
// Reads left to right, moving the earlier digits up four bits each time: "7FD0" goes 7, 0x7F,
// 0x7FD, 0x7FD0. Eight digits fill the 32 bits exactly; a longer field would lose its leading
// digits.
constexpr uint32_t hexField(const char* text, int digits)
{
    uint32_t value = 0;
    for (int i = 0; i < digits; ++i)
        value = value << 4 | hexDigit(text[i]);
    return value;
}
} // namespace aax_detail

// An identifier from its registry form without braces: "382B6A96-7FD0-11D6-BCFE-00306542A024".
constexpr AAX_GUID AAX_GUIDFromText(const char (&text)[37])
{
    using aax_detail::hexField;
    // The array type already fixes the length at 36 characters and a terminator, so the four
    // dashes settle where each field starts.
    if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        throw "not an identifier";
    AAX_GUID id{hexField(text, 8), uint16_t(hexField(text + 9, 4)), uint16_t(hexField(text + 14, 4)), {}};
    // In the example above, BCFE gives the bytes BC and FE here and the loop adds 00 30 65 42 A0
    // 24. The text position goes from 21 to 24 to step over the dash at 23.
    id.data4[0] = uint8_t(hexField(text + 19, 2));
    id.data4[1] = uint8_t(hexField(text + 21, 2));
    for (int i = 0; i < 6; ++i)
        id.data4[2 + i] = uint8_t(hexField(text + 24 + 2 * i, 2));
    return id;
}

// A CLSID names the object to be created, an IID the interface wanted from it. Malformed text
// stops the build, but a changed digit still compiles and then asks the host for something else.
constexpr AAX_GUID CLSID_AAX_HostServices = AAX_GUIDFromText("88882C2D-EBBC-42EF-C0AB-8981B0BD0CCA");
constexpr AAX_GUID IID_AAX_HostServices1 = AAX_GUIDFromText("96D42C2D-EBBC-41EF-B0AB-9991A0ED0CCA");
constexpr AAX_GUID IID_AAX_HostServices2 = AAX_GUIDFromText("A207EE9E-B442-11E4-A71E-12E3F512A338");
constexpr AAX_GUID IID_AAX_HostServices3 = AAX_GUIDFromText("12BEA399-9A4F-4353-8098-3916FA71898D");
constexpr AAX_GUID IID_AAX_AutomationDelegate1 = AAX_GUIDFromText("9D5E3D3D-42DC-5EFA-2217-EEE2E8E53E2E");
constexpr AAX_GUID IID_AAX_Transport1 = AAX_GUIDFromText("5CEE4EF4-6337-4359-B63B-FE58DC36543A");
constexpr AAX_GUID IID_AAX_Transport2 = AAX_GUIDFromText("203CBD9F-982C-4FE6-A827-07480257AEC3");
constexpr AAX_GUID IID_AAX_Controller1 = AAX_GUIDFromText("9D5E3E3D-52DC-5EFB-2018-DE1DE2E63F4E");
constexpr AAX_GUID IID_AAX_Controller2 = AAX_GUIDFromText("4C59AA0E-D7C0-4205-8B6C-32468D42D202");
constexpr AAX_GUID IID_AAX_Controller3 = AAX_GUIDFromText("DD6F168C-DA86-44F8-B864-D6CD221926E7");
constexpr AAX_GUID IID_AAX_Controller4 = AAX_GUIDFromText("2E9D35FB-BACC-4B2C-B5D7-C6E851F569BD");
constexpr AAX_GUID IID_AAX_Controller5 = AAX_GUIDFromText("06C6B83E-9D87-4938-8A38-F8E45B10A24A");
constexpr AAX_GUID CLSID_AAX_PageTable = AAX_GUIDFromText("DBC22879-A24E-4AC6-9721-938B72D8E81B");
constexpr AAX_GUID IID_AAX_PageTable1 = AAX_GUIDFromText("33C9E5BE-1CE3-4085-91A7-09D6F8EE4B64");
constexpr AAX_GUID IID_AAX_PageTable2 = AAX_GUIDFromText("D0F25D1B-9C5B-4D2E-8F1F-45BC934732F7");
constexpr AAX_GUID IID_AAX_ViewContainer1 = AAX_GUIDFromText("22DA0BBC-D550-4D5E-8CC6-734483B8837F");
constexpr AAX_GUID IID_AAX_ViewContainer2 = AAX_GUIDFromText("9143A0BE-7A79-4D02-AE25-AADBA76A50B2");

// A host slot nothing in the plug-in calls by meaning; its arguments are passed through.
#define AAX_HOST_OP(slot) virtual int32_t HostOp##slot(uint32_t value, void* data) = 0;

class AAX_IACFHostServices1 : public IACFUnknown {
public:
    // Numbering starts at 3 because IACFUnknown takes slots 0 to 2. The order of declarations is
    // the contract: adding, removing or moving one shifts the later calls onto the wrong host
    // function.
    AAX_HOST_OP(3)
    virtual int32_t Trace(int32_t priority, const char* text) = 0;

protected:
    // Protected and not virtual: deleting through this pointer does not compile, and no slot is
    // used up. A holder gives the object back with Release instead.
    ~AAX_IACFHostServices1() = default;
};
class AAX_IACFHostServices2 : public AAX_IACFHostServices1 {
public:
    AAX_HOST_OP(5)

protected:
    ~AAX_IACFHostServices2() = default;
};
class AAX_IACFHostServices3 : public AAX_IACFHostServices2 {
public:
    // Slot 6, after Trace at 4 and HostOp5. Call it through a pointer obtained with
    // IID_AAX_HostServices3.
    virtual int32_t HandleAssertFailure(const char* file, int32_t line, const char* text, int32_t flag) = 0;

protected:
    ~AAX_IACFHostServices3() = default;
};

class AAX_IACFAutomationDelegate1 : public IACFUnknown {
public:
    // The six named calls fill slots 3 to 8, which is why the placeholder after them is 9.
    virtual int32_t RegisterParameter(const char* identifier) = 0;
    virtual int32_t UnregisterParameter(const char* identifier) = 0;
    virtual int32_t RequestValueChange(const char* identifier, double normalizedValue) = 0;
    virtual int32_t ReportCurrentValue(const char* identifier, double normalizedValue) = 0;
    virtual int32_t RequestTouch(const char* identifier) = 0;
    virtual int32_t RequestRelease(const char* identifier) = 0;
    AAX_HOST_OP(9)

protected:
    ~AAX_IACFAutomationDelegate1() = default;
};

class AAX_IACFTransport1 : public IACFUnknown {
public:
    virtual int32_t GetTempo(double* beatsPerMinute) = 0;
    virtual int32_t GetMeter(int32_t* numerator, int32_t* denominator) = 0;
    virtual int32_t IsPlaying(bool* playing) = 0;
    virtual int32_t GetTickPosition(int64_t* ticks) = 0;
    virtual int32_t GetLoop(bool* looping, int64_t* startTicks, int64_t* endTicks) = 0;
    virtual int32_t GetSamplePosition(int64_t* samples) = 0;
    AAX_HOST_OP(9)
    AAX_HOST_OP(10)
    AAX_HOST_OP(11)
    AAX_HOST_OP(12)

protected:
    ~AAX_IACFTransport1() = default;
};
class AAX_IACFTransport2 : public AAX_IACFTransport1 {
public:
    // Slots 13 and 14. An object asked for as version 1 may end at slot 12, so call these through
    // a pointer obtained with IID_AAX_Transport2.
    virtual int32_t GetStoppedPosition(int64_t* samples) = 0;
    virtual int32_t GetTimeCodeInfo(int32_t* rateCode, int64_t* offset) = 0;
    AAX_HOST_OP(15)
    AAX_HOST_OP(16)

protected:
    ~AAX_IACFTransport2() = default;
};

class AAX_IACFController1 : public IACFUnknown {
public:
    AAX_HOST_OP(3)
    virtual int32_t GetSampleRate(float* rate) = 0;
    virtual int32_t GetInputStemFormat(int32_t* format) = 0;
    virtual int32_t GetOutputStemFormat(int32_t* format) = 0;
    AAX_HOST_OP(7)
    AAX_HOST_OP(8)
    AAX_HOST_OP(9)
    virtual int32_t SetSignalLatency(int32_t samples) = 0;
    // Keeps PostPacket on slot 12; SetSignalLatency above is slot 10.
    AAX_HOST_OP(11)
    virtual int32_t PostPacket(uint32_t port, const void* data, uint32_t size) = 0;
    AAX_HOST_OP(13)
    AAX_HOST_OP(14)
    AAX_HOST_OP(15)
    AAX_HOST_OP(16)
    AAX_HOST_OP(17)
    AAX_HOST_OP(18)
    AAX_HOST_OP(19)

protected:
    ~AAX_IACFController1() = default;
};
class AAX_IACFController2 : public AAX_IACFController1 {
public:
    // Slots 20 and 22 spell out their own arguments in place of the generic pair, so code passing
    // them through must match these lists.
    virtual int32_t HostOp20(uint32_t first, uint32_t second, uint32_t third) = 0;
    AAX_HOST_OP(21)
    virtual int32_t HostOp22(int64_t* value) = 0;
    AAX_HOST_OP(23)

protected:
    ~AAX_IACFController2() = default;
};
class AAX_IACFController3 : public AAX_IACFController2 {
public:
    AAX_HOST_OP(24)
    AAX_HOST_OP(25)

protected:
    ~AAX_IACFController3() = default;
};
// The page-table copies; the last argument is the table the host fills.
class AAX_IACFController4 : public IACFUnknown {
public:
    // Slots start again at 3, since this interface derives from IACFUnknown and not from the third
    // controller version. It needs its own query with IID_AAX_Controller4; a cast from an earlier
    // controller pointer would call the wrong slots.
    virtual int32_t CopyHostPageTable1(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, IACFUnknown* table) = 0;
    virtual int32_t CopyHostPageTable2(uint32_t a, uint32_t b, uint32_t c, uint32_t d, IACFUnknown* table) = 0;

protected:
    ~AAX_IACFController4() = default;
};
class AAX_IACFController5 : public AAX_IACFController4 {
public:
    // Slots 5 and 6, following the two copies of version 4. The four copies take 5, 4, 7 and 5
    // numbers before the table.
    virtual int32_t CopyHostPageTable3(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f, uint32_t g, IACFUnknown* table) = 0;
    virtual int32_t CopyHostPageTable4(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, IACFUnknown* table) = 0;

protected:
    ~AAX_IACFController5() = default;
};

// A view size: vertical first.
struct AAX_Point {
    // The host reads the two floats by position, so {480, 640} means 480 high and 640 wide.
    float vert;
    float horz;
};

// Container types; 3 carries a native window.
constexpr int32_t kAAX_ViewContainerNativeWindow = 3;

class AAX_IACFViewContainer1 : public IACFUnknown {
public:
    virtual int32_t GetType() = 0;
    // What this points at depends on GetType: treat it as a native window only when the type is 3.
    virtual void* GetPointer() = 0;
    AAX_HOST_OP(5)
    virtual int32_t SetViewSize(const AAX_Point* size) = 0;
    AAX_HOST_OP(7)
    AAX_HOST_OP(8)
    AAX_HOST_OP(9)

protected:
    ~AAX_IACFViewContainer1() = default;
};
class AAX_IACFViewContainer2 : public AAX_IACFViewContainer1 {
public:
    AAX_HOST_OP(10)
    AAX_HOST_OP(11)
    AAX_HOST_OP(12)

protected:
    ~AAX_IACFViewContainer2() = default;
};

// No slot is named, yet all must stay so that version 2 begins at 12. Deriving from IACFUnknown
// lets a table be the last argument of the CopyHostPageTable calls.
class AAX_IACFPageTable1 : public IACFUnknown {
public:
    AAX_HOST_OP(3)
    AAX_HOST_OP(4)
    AAX_HOST_OP(5)
    AAX_HOST_OP(6)
    AAX_HOST_OP(7)
    AAX_HOST_OP(8)
    AAX_HOST_OP(9)
    AAX_HOST_OP(10)
    AAX_HOST_OP(11)

protected:
    ~AAX_IACFPageTable1() = default;
};
class AAX_IACFPageTable2 : public AAX_IACFPageTable1 {
public:
    AAX_HOST_OP(12)
    AAX_HOST_OP(13)
    AAX_HOST_OP(14)
    AAX_HOST_OP(15)
    AAX_HOST_OP(16)
    AAX_HOST_OP(17)
    AAX_HOST_OP(18)
    AAX_HOST_OP(19)

protected:
    ~AAX_IACFPageTable2() = default;
};

#undef AAX_HOST_OP
