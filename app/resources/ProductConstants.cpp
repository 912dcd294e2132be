/*
 * Supplies fixed product texts and builds other texts from them, and decodes audio files held in
 * memory. parseWav wraps the caller's bytes in a cRawByteReader, picks a reader by the first four
 * bytes and pulls all frames through it. The bytes therefore have to stay valid until parseWav
 * returns.
 */
#include "ProductConstants.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "VqException.h"

const std::string& getOnlineInstallerName() {
    static const std::string name = "Vemora Online Installer";
    return name;
}

const std::string& getManufacturerName() {
    static const std::string name = "Vemora Audio";
    return name;
}

const std::string& getPluginName() {
    static const std::string name = "Brontal 2";
    return name;
}

const std::string& getVersionString() {
    static const std::string version = "2.1.9";
    return version;
}

const std::string& getProductId() {
    static const std::string id = "BRDK0002";
    return id;
}

const std::string& getProductLineName() { return getPluginName(); }

std::string formatDateTime(time_t time) {
    // Zero is replaced by the current time, so the epoch itself cannot be formatted.
    if (time == 0)
        time = ::time(nullptr);
    struct tm local;
    if (::localtime_r(&time, &local) == nullptr)
        return std::string();
    char buffer[512];
    size_t n = ::strftime(buffer, sizeof(buffer), "%Y-%m-%d - %H-%M-%S", &local);
    return std::string(buffer, n);
}

// The manufacturer name is cleaned together with the rest: "Brontal 2" becomes
// "com.vemoraaudio.brontal2".
std::string makeReverseDnsName(const std::string& name) {
    const std::string text = "com." + getManufacturerName() + "." + name;
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (std::isspace(c))
            continue;
        out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    }
    return out;
}

uint32_t cRawByteReader::read(uint32_t position, uint32_t count, void* destination) {
    // A negative count is treated as an empty source.
    const uint32_t size = fCount > 0 ? static_cast<uint32_t>(fCount) : 0;
    if (position >= size)
        return 0;
    // Compares with the bytes left rather than adding position and count, which could overflow.
    // With 10 bytes, reading 4 at position 8 copies 2.
    const uint32_t n = count < size - position ? count : size - position;
    std::memcpy(destination, fBytes + position, n);
    return n;
}

void parseWav(int32_t count, const uint8_t* bytes, std::vector<float>& samples,
              int32_t* channels, int32_t* sampleRate) {
    cRawByteReader source(bytes, count);
    char magic[4] = {0, 0, 0, 0};
    std::unique_ptr<BryAudioFiles::AudioReader> reader;
    // Fewer than four bytes, or a null pointer, leave reader empty and end in the exception below.
    if (bytes != nullptr && source.read(0, 4, magic) == 4) {
        if (std::memcmp(magic, "RIFF", 4) == 0)
            reader.reset(new BryAudioFiles::WAVReader(source));
        else if (std::memcmp(magic, "FORM", 4) == 0)
            reader.reset(new BryAudioFiles::AIFFReader(source));
    }
    if (!reader)
        VEMORA_THROW(std::runtime_error("parseWav UNKNOWN FORMAT"));
    const int frames = reader->getNumFrames();
    const int numChannels = reader->getNumChannels();
    // One float per frame and channel: 100 stereo frames need 200.
    samples.resize(static_cast<size_t>(frames) * static_cast<size_t>(numChannels));
    if (!samples.empty())
        reader->readFloat(0, frames, samples.data());
    if (channels != nullptr) {
        *channels = numChannels;
        if (sampleRate != nullptr)
            *sampleRate = static_cast<int32_t>(reader->getSampleRate());
    }
}
