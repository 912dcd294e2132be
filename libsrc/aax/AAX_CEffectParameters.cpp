/*
 * Answers the host's questions about an effect's parameters and saves, restores and compares their
 * state. AAX_CParameterRegistry owns the parameters; nearly every host call looks one up there by
 * identifier and passes the work on to it through small templates that settle the error codes.
 * State travels through the one fChunkParser: BuildChunkData fills it from the parameters,
 * loadControls fills it from a host chunk, so each use replaces the records of the last. The host
 * has to ask GetChunkSize before GetChunk, because the first captures the chunk that the second
 * copies out. Initialize creates the host wrappers, then the parameters, then starts the packet
 * dispatcher, and Uninitialize takes these down with the parameters gone before the automation
 * delegate.
 */
#include "AAX_CEffectParameters.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "AAX_Assert.h"
#include "AAX_HostWrappers.h"

namespace {
constexpr const char* kSourceFile = "..\\..\\source\\AAX_CEffectParameters";

// The common gate for values from the host: both ends, 0.0 and 1.0, are accepted.
bool isNormalized(double value)
{
    return value >= 0.0 && value <= 1.0; // false for NaN
}

// A parameter's value in the first kind it supports, in the order the chunk prefers them.
struct sParameterValue {
    enum class eKind { kNone, kFloat, kInt32, kBool, kDouble, kString };
    // Asks the parameter for each kind in turn and stops at the first it grants, so one that
    // answers both int32 and bool counts as int32. Saving, restoring and comparing all rely on
    // this order. Moving int32 ahead of float, say, would make a parameter that answers both look
    // for an int32 record where chunks already saved hold a double.
    explicit sParameterValue(const AAX_IParameter& parameter)
    {
        if (parameter.GetValueAsFloat(&f))
            kind = eKind::kFloat;
        else if (parameter.GetValueAsInt32(&n))
            kind = eKind::kInt32;
        else if (parameter.GetValueAsBool(&b))
            kind = eKind::kBool;
        else if (parameter.GetValueAsDouble(&d))
            kind = eKind::kDouble;
        else if (parameter.GetValueAsString(&s))
            kind = eKind::kString;
    }
    // Stays kNone when the parameter grants none of the five kinds; it then writes no record, is
    // not changed by SetChunk and does not count as a difference in CompareChunkWithState.
    eKind kind = eKind::kNone;
    // Of the five values below, only the one that kind names is meaningful.
    float f = 0;
    int32_t n = 0;
    bool b = false;
    double d = 0;
    AAX_CString s;
};
using eKind = sParameterValue::eKind;

// Visits the parameters that travel in the controls chunk until visit answers false; a missing
// parameter is reported to the host at assertLine (0: silently skipped).
template <class Visit>
void forEachChunked(const AAX_CParameterRegistry& registry, const std::set<std::string>& filtered, int32_t assertLine, Visit&& visit)
{
    for (int32_t i = 0; i < registry.Count(); ++i) {
        AAX_IParameter* parameter = registry.GetParameterByIndex(i);
        if (!parameter) {
            if (assertLine)
                AAX_HostAssert(kSourceFile, assertLine, "NULL != parameter", 1);
            continue;
        }
        // Saving, loading and comparing share this test, so a filtered parameter is absent from
        // all three alike.
        if (filtered.count(parameter->Identifier()))
            continue;
        if (!visit(*parameter))
            return;
    }
}

// A controls record takes at most 44 bytes (a 31-character key and a double), a text record its
// text besides: a chunk far beyond what the parameters can write is damaged, not read.
constexpr int64_t kMaxRecordBytes = 64;
constexpr int64_t kMaxTextRecordBytes = 4096;

// The upper limit for a chunk of this effect, worked out from its present parameters. Two numeric
// parameters and one text parameter give 4 + 64 + 64 + 4096 = 4228 bytes; a chunk of 4229 is
// refused.
int64_t maxControlsBytes(const AAX_CParameterRegistry& registry, const std::set<std::string>& filtered)
{
    int64_t bytes = 4;
    forEachChunked(registry, filtered, 0, [&](const AAX_IParameter& parameter) {
        bytes += sParameterValue(parameter).kind == eKind::kString ? kMaxTextRecordBytes : kMaxRecordBytes;
        return true;
    });
    return bytes;
}

// Reads a controls chunk keeping only the first record of each chunked parameter, each key
// looked up once; false (and no records) for a chunk too large to be one of ours.
bool loadControls(AAX_CChunkDataParser& parser, const AAX_CParameterRegistry& registry,
    const std::set<std::string>& filtered, const AAX_PlugInChunk* chunk)
{
    if (chunk->fSize > maxControlsBytes(registry, filtered)) {
        // Drops whatever an earlier build or load left, so that a refused chunk cannot be answered
        // from old records.
        parser.Clear();
        return false;
    }
    std::set<std::string> taken;
    parser.LoadChunk(chunk, [&](const char* key) {
        // The order of the tests matters. The registry lookup turns away a null or unknown key
        // before a std::string is made from it, and the insertion comes last so that only accepted
        // keys are remembered. A second record with the same key fails the insertion and is
        // dropped.
        return registry.GetParameterByID(key) && !filtered.count(key) && taken.insert(key).second;
    });
    return true;
}

// The parameter's answer in out: -20001 for an unregistered identifier, -20044 without out.
template <class Out, class Get>
int32_t readParameter(const AAX_IParameter* parameter, Out* out, Get&& get)
{
    // The identifier is judged before the output pointer, so a call wrong in both ways gets
    // -20001.
    if (!parameter)
        return AAX_ERROR_INVALID_PARAMETER_ID;
    if (!out)
        return AAX_ERROR_NULL_ARGUMENT;
    *out = get(*parameter);
    return AAX_SUCCESS;
}

// Success means only that the parameter exists, whatever act did with it. Setting a registered
// parameter to 1.5 therefore answers AAX_SUCCESS and changes nothing.
template <class Act>
int32_t onParameter(AAX_IParameter* parameter, Act&& act)
{
    if (!parameter)
        return AAX_ERROR_INVALID_PARAMETER_ID;
    act(*parameter);
    return AAX_SUCCESS;
}

// Applies the current value plus delta, kept inside 0..1; a delta that is not finite is ignored.
template <class Apply>
int32_t relativeChange(const AAX_CEffectParameters& effect, const char* identifier, double delta, Apply&& apply)
{
    // The current value is read through the virtual getter, so a derived class that overrides it
    // also governs relative changes. A failed read, such as an unknown identifier, is returned
    // before anything is applied.
    double value = 0.0;
    const int32_t result = effect.GetParameterNormalizedValue(identifier, &value);
    if (result != AAX_SUCCESS)
        return result;
    // Has to precede the clamp: std::clamp hands a NaN back unchanged and would turn an infinite
    // delta into a jump to 0 or 1.
    if (!std::isfinite(delta) || !std::isfinite(value))
        return AAX_SUCCESS;
    // From 0.9 a delta of 0.25 gives 1.0 rather than 1.15, and from 0.5 a delta of -0.75 gives
    // 0.0.
    return apply(std::clamp(value + delta, 0.0, 1.0));
}
} // namespace

AAX_IParameter* AAX_CParameterRegistry::AddParameter(std::unique_ptr<AAX_IParameter> parameter)
{
    // Checked before anything is stored, so a refused parameter leaves both containers as they
    // were and is deleted when the argument goes out of scope.
    if (!parameter || fByID.count(parameter->Identifier()))
        return nullptr;
    // Taken before the move empties the unique_ptr. The pointer stays valid while the vector
    // grows, since only the owning pointers move and not the parameter itself; the map depends on
    // that.
    AAX_IParameter* added = parameter.get();
    fParameters.push_back(std::move(parameter));
    fByID[added->Identifier()] = added;
    // Initialize hands the registry its delegate before it calls InitializeEffect, so parameters
    // created there receive it at this point.
    added->SetAutomationDelegate(fAutomation);
    return added;
}

AAX_IParameter* AAX_CParameterRegistry::GetParameterByID(const char* identifier) const
{
    // The lookup below builds a std::string from the identifier, which must not be done from null.
    // FindParameter relies on this, so methods that go through it may pass on a null identifier
    // and treat it as unknown.
    if (!identifier)
        return nullptr;
    auto it = fByID.find(identifier);
    return it == fByID.end() ? nullptr : it->second;
}

int32_t AAX_CParameterRegistry::GetParameterIndex(const char* identifier) const
{
    if (!identifier)
        return -1;
    // A linear search, because the map holds no positions; the result is the index that
    // GetParameterByIndex accepts.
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
    // The map's pointers do not own anything, so they go first; a lookup made while the parameters
    // are being destroyed finds nothing instead of a dying object.
    fByID.clear();
    // Parameters unregister from the delegate as they go.
    auto parameters = std::move(fParameters);
    // The registry is already empty when the destructors run on the next line, so code they call
    // back into sees a count of 0.
    fParameters.clear();
    parameters.clear();
}

AAX_CEffectParameters::AAX_CEffectParameters() = default;

AAX_CEffectParameters::~AAX_CEffectParameters()
{
    // The parameters unregister through the delegate, which must still exist.
    fPacketDispatcher.Initialize(nullptr, nullptr);
    // Cannot be left to the registry's own destructor. Members are destroyed in reverse order of
    // declaration, and fAutomation is declared after fRegistry, so it would be gone first. The
    // derived class's members no longer exist at this point, so a parameter's destructor must not
    // use them.
    fRegistry.RemoveAllParameters();
    fRegistry.SetAutomationDelegate(nullptr);
}

int32_t AAX_CEffectParameters::InternalQueryInterface(const AAX_GUID& iid, void** out)
{
    return QueryFace(iid, out, {IID_AAX_EffectParameters1, IID_AAX_EffectParameters2, IID_AAX_EffectParameters3, IID_AAX_EffectParameters4});
}

int32_t AAX_CEffectParameters::Initialize(IACFUnknown* hostController)
{
    return AAX_GuardedHostCall("AAX_CEffectParameters::Initialize", [&]() -> int32_t {
        // The controller marks a started instance, including one whose InitializeEffect failed, so
        // a retry also clears the parameters left from the failed attempt.
        if (fController)
            Uninitialize(); // a second start replaces the first
        // The wrappers exist before InitializeEffect runs, so the derived class can already use
        // Controller() and Transport() there.
        fController = std::make_unique<AAX_VController>(hostController);
        fAutomation = std::make_unique<AAX_VAutomationDelegate>(hostController);
        fTransport = std::make_unique<AAX_VTransport>(hostController);
        fRegistry.SetAutomationDelegate(fAutomation.get());

        // On failure the dispatcher stays unstarted and the filter below is not filled, but the
        // wrappers and any parameters already added remain until Uninitialize, the next Initialize
        // or destruction.
        const int32_t result = InitializeEffect();
        if (result != AAX_SUCCESS)
            return result;
        // Only now: a dispatch on the processing side reads the parameters being added above.
        fPacketDispatcher.Initialize(fController.get(), this);

        AAX_CString bypass;
        // The call is virtual: an override decides which parameter is kept out of the controls
        // chunk as the bypass.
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
    // The order is fixed. The dispatcher is detached before the parameters it reads are deleted,
    // the parameters go while the delegate they unregister from still exists, and the registry
    // forgets the delegate before fAutomation frees it. The change count and the filtered
    // identifiers are kept for a later start.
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
    // Looked up before the data is checked, so an effect without a preview parameter answers
    // success even to a null or short payload.
    AAX_IParameter* preview = FindParameter(kAAX_PreviewID);
    if (!preview)
        return AAX_SUCCESS;
    if (!data)
        return AAX_ERROR_NULL_ARGUMENT;
    // A larger payload is accepted, but only its first four bytes are read.
    if (size < sizeof(int32_t))
        return AAX_ERROR_ARGUMENT_BUFFER_OVERFLOW;
    int32_t flag;
    // Copied rather than read through a cast pointer, as nothing guarantees that data is aligned
    // for an int32.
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
    // An effect without a bypass parameter answers with an empty identifier and success, not with
    // an error.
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
    // The count goes out as a signed number: 2147483647 still passes, while 2147483648 would turn
    // negative and is refused with steps left untouched.
    if (count > 0x7FFFFFFFu)
        return AAX_ERROR_SIGNED_INT_OVERFLOW;
    *steps = static_cast<int32_t>(count);
    return AAX_SUCCESS;
}

int32_t AAX_CEffectParameters::GetParameterName(const char* identifier, AAX_IString* name) const
{
    return AAX_GuardedHostCall("AAX_CEffectParameters::GetParameterName", [&]() -> int32_t {
        // A missing name buffer or an unknown identifier is not an error here; the latter yields
        // an empty name.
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
    return AAX_GuardedHostCall("AAX_CEffectParameters::GetParameterNameOfLength", [&]() -> int32_t {
        const AAX_IParameter* parameter = FindParameter(identifier);
        if (!parameter) {
            name->Set("");
            return AAX_SUCCESS;
        }
        // ShortenedName may return several lines, from which one is picked below; only the first
        // 255 characters are considered.
        const std::string text = parameter->ShortenedName(maxLength).StdString().substr(0, 255);
        if (text.empty())
            return AAX_SUCCESS;
        // The longest line that fits; an earlier line wins a tie.
        bool kept = false;
        size_t longest = 0;
        // Splits at line breaks. For "Gain\nGn", a limit of 4 or more picks "Gain", a limit of 3
        // picks "Gn", and with a limit of 1 neither fits. When the text ends in a line break,
        // start equals the size for one last pass, whose empty line is ignored.
        for (size_t start = 0; start <= text.size();) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            const size_t length = end - start;
            // The length is compared as a signed 64-bit number so that a negative maxLength fits
            // nothing instead of being converted to a huge unsigned limit.
            if (length >= 1 && static_cast<int64_t>(length) <= maxLength && (!kept || length > longest)) {
                kept = true;
                longest = length;
                name->Set(text.substr(start, length).c_str());
            }
            start = end + 1;
        }
        // No line fits, so the text is cut: "Gain" with a limit of 3 becomes "Gai". A limit of
        // zero or less gives an empty name, which also keeps a negative number out of substr.
        if (!kept)
            name->Set(maxLength > 0 ? text.substr(0, static_cast<size_t>(maxLength)).c_str() : "");
        return AAX_SUCCESS;
    });
}

int32_t AAX_CEffectParameters::GetParameterDefaultNormalizedValue(const char* identifier, double* value) const
{
    return readParameter(FindParameter(identifier), value, [](const AAX_IParameter& p) { return p.GetNormalizedDefaultValue(); });
}

int32_t AAX_CEffectParameters::SetParameterDefaultNormalizedValue(const char* identifier, double value)
{
    return onParameter(FindParameter(identifier), [&](AAX_IParameter& p) {
        if (isNormalized(value))
            p.SetNormalizedDefaultValue(value);
    });
}

int32_t AAX_CEffectParameters::GetParameterType(const char* identifier, int32_t* type) const
{
    return readParameter(FindParameter(identifier), type, [](const AAX_IParameter& p) { return p.GetType(); });
}

int32_t AAX_CEffectParameters::GetParameterOrientation(const char* identifier, int32_t* orientation) const
{
    return readParameter(FindParameter(identifier), orientation, [](const AAX_IParameter& p) { return p.GetOrientation(); });
}

// The pointer handed out still belongs to the registry and dies with Uninitialize, a second
// Initialize or this object. On an unknown identifier it is set to null.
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
    // On failure the caller's index holds -1 as well.
    return *index < 0 ? AAX_ERROR_INVALID_PARAMETER_ID : AAX_SUCCESS;
}

int32_t AAX_CEffectParameters::GetParameterIDFromIndex(int32_t index, AAX_IString* identifier) const
{
    if (!identifier)
        return AAX_ERROR_NULL_ARGUMENT;
    return AAX_GuardedHostCall("AAX_CEffectParameters::GetParameterIDFromIndex", [&]() -> int32_t {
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
    return AAX_GuardedHostCall("AAX_CEffectParameters::GetParameterValueFromString", [&]() -> int32_t {
        const AAX_IParameter* parameter = FindParameter(identifier);
        if (!parameter)
            return AAX_ERROR_INVALID_PARAMETER_ID;
        // A null value pointer and a text the parameter cannot read share one error code.
        if (!value || !parameter->GetNormalizedValueFromString(AAX_CString(text), value))
            return AAX_ERROR_INVALID_STRING_CONVERSION;
        return AAX_SUCCESS;
    });
}

int32_t AAX_CEffectParameters::GetParameterStringFromValue(const char* identifier, double value, AAX_IString* text, int32_t maxLength) const
{
    return AAX_GuardedHostCall("AAX_CEffectParameters::GetParameterStringFromValue", [&]() -> int32_t {
        const AAX_IParameter* parameter = FindParameter(identifier);
        if (!parameter)
            return AAX_ERROR_INVALID_PARAMETER_ID;
        AAX_CString result;
        // Formats any given value, not the current one. Unlike the setters, which ignore a value
        // such as 1.2, this reports it as an error. The text is built in a local string, so the
        // caller's is untouched on failure.
        if (!text || !isNormalized(value) || !parameter->GetStringFromNormalizedValueLimited(value, maxLength, result))
            return AAX_ERROR_INVALID_STRING_CONVERSION;
        text->AssignString(result);
        return AAX_SUCCESS;
    });
}

int32_t AAX_CEffectParameters::GetParameterValueString(const char* identifier, AAX_IString* text, int32_t maxLength) const
{
    return AAX_GuardedHostCall("AAX_CEffectParameters::GetParameterValueString", [&]() -> int32_t {
        const AAX_IParameter* parameter = FindParameter(identifier);
        if (!parameter)
            return AAX_ERROR_INVALID_PARAMETER_ID;
        if (!text)
            return AAX_ERROR_NULL_ARGUMENT;
        AAX_CString result;
        // If the parameter cannot format its value, the caller's text keeps its old content and
        // the call still succeeds.
        if (parameter->GetValueStringLimited(maxLength, &result))
            text->AssignString(result);
        return AAX_SUCCESS;
    });
}

int32_t AAX_CEffectParameters::GetParameterNormalizedValue(const char* identifier, double* value) const
{
    return readParameter(FindParameter(identifier), value, [](const AAX_IParameter& p) { return p.GetNormalizedValue(); });
}

// Goes to the parameter's own setter and does not itself mark packets dirty or raise the change
// count; UpdateParameterNormalizedValue is the call that does both.
int32_t AAX_CEffectParameters::SetParameterNormalizedValue(const char* identifier, double value)
{
    return onParameter(FindParameter(identifier), [&](AAX_IParameter& p) {
        if (isNormalized(value))
            p.SetNormalizedValue(value);
    });
}

int32_t AAX_CEffectParameters::SetParameterNormalizedRelative(const char* identifier, double delta)
{
    return relativeChange(*this, identifier, delta, [&](double value) { return SetParameterNormalizedValue(identifier, value); });
}

int32_t AAX_CEffectParameters::TouchParameter(const char* identifier)
{
    return onParameter(FindParameter(identifier), [](AAX_IParameter& p) { p.Touch(); });
}

int32_t AAX_CEffectParameters::ReleaseParameter(const char* identifier)
{
    return onParameter(FindParameter(identifier), [](AAX_IParameter& p) { p.Release(); });
}

int32_t AAX_CEffectParameters::UpdateParameterNormalizedValue(const char* identifier, double value, int32_t)
{
    AAX_IParameter* parameter = FindParameter(identifier);
    if (!parameter)
        return AAX_ERROR_INVALID_PARAMETER_ID;
    if (!isNormalized(value))
        return AAX_SUCCESS;
    const double before = parameter->GetNormalizedValue();
    // The update is passed to the dispatcher as a callable instead of being made here, so that
    // SetDirty can tie it to marking the identifier dirty.
    const int32_t result = fPacketDispatcher.SetDirty(identifier, [&] { parameter->UpdateNormalizedValue(value); });
    // Counts a change by comparing the old value with the requested one: 0.25 to 0.5 adds one,
    // 0.25 to 0.25 adds nothing. The count does not depend on the result of SetDirty.
    if (!(before == value))
        ++fChangeCount;
    return result;
}

int32_t AAX_CEffectParameters::UpdateParameterNormalizedRelative(const char* identifier, double delta)
{
    return relativeChange(*this, identifier, delta, [&](double value) { return UpdateParameterNormalizedValue(identifier, value, 0); });
}

int32_t AAX_CEffectParameters::DispatchParameterPackets()
{
    return fPacketDispatcher.Dispatch();
}

int32_t AAX_CEffectParameters::InitializeDataField(uint32_t, void* data, uint32_t size)
{
    // Tested before the pointer, so an empty field with a null pointer succeeds.
    if (size == 0)
        return AAX_SUCCESS;
    if (!data)
        return AAX_ERROR_NULL_ARGUMENT;
    std::memset(data, 0, size);
    return AAX_SUCCESS;
}

// Must agree with GetChunkIDFromIndex, which accepts index 0 alone. A derived class with a further
// chunk has to override both, along with the size, get and set calls, which refuse other
// identifiers.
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

// Writes one record per parameter that has a value, in registry order. Float and double both
// become double records, int32 and bool both int32 records; SetChunk and CompareChunkWithState
// must look for the same record type for each kind.
void AAX_CEffectParameters::BuildChunkData()
{
    fChunkParser.Clear();
    forEachChunked(fRegistry, fFilteredIDs, 816, [&](const AAX_IParameter& parameter) {
        const char* identifier = parameter.Identifier();
        const sParameterValue v(parameter);
        switch (v.kind) {
        case eKind::kFloat:
            // Widening a float to double loses nothing, so SetChunk's cast back restores the same
            // float.
            fChunkParser.AddDouble(identifier, static_cast<double>(v.f));
            break;
        case eKind::kInt32:
            fChunkParser.AddInt32(identifier, v.n);
            break;
        case eKind::kBool:
            fChunkParser.AddInt32(identifier, v.b ? 1 : 0);
            break;
        case eKind::kDouble:
            fChunkParser.AddDouble(identifier, v.d);
            break;
        case eKind::kString:
            fChunkParser.AddString(identifier, v.s);
            break;
        case eKind::kNone:
            break;
        }
        return true;
    });
}

int32_t AAX_CEffectParameters::GetChunkSize(AAX_CTypeID chunkID, uint32_t* size)
{
    if (!size)
        return AAX_ERROR_NULL_ARGUMENT;
    if (chunkID != kAAX_ControlsChunkID) {
        *size = 0;
        return AAX_ERROR_INVALID_CHUNK_ID;
    }
    return AAX_GuardedHostCall("AAX_CEffectParameters::GetChunkSize", [&]() -> int32_t {
        // The records are built from the values of this moment, and fChunkCapture takes them so
        // that GetChunk can deliver what this size describes even if a parameter changes in
        // between.
        BuildChunkData();
        const int32_t bytes = fChunkParser.GetChunkDataSize();
        fLastChunkSize = bytes;
        if (bytes < 0 || !fChunkCapture.Capture(fChunkParser)) {
            // Without this a GetChunk after the failure could hand out a chunk captured for an
            // earlier size request.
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
    return AAX_GuardedHostCall("AAX_CEffectParameters::GetChunk", [&]() -> int32_t {
        // Rebuilt for the present size and version only; the content handed to the host comes from
        // fChunkCapture.
        BuildChunkData();
        // Still zero when GetChunkSize has never measured the chunk, in which case the request is
        // refused.
        if (fLastChunkSize == 0)
            return AAX_ERROR_INCORRECT_CHUNK_SIZE;
        // Only the bytes whose size the host was told are ever written.
        const int32_t result = fChunkCapture.CopyTo(chunkID, chunk, fChunkParser.GetChunkDataSize());
        if (result != AAX_SUCCESS)
            return result;
        chunk->fVersion = fChunkParser.GetChunkVersion();
        // Clearing the whole field first and copying at most one byte less than its size leaves
        // the name zero-terminated even if it had to be cut.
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
    return AAX_GuardedHostCall("AAX_CEffectParameters::SetChunk", [&]() -> int32_t {
        if (!loadControls(fChunkParser, fRegistry, fFilteredIDs, chunk))
            return AAX_ERROR_INCORRECT_CHUNK_SIZE;
        // Walks the parameters rather than the records, so a parameter the chunk does not mention
        // keeps its current value and values are applied in registry order, whatever the order in
        // the chunk.
        forEachChunked(fRegistry, fFilteredIDs, 0, [&](AAX_IParameter& parameter) {
            const char* identifier = parameter.Identifier();
            double d = 0;
            int32_t n = 0;
            AAX_CString s;
            // The kind comes from the parameter as it is now, not from the chunk; a record that
            // cannot be found as that type changes nothing.
            switch (sParameterValue(parameter).kind) {
            case eKind::kFloat:
                if (fChunkParser.FindDouble(identifier, &d))
                    parameter.SetValueWithFloat(static_cast<float>(d));
                break;
            case eKind::kInt32:
                if (fChunkParser.FindInt32(identifier, &n))
                    parameter.SetValueWithInt32(n);
                break;
            case eKind::kBool:
                if (fChunkParser.FindInt32(identifier, &n))
                    parameter.SetValueWithBool(n != 0);
                break;
            case eKind::kDouble:
                if (fChunkParser.FindDouble(identifier, &d))
                    parameter.SetValueWithDouble(d);
                break;
            case eKind::kString:
                if (fChunkParser.FindString(identifier, &s))
                    parameter.SetValueWithString(s);
                break;
            case eKind::kNone:
                break;
            }
            return true;
        });
        return AAX_SUCCESS;
    });
}

int32_t AAX_CEffectParameters::CompareChunkWithState(const AAX_PlugInChunk* chunk, bool* equal)
{
    if (!chunk || !equal)
        return AAX_ERROR_NULL_ARGUMENT;
    // A chunk with another identifier has nothing to compare with the parameters here, so it
    // counts as equal. A derived class that keeps further chunks has to compare them itself.
    if (chunk->fChunkID != kAAX_ControlsChunkID) {
        *equal = true;
        return AAX_SUCCESS;
    }
    *equal = false;
    return AAX_GuardedHostCall("AAX_CEffectParameters::CompareChunkWithState", [&]() -> int32_t {
        // The answer is already false at this point, so a refused chunk leaves false beside the
        // error code.
        if (!loadControls(fChunkParser, fRegistry, fFilteredIDs, chunk))
            return AAX_ERROR_INCORRECT_CHUNK_SIZE;
        bool same = true;
        forEachChunked(fRegistry, fFilteredIDs, 668, [&](const AAX_IParameter& parameter) {
            const char* identifier = parameter.Identifier();
            const sParameterValue v(parameter);
            double d = 0;
            int32_t n = 0;
            AAX_CString s;
            switch (v.kind) {
            case eKind::kFloat:
                // A missing record counts as a difference here, whereas SetChunk passes over it.
                same = fChunkParser.FindDouble(identifier, &d) && static_cast<float>(d) == v.f;
                break;
            case eKind::kInt32:
                same = fChunkParser.FindInt32(identifier, &n) && n == v.n;
                break;
            case eKind::kBool:
                same = fChunkParser.FindInt32(identifier, &n) && (n != 0) == v.b;
                break;
            case eKind::kDouble:
                // Doubles are compared at float precision, so a stored 0.1 and a current
                // 0.1000000001 are equal.
                same = fChunkParser.FindDouble(identifier, &d) && static_cast<float>(d) == static_cast<float>(v.d);
                break;
            case eKind::kString:
                same = fChunkParser.FindString(identifier, &s) && s.Equals(v.s);
                break;
            case eKind::kNone:
                break;
            }
            // Stopping at the first difference is needed for the result, not just for speed: each
            // case assigns same anew, so a later match would otherwise hide an earlier mismatch.
            return same;
        });
        *equal = same;
        return AAX_SUCCESS;
    });
}

int32_t AAX_CEffectParameters::GetChangeCount(int32_t* count) const
{
    // A negative count, which a derived class could set, is not reported: the caller's variable
    // stays as it was and the answer is still success.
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
    return AAX_GuardedHostCall("AAX_CEffectParameters::UpdatePageTable", [&]() -> int32_t {
        AAX_VPageTable table(pageTable);
        // A table without this interface cannot be edited through the wrapper, so it is left alone
        // and the call succeeds.
        if (!table.HasInterface1())
            return AAX_SUCCESS;
        return CustomizePageTable(tableType, pageSize, table);
    });
}

// The hook for a derived class that edits page tables; its answer goes straight back to the host,
// and without an override that is AAX_ERROR_UNIMPLEMENTED.
int32_t AAX_CEffectParameters::CustomizePageTable(uint32_t, int32_t, AAX_VPageTable&)
{
    return AAX_ERROR_UNIMPLEMENTED;
}
