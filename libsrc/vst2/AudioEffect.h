/*
 * Declares the two layers an adapter builds on, with the host's record as a member of the object
 * so that both live and die together. The host calls static callbacks through the record, and
 * these forward to virtual methods; an opcode reaches the most derived dispatcher first and is
 * passed down to AudioEffectX and then AudioEffect. In the other direction, wrappers such as
 * callHostOpcode2 go through callHost. Setters write into the record or the protected fields,
 * which opcode handling and text helpers read, so an override of a setter has to keep that state
 * current.
 */
#pragma once
// The effect base classes that own the record a VST2 host sees: AudioEffect (the record, the
// six callbacks, opcodes 0-24, the value-to-text helpers) and AudioEffectX (opcodes 25-79,
// the host-callback wrappers, the channel-layout helpers). A plug-in's adapter derives from
// AudioEffectX and overrides what it needs; every default here is a safe answer.
#include <cstdint>

#include "VstEffectRecord.h"

// The optional editor object. Nothing attaches one yet: the adapter answers the editor opcodes
// itself, but the dispatcher forwards to an attached editor as hosts expect.
class AudioEffectEditor {
public:
    // Virtual because AudioEffect deletes its editor through a pointer to this base.
    virtual ~AudioEffectEditor() = default;
    virtual bool getRect(void** rect) = 0;
    virtual bool open(void* parentWindow) = 0;
    virtual void close() = 0;
    virtual void idle() {}
    virtual bool onKeyDown(const VstKeyRecord& key) { (void)key; return false; }
    virtual bool onKeyUp(const VstKeyRecord& key) { (void)key; return false; }
    virtual bool setKnobMode(int32_t mode) { (void)mode; return false; }
};

// One object serves one plug-in instance. It has to come from new, since opcode 1 makes
// dispatchCallback delete it, and it may not move, because the host keeps the address of fRecord
// and the record points back to the object.
class AudioEffect {
public:
    // host may be null; callHost then answers 0. Both counts are stored twice, in the record for
    // the host and in fields for the effect's own use.
    AudioEffect(VstHostCallback host, int32_t numPrograms, int32_t numParameters);
    // Virtual because dispatchCallback deletes the effect through an AudioEffect pointer.
    virtual ~AudioEffect();
    // A copy would carry a record whose object pointer still names the first effect, and both
    // would delete the same editor.
    AudioEffect(const AudioEffect&) = delete;
    AudioEffect& operator=(const AudioEffect&) = delete;

    // Opcodes 0-24; every other opcode answers 0.
    virtual intptr_t dispatcher(int32_t opcode, int32_t index, intptr_t value, void* pointer, float opt);

    virtual void open() {}
    // The dispatcher calls this for opcode 1, just before the object is deleted: the derived parts
    // are still whole here, unlike in ~AudioEffect.
    virtual void close() {}
    virtual void suspend() {}
    // Opcode 12 leads here for a non-zero value and to suspend for 0. An override below
    // AudioEffectX has to call AudioEffectX::resume, or the host is not asked for MIDI.
    virtual void resume() {}
    // An override has to call this or set fSampleRate itself, since hertzToText and
    // millisecondsToText compute with that field.
    virtual void setSampleRate(float rate) { fSampleRate = rate; }
    virtual void setBlockSize(int32_t frames) { fBlockSize = frames; }
    // The one method a derived class must supply. The constructor sets kVstFlagReplacing to match,
    // so the host may call it through the record.
    virtual void processReplacing(float** inputs, float** outputs, int32_t frames) = 0;
    virtual void processDoubleReplacing(double** inputs, double** outputs, int32_t frames);
    virtual void setParameter(int32_t index, float value);
    virtual float getParameter(int32_t index);
    // setParameter, then host opcode 0 with the index and the value.
    virtual void setParameterAutomated(int32_t index, float value);
    virtual int32_t getProgram() { return fCurrentProgram; }
    // Stores the number as given; the upper limit is tested by the dispatcher, so direct callers
    // keep below fNumPrograms themselves. getProgram reports this field, so an override has to
    // keep it current.
    virtual void setProgram(int32_t program) { fCurrentProgram = program; }
    virtual void setProgramName(char* name);
    virtual void getProgramName(char* name);
    virtual void getParameterLabel(int32_t index, char* label);
    virtual void getParameterDisplay(int32_t index, char* text);
    virtual void getParameterName(int32_t index, char* text);
    // Stores the address of the chunk through data and returns its size in bytes.
    virtual int32_t getChunk(void** data, bool isPreset);
    // The size comes from the host as a pointer-size value: overrides check it before use.
    virtual int32_t setChunk(void* data, intptr_t byteSize, bool isPreset);

    // This setter and those down to setInitialDelay change the record in place and do not call the
    // host, which sees the new value when it next reads the record.
    virtual void setUniqueID(int32_t id) { fRecord.uniqueId = id; }
    virtual void setNumInputs(int32_t count) { fRecord.numInputs = count; }
    virtual void setNumOutputs(int32_t count) { fRecord.numOutputs = count; }
    virtual void setReplacingFlag(bool on) { setRecordFlag(kVstFlagReplacing, on); }
    virtual void setFlag1000(bool on) { setRecordFlag(kVstFlag1000, on); }
    // Belongs with overrides of getChunk and setChunk, whose defaults answer 0: the flag tells the
    // host to save and restore state through opcodes 23 and 24.
    virtual void setChunkFlag(bool on) { setRecordFlag(kVstFlagChunks, on); }
    virtual void setInitialDelay(int32_t frames) { fRecord.initialDelay = frames; }
    virtual AudioEffectEditor* getEditor() { return fEditor; }
    virtual VstEffectRecord* getEffectRecord() { return &fRecord; }
    virtual float getSampleRate() { return fSampleRate; }
    virtual int32_t getBlockSize() { return fBlockSize; }

    // Host-callback wrappers.
    virtual intptr_t getHostVersion();
    virtual intptr_t callHostOpcode2();
    virtual void callHostOpcode3();
    virtual bool callHostOpcode4Value0(int32_t index);
    virtual bool callHostOpcode4Value1(int32_t index);

    // Value-to-text: at most maxLength characters, and always a zero at text[maxLength], so
    // the buffer holds maxLength + 1 bytes.
    virtual void decibelsToText(float value, char* text, int32_t maxLength);
    virtual void hertzToText(float samples, char* text, int32_t maxLength);
    virtual void millisecondsToText(float samples, char* text, int32_t maxLength);
    virtual void floatToText(float value, char* text, int32_t maxLength);
    virtual void intToText(int32_t value, char* text, int32_t maxLength);

    virtual void processAccumulating(float** inputs, float** outputs, int32_t frames);
    virtual float unusedFloatSlot44() { return 0.0f; }
    virtual void setFlag4(bool on) { setRecordFlag(kVstFlag4, on); }
    virtual void setFlag2(bool on) { setRecordFlag(kVstFlag2, on); }
    virtual void setFlag8(bool on) { setRecordFlag(kVstFlag8, on); }
    virtual void setRecordField52(int32_t value) { fRecord.field52 = value; }
    virtual void setRecordField56(int32_t value) { fRecord.field56 = value; }

    // The record's six functions: each finds the effect through the record's object pointer.
    static intptr_t dispatchCallback(VstEffectRecord* record, int32_t opcode, int32_t index, intptr_t value,
                                     void* pointer, float opt);
    // Static, so it has no hidden this argument and its address fits a plain function pointer in
    // the record.
    static void processCallback(VstEffectRecord* record, float** inputs, float** outputs, int32_t frames);
    static void setParameterCallback(VstEffectRecord* record, int32_t index, float value);
    static float getParameterCallback(VstEffectRecord* record, int32_t index);
    static void processReplacingCallback(VstEffectRecord* record, float** inputs, float** outputs, int32_t frames);
    static void processDoubleReplacingCallback(VstEffectRecord* record, double** inputs, double** outputs,
                                               int32_t frames);

protected:
    // Calls the host, or answers 0 without one.
    intptr_t callHost(int32_t opcode, int32_t index = 0, intptr_t value = 0, void* pointer = nullptr,
                      float opt = 0.0f);
    void setRecordFlag(int32_t flag, bool on);

    VstHostCallback fHost;
    AudioEffectEditor* fEditor = nullptr;  // owned
    float fSampleRate = 44100.0f;
    int32_t fBlockSize = 1024;
    // The dispatcher's limit for opcode 2. The record has its own copy, so a change here has to go
    // into fRecord.numPrograms too, or host and dispatcher would disagree.
    int32_t fNumPrograms;
    // The callbacks pass a parameter index on as it came, so an override of setParameter or
    // getParameter bounds it itself, for instance with this count.
    int32_t fNumParameters;
    int32_t fCurrentProgram = 0;
    VstEffectRecord fRecord;
};

// Adds behaviour but no data fields, so its state is what AudioEffect holds. A class below it that
// overrides dispatcher has to forward what it does not handle to this one; otherwise the opcodes
// for open, sample rate and the rest go unanswered.
class AudioEffectX : public AudioEffect {
public:
    AudioEffectX(VstHostCallback host, int32_t numPrograms, int32_t numParameters)
        : AudioEffect(host, numPrograms, numParameters)
    {
    }

    // Opcodes 25-79; everything else goes to AudioEffect::dispatcher.
    intptr_t dispatcher(int32_t opcode, int32_t index, intptr_t value, void* pointer, float opt) override;
    // Asks the host for MIDI when flag 0x100 is set or the effect can receive MIDI events.
    void resume() override;

    virtual bool canParameterBeAutomated(int32_t index) { (void)index; return true; }
    virtual bool onOpcode27(int32_t index, void* pointer) { (void)index; (void)pointer; return false; }
    virtual bool onOpcode56(int32_t index, void* pointer) { (void)index; (void)pointer; return false; }
    virtual bool beginParameterEdit(int32_t index);
    virtual bool endParameterEdit(int32_t index);
    virtual bool getProgramNameByIndex(intptr_t category, int32_t index, char* text)
    {
        (void)category; (void)index; (void)text;
        // text stays unwritten, so the caller has to look at the answer before it reads the
        // buffer.
        return false;
    }
    virtual bool onOpcode67() { return false; }
    virtual bool onOpcode68() { return false; }
    virtual int32_t onOpcode75(void* pointer) { (void)pointer; return 0; }
    virtual int32_t onOpcode76(void* pointer) { (void)pointer; return 0; }

    virtual bool notifyHostOfChange();
    virtual float updateSampleRate();
    virtual int32_t updateBlockSize();
    virtual intptr_t callHostOpcode18();
    virtual intptr_t callHostOpcode19();

    // properties: a 128-byte pin record of the host's.
    virtual bool getInputProperties(int32_t index, void* properties) { (void)index; (void)properties; return false; }
    virtual bool getOutputProperties(int32_t index, void* properties) { (void)index; (void)properties; return false; }
    virtual bool setChannelLayouts(VstChannelLayout* inputs, VstChannelLayout* outputs)
    {
        (void)inputs; (void)outputs;
        return false;
    }
    virtual bool onOpcode69(VstChannelLayout** inputs, VstChannelLayout** outputs);
    virtual bool onOpcode44(bool on) { (void)on; return false; }
    virtual bool onOpcode74(intptr_t value, float opt) { (void)value; (void)opt; return false; }
    virtual bool onOpcode77(intptr_t value) { (void)value; return false; }
    virtual int32_t onOpcode78() { return 0; }
    virtual int32_t onOpcode79() { return 0; }

    virtual intptr_t getTimeInfo(int32_t flags);
    virtual intptr_t getCurrentProcessLevel();
    virtual intptr_t callHostOpcode24();
    // events: the host's event list (a count, then pointers to the events).
    virtual int32_t processEvents(void* events) { (void)events; return 0; }
    virtual int32_t onOpcode71() { return 0; }
    virtual int32_t onOpcode72() { return 0; }
    virtual bool onOpcode41(void* pointer) { (void)pointer; return false; }
    // Hands its argument back unchanged, where the neighbouring defaults give a fixed answer.
    virtual intptr_t onOpcode73(intptr_t value) { return value; }

    virtual bool callHostOpcode32(char* text);
    virtual bool callHostOpcode33(char* text);
    virtual intptr_t callHostOpcode34();
    virtual intptr_t callHostOpcode35(int32_t index, intptr_t value, void* pointer, float opt);
    virtual int32_t canHostDo(const char* text);
    virtual intptr_t callHostOpcode38();
    // This bit is read in two further places: getCategory then answers 2, and resume asks the host
    // for MIDI. Set it before the host resumes the effect.
    virtual void setFlag100(bool on) { setRecordFlag(kVstFlag100, on); }
    virtual void setFlag200(bool on) { setRecordFlag(kVstFlag200, on); }
    virtual int32_t getTailSize() { return 0; }
    virtual intptr_t callHostOpcode41();
    virtual bool getEffectName(char* text) { (void)text; return false; }
    virtual bool getMakerName(char* text) { (void)text; return false; }
    virtual bool getProductName(char* text) { (void)text; return false; }
    virtual int32_t getVendorVersion() { return 0; }
    virtual intptr_t onOpcode50(int32_t index, intptr_t value, void* pointer, float opt)
    {
        (void)index; (void)value; (void)pointer; (void)opt;
        return 0;
    }
    // 1 yes, -1 no, 0 unknown.
    virtual int32_t canDo(const char* text) { (void)text; return 0; }
    virtual int32_t onOpcode58() { return 2400; }
    // Worked out from the record at each call, so it follows setFlag100 by itself and goes back to
    // 0 when the bit is cleared.
    virtual int32_t getCategory() { return (fRecord.flags & kVstFlag100) ? 2 : 0; }
    virtual int32_t onOpcode62(int32_t index, void* pointer) { (void)index; (void)pointer; return 0; }
    virtual int32_t onOpcode63(int32_t index, void* pointer) { (void)index; (void)pointer; return -1; }
    virtual int32_t onOpcode64(int32_t index, void* pointer) { (void)index; (void)pointer; return 0; }
    virtual bool onOpcode65(int32_t index) { (void)index; return false; }
    virtual bool onOpcode66(int32_t index, void* pointer) { (void)index; (void)pointer; return false; }
    virtual bool callHostOpcode42();
    virtual bool resizeHostWindow(int32_t width, int32_t height);
    virtual bool callHostOpcode45(char* text);
    virtual bool callHostOpcode46(char* text);
    virtual int32_t onOpcode70(void* pointer) { (void)pointer; return 0; }

    // Channel-layout helpers. Layouts are heap blocks of 8 + count × 112 bytes; counts outside
    // 0..kMaxLayoutChannels are refused (they come from host data).
    static constexpr int32_t kMaxLayoutChannels = 64;
    // Two channels take 8 + 2 × 112 = 232 bytes, and the largest layout, with 64, takes 7176. The
    // limit also keeps the product small: 20,000,000 channels would already overflow a signed
    // 32-bit size.
    virtual bool allocateChannelLayout(VstChannelLayout** layout, int32_t channelCount);
    virtual bool freeChannelLayout(VstChannelLayout** layout);
    virtual bool copyChannelEntry(VstChannelEntry* to, const VstChannelEntry* from);
    virtual bool copyChannelLayout(VstChannelLayout** to, const VstChannelLayout* from);

    virtual bool callHostOpcode26(void* pointer, intptr_t value, bool flag);
    virtual bool callHostOpcode27(void* pointer, intptr_t value);
    virtual bool callHostOpcode25(void* pointer, intptr_t value, int32_t index);
    virtual int32_t callHostOpcode28();
    virtual int32_t callHostOpcode29();
    virtual bool onOpcode38(void* pointer, intptr_t value, bool flag)
    {
        (void)pointer; (void)value; (void)flag;
        return false;
    }
    virtual bool onOpcode39(void* pointer, intptr_t value) { (void)pointer; (void)value; return false; }
    virtual bool onOpcode40(void* pointer, intptr_t value) { (void)pointer; (void)value; return false; }

    virtual void requestMidiEvents(intptr_t value);
    virtual intptr_t callHostOpcode10(intptr_t value);
    virtual intptr_t callHostOpcode11();
    virtual intptr_t callHostOpcode12();
    virtual bool callHostOpcode14();
    virtual intptr_t callHostOpcode20(void* unused);
    virtual intptr_t callHostOpcode21(void* unused);
    virtual intptr_t callHostOpcode22();
    virtual void setFlag400(bool on) { setRecordFlag(kVstFlag400, on); }
    virtual void setFlag800(bool on) { setRecordFlag(kVstFlag800, on); }
    virtual void callHostOpcode30(float value);
    virtual intptr_t callHostOpcode49();
    virtual intptr_t callHostOpcode31();
    virtual intptr_t callHostOpcode39(void* pointer);
    virtual bool callHostOpcode40(void* pointer);
    virtual void setBlockSizeAndSampleRate(int32_t blockSize, float rate)
    {
        // Writes the fields directly, so overrides of setBlockSize and setSampleRate do not run.
        // An adapter that prepares buffers or filters in those has to override this method too.
        fBlockSize = blockSize;
        fSampleRate = rate;
    }
    virtual bool callHostOpcode48(void* pointer);
};
