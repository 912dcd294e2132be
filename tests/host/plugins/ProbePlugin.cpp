// A small effect on our own VST2 base classes, loaded by the host tool in the tests: both sides
// of the binary interface meet here, each written from its own header.
//
// Outputs: 1 and 2 are the inputs times the gain parameter; 3 holds the note number of every
// note-on at its frame; 4 holds the host's quarter-note position at the start of each block.
// Resuming makes one automation gesture on the gain and announces a change to the host. The
// state chunk is the gain as a 4-byte float.
#include <cstring>

#include "AudioEffect.h"

namespace {

struct sMidiEvent {  // the 32-byte MIDI event of the host's event list
    int32_t type, byteSize, deltaFrames, flags, noteLength, noteOffset;
    uint8_t data[4];
    uint8_t rest[4];
};
struct sEventList {
    int32_t count;
    intptr_t reserved;
    sMidiEvent* events[1];
};
struct sTimeInfo {
    double samplePos, sampleRate, nanoSeconds, ppqPos, tempo;
};

class cProbe : public AudioEffectX {
public:
    explicit cProbe(VstHostCallback host) : AudioEffectX(host, 0, 1)
    {
        setNumInputs(2);
        setNumOutputs(4);
        setUniqueID(0x50726F62);  // "Prob"
        setChunkFlag(true);
    }

    void resume() override
    {
        AudioEffectX::resume();
        beginParameterEdit(0);
        setParameterAutomated(0, fGain);
        endParameterEdit(0);
        notifyHostOfChange();
    }
    void setParameter(int32_t index, float value) override
    {
        if (index == 0)
            fGain = value;
    }
    float getParameter(int32_t index) override { return index == 0 ? fGain : 0.0f; }
    void getParameterName(int32_t index, char* text) override { std::strcpy(text, index == 0 ? "Gain" : ""); }
    void getParameterDisplay(int32_t index, char* text) override
    {
        floatToText(index == 0 ? fGain : 0.0f, text, 8);
    }
    bool getEffectName(char* text) override
    {
        std::strcpy(text, "Probe");
        return true;
    }
    bool getMakerName(char* text) override
    {
        std::strcpy(text, "Pelmor tests");
        return true;
    }
    bool getOutputProperties(int32_t index, void* properties) override
    {
        static const char* const names[] = {"Left", "Right", "Notes", "Beat"};
        if (index < 0 || index > 3)
            return false;
        std::memset(properties, 0, 128);
        std::strcpy(static_cast<char*>(properties), names[index]);
        return true;
    }
    int32_t canDo(const char* text) override
    {
        return text && std::strcmp(text, "receiveVstMidiEvent") == 0 ? 1 : 0;
    }
    int32_t processEvents(void* events) override
    {
        const auto* list = static_cast<const sEventList*>(events);
        fNoteCount = 0;
        const sMidiEvent* const* entries = list ? list->events : nullptr;  // room for count of them
        for (int32_t i = 0; list && i < list->count && fNoteCount < 64; ++i) {
            const sMidiEvent* e = entries[i];
            if (e->type == 1 && (e->data[0] & 0xF0) == 0x90 && e->data[2] > 0)
                fNotes[fNoteCount++] = {e->deltaFrames, e->data[1]};
        }
        return 1;
    }
    void processReplacing(float** inputs, float** outputs, int32_t frames) override
    {
        const auto* time = reinterpret_cast<const sTimeInfo*>(getTimeInfo(0xFE00));
        const float beat = time ? static_cast<float>(time->ppqPos) : -1.0f;
        for (int32_t i = 0; i < frames; ++i) {
            outputs[0][i] = inputs[0][i] * fGain;
            outputs[1][i] = inputs[1][i] * fGain;
            outputs[2][i] = 0.0f;
            outputs[3][i] = beat;
        }
        for (int n = 0; n < fNoteCount; ++n)
            if (fNotes[n].frame >= 0 && fNotes[n].frame < frames)
                outputs[2][fNotes[n].frame] = fNotes[n].note;
        fNoteCount = 0;
    }
    int32_t getChunk(void** data, bool) override
    {
        *data = &fGain;
        return sizeof(fGain);
    }
    int32_t setChunk(void* data, intptr_t byteSize, bool) override
    {
        if (!data || byteSize != static_cast<intptr_t>(sizeof(fGain)))
            return 0;
        std::memcpy(&fGain, data, sizeof(fGain));
        return 1;
    }

private:
    struct sNote {
        int32_t frame;
        uint8_t note;
    };
    float fGain = 1.0f;
    sNote fNotes[64] = {};
    int fNoteCount = 0;
};

}  // namespace

// Exported only as "main", so that the host's fallback entry name is what finds it.
extern "C" __attribute__((visibility("default"))) VstEffectRecord* probeMain(VstHostCallback host) __asm__("main");

VstEffectRecord* probeMain(VstHostCallback host)
{
    if (!host || host(nullptr, 1, 0, 0, nullptr, 0.0f) == 0)
        return nullptr;
    return (new cProbe(host))->getEffectRecord();
}
