/*
 * Turns encoded picture data into bitmaps and reads the options that picture names and command
 * strings carry. A bitmap's constructor sends JPEG data through libjpeg and other data through the
 * image's own loader; data that fails is traced, not reported to the caller. The name parser takes
 * frame count, margin, blend mode and resolution from the text after "__" in the file name, while
 * the command parser splits a spec at its bars into a source and a compact chain. The last
 * functions pick between the two resolutions of a resource and request one by its spec.
 */
#include "PelmorGUIUtils.h"

#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <stdexcept>

#include "LogUtils.h"
#include "VqException.h"

namespace {

// JPEG through libjpeg, with the colour conversion the framework's reader asks of it (RGB
// rows, opaque pixels), but with an error exit that ends the decode: the framework's reader
// lets libjpeg carry on after an error, and a truncated or damaged file then crashes the
// process. The size is checked against the image limits before anything is allocated for it.
struct sJpegError {
    // Must stay the first member: jpegErrorExit casts libjpeg's pointer to this manager back to
    // the whole struct to reach the jump buffer.
    jpeg_error_mgr manager;
    jmp_buf jump;
};

// libjpeg requires that its error exit never returns, so this one jumps back to the setjmp in
// decodeJpeg.
[[noreturn]] void jpegErrorExit(j_common_ptr info) {
    longjmp(reinterpret_cast<sJpegError*>(info->err)->jump, 1);
}

// Replaces libjpeg's default, which prints to stderr.
void jpegSilent(j_common_ptr) {}

// A file that ends early makes libjpeg warn and fill the rest with grey: a damaged picture,
// refused like any other.
void jpegWarning(j_common_ptr info, int level) {
    const int code = info->err->msg_code;
    // Negative levels are warnings, the others trace messages. Warnings other than these two let
    // the decode go on.
    if (level < 0 && (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER))
        jpegErrorExit(info);
}

// No C++ object with a destructor may live in this frame: an error leaves it by longjmp.
bool decodeJpegRows(jpeg_decompress_struct& info, sdBitmap& target, const uint8_t* data,
                    int32_t size) {
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK)
        return false;
    const int64_t w = info.image_width, h = info.image_height;
    // Sides within their limit can still give too many pixels, so the product is checked too, in
    // 64 bits.
    if (w <= 0 || h <= 0 || w > sdImageMaxSide || h > sdImageMaxSide || w * h > sdImageMaxPixels) {
        tracePrintf("JPEG bitmap: a size beyond the limits (%lld x %lld)", static_cast<long long>(w),
                    static_cast<long long>(h));
        return false;
    }
    // Has to sit between reading the header, which sets defaults, and starting the decompression.
    info.out_color_space = JCS_RGB;
    if (!jpeg_start_decompress(&info) || info.output_components != 3)
        return false;
    // The row belongs to libjpeg's image pool, so jpeg_destroy_decompress frees it even after a
    // longjmp.
    JSAMPARRAY row = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                               info.output_width * 3, 1);
    // The first row comes before the picture's memory: a tiny file claiming a huge picture
    // ends inside it.
    if (jpeg_read_scanlines(&info, row, 1) != 1)
        return false;
    if (!target.create(int32_t(info.output_width), int32_t(info.output_height), 0) ||
        !target.image->hasPixels())
        return false;
    const int32_t width = target.image->width;
    // The row buffer is already filled on entry, so each turn stores a row first and then reads
    // the next. With height 2, row 0 is stored, row 1 read and stored, and the loop ends because
    // output_scanline is 2.
    for (int32_t y = 0;; ++y) {
        uint32_t* out = target.image->pixels + size_t(y) * width;
        const uint8_t* in = row[0];
        // Packs opaque ARGB: bytes 12 34 56 (hex) become 0xFF123456.
        for (int32_t x = 0; x < width; ++x, in += 3)
            out[x] = 0xFF000000u | uint32_t(in[0]) << 16 | uint32_t(in[1]) << 8 | in[2];
        if (info.output_scanline >= info.output_height)
            break;
        if (jpeg_read_scanlines(&info, row, 1) != 1)
            return false;
    }
    jpeg_finish_decompress(&info);
    return true;
}

void decodeJpeg(sdBitmap& target, int32_t size, const uint8_t* data) {
    jpeg_decompress_struct info;
    sJpegError error;
    // jpeg_std_error fills in every handler, so the replacements must come after it.
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = jpegErrorExit;
    error.manager.output_message = jpegSilent;
    error.manager.emit_message = jpegWarning;
    jpeg_create_decompress(&info);
    // A longjmp skips the assignment below and leaves this false; volatile keeps the value
    // dependable after the jump.
    volatile bool decoded = false;
    if (setjmp(error.jump) == 0)
        decoded = decodeJpegRows(info, target, data, size);
    jpeg_destroy_decompress(&info);
    if (!decoded) {
        // An error in a later row leaves a bitmap already created and partly filled, which is
        // dropped here.
        target.release();
        tracePrintf("JPEG bitmap: the data could not be decoded");
    }
}

// Digits at name[p...], at most maxDigits of them; the value saturates at limit. p moves past
// the digits read.
int64_t readDigits(const char* name, size_t& p, size_t maxDigits, int64_t limit) {
    int64_t v = 0;
    // Clamping at every digit keeps a long run from overflowing; digits past the limit are still
    // consumed.
    for (size_t n = 0; n < maxDigits && name[p] >= '0' && name[p] <= '9'; ++n, ++p)
        v = std::min(limit, v * 10 + (name[p] - '0'));
    return v;
}

struct sBlendWord {
    const char* text;
    int32_t mode;
};
const sBlendWord kBlendWords[] = {{"screen", 4}, {"add", 2}, {"mul", 3}};

bool startsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

cPelmorGUIBitmap::cPelmorGUIBitmap(int32_t size, const uint8_t* data, int32_t frames,
                                   int32_t nineSliceFlag, int32_t marginUnits, int32_t mode,
                                   bool jpeg)
    : frameCount(frames), nineSlice(nineSliceFlag), margin(marginUnits), blendMode(mode) {
    if (size <= 0 || !data) {
        tracePrintf("GUI bitmap: no data to decode");
        return;
    }
    if (jpeg)
        decodeJpeg(image, size, data);
    else if (!image.loadFromMemory(size, data))
        tracePrintf("GUI bitmap: not a PNG, BMP or TGA picture that can be decoded");
}

// Outputs are written only when their option occurs, so callers must preset them; each may be
// null. "knob__fc12_xp4_2x.png" gives 12 frames, margin 4 (limits permitting) and double
// resolution.
void parseBitmapName(const char* name, int32_t* frames, bool* nineSlice, bool* doubleRes,
                     int32_t* margin, int32_t* blendMode) {
    if (!name)
        return;
    const size_t length = std::strlen(name);
    // Options belong to the file's name: a folder may hold "__" too.
    const char* base = name;
    for (const char* c = name; *c; ++c)
        if (*c == '/' || *c == '\\')
            base = c + 1;
    const char* options = std::strstr(base, "__");
    size_t p = options ? size_t(options - name) + 2 : length;
    bool stoppedAtDot = false;
    if (options) {
        for (;;) {
            if (startsWith(name + p, "fc")) {
                p += 2;
                // A missing or zero count leaves the frames unchanged, whereas "xp" without digits
                // sets the margin to 0.
                const int64_t n = readDigits(name, p, 31, kMaxBitmapFrames);
                if (n > 0 && frames)
                    *frames = int32_t(n);
            }
            if (startsWith(name + p, "xp")) {
                p += 2;
                const int64_t n = readDigits(name, p, length, kMaxBitmapMargin);
                if (margin)
                    *margin = int32_t(n);
            }
            for (const sBlendWord& word : kBlendWords)
                if (startsWith(name + p, word.text)) {
                    p += std::strlen(word.text);
                    if (blendMode)
                        *blendMode = word.mode;
                }
            if (startsWith(name + p, "tr")) {
                p += 2;
                if (nineSlice)
                    *nineSlice = true;
            }
            // Only steps over the mark; doubleRes is decided after the loop, since names without
            // "__" can end in "_2x" too.
            if (startsWith(name + p, "2x")) {
                p += 2;
                if (name[p] != '.' && name[p] != 0)
                    tracePrintf("Expected . after _2x while parsing bitmap name: %s", name);
            }
            const char c = name[p];
            if (c == 0)
                break;
            if (c == '.') {
                stoppedAtDot = true;
                break;
            }
            if (c != '_')
                tracePrintf("Expected _ while parsing bitmap name: %s", name);
            // Advances even past an unexpected character, so the loop always reaches the dot or
            // the end.
            ++p;
        }
    }

    // The three characters that would be "_2x": before the '.' where the options stopped,
    // else before a three-letter extension, else the last three.
    size_t end = 0;
    if (stoppedAtDot)
        end = p;
    else if (length >= 4 && name[length - 4] == '.')
        end = length - 4;
    else
        end = length;
    // For "knob_2x.png", end is 7 and the three characters from 4 match. Requiring end >= 3 keeps
    // the read inside the name.
    if (end >= 3 && std::strncmp(name + end - 3, "_2x", 3) == 0 && doubleRes)
        *doubleRes = true;
}

// "knob.png|resize 50|color red" gives source "knob.png" and chain "|||a50|||cred", or
// "|||b50|||cred" with doubleResResize. Without a bar the whole spec is the source.
void parseBitmapCommandSpec(const std::string& spec, std::string& source, std::string& chain,
                            bool doubleResResize, bool* hasResize, bool halfFirst) {
    struct sCommand {
        const char* keyword;
        char letter;
    };
    // The trailing space is part of each keyword and keeps "color " from matching "colorMul ".
    static const sCommand kCommands[] = {
        {"resize ", 'a'}, {"color ", 'c'}, {"colorMul ", 'f'}, {"halfRes ", 'd'}};

    chain.clear();
    if (hasResize)
        *hasResize = false;
    size_t bar = spec.find('|');
    source = spec.substr(0, bar);
    if (halfFirst)
        chain += "|||d";
    while (bar != std::string::npos) {
        const size_t start = bar + 1;
        // Moved on before the piece is examined, so the continue for an unknown command cannot
        // repeat it.
        bar = spec.find('|', start);
        const std::string piece =
            spec.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        const sCommand* found = nullptr;
        for (const sCommand& command : kCommands)
            if (piece.compare(0, std::strlen(command.keyword), command.keyword) == 0) {
                found = &command;
                break;
            }
        if (!found) {
            tracePrintf("parseBitmapCommandSpec() unknown command:  %s", spec.c_str());
            continue;
        }
        char letter = found->letter;
        if (letter == 'a') {
            if (doubleResResize)
                letter = 'b';
            if (hasResize)
                *hasResize = true;
        }
        chain += "|||";
        chain += letter;
        chain += piece.substr(std::strlen(found->keyword));
    }
}

int32_t getPotentialRetinaResource(int32_t id, bool retina) {
    // Tested before the parity check, because -1 is odd and would throw.
    if (id == -1)
        return -1;
    if (id & 1)
        VEMORA_THROW(std::runtime_error("getPotentialRetinaResource() unexpected id"));
    // Pairs start at an even id: 4 stays 4, or becomes 5 for retina.
    return retina ? id + 1 : id;
}

std::shared_ptr<iSharedUserResource> getUserResourceForFile(iPelmorGlobals& globals, int32_t kind,
                                                            const std::string& domain,
                                                            const std::string& path, bool flat,
                                                            const std::string& parameters) {
    return globals.getUserResource(
        globals.makeUserResourceSpec(kind, domain, path, flat, parameters));
}
