// A small AAX plug-in module of the tests' own: the plug-in's real exports and description
// over a probe effect whose native process procedure plays a decaying tone per note, sample
// exact, on the two main outputs and every aux channel, scaled by its "Gain" parameter. What
// it renders therefore depends on where the host puts each note, not on the host's block size.
// Built with PROBE_LEAK, the parameters object is never freed, so the module cannot unload.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "AAX_CEffectGUI.h"
#include "AAX_CEffectParameters.h"
#include "AAX_CString.h"
#include "AAX_CreateProcs.h"
#include "AAX_Description.h"
#include "interfaces/AAX_CLinearTaperDelegate.h"
#include "interfaces/AAX_CNumberDisplayDelegate.h"
#include "interfaces/AAX_CParameter.h"

namespace {

// The host's per-instance fields as this plug-in reads them, in field order.
struct sMidiPacket {
    uint32_t timestamp;
    uint32_t length;
    uint8_t data[4];
    uint32_t immediate;
};
struct sMidiStream {
    uint32_t count;
    const sMidiPacket* packets;
};
struct sContext {
    const float* const* audioIn;
    float* const* audioOut;
    const int32_t* bufferLength;
    const int32_t* bypass;
    const sMidiStream* midi;
    void* const* privateData;
};

constexpr const char* kGainID = "1";
constexpr int kVoices = 16;
constexpr int kOutputs = 2 + PelmorAAX::kAuxChannels;

class ProbeParameters final : public AAX_CEffectParameters {
public:
    int32_t InitializeEffect() override
    {
        fRegistry.AddParameter(std::make_unique<AAX_CParameter<float>>(
            kGainID, AAX_CString("Gain"), 0.5f, AAX_CLinearTaperDelegate<float, 0>(0.f, 1.f),
            AAX_CNumberDisplayDelegate<float, 2, 0>(), true));
        return AAX_SUCCESS;
    }

    int32_t InitializeDataField(uint32_t field, void* data, uint32_t size) override
    {
        if (field != PelmorAAX::kFieldPrivateData)
            return AAX_CEffectParameters::InitializeDataField(field, data, size);
        if (!data || size < sizeof(void*))
            return AAX_ERROR_NULL_ARGUMENT;
        ProbeParameters* self = this;
        std::memcpy(data, &self, sizeof self);
        return AAX_SUCCESS;
    }

    void process(const sContext& context)
    {
        const int frames = context.bufferLength ? *context.bufferLength : 0;
        if (frames <= 0 || !context.audioOut)
            return;
        float gain = 0.5f;
        if (AAX_IParameter* parameter = FindParameter(kGainID))
            gain = static_cast<float>(parameter->GetNormalizedValue());
        const uint32_t count = context.midi && context.midi->packets ? context.midi->count : 0;
        uint32_t next = 0;
        for (int i = 0; i < frames; ++i) {
            for (; next < count && static_cast<int>(context.midi->packets[next].timestamp) <= i; ++next)
                play(context.midi->packets[next]);
            float sum = 0.0f;
            for (sVoice& v : fVoices) {
                if (v.level < 1e-5f)
                    continue;
                sum += v.level * std::sin(v.phase);
                v.phase = std::fmod(v.phase + v.step, 6.2831853f);
                v.level *= 0.9995f;
            }
            for (int c = 0; c < kOutputs; ++c)
                if (context.audioOut[c])
                    context.audioOut[c][i] = sum * gain * (c < 2 ? 1.0f : 0.25f);
        }
    }

private:
    struct sVoice {
        float phase = 0, step = 0, level = 0;
    };

    void play(const sMidiPacket& packet)
    {
        if (packet.length < 3 || (packet.data[0] & 0xF0) != 0x90 || packet.data[2] == 0)
            return;
        sVoice& v = fVoices[fNext++ % kVoices];
        v.phase = 0;
        v.step = 6.2831853f * 440.0f * std::pow(2.0f, (packet.data[1] - 69) / 12.0f) / 48000.0f;
        v.level = packet.data[2] / 127.0f;
    }

    sVoice fVoices[kVoices];
    unsigned fNext = 0;
};

class ProbeGUI final : public AAX_CEffectGUI {
public:
    void CreateViewContents() override {}
    void CreateViewContainer() override {}
    void DeleteViewContainer() override {}
};

template <class Object, class Face>
IACFUnknown* handOut()
{
    try {
        // With no reference, as the host expects; the leaking build keeps one of its own.
        auto* object = new Object;
#ifdef PROBE_LEAK
        object->AddRef();
#endif
        return static_cast<Face*>(object);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

IACFUnknown* PelmorAAX_CreateEffectParameters()
{
    return handOut<ProbeParameters, AAX_IACFEffectParameters>();
}

IACFUnknown* PelmorAAX_CreateEffectGUI()
{
    return handOut<ProbeGUI, AAX_IACFEffectGUI>();
}

void PelmorAAX_NativeProcess(void* const instancesBegin[], const void* instancesEnd)
{
    if (!instancesBegin)
        return;
    for (void* const* instance = instancesBegin; instance < instancesEnd; ++instance) {
        const auto* context = static_cast<const sContext*>(*instance);
        if (context && context->privateData && *context->privateData)
            static_cast<ProbeParameters*>(*context->privateData)->process(*context);
    }
}

void PelmorAAX_InitialiseGUISupport() {}
void PelmorAAX_ShutdownGUISupport() {}
