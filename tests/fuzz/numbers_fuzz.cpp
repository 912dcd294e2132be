// The number and text helpers every parser leans on: integer and float parsing, int arrays,
// UTF-8 / UTF-16 conversions, tokens and lines, little-endian integers.
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "LogUtils.h"
#include "StringUtils.h"
#include "VqException.h"

// Runs one input through the helpers in turn and compares no results, so a failure shows as a
// crash, a hang or an exception that no handler here takes. The input serves in three forms: a
// counted string that may hold NULs, C text up to the first NUL, and the raw bytes. Results of
// early steps feed later ones: the parsed numbers go to the formatters, the wide text to the array
// and narrowing helpers.
PELMOR_FUZZ_QUIET_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes = fuzz::asText(data, size);
    const char* text = bytes.c_str();  // ends at the first NUL for the C-text helpers

    int i = 0;
    double d = 0.0;
    (void)stringToInt(bytes, i);
    (void)stringToInt(text, i);
    (void)stringToDouble(bytes, d);
    (void)stringToDouble(text, d);
    (void)floatToString(d);
    (void)intToString(i);
    (void)toHexString(i, 8);
    (void)toHexString(i, 16);
    (void)versionToString(i);

    std::vector<int> array(size + 1);
    stringToIntArray(bytes, static_cast<int>(size), array.data());
    stringToIntArray(bytes, static_cast<int>(size / 2), array.data());
    const WideString wide = utf8ToWideString(text);
    // One element more than the text: intArrayToWide gets no length, so it needs the zero left at
    // the end.
    std::vector<int> wideArray(wide.size() + 1);
    wideStringToIntArray(wide, static_cast<int>(wide.size()), wideArray.data());
    (void)intArrayToWide(wideArray.data());
    (void)wideToUtf8(wide);
    (void)wideToNarrow(wide);
    const WideString narrowWide = narrowToWide(bytes);
    (void)wideToUtf8(narrowWide);
    (void)hashWideString(narrowWide);
    (void)compareNoCaseWide(wide, narrowWide);
    (void)compareNoCase(bytes, text);
    try {
        (void)utf8ToWide(bytes);
    } catch (const std::runtime_error&) {
    }

    std::vector<uint32_t> utf32(size + 1);
    for (bool lenient : {false, true}) {
        const uint8_t* source = data;
        uint32_t* target = utf32.data();
        (void)convertUtf8ToUtf32(source, data + size, target, target + utf32.size(), lenient);
        // Both pointers are set back because the first call may have moved them. The target now
        // has size / 3 units, too few for plain ASCII: 9 bytes need 9 units and get 3.
        source = data;
        target = utf32.data();
        (void)convertUtf8ToUtf32(source, data + size, target, target + size / 3, lenient);
    }
    (void)crc32Update(data, data + size, 0);

    std::string token;
    for (const char* p = text; *p != 0;) {
        p = readToken(p, token, "\t,;");
        if (*p != 0)
            ++p;
    }
    for (const char* p = text; *p != 0;)
        p = skipToNextLine(p);
    std::vector<std::string> pieces;
    splitString(bytes, bytes.substr(0, size % 3), pieces);
    std::string replaced = bytes;
    replaceAll(replaced, bytes.substr(0, size % 4), bytes.substr(size / 2));
    (void)urlEncodeSpaceAndPlus(bytes);
    std::string trimmed(text);
    (void)trimSpaces(&trimmed[0]);

    const uint8_t* end = data + size;
    // Steps of 3 end with 1 to 3 bytes left, too few for either integer, so the end-of-data path
    // runs for any input that is not empty.
    for (size_t at = 0; at < size; at += 3) {
        int32_t v32 = 0;
        int64_t v64 = 0;
        try {
            (void)readInt32(data + at, end, v32);
            (void)readInt64(data + at, end, v64);
        } catch (const xEOFException&) {
        }
    }
    return 0;
}
