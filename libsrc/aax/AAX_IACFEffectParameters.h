// The effect-parameters face the host calls, one object per plug-in instance, and the GUI
// face. Crosses the host boundary: no destructor, fixed-width types, no overloads. Slots the
// plug-in gives no meaning are named Reserved<slot>.
#pragma once

#include <cstdint>

#include "AAX_IACFHostInterfaces.h"
#include "AAX_PlugInChunk.h"

// Declared only, since the faces below use these types through pointers and references.
class AAX_IString;
class AAX_IParameter;

// The four versions of the effect-parameters interface, all answered by one face.
constexpr AAX_GUID IID_AAX_EffectParameters1 = AAX_GUIDFromText("964E333D-334C-533F-C2C7-3834C3C23E3E");
// Interface identity is the whole 128-bit value. Changing a digit makes the host's query for that
// version fail to match, even though the code still compiles.
constexpr AAX_GUID IID_AAX_EffectParameters2 = AAX_GUIDFromText("F1F47D06-308F-4CC5-9C7C-50A83F8AB813");
constexpr AAX_GUID IID_AAX_EffectParameters3 = AAX_GUIDFromText("D2540E9D-9163-42BB-A6FD-81E10EA32498");
constexpr AAX_GUID IID_AAX_EffectParameters4 = AAX_GUIDFromText("2E485536-31A3-4697-9C16-E59BF6B28A41");
constexpr AAX_GUID IID_AAX_EffectGUI = AAX_GUIDFromText("964E323D-424C-5E1A-2227-282423222E1E");

// The order of declarations is the binary contract, because the host calls by slot position. The
// three IACFUnknown methods take slots 0 to 2, so Initialize is slot 3 and UpdatePageTable, the
// last, is slot 50. Inserting, removing or reordering a method sends later host calls to the wrong
// function. Results are int32 codes and values come back through pointers.
class AAX_IACFEffectParameters : public IACFUnknown {
public:
    // The controller arrives as a bare IACFUnknown, the type AAX_VController's constructor takes,
    // so its versions have to be found by query.
    virtual int32_t Initialize(IACFUnknown* hostController) = 0;
    virtual int32_t Uninitialize() = 0;
    // The payload is untyped: type tells how to read it and size bounds it.
    virtual int32_t ReceiveNotification(int32_t type, const void* data, uint32_t size) = 0;
    virtual int32_t GetNumberOfParameters(int32_t* count) const = 0;
    virtual int32_t GetMasterBypassParameter(AAX_IString* identifier) const = 0;
    virtual int32_t GetParameterIsAutomatable(const char* identifier, bool* automatable) const = 0;
    virtual int32_t GetParameterNumberOfSteps(const char* identifier, int32_t* steps) const = 0;
    virtual int32_t GetParameterName(const char* identifier, AAX_IString* name) const = 0;
    virtual int32_t GetParameterNameOfLength(const char* identifier, AAX_IString* name, int32_t maxLength) const = 0;
    // Normalized values run from 0.0 to 1.0 in AAX, whatever the parameter's real range.
    virtual int32_t GetParameterDefaultNormalizedValue(const char* identifier, double* value) const = 0;
    virtual int32_t SetParameterDefaultNormalizedValue(const char* identifier, double value) = 0;
    virtual int32_t GetParameterType(const char* identifier, int32_t* type) const = 0;
    virtual int32_t GetParameterOrientation(const char* identifier, int32_t* orientation) const = 0;
    // Hands out the parameter object itself rather than a copy of its value, which is why this
    // getter is not const.
    virtual int32_t GetParameter(const char* identifier, AAX_IParameter** parameter) = 0;
    virtual int32_t GetParameterIndex(const char* identifier, int32_t* index) const = 0;
    virtual int32_t GetParameterIDFromIndex(int32_t index, AAX_IString* identifier) const = 0;
    virtual int32_t QueryParameterInfo(const char* identifier, int32_t selector, int32_t* value) const = 0;
    virtual int32_t GetParameterValueFromString(const char* identifier, double* value, const AAX_IString& text) const = 0;
    virtual int32_t GetParameterStringFromValue(const char* identifier, double value, AAX_IString* text, int32_t maxLength) const = 0;
    virtual int32_t GetParameterValueString(const char* identifier, AAX_IString* text, int32_t maxLength) const = 0;
    virtual int32_t GetParameterNormalizedValue(const char* identifier, double* value) const = 0;
    // In AAX a set is a request: it goes to the host's automation, as through RequestValueChange,
    // and the accepted value comes back in UpdateParameterNormalizedValue.
    virtual int32_t SetParameterNormalizedValue(const char* identifier, double value) = 0;
    virtual int32_t SetParameterNormalizedRelative(const char* identifier, double delta) = 0;
    virtual int32_t TouchParameter(const char* identifier) = 0;
    virtual int32_t ReleaseParameter(const char* identifier) = 0;
    // Keeps its place so that the next method stays at slot 29.
    virtual int32_t Reserved28() = 0;
    virtual int32_t UpdateParameterNormalizedValue(const char* identifier, double value, int32_t source) = 0;
    virtual int32_t UpdateParameterNormalizedRelative(const char* identifier, double delta) = 0;
    // Separate from the updates, so several changed parameters can be sent on together.
    virtual int32_t DispatchParameterPackets() = 0;
    virtual int32_t InitializeDataField(uint32_t field, void* data, uint32_t size) = 0;
    virtual int32_t GetNumberOfChunks(int32_t* count) const = 0;
    virtual int32_t GetChunkIDFromIndex(int32_t index, AAX_CTypeID* chunkID) const = 0;
    // Comes before GetChunk in the host's sequence: the host makes room for the chunk from this
    // size, so the two must agree for the same chunkID.
    virtual int32_t GetChunkSize(AAX_CTypeID chunkID, uint32_t* size) = 0;
    virtual int32_t GetChunk(AAX_CTypeID chunkID, AAX_PlugInChunk* chunk) = 0;
    virtual int32_t SetChunk(AAX_CTypeID chunkID, const AAX_PlugInChunk* chunk) = 0;
    virtual int32_t CompareChunkWithState(const AAX_PlugInChunk* chunk, bool* equal) = 0;
    virtual int32_t GetChangeCount(int32_t* count) const = 0;
    virtual int32_t Reserved40() = 0;
    virtual int32_t Reserved41() = 0;
    // The only Reserved slot of this face with parameters. They must stay even if unused, because
    // the host passes them and may read out.
    virtual int32_t Reserved42(int32_t a, int32_t b, int32_t c, int32_t d, int32_t* out) = 0;
    virtual int32_t Reserved43() = 0;
    virtual int32_t Reserved44() = 0;
    virtual int32_t Reserved45() = 0;
    virtual int32_t Reserved46() = 0;
    virtual int32_t Reserved47() = 0;
    virtual int32_t Reserved48() = 0;
    virtual int32_t Reserved49() = 0;
    // Both objects come as IACFUnknown; pageTable has the type AAX_VPageTable's constructor takes.
    virtual int32_t UpdatePageTable(uint32_t tableType, int32_t pageSize, IACFUnknown* hostUnknown, IACFUnknown* pageTable) = 0;

protected:
    // Protected and not virtual: deleting through the interface does not compile, so lifetime goes
    // through the reference count, and no destructor entry shifts the slots.
    ~AAX_IACFEffectParameters() = default;
};

// The same slot rule applies with its own numbering: Initialize is slot 3, ParameterUpdated slot
// 10 and Reserved12 the last.
class AAX_IACFEffectGUI : public IACFUnknown {
public:
    virtual int32_t Initialize(IACFUnknown* hostController) = 0;
    virtual int32_t Uninitialize() = 0;
    virtual int32_t Reserved5() = 0;
    // Takes the object that AAX_VViewContainer can wrap, again as a bare IACFUnknown.
    virtual int32_t SetViewContainer(IACFUnknown* container) = 0;
    virtual int32_t GetViewSize(AAX_Point* size) const = 0;
    virtual int32_t Reserved8() = 0;
    virtual int32_t Reserved9() = 0;
    virtual int32_t ParameterUpdated(const char* identifier) = 0;
    virtual int32_t Reserved11() = 0;
    virtual int32_t Reserved12() = 0;

protected:
    // Hidden for the same reason as in the parameters face.
    ~AAX_IACFEffectGUI() = default;
};
