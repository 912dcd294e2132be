#include "AAX_CEffectParameters.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "AAX_Assert.h"
#include "AAX_Exception.h"
#include "AAX_HostWrappers.h"

namespace {
constexpr const char* kSourceFile = "..\\..\\source\\AAX_CEffectParameters";

// Runs a host-called body; nothing it throws reaches the host. Wrappers throw bare int32 codes.
template <class Body>
int32_t guarded(const char* label, Body&& body) noexcept
{
    return AAX_ResultFromCall(label, kACFResultUnexpected, [&]() -> int32_t {
        try {
            return body();
        } catch (int32_t code) {
            return code;
        }
    });
}

bool isNormalized(double value)
{
    return value >= 0.0 && value <= 1.0; // false for NaN
}

// The value kinds a parameter may carry, in the order the chunk prefers them.
enum class eKind { kNone, kFloat, kInt32, kBool, kDouble, kString };

eKind kindOf(const AAX_IParameter& parameter, float* f, int32_t* i, bool* b, double* d, AAX_CString* s)
{
    if (parameter.GetValueAsFloat(f))
        return eKind::kFloat;
    if (parameter.GetValueAsInt32(i))
        return eKind::kInt32;
    if (parameter.GetValueAsBool(b))
        return eKind::kBool;
    if (parameter.GetValueAsDouble(d))
        return eKind::kDouble;
    if (parameter.GetValueAsString(s))
        return eKind::kString;
    return eKind::kNone;
}
} // namespace

AAX_IParameter* AAX_CParameterRegistry::AddParameter(std::unique_ptr<AAX_IParameter> parameter)
{
    if (!parameter || fByID.count(parameter->Identifier()))
        return nullptr;
    AAX_IParameter* added = parameter.get();
    fParameters.push_back(std::move(parameter));
    fByID[added->Identifier()] = added;
    added->SetAutomationDelegate(fAutomation);
    return added;
}

AAX_IParameter* AAX_CParameterRegistry::GetParameterByID(const char* identifier) const
{
    if (!identifier)
        return nullptr;
    auto it = fByID.find(identifier);
    return it == fByID.end() ? nullptr : it->second;
}

int32_t AAX_CParameterRegistry::GetParameterIndex(const char* identifier) const
{
    if (!identifier)
        return -1;
    for (size_t i = 0; i < fParameters.size(); ++i)
        if (fParameters[i] && std::strcmp(fParameters[i]->Identifier(), identifier) == 0)
            return static_cast<int32_t>(i);
    return -1;
}

AAX_IParameter* AAX_CParameterRegistry::GetParameterByIndex(int32_t index) const
{
    if (index < 0 || index >= Count())
        return nullptr;
    return fParameters[static_cast<size_t>(index)].get();
}

void AAX_CParameterRegistry::RemoveAllParameters()
{
    fByID.clear();
    // Parameters unregister from the delegate as they go.
    auto parameters = std::move(fParameters);
    fParameters.clear();
    parameters.clear();
}

AAX_CEffectParameters::AAX_CEffectParameters() = default;

AAX_CEffectParameters::~AAX_CEffectParameters()
{
    // The parameters unregister through the delegate, which must still exist.
    fPacketDispatcher.Initialize(nullptr, nullptr);
    fRegistry.RemoveAllParameters();
    fRegistry.SetAutomationDelegate(nullptr);
}

int32_t AAX_CEffectParameters::InternalQueryInterface(const AAX_GUID& iid, void** out)
{
    if (out && (iid == IID_AAX_EffectParameters1 || iid == IID_AAX_EffectParameters2 || iid == IID_AAX_EffectParameters3 || iid == IID_AAX_EffectParameters4)) {
        *out = static_cast<AAX_IACFEffectParameters*>(this);
        AddRef();
        return 0;
    }
    return CACFUnknown::InternalQueryInterface(iid, out);
}

int32_t AAX_CEffectParameters::Initialize(IACFUnknown* hostController)
{
    return guarded("AAX_CEffectParameters::Initialize", [&]() -> int32_t {
        if (fController)
            Uninitialize(); // a second start replaces the first
        fController = std::make_unique<AAX_VController>(hostController);
        fAutomation = std::make_unique<AAX_VAutomationDelegate>(hostController);
        fTransport = std::make_unique<AAX_VTransport>(hostController);
        fRegistry.SetAutomationDelegate(fAutomation.get());
        fPacketDispatcher.Initialize(fController.get(), this);

        const int32_t result = InitializeEffect();
        if (result != AAX_SUCCESS)
            return result;

        AAX_CString bypass;
        GetMasterBypassParameter(&bypass);
        fFilteredIDs.insert(bypass.StdString());

        int32_t count = 0;
        GetNumberOfParameters(&count);
        if (count > 0) {
            mNumChunkedParameters = count - static_cast<int32_t>(fFilteredIDs.size());
            if (mNumChunkedParameters < 0)
                AAX_HostAssert(kSourceFile, 129, "mNumChunkedParameters >= 0", 1);
        }
        return AAX_SUCCESS;
    });
}

int32_t AAX_CEffectParameters::Uninitialize()
{
    fPacketDispatcher.Initialize(nullptr, nullptr);
    fRegistry.RemoveAllParameters();
    fRegistry.SetAutomationDelegate(nullptr);
    fController.reset();
    fAutomation.reset();
    fTransport.reset();
    return AAX_SUCCESS;
}

int32_t AAX_CEffectParameters::ReceiveNotification(int32_t type, const void* data, uint32_t size)
{
    if (type != kAAX_NotificationPreviewState)
        return AAX_SUCCESS;
    AAX_IParameter* preview = FindParameter(kAAX_PreviewID);
    if (!preview)
        return AAX_SUCCESS;
    if (!data)
        return AAX_ERROR_NULL_ARGUMENT;
    if (size < sizeof(int32_t))
        return AAX_ERROR_ARGUMENT_BUFFER_OVERFLOW;
    int32_t flag;
    std::memcpy(&flag, data, sizeof flag);
    preview->SetValueWithBool(flag != 0);
    return AAX_SUCCESS;
}

int32_t AAX_CEffectParameters::GetNumberOfParameters(int32_t* count) const
{
    if (!count)
        return AAX_ERROR_NULL_ARGUMENT;
    *count = fRegistry.Count();
    return AAX_SUCCESS;
}

int32_t AAX_CEffectParameters::GetMasterBypassParameter(AAX_IString* identifier) const
{
    if (!identifier)
        return AAX_ERROR_NULL_ARGUMENT;
    identifier->Set(FindParameter(kAAX_MasterBypassID) ? kAAX_MasterBypassID : "");
    return AAX_SUCCESS;
}

int32_t AAX_CEffectParameters::GetParameterIsAutomatable(const char* identifier, bool* automatable) const
{
    if (!automatable)
        return AAX_ERROR_NULL_ARGUMENT;
    *automatable = false;
    const AAX_IParameter* parameter = FindParameter(identifier);
    if (!parameter)
        return AAX_ERROR_INVALID_PARAMETER_ID;
    *automatable = parameter->Automatable();
    return AAX_SUCCESS;
}

int32_t AAX_CEffectParameters::GetParameterNumberOfSteps(const char* identifier, int32_t* steps) const
{
    const AAX_IParameter* parameter = FindParameter(identifier);
    if (!parameter)
        return AAX_ERROR_INVALID_PARAMETER_ID;
    if (!steps)
        return AAX_ERROR_NULL_ARGUMENT;
    const uint32_t count = parameter->GetNumberOfSteps();
    if (count > 0x7FFFFFFFu)
        return AAX_ERROR_SIGNED_INT_OVERFLOW;
    *steps = static_cast<int32_t>(count);
    return AAX_SUCCESS;
}

int32_t AAX_CEffectParameters::GetParameterName(const char* identifier, AAX_IString* name) const
{
    return guarded("AAX_CEffectParameters::GetParameterName", [&]() -> int32_t {
        if (name) {
            const AAX_IParameter* parameter = FindParameter(identifier);
            name->Set(parameter ? parameter->Name().Get() : "");
        }
        return AAX_SUCCESS;
    });
}

int32_t AAX_CEffectParameters::GetParameterNameOfLength(const char* identifier, AAX_IString* name, int32_t maxLength) const
{
    if (!name)
        return AAX_ERROR_INVALID_STRING_CONVERSION;
    return guarded("AAX_CEffectParameters::GetParameterNameOfLength", [&]() -> int32_t {
        const AAX_IParameter* parameter = FindParameter(identifier);
        if (!parameter) {
            name->Set("");
            return AAX_SUCCESS;
        }
        const std::string text = parameter->ShortenedName(maxLength).StdString().substr(0, 255);
        if (text.empty())
            return AAX_SUCCESS;
        // The longest line that fits; an earlier line wins a tie.
        bool kept = false;
        size_t longest = 0;
        for (size_t start = 0; start <= text.size();) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            const size_t length = end - start;
            if (length >= 1 && static_cast<int64_t>(length) <= maxLength && (!kept || length > longest)) {
                kept = true;
                longest = length;
                name->Set(text.substr(start, length).c_str());
            }
            start = end + 1;
        }
        if (!kept)
            name->Set(maxLength > 0 ? text.substr(0, static_cast<size_t>(maxLength)).c_str() : "");
        return AAX_SUCCESS;
    });
}

int32_t AAX_CEffectParameters::GetParameterDefaultNormalizedValue(const char* identifier, double* value) const
{
    const AAX_IParameter* parameter = FindParameter(identifier);
    if (!parameter)
        return AAX_ERROR_INVALID_PARAMETER_ID;
    if (!value)
        return AAX_ERROR_NULL_ARGUMENT;
    *value = parameter->GetNormalizedDefaultValue();
    return AAX_SUCCESS;
}

int32_t AAX_CEffectParameters::SetParameterDefaultNormalizedValue(const char* identifier, double value)
{
    AAX_IParameter* parameter = FindParameter(identifier);
    if (!parameter)
        return AAX_ERROR_INVALID_PARAMETER_ID;
    if (isNormalized(value))
        parameter->SetNormalizedDefaultValue(value);
    return AAX_SUCCESS;
}

int32_t AAX_CEffectParameters::GetParameterType(const char* identifier, int32_t* type) const
{
    const AAX_IParameter* parameter = FindParameter(identifier);
    if (!parameter)
        return AAX_ERROR_INVALID_PARAMETER_ID;
    if (!type)
        return AAX_ERROR_NULL_ARGUMENT;
    *type = parameter->GetType();
    return AAX_SUCCESS;
}

int32_t AAX_CEffectParameters::GetParameterOrientation(const char* identifier, int32_t* orientation) const
{
    const AAX_IParameter* parameter = FindParameter(identifier);
    if (!parameter)
        return AAX_ERROR_INVALID_PARAMETER_ID;
    if (!orientation)
        return AAX_ERROR_NULL_ARGUMENT;
    *orientation = parameter->GetOrientation();
    return AAX_SUCCESS;
}

int32_t AAX_CEffectParameters::GetParameter(const char* identifier, AAX_IParameter** parameter)
{
    if (!parameter)
        return AAX_ERROR_NULL_ARGUMENT;
    *parameter = FindParameter(identifier);
    return *parameter ? AAX_SUCCESS : AAX_ERROR_INVALID_PARAMETER_ID;
}

int32_t AAX_CEffectParameters::GetParameterIndex(const char* identifier, int32_t* index) const
{
    if (!index)
        return AAX_ERROR_NULL_ARGUMENT;
    *index = fRegistry.GetParameterIndex(identifier);
    return *index < 0 ? AAX_ERROR_INVALID_PARAMETER_ID : AAX_SUCCESS;
}

int32_t AAX_CEffectParameters::GetParameterIDFromIndex(int32_t index, AAX_IString* identifier) const
{
    if (!identifier)
        return AAX_ERROR_NULL_ARGUMENT;
    return guarded("AAX_CEffectParameters::GetParameterIDFromIndex", [&]() -> int32_t {
        const AAX_IParameter* parameter = fRegistry.GetParameterByIndex(index);
        identifier->Set(parameter ? parameter->Identifier() : "");
        return parameter ? AAX_SUCCESS : AAX_ERROR_INVALID_PARAMETER_ID;
    });
}

int32_t AAX_CEffectParameters::QueryParameterInfo(const char*, int32_t, int32_t* value) const
{
    if (value)
        *value = 0;
    return AAX_ERROR_UNIMPLEMENTED;
}

int32_t AAX_CEffectParameters::GetParameterValueFromString(const char* identifier, double* value, const AAX_IString& text) const
{
    return guarded("AAX_CEffectParameters::GetParameterValueFromString", [&]() -> int32_t {
        const AAX_IParameter* parameter = FindParameter(identifier);
        if (!parameter)
            return AAX_ERROR_INVALID_PARAMETER_ID;
        if (!value || !parameter->GetNormalizedValueFromString(AAX_CString(text), value))
            return AAX_ERROR_INVALID_STRING_CONVERSION;
        return AAX_SUCCESS;
    });
}

int32_t AAX_CEffectParameters::GetParameterStringFromValue(const char* identifier, double value, AAX_IString* text, int32_t maxLength) const
{
    return guarded("AAX_CEffectParameters::GetParameterStringFromValue", [&]() -> int32_t {
        const AAX_IParameter* parameter = FindParameter(identifier);
        if (!parameter)
            return AAX_ERROR_INVALID_PARAMETER_ID;
        AAX_CString result;
        if (!text || !isNormalized(value) || !parameter->GetStringFromNormalizedValueLimited(value, maxLength, result))
            return AAX_ERROR_INVALID_STRING_CONVERSION;
        text->AssignString(result);
        return AAX_SUCCESS;
    });
}

int32_t AAX_CEffectParameters::GetParameterValueString(const char* identifier, AAX_IString* text, int32_t maxLength) const
{
    return guarded("AAX_CEffectParameters::GetParameterValueString", [&]() -> int32_t {
        const AAX_IParameter* parameter = FindParameter(identifier);
        if (!parameter)
            return AAX_ERROR_INVALID_PARAMETER_ID;
        if (!text)
            return AAX_ERROR_NULL_ARGUMENT;
        AAX_CString result;
        if (parameter->GetValueStringLimited(maxLength, &result))
            text->AssignString(result);
        return AAX_SUCCESS;
    });
}

int32_t AAX_CEffectParameters::GetParameterNormalizedValue(const char* identifier, double* value) const
{
    const AAX_IParameter* parameter = FindParameter(identifier);
    if (!parameter)
        return AAX_ERROR_INVALID_PARAMETER_ID;
    if (!value)
        return AAX_ERROR_NULL_ARGUMENT;
    *value = parameter->GetNormalizedValue();
    return AAX_SUCCESS;
}

int32_t AAX_CEffectParameters::SetParameterNormalizedValue(const char* identifier, double value)
{
    AAX_IParameter* parameter = FindParameter(identifier);
    if (!parameter)
        return AAX_ERROR_INVALID_PARAMETER_ID;
    if (isNormalized(value))
        parameter->SetNormalizedValue(value);
    return AAX_SUCCESS;
}

int32_t AAX_CEffectParameters::SetParameterNormalizedRelative(const char* identifier, double delta)
{
    double value = 0.0;
    const int32_t result = GetParameterNormalizedValue(identifier, &value);
    if (result != AAX_SUCCESS)
        return result;
    if (!std::isfinite(delta) || !std::isfinite(value))
        return AAX_SUCCESS;
    return SetParameterNormalizedValue(identifier, std::clamp(value + delta, 0.0, 1.0));
}

int32_t AAX_CEffectParameters::TouchParameter(const char* identifier)
{
    AAX_IParameter* parameter = FindParameter(identifier);
    if (!parameter)
        return AAX_ERROR_INVALID_PARAMETER_ID;
    parameter->Touch();
    return AAX_SUCCESS;
}

int32_t AAX_CEffectParameters::ReleaseParameter(const char* identifier)
{
    AAX_IParameter* parameter = FindParameter(identifier);
    if (!parameter)
        return AAX_ERROR_INVALID_PARAMETER_ID;
    parameter->Release();
    return AAX_SUCCESS;
}

int32_t AAX_CEffectParameters::UpdateParameterNormalizedValue(const char* identifier, double value, int32_t)
{
    AAX_IParameter* parameter = FindParameter(identifier);
    if (!parameter)
        return AAX_ERROR_INVALID_PARAMETER_ID;
    if (!isNormalized(value))
        return AAX_SUCCESS;
    const double before = parameter->GetNormalizedValue();
    parameter->UpdateNormalizedValue(value);
    const int32_t result = fPacketDispatcher.SetDirty(identifier);
    if (!(before == value))
        ++fChangeCount;
    return result;
}

int32_t AAX_CEffectParameters::UpdateParameterNormalizedRelative(const char* identifier, double delta)
{
    double value = 0.0;
    const int32_t result = GetParameterNormalizedValue(identifier, &value);
    if (result != AAX_SUCCESS)
        return result;
    if (!std::isfinite(delta) || !std::isfinite(value))
        return AAX_SUCCESS;
    return UpdateParameterNormalizedValue(identifier, std::clamp(value + delta, 0.0, 1.0), 0);
}

int32_t AAX_CEffectParameters::DispatchParameterPackets()
{
    return fPacketDispatcher.Dispatch();
}

int32_t AAX_CEffectParameters::InitializeDataField(uint32_t, void* data, uint32_t size)
{
    if (size == 0)
        return AAX_SUCCESS;
    if (!data)
        return AAX_ERROR_NULL_ARGUMENT;
    std::memset(data, 0, size);
    return AAX_SUCCESS;
}

int32_t AAX_CEffectParameters::GetNumberOfChunks(int32_t* count) const
{
    if (!count)
        return AAX_ERROR_NULL_ARGUMENT;
    *count = 1;
    return AAX_SUCCESS;
}

int32_t AAX_CEffectParameters::GetChunkIDFromIndex(int32_t index, AAX_CTypeID* chunkID) const
{
    if (!chunkID)
        return AAX_ERROR_NULL_ARGUMENT;
    if (index != 0) {
        *chunkID = 0;
        return AAX_ERROR_INVALID_CHUNK_INDEX;
    }
    *chunkID = kAAX_ControlsChunkID;
    return AAX_SUCCESS;
}

void AAX_CEffectParameters::BuildChunkData()
{
    fChunkParser.Clear();
    for (int32_t i = 0; i < fRegistry.Count(); ++i) {
        const AAX_IParameter* parameter = fRegistry.GetParameterByIndex(i);
        if (!parameter) {
            AAX_HostAssert(kSourceFile, 816, "NULL != parameter", 1);
            continue;
        }
        const char* identifier = parameter->Identifier();
        if (fFilteredIDs.count(identifier))
            continue;
        float f = 0;
        int32_t n = 0;
        bool b = false;
        double d = 0;
        AAX_CString s;
        switch (kindOf(*parameter, &f, &n, &b, &d, &s)) {
        case eKind::kFloat:
            fChunkParser.AddDouble(identifier, static_cast<double>(f));
            break;
        case eKind::kInt32:
            fChunkParser.AddInt32(identifier, n);
            break;
        case eKind::kBool:
            fChunkParser.AddInt32(identifier, b ? 1 : 0);
            break;
        case eKind::kDouble:
            fChunkParser.AddDouble(identifier, d);
            break;
        case eKind::kString:
            fChunkParser.AddString(identifier, s);
            break;
        case eKind::kNone:
            break;
        }
    }
}

int32_t AAX_CEffectParameters::GetChunkSize(AAX_CTypeID chunkID, uint32_t* size)
{
    if (!size)
        return AAX_ERROR_NULL_ARGUMENT;
    if (chunkID != kAAX_ControlsChunkID) {
        *size = 0;
        return AAX_ERROR_INVALID_CHUNK_ID;
    }
    return guarded("AAX_CEffectParameters::GetChunkSize", [&]() -> int32_t {
        BuildChunkData();
        const int32_t bytes = fChunkParser.GetChunkDataSize();
        fLastChunkSize = bytes;
        if (bytes < 0 || !fChunkCapture.Capture(fChunkParser)) {
            fChunkCapture.Drop();
            return AAX_ERROR_INCORRECT_CHUNK_SIZE;
        }
        *size = static_cast<uint32_t>(bytes);
        return AAX_SUCCESS;
    });
}

int32_t AAX_CEffectParameters::GetChunk(AAX_CTypeID chunkID, AAX_PlugInChunk* chunk)
{
    if (chunkID != kAAX_ControlsChunkID)
        return AAX_ERROR_INVALID_CHUNK_ID;
    if (!chunk)
        return AAX_ERROR_NULL_ARGUMENT;
    return guarded("AAX_CEffectParameters::GetChunk", [&]() -> int32_t {
        BuildChunkData();
        if (fLastChunkSize == 0)
            return AAX_ERROR_INCORRECT_CHUNK_SIZE;
        // Only the bytes whose size the host was told are ever written.
        const int32_t result = fChunkCapture.CopyTo(chunkID, chunk, fChunkParser.GetChunkDataSize());
        if (result != AAX_SUCCESS)
            return result;
        chunk->fVersion = fChunkParser.GetChunkVersion();
        std::memset(chunk->fName, 0, sizeof chunk->fName);
        std::strncpy(chunk->fName, kAAX_ControlsChunkName, sizeof chunk->fName - 1);
        return AAX_SUCCESS;
    });
}

int32_t AAX_CEffectParameters::SetChunk(AAX_CTypeID chunkID, const AAX_PlugInChunk* chunk)
{
    if (chunkID != kAAX_ControlsChunkID)
        return AAX_ERROR_INVALID_CHUNK_ID;
    if (!chunk)
        return AAX_ERROR_NULL_ARGUMENT;
    return guarded("AAX_CEffectParameters::SetChunk", [&]() -> int32_t {
        fChunkParser.LoadChunk(chunk);
        for (int32_t i = 0; i < fRegistry.Count(); ++i) {
            AAX_IParameter* parameter = fRegistry.GetParameterByIndex(i);
            if (!parameter || fFilteredIDs.count(parameter->Identifier()))
                continue;
            const char* identifier = parameter->Identifier();
            float f = 0;
            int32_t n = 0;
            bool b = false;
            double d = 0;
            AAX_CString s;
            switch (kindOf(*parameter, &f, &n, &b, &d, &s)) {
            case eKind::kFloat:
                if (fChunkParser.FindDouble(identifier, &d))
                    parameter->SetValueWithFloat(static_cast<float>(d));
                break;
            case eKind::kInt32:
                if (fChunkParser.FindInt32(identifier, &n))
                    parameter->SetValueWithInt32(n);
                break;
            case eKind::kBool:
                if (fChunkParser.FindInt32(identifier, &n))
                    parameter->SetValueWithBool(n != 0);
                break;
            case eKind::kDouble:
                if (fChunkParser.FindDouble(identifier, &d))
                    parameter->SetValueWithDouble(d);
                break;
            case eKind::kString:
                if (fChunkParser.FindString(identifier, &s))
                    parameter->SetValueWithString(s);
                break;
            case eKind::kNone:
                break;
            }
        }
        return AAX_SUCCESS;
    });
}

int32_t AAX_CEffectParameters::CompareChunkWithState(const AAX_PlugInChunk* chunk, bool* equal)
{
    if (!chunk || !equal)
        return AAX_ERROR_NULL_ARGUMENT;
    if (chunk->fChunkID != kAAX_ControlsChunkID) {
        *equal = true;
        return AAX_SUCCESS;
    }
    *equal = false;
    return guarded("AAX_CEffectParameters::CompareChunkWithState", [&]() -> int32_t {
        fChunkParser.LoadChunk(chunk);
        for (int32_t i = 0; i < fRegistry.Count(); ++i) {
            const AAX_IParameter* parameter = fRegistry.GetParameterByIndex(i);
            if (!parameter) {
                AAX_HostAssert(kSourceFile, 668, "NULL != parameter", 1);
                continue;
            }
            const char* identifier = parameter->Identifier();
            if (fFilteredIDs.count(identifier))
                continue;
            float f = 0;
            int32_t n = 0;
            bool b = false;
            double d = 0;
            AAX_CString s;
            double storedDouble = 0;
            int32_t storedInt = 0;
            AAX_CString storedText;
            bool same = true;
            switch (kindOf(*parameter, &f, &n, &b, &d, &s)) {
            case eKind::kFloat:
                same = fChunkParser.FindDouble(identifier, &storedDouble) && static_cast<float>(storedDouble) == f;
                break;
            case eKind::kInt32:
                same = fChunkParser.FindInt32(identifier, &storedInt) && storedInt == n;
                break;
            case eKind::kBool:
                same = fChunkParser.FindInt32(identifier, &storedInt) && (storedInt != 0) == b;
                break;
            case eKind::kDouble:
                same = fChunkParser.FindDouble(identifier, &storedDouble) && static_cast<float>(storedDouble) == static_cast<float>(d);
                break;
            case eKind::kString:
                same = fChunkParser.FindString(identifier, &storedText) && storedText.Equals(s);
                break;
            case eKind::kNone:
                break;
            }
            if (!same)
                return AAX_SUCCESS;
        }
        *equal = true;
        return AAX_SUCCESS;
    });
}

int32_t AAX_CEffectParameters::GetChangeCount(int32_t* count) const
{
    if (count && fChangeCount >= 0)
        *count = fChangeCount;
    return AAX_SUCCESS;
}

int32_t AAX_CEffectParameters::Reserved42(int32_t, int32_t, int32_t, int32_t, int32_t* out)
{
    if (out)
        *out = 0;
    return AAX_SUCCESS;
}

int32_t AAX_CEffectParameters::UpdatePageTable(uint32_t tableType, int32_t pageSize, IACFUnknown*, IACFUnknown* pageTable)
{
    if (!pageTable)
        return AAX_SUCCESS;
    return guarded("AAX_CEffectParameters::UpdatePageTable", [&]() -> int32_t {
        AAX_VPageTable table(pageTable);
        if (!table.HasInterface1())
            return AAX_SUCCESS;
        return CustomizePageTable(tableType, pageSize, table);
    });
}

int32_t AAX_CEffectParameters::CustomizePageTable(uint32_t, int32_t, AAX_VPageTable&)
{
    return AAX_ERROR_UNIMPLEMENTED;
}
