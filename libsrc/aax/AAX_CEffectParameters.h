// The base of the per-instance object through which the host reads and changes parameters,
// saves and restores state and sends notifications. A derived class creates its parameters in
// InitializeEffect and may override any operation.
//
// Normalised values from the host that are not finite or lie outside 0..1 are ignored. Data the
// host hands over is read and written only inside the size it states.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "AAX_CChunkCapture.h"
#include "AAX_CChunkDataParser.h"
#include "AAX_CPacketDispatcher.h"
#include "AAX_CUnknownFace.h"
#include "AAX_IACFEffectParameters.h"
#include "AAX_IParameter.h"

class AAX_IAutomationDelegate;
class AAX_VAutomationDelegate;
class AAX_VController;
class AAX_VPageTable;
class AAX_VTransport;

// Every parameter of one effect, in the order added; owns them.
class AAX_CParameterRegistry {
public:
    AAX_CParameterRegistry() = default;
    AAX_CParameterRegistry(const AAX_CParameterRegistry&) = delete;
    AAX_CParameterRegistry& operator=(const AAX_CParameterRegistry&) = delete;
    ~AAX_CParameterRegistry() { RemoveAllParameters(); }

    // The delegate parameters added from now on receive.
    void SetAutomationDelegate(AAX_IAutomationDelegate* delegate) { fAutomation = delegate; }
    // The registered parameter; null (and the parameter deleted) for null or an identifier
    // already taken.
    AAX_IParameter* AddParameter(std::unique_ptr<AAX_IParameter> parameter);
    AAX_IParameter* GetParameterByID(const char* identifier) const;
    // Insertion position; -1 when absent.
    int32_t GetParameterIndex(const char* identifier) const;
    AAX_IParameter* GetParameterByIndex(int32_t index) const;
    int32_t Count() const { return static_cast<int32_t>(fParameters.size()); }
    void RemoveAllParameters();

private:
    AAX_IAutomationDelegate* fAutomation = nullptr;
    std::vector<std::unique_ptr<AAX_IParameter>> fParameters;
    std::map<std::string, AAX_IParameter*> fByID;
};

constexpr const char* kAAX_MasterBypassID = "MasterBypassID";
constexpr const char* kAAX_PreviewID = "PreviewID";
// Notification: the host starts or stops previewing; its data is an int32 flag.
constexpr int32_t kAAX_NotificationPreviewState = 0x41535076;

class AAX_CEffectParameters : public AAX_CUnknownFace<AAX_IACFEffectParameters>, public AAX_IParameterSource {
public:
    AAX_CEffectParameters();
    ~AAX_CEffectParameters() override;

    int32_t InternalQueryInterface(const AAX_GUID& iid, void** out) override;

    int32_t Initialize(IACFUnknown* hostController) override;
    int32_t Uninitialize() override;
    int32_t ReceiveNotification(int32_t type, const void* data, uint32_t size) override;
    int32_t GetNumberOfParameters(int32_t* count) const override;
    int32_t GetMasterBypassParameter(AAX_IString* identifier) const override;
    int32_t GetParameterIsAutomatable(const char* identifier, bool* automatable) const override;
    int32_t GetParameterNumberOfSteps(const char* identifier, int32_t* steps) const override;
    int32_t GetParameterName(const char* identifier, AAX_IString* name) const override;
    int32_t GetParameterNameOfLength(const char* identifier, AAX_IString* name, int32_t maxLength) const override;
    int32_t GetParameterDefaultNormalizedValue(const char* identifier, double* value) const override;
    int32_t SetParameterDefaultNormalizedValue(const char* identifier, double value) override;
    int32_t GetParameterType(const char* identifier, int32_t* type) const override;
    int32_t GetParameterOrientation(const char* identifier, int32_t* orientation) const override;
    int32_t GetParameter(const char* identifier, AAX_IParameter** parameter) override;
    int32_t GetParameterIndex(const char* identifier, int32_t* index) const override;
    int32_t GetParameterIDFromIndex(int32_t index, AAX_IString* identifier) const override;
    int32_t QueryParameterInfo(const char* identifier, int32_t selector, int32_t* value) const override;
    int32_t GetParameterValueFromString(const char* identifier, double* value, const AAX_IString& text) const override;
    int32_t GetParameterStringFromValue(const char* identifier, double value, AAX_IString* text, int32_t maxLength) const override;
    int32_t GetParameterValueString(const char* identifier, AAX_IString* text, int32_t maxLength) const override;
    int32_t GetParameterNormalizedValue(const char* identifier, double* value) const override;
    int32_t SetParameterNormalizedValue(const char* identifier, double value) override;
    int32_t SetParameterNormalizedRelative(const char* identifier, double delta) override;
    int32_t TouchParameter(const char* identifier) override;
    int32_t ReleaseParameter(const char* identifier) override;
    int32_t Reserved28() override { return AAX_SUCCESS; }
    int32_t UpdateParameterNormalizedValue(const char* identifier, double value, int32_t source) override;
    int32_t UpdateParameterNormalizedRelative(const char* identifier, double delta) override;
    int32_t DispatchParameterPackets() override;
    int32_t InitializeDataField(uint32_t field, void* data, uint32_t size) override;
    int32_t GetNumberOfChunks(int32_t* count) const override;
    int32_t GetChunkIDFromIndex(int32_t index, AAX_CTypeID* chunkID) const override;
    int32_t GetChunkSize(AAX_CTypeID chunkID, uint32_t* size) override;
    int32_t GetChunk(AAX_CTypeID chunkID, AAX_PlugInChunk* chunk) override;
    int32_t SetChunk(AAX_CTypeID chunkID, const AAX_PlugInChunk* chunk) override;
    int32_t CompareChunkWithState(const AAX_PlugInChunk* chunk, bool* equal) override;
    int32_t GetChangeCount(int32_t* count) const override;
    int32_t Reserved40() override { return AAX_SUCCESS; }
    int32_t Reserved41() override { return AAX_ERROR_UNIMPLEMENTED; }
    int32_t Reserved42(int32_t, int32_t, int32_t, int32_t, int32_t* out) override;
    int32_t Reserved43() override { return AAX_SUCCESS; }
    int32_t Reserved44() override { return AAX_SUCCESS; }
    int32_t Reserved45() override { return AAX_ERROR_UNIMPLEMENTED; }
    int32_t Reserved46() override { return AAX_SUCCESS; }
    int32_t Reserved47() override { return AAX_SUCCESS; }
    int32_t Reserved48() override { return AAX_ERROR_UNIMPLEMENTED; }
    int32_t Reserved49() override { return AAX_ERROR_UNIMPLEMENTED; }
    int32_t UpdatePageTable(uint32_t tableType, int32_t pageSize, IACFUnknown* hostUnknown, IACFUnknown* pageTable) override;

    virtual int32_t CustomizePageTable(uint32_t tableType, int32_t pageSize, AAX_VPageTable& table);
    // The derived class's own start: parameters are created here.
    virtual int32_t InitializeEffect() { return AAX_SUCCESS; }

    AAX_VController* Controller() const { return fController.get(); }
    AAX_VTransport* Transport() const { return fTransport.get(); }

protected:
    // The registered parameter, or null.
    AAX_IParameter* FindParameter(const char* identifier) const { return fRegistry.GetParameterByID(identifier); }
    // Fills the controls chunk's records from the parameters.
    void BuildChunkData();

    int32_t fChangeCount = 0;
    int32_t fLastChunkSize = 0;
    AAX_CChunkDataParser fChunkParser;
    int32_t mNumChunkedParameters = 0;
    AAX_CPacketDispatcher fPacketDispatcher;
    AAX_CParameterRegistry fRegistry;
    // Parameters left out of the controls chunk.
    std::set<std::string> fFilteredIDs;

private:
    // The controls chunk as its size was reported.
    AAX_CChunkCapture fChunkCapture{kAAX_ControlsChunkID};
    std::unique_ptr<AAX_VController> fController;
    std::unique_ptr<AAX_VTransport> fTransport;
    std::unique_ptr<AAX_VAutomationDelegate> fAutomation;
};
