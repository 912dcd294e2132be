#pragma once
// Product constants, date text, reverse-DNS names and the decoding of a whole WAV or AIFF file
// held in memory. Every function is safe on any thread.
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "BryAudioFiles.h"

// The maker's installer application.
const std::string& getOnlineInstallerName();
const std::string& getManufacturerName();
// The product name with its major version; never begins with "Pelmor " (which marks
// development builds).
const std::string& getPluginName();
const std::string& getVersionString();
const std::string& getProductId();
const std::string& getProductLineName();

// Local time as "%Y-%m-%d - %H-%M-%S"; 0 means now.
std::string formatDateTime(time_t time);

// The name under the maker's own internet domain, reversed ("com.<maker>.<name>"), without
// white space and in lower case.
std::string makeReverseDnsName(const std::string& name);

// A byte source over bytes in memory (not owned).
class cRawByteReader : public BryAudioFiles::ByteReader {
public:
    cRawByteReader(const uint8_t* bytes, int32_t count) : fBytes(bytes), fCount(count) {}
    uint32_t read(uint32_t position, uint32_t count, void* destination) override;

private:
    const uint8_t* fBytes;
    int32_t fCount;
};

// Decodes a whole WAV ("RIFF") or AIFF ("FORM") file into interleaved floats. Throws
// std::runtime_error "parseWav UNKNOWN FORMAT" for anything else; the readers' own errors
// (BryAudioFiles::Exception) pass through. The rate is stored only when channels is given too.
void parseWav(int32_t count, const uint8_t* bytes, std::vector<float>& samples,
              int32_t* channels = nullptr, int32_t* sampleRate = nullptr);
