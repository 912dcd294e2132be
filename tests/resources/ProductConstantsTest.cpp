/*
 * Compares the product's fixed names, its date formatter, its reverse DNS builder and its WAV
 * parser with literal expected values. The exact-time checks swap the process-wide TZ variable
 * through a scoped guard, so their results do not depend on the machine's own zone. The parser
 * checks build their input in memory with a small 16-bit writer, then hand parseWav whole, foreign
 * and cut-off data.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include "ProductConstants.h"

namespace {

class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        const char* old = std::getenv("TZ");
        fHad = old != nullptr;
        // The text is copied before setenv runs, since that call may invalidate the pointer from
        // getenv; a null pointer must not reach std::string.
        if (fHad)
            fOld = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        // An unset TZ selects the system's default zone, which an empty value would not, so the
        // two earlier states are restored differently.
        if (fHad)
            ::setenv("TZ", fOld.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    bool fHad = false;
    std::string fOld;
};

TEST(ProductConstants, NamesAndTheirRelations) {
    EXPECT_EQ(getManufacturerName(), "Vemora Audio");
    EXPECT_EQ(getOnlineInstallerName(), "Vemora Online Installer");
    EXPECT_EQ(getVersionString(), "2.1.9");
    EXPECT_EQ(getProductLineName(), getPluginName());
    // Major version in the name; never the development prefix.
    EXPECT_NE(getPluginName().find(" 2"), std::string::npos);
    EXPECT_NE(getPluginName().rfind("Pelmor ", 0), 0u);
    const std::string& id = getProductId();
    ASSERT_EQ(id.size(), 8u);
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(id[i] >= 'A' && id[i] <= 'Z') << id;
    for (int i = 4; i < 8; ++i)
        EXPECT_TRUE(id[i] >= '0' && id[i] <= '9') << id;
}

TEST(ProductConstants, FormatDateTimeInTheLocalZone) {
    {
        ScopedTimeZone utc("UTC0");
        EXPECT_EQ(formatDateTime(86400), "1970-01-02 - 00-00-00");
        EXPECT_EQ(formatDateTime(1709312709), "2024-03-01 - 17-05-09");
    }
    {
        // POSIX offsets are what must be added to local time to reach UTC, so -1 lies east and
        // midnight UTC shows as 01-00-00.
        ScopedTimeZone east("XST-1");  // one hour east of Greenwich
        EXPECT_EQ(formatDateTime(86400), "1970-01-02 - 01-00-00");
    }
    // Zero yields the current time. The clock may tick during the call, so a match with the second
    // before or after it is accepted.
    const time_t before = ::time(nullptr);
    const std::string now = formatDateTime(0);
    const time_t after = ::time(nullptr);
    EXPECT_TRUE(now == formatDateTime(before) || now == formatDateTime(after)) << now;
}

TEST(ProductConstants, ReverseDnsNameIsLowerCaseWithoutBlanks) {
    EXPECT_EQ(makeReverseDnsName("Vemora Online Installer"),
              "com.vemoraaudio.vemoraonlineinstaller");
    EXPECT_EQ(makeReverseDnsName(" My\tApp \n"), "com.vemoraaudio.myapp");
}

std::string wav16(int channels, int rate, const std::vector<int16_t>& samples) {
    std::string out;
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<char>(v >> (8 * i)));
    };
    auto u16 = [&](uint32_t v) {
        out.push_back(static_cast<char>(v));
        out.push_back(static_cast<char>(v >> 8));
    };
    // Two bytes per sample: 200 samples give 400 data bytes, a RIFF size of 436 and a 444-byte
    // file, as the RIFF size leaves out its own first 8 bytes.
    const uint32_t dataBytes = static_cast<uint32_t>(samples.size() * 2);
    out += "RIFF";
    u32(36 + dataBytes);
    out += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(static_cast<uint32_t>(channels));
    u32(static_cast<uint32_t>(rate));
    u32(static_cast<uint32_t>(rate * channels * 2));
    u16(static_cast<uint32_t>(channels * 2));
    u16(16);
    out += "data";
    u32(dataBytes);
    for (int16_t s : samples)
        u16(static_cast<uint16_t>(s));
    return out;
}

TEST(ProductConstants, ParseWavDecodesAWholeFileInMemory) {
    std::vector<int16_t> pcm(200);
    // Full scale is 32768, so 16384 decodes to 0.5; the alternating sign puts a different value in
    // each stereo channel.
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<int16_t>(i % 2 ? -16384 : 16384);
    const std::string file = wav16(2, 48000, pcm);
    std::vector<float> samples;
    int32_t channels = 0, rate = 0;
    parseWav(static_cast<int32_t>(file.size()), reinterpret_cast<const uint8_t*>(file.data()),
             samples, &channels, &rate);
    ASSERT_EQ(samples.size(), 200u);
    EXPECT_EQ(channels, 2);
    EXPECT_EQ(rate, 48000);
    EXPECT_FLOAT_EQ(samples[0], 0.5f);
    EXPECT_FLOAT_EQ(samples[199], -0.5f);

    // The rate is stored only together with the channel count.
    rate = 7;
    parseWav(static_cast<int32_t>(file.size()), reinterpret_cast<const uint8_t*>(file.data()),
             samples, nullptr, &rate);
    EXPECT_EQ(rate, 7);
}

TEST(ProductConstants, ParseWavRefusesOtherDataAndLetsReaderErrorsThrough) {
    std::vector<float> samples;
    for (const std::string& bytes : {std::string("OggS...."), std::string("RIF"), std::string()}) {
        try {
            parseWav(static_cast<int32_t>(bytes.size()),
                     reinterpret_cast<const uint8_t*>(bytes.data()), samples);
            ADD_FAILURE() << "no error for " << bytes;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "parseWav UNKNOWN FORMAT");
        }
    }
    // Twenty bytes end just after the fmt chunk's size. The leading tag is still intact, so the
    // failure comes from the reader and not from the format check.
    const std::string broken = wav16(2, 44100, {1, 2}).substr(0, 20);
    EXPECT_THROW(parseWav(static_cast<int32_t>(broken.size()),
                          reinterpret_cast<const uint8_t*>(broken.data()), samples),
                 BryAudioFiles::Exception);
}

}  // namespace
