/*
 * Records audio from the graph in two ways and hands it out as 24-bit WAV images in memory.
 * cAudioRecorderBlock fills one linear take of about 15 seconds, stored as floats behind room for
 * the header, and lockData turns it into a file in place; an atomic state keeps the audio side and
 * the holder of the image apart. cAudioRecorderAndPlaybackBlock writes into a ring and plays
 * stretches of it back with fades, while RecordWaveFileHelper copies that ring into an image of
 * its own or reduces it to peaks. The buffers are made in prepare, so it has to run before
 * recording can start.
 */
#include "AudioRecorderBlocks.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "BlockParams.h"
#include "CSVTable.h"
#include "LogUtils.h"
#include "StringUtils.h"

namespace Block {

namespace {

// 12 bytes of RIFF/WAVE, 24 of the "fmt " chunk and 8 of the "data" chunk head, as
// writeWav24Header lays them out.
constexpr int32_t kWavHeaderBytes = 44;
constexpr int32_t kBytesPer24BitSample = 3;
constexpr int32_t kRecorderChannels = 2;
constexpr int32_t kPlaybackDrivePriority = 80;
// Points asked of renderWaveform beyond this are not honoured (a bad GUI value).
constexpr int32_t kMaxWaveformPoints = 1 << 20;

// Writes the low bytes first: 0x1234 in two bytes becomes 34 12. A negative sample cast to
// uint32_t keeps its two's complement form in the low three bytes, so -1 becomes FF FF FF.
void putLE(uint8_t* p, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// A row value as a whole number, 0 when it is not a finite number in range.
int32_t truncatedInt(float v)
{
    // Written as a negated comparison so that NaN lands here too. The bound lies below the int32_t
    // limit, where the cast would be undefined.
    if (!(std::fabs(v) < 2.0e9f))
        return 0;
    return static_cast<int32_t>(v);
}

// x truncated into [0, limit]; 0 for NaN.
int32_t countFrom(double x, int32_t limit)
{
    if (!(x > 0.0))
        return 0;
    if (x >= static_cast<double>(limit))
        return limit;
    return static_cast<int32_t>(x);
}

// The % operator keeps the sign of a, so a negative position is lifted into the ring: -5 in a ring
// of 64 gives 59. An empty ring gives 0 instead of a division by zero.
int32_t positiveModulo(int64_t a, int32_t m)
{
    if (m <= 0)
        return 0;
    int64_t r = a % m;
    if (r < 0)
        r += m;
    return static_cast<int32_t>(r);
}

// 44 is a multiple of 4, so the floats are as well aligned as the image itself.
float* sampleArea(uint8_t* image) { return reinterpret_cast<float*>(image + kWavHeaderBytes); }

// Fade length in frames for a number of seconds, within the take.
int32_t fadeFramesFor(float fadeSeconds, int32_t sampleRate, int32_t frames)
{
    // A negative or NaN time gives no fade, and a long one covers the whole take: 2 seconds at
    // 48000 Hz would be 96000 frames, but a take of 30000 frames gets 30000.
    return countFrom(static_cast<double>(fadeSeconds) * static_cast<double>(sampleRate), frames);
}

// The level of a batch folded into its samples while copying into the take.
inline float batchSample(const float* ch, int32_t i, float level) { return level == 1.0f ? ch[i] : ch[i] * level; }

}  // namespace

// With made false both size fields stay 0, which marks the image as not yet filled. For stereo at
// 48000 Hz the block align is 2 x 3 = 6 bytes and the byte rate 288000.
void writeWav24Header(uint8_t* image, int32_t channels, int32_t sampleRate, uint32_t dataBytes, bool made)
{
    const uint32_t blockAlign = static_cast<uint32_t>(channels * kBytesPer24BitSample);
    std::memcpy(image, "RIFF", 4);
    // The RIFF size leaves out its own field and the four bytes before it: 44 - 8 = 36 header
    // bytes plus the data.
    putLE(image + 4, made ? dataBytes + 36u : 0u, 4);
    std::memcpy(image + 8, "WAVE", 4);
    std::memcpy(image + 12, "fmt ", 4);
    putLE(image + 16, 16, 4);
    // Format tag 1 is plain PCM.
    putLE(image + 20, 1, 2);
    putLE(image + 22, static_cast<uint32_t>(channels), 2);
    putLE(image + 24, static_cast<uint32_t>(sampleRate), 4);
    putLE(image + 28, blockAlign * static_cast<uint32_t>(sampleRate), 4);
    putLE(image + 32, blockAlign, 2);
    putLE(image + 34, 24, 2);
    std::memcpy(image + 36, "data", 4);
    putLE(image + 40, made ? dataBytes : 0u, 4);
}

void convertWavFloatsTo24(uint8_t* image, int32_t frames, int32_t channels, int32_t fadeFrames)
{
    // Each 3-byte result lands at or before the float it came from, and every
    // float is read before anything is written over it.
    const int64_t total = static_cast<int64_t>(frames) * channels;
    const int64_t fadeSamples = static_cast<int64_t>(std::max(0, std::min(fadeFrames, frames))) * channels;
    // The fade is counted in single samples, not frames. With 200 samples and a fade of 2 stereo
    // frames, the last 4 samples are scaled by 3/4, 2/4, 1/4 and 0. Without a fade fadeStart
    // equals total, so the division by zero is not reached.
    const int64_t fadeStart = total - fadeSamples;
    const float fadeDivisor = static_cast<float>(fadeSamples);
    uint8_t* const base = image + kWavHeaderBytes;
    for (int64_t k = 0; k < total; ++k) {
        float x;
        std::memcpy(&x, base + 4 * k, sizeof x);
        if (k >= fadeStart)
            x *= static_cast<float>(total - 1 - k) / fadeDivisor;
        int32_t v = 0;
        if (x == x) {
            // The half step with floor uses the full 24-bit range: 1.0 gives 8388607 and -1.0
            // gives -8388608. Larger values and infinities are clamped before the cast, and NaN
            // stays at 0.
            const double s = std::floor(static_cast<double>(x) * 8388607.5);
            v = s > 8388607.0 ? 8388607 : (s < -8388608.0 ? -8388608 : static_cast<int32_t>(s));
        }
        putLE(base + kBytesPer24BitSample * k, static_cast<uint32_t>(v), kBytesPer24BitSample);
    }
}

// ---- cAudioRecorderBlock ------------------------------------------------------

cAudioRecorderBlock::cAudioRecorderBlock(const cConstructData& data) : abcFilter(data), fStore(data.fStore)
{
    const cConstructData& d = fConstructData;
    fRecordingRow = bindFloatWrap(fRecording, d, "Recording", 0.0f);
    bindFloatWrap(fBufferOverflow, d, "BufferOverflow", 0.0f);
    bindFloatWrap(fAutoRecord, d, "AutoRecord", 0.0f);
    fStoppedCountRow = Model::findOrCreateFloat(fStore, d.fModelPrefix + "RecordingStoppedCount", 0.0f);
    fNoteOnCountRow = Model::findOrCreateFloat(fStore, "NoteOnCount", 0.0f);
    fPlayStateRow = Model::findOrCreateFloat(fStore, "Layer1/GlobalPlayState", 0.0f);
    fTimeStampRow = Model::findOrCreateFloat(fStore, "TimeStamp", 0.0f);
    listenToRow(d, d.fListenerHandle, fRecordingRow, this, 0);
    // The cast to the interface comes before the pointer turns into void*, since a base class may
    // sit at another address than this. The destructor compares the same form.
    fStore->setUserData(static_cast<Model::iAudioScratchPad*>(this));
}

cAudioRecorderBlock::~cAudioRecorderBlock()
{
    // A rebuilt graph must not leave the store pointing at a gone recorder.
    if (fStore && fStore->getUserData() == static_cast<void*>(static_cast<Model::iAudioScratchPad*>(this)))
        fStore->setUserData(nullptr);
}

void cAudioRecorderBlock::prepare(float sampleRate)
{
    abcFilter::prepare(sampleRate);
    const float rate = sampleRate > 0.0f && sampleRate < 1.0e7f ? sampleRate : 44100.0f;
    // The small excess over 15 keeps the truncation from losing a frame: 48000 Hz gives 720000.
    // The limit keeps the later byte counts within int32_t.
    const int32_t capacity = countFrom(static_cast<double>(rate) * 15.000001, std::numeric_limits<int32_t>::max() / 16);
    // The buffer is sized for floats, the larger form: 720000 frames take 5760044 bytes, and the
    // 24-bit file made from them in place is shorter.
    const size_t bytes = static_cast<size_t>(capacity) * kRecorderChannels * sizeof(float) + kWavHeaderBytes;
    // The user interface may be holding the image: give it a moment to hand it back.
    int32_t expected = kIdle;
    // A failed exchange puts the state it found into expected, so that is looked at first and then
    // set back to kIdle. A busy state is waited out without a limit, a handed-out image for about
    // 10000 yields.
    for (int spins = 0; !fState.compare_exchange_weak(expected, kBusy, std::memory_order_acquire); ++spins) {
        if (expected == kHandedOut && spins > 10000)
            return;  // still handed out: the take and its buffer stay as they are
        expected = kIdle;
        std::this_thread::yield();
    }
    // The buffer grows but does not shrink. A lower rate reuses it, and fCapacityFrames then sets
    // the usable length.
    if (bytes > fBufferBytes) {
        fBuffer.reset(new uint8_t[bytes]);
        fBufferBytes = bytes;
    }
    fRate = static_cast<int32_t>(rate);
    fCapacityFrames = capacity;
    fFramesRecorded.store(0, std::memory_order_release);
    fConverted = false;
    // About 0.0000158, which is -96 dB; auto-record takes sound at or below it as quiet.
    fThreshold = std::pow(10.0f, -4.8f);
    // 50 ms, about 2400 frames at 48000 Hz.
    fHoldFrames = static_cast<int32_t>(rate * 0.001f * 50.0f);
    writeWav24Header(fBuffer.get(), kRecorderChannels, fRate, 0, false);
    // The release store makes the new buffer and its fields visible to the next thread that takes
    // the state with acquire.
    fState.store(kIdle, std::memory_order_release);
}

// Only a start needs a wake. A stop is noticed in processInPlace by comparing the row with
// fActive.
void cAudioRecorderBlock::objectChanged(int32_t row, int32_t)
{
    if (row == fRecordingRow && fStore->getFloat(fRecordingRow) > 0.5f)
        wake(0, truncatedInt(fStore->getFloat(fTimeStampRow)));
}

// The count rises only for a take that was already on when the batch began. Clearing the row
// leaves fActive alone, so the next batch sees the falling edge and notes the current note count.
void cAudioRecorderBlock::stopTake(bool wasRecording)
{
    if (wasRecording) {
        ++fStoppedCount;
        fStore->setFloat(fStoppedCountRow, static_cast<float>(fStoppedCount));
    }
    fRecording.setValue(0.0f);
}

void cAudioRecorderBlock::append(const cAudioBatchBuffer& buffer, bool silent)
{
    const int32_t recorded = fFramesRecorded.load(std::memory_order_relaxed);
    int32_t n = kBatchFrames;
    // The overflow flag goes up with the batch that reaches the end, even if it fits. With 720000
    // frames of room and 719936 recorded, the last 64 are still stored; the batch after that finds
    // n = 0 and adds nothing.
    if (recorded + kBatchFrames >= fCapacityFrames) {
        fBufferOverflow.setValue(1.0f);
        n = fCapacityFrames - recorded;
        if (n <= 0)
            return;
    }
    float* out = sampleArea(fBuffer.get()) + static_cast<size_t>(recorded) * kRecorderChannels;
    if (silent || buffer.fCount <= 0) {
        std::memset(out, 0, static_cast<size_t>(n) * kRecorderChannels * sizeof(float));
    } else {
        const float* l = buffer.fChannels[0];
        // A mono batch goes to both sides of the take.
        const float* r = buffer.fChannels[buffer.fCount > 1 ? 1 : 0];
        const float level = buffer.fLevel;
        for (int32_t i = 0; i < n; ++i) {
            const float frame[2] = {batchSample(l, i, level), batchSample(r, i, level)};
            std::memcpy(out + 2 * i, frame, sizeof frame);
        }
    }
    // Published after the samples are written, so a thread that reads the count with acquire also
    // sees the frames it covers.
    fFramesRecorded.store(recorded + n, std::memory_order_release);
}

void cAudioRecorderBlock::processInPlace(cAudioBatchBuffer& buffer)
{
    int32_t expected = kIdle;
    if (!fState.compare_exchange_strong(expected, kBusy, std::memory_order_acquire))
        return;  // the take is handed out: leave it alone
    // Gives the state back on each of the returns below; without it one early return would lock
    // the take for good.
    struct cRelease {
        std::atomic<int32_t>& s;
        ~cRelease() { s.store(kIdle, std::memory_order_release); }
    } release{fState};
    if (!fBuffer)
        return;

    bool rec = fRecording.getValue() > 0.5f;
    const bool autoRec = fAutoRecord.getValue() > 0.5f;
    const int32_t notes = truncatedInt(fStore->getFloat(fNoteOnCountRow));
    const bool wasRec = rec;
    // Auto-record starts when the note count rises above the remembered one, and the remembered
    // one follows the count down. If a take ended at count 2, a count still at 2 starts nothing;
    // after a fall to 0, a count of 1 does.
    if (!rec && autoRec) {
        if (notes > fLastNoteOnCount) {
            fRecording.setValue(1.0f);
            rec = true;
        } else if (notes < fLastNoteOnCount) {
            fLastNoteOnCount = notes;
        }
    }
    // Only a change of state resets or closes a take. A rising edge drops the old frames and makes
    // the buffer writable as floats again, and a falling edge stores the note count for the next
    // auto start.
    if (rec != fActive) {
        fActive = rec;
        if (!rec) {
            fLastNoteOnCount = notes;
            return;
        }
        fFramesRecorded.store(0, std::memory_order_release);
        fConverted = false;
        fBufferOverflow.setValue(0.0f);
        fHoldCounter = fHoldFrames;
    }
    if (!rec)
        return;
    // This can happen when Recording goes off and on again between two batches: no edge was seen,
    // so the buffer still holds 24-bit data that floats must not be appended to.
    if (fConverted) {
        // A take handed out as a file cannot grow any more.
        stopTake(wasRec);
        return;
    }
    const bool silent = buffer.isSilent();
    if (autoRec) {
        // Notes or a running play state keep the take open and refill the hold time, however quiet
        // the input is.
        if (notes != 0 || fStore->getFloat(fPlayStateRow) > 0.5f) {
            fHoldCounter = fHoldFrames;
        } else if (silent) {
            stopTake(wasRec);
            fActive = false;
        } else {
            bool sounding = false;
            if (buffer.fCount > 0) {
                const float* ch = buffer.fChannels[0];
                const float level = std::fabs(buffer.fLevel);
                for (int32_t i = 0; i < kBatchFrames && !sounding; ++i)
                    sounding = std::fabs(ch[i]) * level > fThreshold;
            }
            if (sounding) {
                fHoldCounter = fHoldFrames;
            } else if (fHoldCounter > kBatchFrames) {
                fHoldCounter -= kBatchFrames;
            } else {
                stopTake(wasRec);
                return;
            }
        }
    }
    append(buffer, silent);
}

bool cAudioRecorderBlock::hasData() { return fFramesRecorded.load(std::memory_order_acquire) > 0; }

const uint8_t* cAudioRecorderBlock::lockData(int32_t& size, float fadeSeconds, int32_t, int32_t, bool)
{
    size = 0;
    if (fFramesRecorded.load(std::memory_order_acquire) <= 0)
        return nullptr;
    // Wait out a batch the audio side is appending (microseconds); a take that
    // is already handed out is refused at once.
    int32_t expected = kIdle;
    while (!fState.compare_exchange_weak(expected, kHandedOut, std::memory_order_acquire)) {
        if (expected == kHandedOut)
            return nullptr;
        expected = kIdle;
        std::this_thread::yield();
    }
    // Read again now that the state is held, since a batch may have been added or the take reset
    // after the first look.
    const int32_t frames = fFramesRecorded.load(std::memory_order_acquire);
    if (frames <= 0 || !fBuffer) {
        fState.store(kIdle, std::memory_order_release);
        return nullptr;
    }
    // Ends the recording, as the floats are about to be turned into a file.
    fStore->setFloat(fRecordingRow, 0.0f);
    // The conversion overwrites the floats, so it runs once per take. A later call gets the same
    // image, with the fade of the first call.
    if (!fConverted) {
        writeWav24Header(fBuffer.get(), kRecorderChannels, fRate,
                         static_cast<uint32_t>(frames) * kRecorderChannels * kBytesPer24BitSample, true);
        convertWavFloatsTo24(fBuffer.get(), frames, kRecorderChannels, fadeFramesFor(fadeSeconds, fRate, frames));
        fConverted = true;
        fConvertedFrames = frames;
    }
    size = fConvertedFrames * kRecorderChannels * kBytesPer24BitSample + kWavHeaderBytes;
    // The state stays at kHandedOut until unlockData gets this pointer back. Until then
    // processInPlace records nothing and prepare leaves the buffer in place.
    return fBuffer.get();
}

void cAudioRecorderBlock::unlockData(const uint8_t* data)
{
    if (data && data == fBuffer.get()) {
        // The exchange succeeds only from kHandedOut, so a surplus unlock cannot release a state
        // that the audio side holds as kBusy.
        int32_t expected = kHandedOut;
        fState.compare_exchange_strong(expected, kIdle, std::memory_order_release);
    }
}

int32_t cAudioRecorderBlock::getLength() { return fFramesRecorded.load(std::memory_order_acquire); }

void cAudioRecorderBlock::renderWaveform(int32_t, int32_t, bool, int32_t, std::vector<float>&) {}

std::shared_ptr<iBlock> createAudioRecorderBlock(const cConstructData& data)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("Block::createAudioRecorderBlock");
    return makeBlock<cAudioRecorderBlock>(data);
}

// ---- RecordWaveFileHelper ---------------------------------------------------------

void RecordWaveFileHelper::setup(const std::shared_ptr<Model::iStore>& store, const float* left, const float* right,
                                 const std::atomic<int32_t>* writePosition, int32_t frames, int32_t sampleRate)
{
    // The channel and position pointers are borrowed, not copied. The arrays must outlive their
    // use here, and setup has to be called again when they move.
    fStore = store;
    fLeft = left;
    fRight = right;
    fWritePosition = writePosition;
    fFrames = frames;
    fSampleRate = sampleRate;
    const size_t bytes = static_cast<size_t>(frames) * kRecorderChannels * sizeof(float) + kWavHeaderBytes;
    if (bytes > fBufferBytes) {
        fBuffer.reset(new uint8_t[bytes]);
        fBufferBytes = bytes;
    }
    writeWav24Header(fBuffer.get(), kRecorderChannels, sampleRate, 0, false);
    if (fStore)
        fStore->setUserData(static_cast<Model::iAudioScratchPad*>(this));
}

// Turns a request into an offset from the oldest frame, which lies at the write position, and a
// count. Plain ranges already count from the oldest frame: 200 to 500 gives start 200 and count
// 300. Ring positions are array indices: in a ring of 1000 frames with write at 600, 700 to 100
// gives start 100 and count 400.
void RecordWaveFileHelper::getRange(int32_t from, int32_t to, bool ringPositions, int32_t& start,
                                    int32_t& count) const
{
    const int32_t frames = fFrames;
    start = 0;
    count = 0;
    if (frames <= 0)
        return;
    const int32_t write = fWritePosition ? fWritePosition->load(std::memory_order_relaxed) : 0;
    int64_t c = 0;
    if (!ringPositions) {
        // Two zeros ask for the whole ring; a zero end alone means up to the newest frame.
        if (from == 0 && to == 0) {
            c = frames;
        } else {
            start = std::max(0, std::min(from, frames - 1));
            c = static_cast<int64_t>(to == 0 ? frames : to) - start;
        }
    } else {
        int64_t e;
        if (from == -1) {
            e = positiveModulo(static_cast<int64_t>(write) + 1, frames);
        } else {
            start = positiveModulo(static_cast<int64_t>(from) - write, frames);
            e = from;
        }
        // An end of -1 stands for the newest frame. Otherwise the distance is taken round the
        // ring, so an end below the start wraps.
        c = to == -1 ? frames - start : positiveModulo(static_cast<int64_t>(to) - e, frames);
    }
    // Never past the newest frame.
    count = static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(c, frames - start)));
}

const uint8_t* RecordWaveFileHelper::lockData(int32_t& size, float fadeSeconds, int32_t from, int32_t to,
                                              bool ringPositions)
{
    size = 0;
    if (!fBuffer || fFrames <= 0 || !fLeft || !fRight)
        return nullptr;
    int32_t start = 0, count = 0;
    getRange(from, to, ringPositions, start, count);
    const int32_t write = fWritePosition ? fWritePosition->load(std::memory_order_relaxed) : 0;
    float* out = sampleArea(fBuffer.get());
    // Back from an offset to an array index: write 600 and start 100 begin at 700, and the loop
    // wraps to 0 at the end of the ring.
    int32_t index = positiveModulo(static_cast<int64_t>(write) + start, fFrames);
    for (int32_t i = 0; i < count; ++i) {
        const float frame[2] = {fLeft[index], fRight[index]};
        std::memcpy(out + 2 * i, frame, sizeof frame);
        if (++index == fFrames)
            index = 0;
    }
    // The ring itself keeps its floats, because the conversion runs on the copy. Each call builds
    // the image anew with its own range and fade, and an empty range leaves a header with no
    // samples.
    writeWav24Header(fBuffer.get(), kRecorderChannels, fSampleRate,
                     static_cast<uint32_t>(count) * kRecorderChannels * kBytesPer24BitSample, true);
    convertWavFloatsTo24(fBuffer.get(), count, kRecorderChannels, fadeFramesFor(fadeSeconds, fSampleRate, count));
    size = count * kRecorderChannels * kBytesPer24BitSample + kWavHeaderBytes;
    return fBuffer.get();
}

void RecordWaveFileHelper::renderWaveform(int32_t from, int32_t to, bool ringPositions, int32_t points,
                                          std::vector<float>& out)
{
    if (points <= 0 || fFrames <= 0 || !fLeft || !fRight)
        return;
    points = std::min(points, kMaxWaveformPoints);
    int32_t start = 0, count = 0;
    getRange(from, to, ringPositions, start, count);
    const int32_t write = fWritePosition ? fWritePosition->load(std::memory_order_relaxed) : 0;
    const int32_t first = positiveModulo(static_cast<int64_t>(write) + start, fFrames);
    // Point j is the peak of the frames counted after j x (count / points) and
    // up to (j + 1) x (count / points), in whole frames; a point narrower than
    // a frame takes the frame it starts in.
    int64_t begin = 0;
    for (int32_t j = 0; j < points; ++j) {
        // Rounded up to whole frames: 10 frames on 4 points end at 3, 5, 8 and 10, so the points
        // cover 3, 2, 3 and 2 frames without a gap or an overlap.
        int64_t end = ((static_cast<int64_t>(j) + 1) * count + points - 1) / points;
        int64_t last = std::max(end, std::min<int64_t>(begin + 1, count));
        float peak = 0.0f;
        for (int64_t k = begin; k < last; ++k) {
            const int32_t i = positiveModulo(first + k, fFrames);
            // The peak is that of the mean of both channels, so equal sounds of opposite sign
            // cancel.
            const float v = std::fabs((fLeft[i] + fRight[i]) * 0.5f);
            if (v > peak)
                peak = v;
        }
        // Points are appended; what the vector held before stays in front of them.
        out.push_back(peak);
        begin = end;
    }
}

// ---- cAudioRecorderAndPlaybackBlock ----------------------------------------------------

cAudioRecorderAndPlaybackBlock::cAudioRecorderAndPlaybackBlock(const cConstructData& data)
    : abcBlock(data), fStore(data.fStore)
{
    const cConstructData& d = fConstructData;
    cCSVTable table(d.fConf.c_str(), static_cast<ptrdiff_t>(d.fConf.size()), ',', '"', '\r', '\n');
    std::vector<std::string> cells;
    // The cells of all rows go into one list, so a key finds its values in the cells after it,
    // even across a row end.
    for (int r = 0; r < table.getNumRows(); ++r)
        for (int c = 0; c < table.getNumColumns(); ++c)
            cells.emplace_back(table.getCell(r, c));
    const auto intAt = [&](size_t i) {
        int v = 0;
        if (i < cells.size())
            stringToInt(cells[i], v);
        return v;
    };
    for (size_t i = 0; i < cells.size(); ++i) {
        const std::string& key = cells[i];
        if (key == "size") {
            double v = kDefaultSizeMs;
            if (i + 1 < cells.size() && stringToDouble(cells[i + 1], v) && v > 0.0)
                fSizeMs = static_cast<float>(std::min<double>(v, kMaxSizeMs));
            // Steps over the value, so that it is not looked at as a key.
            ++i;
        } else if (key == "delay") {
            // The upper limit has to wait until the loop is done, since "size" may come after
            // "delay".
            fDelayMs = std::max(0, intAt(i + 1));
            ++i;
        } else if (key == "enablewaveexport") {
            fEnableWaveExport = intAt(i + 1) != 0;
            ++i;
        } else if (key == "audiovizconf" || key == "audiomarkerconf") {
            const int32_t points = intAt(i + 1);
            const int32_t ms = intAt(i + 2);
            // Moved on before the limit check, so the two values of a dropped history are skipped
            // as well.
            i += 2;
            if (fHistories.size() >= kMaxHistories)
                continue;
            auto h = std::make_unique<cAudioVizHistory>();
            // 500 points over 5000 ms make 10 ms per point; without points the result is 0 instead
            // of a division by zero.
            const float msPerPoint = points > 0 ? static_cast<float>(ms) / static_cast<float>(points) : 0.0f;
            h->init(d, points, msPerPoint, std::to_string(fHistories.size() + 1), cAudioVizHistory::kLargestMagnitude);
            h->setMarker(key == "audiomarkerconf");
            fHistories.push_back(std::move(h));
        }
    }
    // A delay longer than the ring would only wrap round it.
    fDelayMs = static_cast<int32_t>(std::min<double>(fDelayMs, fSizeMs));

    bindFloatWrap(fPlayOffset, d, "PlayOffset", 0.5f);
    bindFloatWrap(fPlayLengthMs, d, "PlayLengthMs", 300.0f);
    bindOutputFloatWrap(fPlayCurrentPosition, d, "PlayCurrPos", 0.0f, true);
    bindOutputFloatWrap(fSyncRecToHostPlay, d, "SyncRecToHostPlay", 0.0f, true);
    bindOutputFloatWrap(fManualRecMode, d, "ManualRecMode", 0.0f, false);
    bindOutputFloatWrap(fManualRecActive, d, "ManualRecActive", 0.0f, false);
    fPlayTrigRow = Model::findOrCreateFloat(fStore, d.fModelPrefix + "PlayTrig", 0.0f);
    fClearRecTrigRow = Model::findOrCreateFloat(fStore, d.fModelPrefix + "ClearRecTrig", 0.0f);
    fPlayingRow = Model::findOrCreateFloat(fStore, d.fModelPrefix + "Playing", 0.0f);
    fHostIsPlayingRow = Model::findOrCreateFloat(fStore, "HostIsPlaying", 0.0f);
    fTimeStampRow = Model::findOrCreateFloat(fStore, "TimeStamp", 0.0f);
    listenToRow(d, d.fListenerHandle, fPlayTrigRow, this, 0);
    listenToRow(d, d.fListenerHandle, fClearRecTrigRow, this, 0);
    listenToRow(d, d.fListenerHandle, fPlayingRow, this, 0);

    // Being driven lets the block record even when no consumer pulls its output.
    fDrive = registerDriven(d, this, kPlaybackDrivePriority);
    if (fDrive)
        fDriveKey = fDrive->getKey();
    fOut.setChannelCount(fChannels);
    fOut.fLevel = 0.0f;
    registerPort(&fInEndpoint, "in", 0, fChannels);
    registerPort(&fOutEndpoint, "out", kFirstOutputPort, fChannels);
}

cAudioRecorderAndPlaybackBlock::~cAudioRecorderAndPlaybackBlock()
{
    // The helper, not the block, is what its setup puts into the store, so its address is the one
    // compared. A pointer set by another recorder stays.
    if (fStore && fStore->getUserData() == static_cast<void*>(static_cast<Model::iAudioScratchPad*>(&fWaveFile)))
        fStore->setUserData(nullptr);
}

int32_t cAudioRecorderAndPlaybackBlock::playBatchesFor(float lengthMs) const
{
    // The batch rate is formed first: 48000 / 64 = 750 per second, so 300 ms are 225 batches. The
    // limit keeps the product with kBatchFrames within int32_t.
    return countFrom(static_cast<double>(lengthMs) * 0.001 * static_cast<double>(fSampleRate / kBatchFrames),
                     std::numeric_limits<int32_t>::max() / kBatchFrames);
}

void cAudioRecorderAndPlaybackBlock::prepare(float sampleRate)
{
    const float rate = sampleRate > 0.0f && sampleRate < 1.0e7f ? sampleRate : 44100.0f;
    fSampleRate = static_cast<int32_t>(rate);
    const int32_t sizeFrames = countFrom(static_cast<double>(fSizeMs) * 0.001 * rate,
                                         std::numeric_limits<int32_t>::max() / 4);
    // At least two batches: playback reads modulo the ring less one batch.
    fBufferBatches = std::max(2, (63 + sizeFrames) / kBatchFrames);
    fBufferFrames = kBatchFrames * fBufferBatches;
    fDelayFrames = countFrom(static_cast<double>(fDelayMs) * 0.001 * rate, fBufferFrames);
    // The assign may move the arrays, which is why the wave helper is set up again further down
    // with the new pointers.
    fLeft.assign(static_cast<size_t>(fBufferFrames), 0.0f);
    fRight.assign(static_cast<size_t>(fBufferFrames), 0.0f);
    fWritePosition.store(0, std::memory_order_relaxed);
    fPlayBatchesAtPrepare = playBatchesFor(fPlayLengthMs.getValue());
    fPlayFramesAtPrepare = kBatchFrames * fPlayBatchesAtPrepare;
    // Both fades last whole batches and at least one. At 48000 Hz the fade-in has 4 batches or 256
    // frames, the fade-out 27 batches or 1728 frames.
    fFadeInFrames = kBatchFrames * static_cast<int32_t>((rate * 0.005f + 64.0f) / 64.0f);
    fFadeOutFrames = kBatchFrames * static_cast<int32_t>((rate * 0.035f + 64.0f) / 64.0f);
    fFadeInStep = 1.0f / static_cast<float>(fFadeInFrames);
    fFadeOutStep = 1.0f / static_cast<float>(fFadeOutFrames);
    // A position of -1 means that nothing plays, and runBatch then takes the recording path.
    fPlayPosition = -1;
    fPlayBatchesLeft = 0;
    fFadeInLeft = 0;
    fFadeInGain = 0.0f;
    fFadeOutLeft = 0;
    fFadeOutGain = 1.0f;
    fFadeOutRunning = false;
    fPlayStarting = false;
    fRecording = false;
    fWasRecording = false;
    fLastTick = -1;
    fOut.setChannelCount(fChannels);
    fOut.fLevel = 0.0f;
    if (fEnableWaveExport)
        fWaveFile.setup(fStore, fLeft.data(), fRight.data(), &fWritePosition, fBufferFrames, fSampleRate);
    for (auto& h : fHistories)
        h->prepare(rate);
}

void cAudioRecorderAndPlaybackBlock::startPlay()
{
    if (fBufferBatches <= 0)
        return;
    const double offset = static_cast<double>(fPlayOffset.getValue());
    // The offset is a fraction of the ring: 0.5 of 750 batches starts at batch 375. Values of 1
    // and above fall on the last batch, negative ones and NaN on the first.
    fPlayPosition = std::min(countFrom(offset * fBufferBatches, fBufferBatches), fBufferBatches - 1);
    fPlayBatchesLeft = playBatchesFor(fPlayLengthMs.getValue());
    fFadeInLeft = 0;
    fFadeOutLeft = 0;
    fFadeOutRunning = false;
    // The fade-in is armed in runBatch with the first batch, not here.
    fPlayStarting = true;
    if (fPlayBatchesLeft <= 0)
        fPlayPosition = -1;  // nothing to play
}

void cAudioRecorderAndPlaybackBlock::objectChanged(int32_t row, int32_t)
{
    if (row == fPlayTrigRow) {
        startPlay();
    } else if (row == fPlayingRow) {
        // Only exactly 1 starts a play; another value stops it at once, without a fade.
        if (fStore->getFloat(fPlayingRow) == 1.0f)
            startPlay();
        else
            fPlayPosition = -1;
    } else if (row == fClearRecTrigRow) {
        // The test for a value other than 0 keeps the reset written below from counting as another
        // request to clear.
        if (fStore->getFloat(fClearRecTrigRow) != 0.0f) {
            std::fill(fLeft.begin(), fLeft.end(), 0.0f);
            std::fill(fRight.begin(), fRight.end(), 0.0f);
            fStore->setFloat(fClearRecTrigRow, 0.0f);
            for (auto& h : fHistories)
                h->clear();
        }
    }
}

// Does the work of one tick and leaves the result in fOut. While nothing plays, the input is
// pulled, recorded if the mode asks for it, and passed on or muted. While a play runs, the input
// is not pulled and the ring stands still, so the read position keeps its meaning.
void cAudioRecorderAndPlaybackBlock::runBatch(int32_t tick)
{
    // Both drive and process come here. The first call of a tick does the work and a second one
    // finds fOut ready; running twice would record or play two batches.
    if (tick == fLastTick)
        return;
    fLastTick = tick;
    fOut.fTick = tick;
    if (fBufferFrames <= 0) {
        fOut.fLevel = 0.0f;
        return;
    }
    if (fPlayPosition < 0) {
        fInConnection.pull(fOut);
        // Mode 1 follows the manual switch. Mode 0 follows the host's play state when
        // SyncRecToHostPlay is set, and otherwise records whatever is not silent. Other modes
        // record nothing.
        const float mode = fManualRecMode.getValue();
        bool rec = false;
        if (mode == 1.0f)
            rec = fManualRecActive.getValue() == 1.0f;
        else if (mode == 0.0f)
            rec = fSyncRecToHostPlay.getValue() != 0.0f ? fStore->getFloat(fHostIsPlayingRow) != 0.0f
                                                         : !fOut.isSilent();
        fRecording = rec;
        if (rec) {
            const int32_t w = fWritePosition.load(std::memory_order_relaxed);
            float* l = fLeft.data() + w;
            float* r = fRight.data() + w;
            if (fOut.isSilent() || fOut.fCount <= 0) {
                std::fill(l, l + kBatchFrames, 0.0f);
                std::fill(r, r + kBatchFrames, 0.0f);
            } else {
                const float level = fOut.fLevel;
                const float* inL = fOut.fChannels[0];
                const float* inR = fOut.fChannels[fOut.fCount > 1 ? 1 : 0];
                for (int32_t i = 0; i < kBatchFrames; ++i) {
                    // The level is folded into the samples, so the ring holds the sound at its
                    // real loudness and playback can use level 1.
                    l[i] = batchSample(inL, i, level);
                    r[i] = batchSample(inR, i, level);
                }
            }
            const int32_t next = w + kBatchFrames;
            // The ring is a whole number of batches, so the position meets its end exactly and
            // goes back to 0.
            fWritePosition.store(next >= fBufferFrames ? 0 : next, std::memory_order_relaxed);
            // Has to come before the mute below, while the batch still carries its level.
            for (auto& h : fHistories)
                h->addBatch(fOut);
            fOut.fLevel = 0.0f;  // mute while recording
        } else if (fWasRecording) {
            // The first batch after a recording gives the marker histories the position where
            // writing stopped.
            const float position = static_cast<float>(fWritePosition.load(std::memory_order_relaxed));
            for (auto& h : fHistories)
                if (h->isEnabled() && h->isMarker())
                    h->setPendingValue(position);
        }
        fWasRecording = rec;
        // A pass-through that sounds again reaches a consumer that stopped pulling.
        if (!fOut.isSilent())
            wakeEndpoint(fOutEndpoint, tick);
        return;
    }

    // The play position counts batches from the oldest frame, less the delay. With 1280 frames,
    // position 10, write 128 and no delay, r is 768. The modulus leaves out one batch, so r + 64
    // stays inside the arrays and the copies below need no wrap, even when the delay is not a
    // whole number of batches.
    const int32_t r = positiveModulo(static_cast<int64_t>(kBatchFrames) * fPlayPosition +
                                         fWritePosition.load(std::memory_order_relaxed) - fDelayFrames,
                                     fBufferFrames - kBatchFrames);
    float* outL = fOut.fChannels[0];
    float* outR = fOut.fChannels[fOut.fCount > 1 ? 1 : 0];
    std::copy(fLeft.data() + r, fLeft.data() + r + kBatchFrames, outL);
    if (outR != outL)
        std::copy(fRight.data() + r, fRight.data() + r + kBatchFrames, outR);
    if (fPlayStarting) {
        // Every play starts from silence.
        fPlayStarting = false;
        fFadeInGain = 0.0f;
        fFadeInLeft = fFadeInFrames;
    }
    // Starts once the frames left fit into the fade, at 27 batches before the end for 48000 Hz. A
    // shorter play begins to fade at once. The flag keeps later batches from starting the fade
    // over.
    if (!fFadeOutRunning && kBatchFrames * static_cast<int64_t>(fPlayBatchesLeft) <= fFadeOutFrames) {
        fFadeOutRunning = true;
        fFadeOutGain = 1.0f;
        fFadeOutLeft = fFadeOutFrames;
    }
    if (fFadeInLeft > 0 || fFadeOutLeft > 0) {
        for (int32_t i = 0; i < kBatchFrames; ++i) {
            float g = 1.0f;
            // Gains from the frames done, so that no rounding builds up over a fade.
            if (fFadeInLeft > 0) {
                // Rises from 0 at the first frame to 255/256 at the last for a fade of 256 frames.
                fFadeInGain = static_cast<float>(fFadeInFrames - fFadeInLeft) * fFadeInStep;
                g = fFadeInGain;
                --fFadeInLeft;
            }
            if (fFadeOutLeft > 0) {
                // Falls from 1 to 1/1728 over 1728 frames. When both fades run, the gains
                // multiply.
                fFadeOutGain = 1.0f - static_cast<float>(fFadeOutFrames - fFadeOutLeft) * fFadeOutStep;
                g *= fFadeOutGain;
                --fFadeOutLeft;
            }
            outL[i] *= g;
            if (outR != outL)
                outR[i] *= g;
        }
    }
    // Playback goes on round the ring when it passes the last batch.
    fPlayPosition = (fPlayPosition + 1) % fBufferBatches;
    // At the end the Playing row is set back to 0, and the next tick pulls and records the input
    // again.
    if (--fPlayBatchesLeft <= 0) {
        fPlayPosition = -1;
        fStore->setFloat(fPlayingRow, 0.0f);
    } else {
        fPlayCurrentPosition.setValue(static_cast<float>(fPlayPosition) / static_cast<float>(fBufferBatches));
    }
    wakeEndpoint(fOutEndpoint, tick);
    fOut.fLevel = 1.0f;
}

void cAudioRecorderAndPlaybackBlock::process(int32_t, cAudioBatchBuffer& buffer)
{
    // A consumer gets a copy of fOut, so several pulls in one tick hear the same batch.
    runBatch(buffer.fTick);
    buffer.copyFrom(fOut);
}

// Keeps the ring and the playback moving without a consumer; a pull later in the same tick then
// just copies the result.
void cAudioRecorderAndPlaybackBlock::drive(int32_t tick) { runBatch(tick); }

std::shared_ptr<iBlock> createAudioRecorderAndPlaybackBlock(const cConstructData& data)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("Block::createAudioRecorderAndPlaybackBlock");
    return makeBlock<cAudioRecorderAndPlaybackBlock>(data);
}

}  // namespace Block
