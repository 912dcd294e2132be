#pragma once
// GUI bitmap resources: the cached bitmap object, the options that a bitmap file's name
// carries, the command list of a derived bitmap, the choice between the normal and the
// double-resolution variant of a loaded bitmap or font, and user resources of files.
#include <cstdint>
#include <memory>
#include <string>

#include "DrawImage.h"
#include "PelmorGlobals.h"

// A decoded picture: frameCount frames stacked vertically, drawn centred, or by nine slices
// into the target grown by margin on every side, with the blend mode of its blits.
class cPelmorGUIBitmap : public iUserResourceBase {
public:
    // An empty bitmap (the bitmap processor fills it).
    cPelmorGUIBitmap() = default;
    // Decodes an encoded image held in memory: JPEG through the framework's reader, else
    // PNG, BMP or TGA. A picture that cannot be decoded leaves the bitmap without an image
    // (traced); it then draws nothing.
    cPelmorGUIBitmap(int32_t size, const uint8_t* data, int32_t frames, int32_t nineSlice,
                     int32_t margin, int32_t blendMode, bool jpeg);
    ~cPelmorGUIBitmap() override { image.release(); }
    cPelmorGUIBitmap(const cPelmorGUIBitmap&) = delete;
    cPelmorGUIBitmap& operator=(const cPelmorGUIBitmap&) = delete;

    sdBitmap image;
    int32_t frameCount = 1;
    int32_t nineSlice = 0;
    int32_t margin = 0;
    int32_t blendMode = 0;
};

// Limits on the numbers of a name's options: larger ones are clamped.
constexpr int32_t kMaxBitmapFrames = 4096;
constexpr int32_t kMaxBitmapMargin = 1024;

// Reads the options of a resource name <base>__<option>_<option>...[_2x].<ext>: fc<n> frames,
// xp<n> margin, screen/add/mul blend modes 4/2/3, tr nine-slice, and the "_2x" marker of the
// double-resolution variant. Results whose option is absent keep what the caller set.
void parseBitmapName(const char* name, int32_t* frames, bool* nineSlice, bool* doubleRes,
                     int32_t* margin, int32_t* blendMode);

// Splits "<source>|<command>|<command>..." into the source name and the chain of processed-
// resource links ("|||" + kind letter + arguments) that name the derived bitmap. With
// halfFirst a halving link comes first. Unknown commands are traced and skipped.
void parseBitmapCommandSpec(const std::string& spec, std::string& source, std::string& chain,
                            bool doubleResResize, bool* hasResize, bool halfFirst);

// The window's list entry to draw a loaded bitmap or font with: even ids are normal-
// resolution entries, id + 1 the double-resolution one. -1 stays -1; an odd id throws.
int32_t getPotentialRetinaResource(int32_t id, bool retina);

// The cache entry of a resource file (kind 0 bitmap, 1 font, 2 sample data).
std::shared_ptr<iSharedUserResource> getUserResourceForFile(iPelmorGlobals& globals, int32_t kind,
                                                            const std::string& domain,
                                                            const std::string& path, bool flat,
                                                            const std::string& parameters);
