// The window's resource procs: bitmaps and fonts loaded by name into the window's pairs of
// normal and double-resolution entries, their sizes and frame counts, text extents, the popup
// text editor and repaint requests.
#include <stdexcept>

#include "GuiProcArgs.h"
#include "LuaGGUIWindow.h"
#include "PelmorGUIUtils.h"
#include "StringUtils.h"
#include "UserResourceLoaders.h"

namespace {

using Diluculum::LuaValue;
using Diluculum::LuaValueList;

}  // namespace

// Tries .png, .jpg and .tga in that order and leaves the first existing name in path; after a
// failure path holds the last name tried. Any three-letter extension is cut off first, so
// "knob.png" can also be found as "knob.jpg", and with retina set the first try is "knob_2x.png".
// The length test keeps a bare ".png" from becoming an empty name. Fonts are looked up here as
// well.
bool cLuaGGUIWindow::findBitmapFile(const std::string& domain, std::string name, bool flat,
                                    std::string& path, bool retina) {
    if (name.size() > 4 && name[name.size() - 4] == '.')
        name.resize(name.size() - 4);
    for (const char* ext : {".png", ".jpg", ".tga"}) {
        path = name + (retina ? "_2x" : "") + ext;
        if (fGlobals->resourceExists(domain, path, flat))
            return true;
    }
    return false;
}

// Turns a script's index into the entry for the window's current resolution. The range check is
// made on the translated index, the one that is used, while the error names the index the script
// passed. The returned pointer shares ownership, so the entry outlives a change to the list.
std::shared_ptr<iSharedUserResource> cLuaGGUIWindow::resourceEntry(
    const std::vector<std::shared_ptr<iSharedUserResource>>& list, int32_t index,
    const char* what) const {
    const int32_t entry = getPotentialRetinaResource(index, fRetina);
    if (entry < 0 || static_cast<size_t>(entry) >= list.size())
        throw std::runtime_error(std::string(what) + ": no such index " + std::to_string(index));
    return list[static_cast<size_t>(entry)];
}

// Returns the even index of a normal and double-resolution pair, or -1 when neither file exists.
// The pair is compared with those already held before it is added, so a repeated load that yields
// the same two entries gets its old index back.
int32_t cLuaGGUIWindow::loadBitmap(const std::string& domain, const std::string& spec, bool flat) {
    std::string name, suffix;
    bool hasResize = false;
    parseBitmapCommandSpec(spec, name, suffix, false, &hasResize, false);
    std::string path;
    std::shared_ptr<iSharedUserResource> normal, retina;
    if (findBitmapFile(domain, name, flat, path, false)) {
        const std::string fileSpec = fGlobals->makeUserResourceSpec(0, domain, path, flat, "");
        normal = fGlobals->getUserResource(fileSpec + suffix);
        std::string retinaSource;
        std::string retinaPath;
        // Of the values parseBitmapName() fills in, only nineSlice matters here: it decides
        // whether a double-resolution source can be made from the normal file.
        int32_t frames = 1, margin = 0, blend = 0;
        bool nineSlice = false, doubleRes = false;
        parseBitmapName(name.c_str(), &frames, &nineSlice, &doubleRes, &margin, &blend);
        // The first match wins: a real "_2x" file, then the normal file if the spec resizes it,
        // then a processed form of a nine-slice picture. If none applies the source stays empty.
        if (findBitmapFile(domain, name, flat, retinaPath, true))
            retinaSource = fGlobals->makeUserResourceSpec(0, domain, retinaPath, flat, "");
        else if (hasResize)
            retinaSource = fileSpec;
        else if (nineSlice)
            retinaSource = fGlobals->makeProcessedResourceSpec(4, "", fileSpec);
        // Both halves of the pair are then the same entry, so the index stays valid at either
        // resolution.
        if (retinaSource.empty()) {
            retina = normal;
        } else {
            // A resize has to be parsed again for the double size; any other suffix applies to
            // both entries as it is.
            std::string retinaSuffix = suffix;
            if (hasResize)
                parseBitmapCommandSpec(spec, name, retinaSuffix, true, nullptr, false);
            retina = fGlobals->getUserResource(retinaSource + retinaSuffix);
        }
    } else if (findBitmapFile(domain, name, flat, path, true)) {
        // Only the double-resolution picture exists: the normal entry is it halved.
        const std::string fileSpec = fGlobals->makeUserResourceSpec(0, domain, path, flat, "");
        // The same file serves both entries, and only the suffixes differ: one parsed for the
        // halved picture, the other for double resolution.
        std::string halved, doubled;
        parseBitmapCommandSpec(spec, name, halved, false, nullptr, true);
        parseBitmapCommandSpec(spec, name, doubled, true, nullptr, false);
        normal = fGlobals->getUserResource(fileSpec + halved);
        retina = fGlobals->getUserResource(fileSpec + doubled);
    } else {
        return -1;
    }
    // Pairs start at even entries: an odd id would name a retina entry as a normal one.
    for (size_t k = 0; k + 1 < fBitmaps.size(); k += 2)
        if (fBitmaps[k] == normal && fBitmaps[k + 1] == retina)
            return static_cast<int32_t>(k);
    // Pushing two entries at a time keeps the list's length even, which the pair search above
    // depends on. With 6 entries held, the new pair takes 6 and 7 and the result is 6.
    fBitmaps.push_back(normal);
    fBitmaps.push_back(retina);
    return static_cast<int32_t>(fBitmaps.size() - 2);
}

void cLuaGGUIWindow::registerResourceProcs() {
    registerBrowserProcs();
    addProc("loadBitmap", [this](const LuaValueList& p, LuaValueList& r) {
        const std::string domain = procArg(p, 1).asString();
        const std::string spec = procArg(p, 2).asString();
        const bool flat = procArg(p, 3).asBoolean();
        r.push_back(LuaValue(loadBitmap(domain, spec, flat)));
    });
    addProc("loadFont", [this](const LuaValueList& p, LuaValueList& r) {
        const std::string domain = procArg(p, 1).asString();
        const std::string name = procArg(p, 2).asString();
        const bool flat = procArg(p, 3).asBoolean();
        std::string path;
        // A normal atlas is required: a font that exists only as "_2x" gives -1, whereas
        // loadBitmap() accepts such a picture.
        if (!findBitmapFile(domain, name, flat, path, false)) {
            r.push_back(LuaValue(-1));
            return;
        }
        // Taken before the two pushes, so it names the normal entry. Each successful call adds a
        // new pair; earlier fonts are not searched.
        const int32_t index = static_cast<int32_t>(fFonts.size());
        std::shared_ptr<iSharedUserResource> normal =
            getUserResourceForFile(*fGlobals, 1, domain, path, flat, "");
        // Without a "_2x" atlas the retina entry is the normal one made at twice the size:
        // drawn as it is, its text would come out at half size.
        std::string retinaPath;
        std::shared_ptr<iSharedUserResource> retina =
            findBitmapFile(domain, name, flat, retinaPath, true)
                ? getUserResourceForFile(*fGlobals, 1, domain, retinaPath, flat, "")
                : getUserResourceForFile(*fGlobals, 1, domain, path, flat, kFontSmoothedTo2x);
        fFonts.push_back(normal);
        fFonts.push_back(retina);
        r.push_back(LuaValue(index));
    });
    addProc("getBitmapSize", [this](const LuaValueList& p, LuaValueList& r) {
        cUseCachedResourceInScope<cPelmorGUIBitmap> bitmap(
            resourceEntry(fBitmaps, procArg(p, 1).asInteger(), "getBitmapSize"), false);
        // Frames are stacked vertically, so a picture 640 high with 10 frames reports 64. The
        // lower bound of 1 prevents a division by zero, and a picture that did not load reports 0
        // by 0.
        const int32_t frames = bitmap.loaded ? std::max(bitmap.loaded->frameCount, 1) : 1;
        r.push_back(LuaValue(bitmap.loaded ? bitmap.loaded->image.getLogicalWidth() : 0));
        r.push_back(LuaValue(bitmap.loaded ? bitmap.loaded->image.getLogicalHeight() / frames : 0));
    });
    addProc("getBitmapFrameCount", [this](const LuaValueList& p, LuaValueList& r) {
        cUseCachedResourceInScope<cPelmorGUIBitmap> bitmap(
            resourceEntry(fBitmaps, procArg(p, 1).asInteger(), "getBitmapFrameCount"),
            false);
        r.push_back(LuaValue(bitmap.loaded ? bitmap.loaded->frameCount : 1));
    });
    addProc("getTextExtent", [this](const LuaValueList& p, LuaValueList& r) {
        const std::string text = procArg(p, 1).asString();
        // p[0] is the proc name, so p.size() > 2 means a second argument was given. A negative
        // index selects the window's own font and must bypass resourceEntry(), which would throw
        // on it.
        const int32_t index = p.size() > 2 ? p[2].asInteger() : 0;
        const int32_t spacing = p.size() > 3 ? p[3].asInteger() : 0;
        const bool wrap = p.size() > 4;
        const int32_t maxWidth = wrap ? p[4].asInteger() : -1;
        // Has to stay in scope until the measuring is done: drawFont below is a bare pointer into
        // what it holds.
        cUseCachedResourceInScope<cPelmorGUIFont> font(
            index >= 0 ? resourceEntry(fFonts, index, "getTextExtent") : nullptr, false);
        sdFont* drawFont = index >= 0 ? (font.loaded ? font.loaded->font : nullptr)
                                      : (fRetina ? fFont2x : fFont1x);
        // Measured as the text records draw it: Latin-1, and the script's logical width and
        // spacing in the font's pixels.
        std::string latin1;
        // The cast through uint8_t keeps bytes above 127 positive: 0xC3 is passed as 195, not as
        // -61 where char is signed.
        drawspec::latin1FromUtf8(int64_t(text.size()), [&text](int64_t j) { return int32_t(uint8_t(text[size_t(j)])); },
                                 latin1);
        const auto fontPixels = [drawFont](int32_t v) {
            return drawFont ? drawFont->image.toPixels(v) : v;
        };
        sdTextBox* box = nullptr;
        // A width of -1 is handed on unscaled because it is a marker, not a length. A fourth
        // argument turns wrapping on whatever its value.
        sdTextBox::create(box, latin1.c_str(), &drawFont, maxWidth == -1 ? -1 : fontPixels(maxWidth), -1, wrap ? 0x10 : 0,
                          fontPixels(spacing));
        // Both sizes must be read before free() releases the box.
        r.push_back(LuaValue(sdTextBox::getWidth(box)));
        r.push_back(LuaValue(sdTextBox::getHeight(box)));
        sdTextBox::free(box);
    });
    addProc("createTextEditor", [this](const LuaValueList& p, LuaValueList&) {
        // The arguments are read before the window is checked, so a bad call is reported even when
        // no host window is there to show the editor.
        const int x = procWhole(p, 1), y = procWhole(p, 2), w = procWhole(p, 3), h = procWhole(p, 4);
        const std::string text = procArg(p, 5).asString();
        const bool multiLine = p.size() > 6 && p[6].asBoolean();
        const int maxLength = p.size() > 7 ? p[7].asInteger() : 0;
        WideChar password = 0;
        if (p.size() > 8) {
            const WideString chars = utf8ToWide(p[8].asString());
            // Only the first character counts as the password character; an empty string leaves it
            // at 0, as if the argument were missing.
            password = chars.empty() ? 0 : chars[0];
        }
        if (fHostGUI)
            fHostGUI->showTextEditor(x, y, w, h, utf8ToWide(text), multiLine, maxLength, password);
    });
    addProc("wantRepaint", [this](const LuaValueList& p, LuaValueList&) {
        if (!fHostGUI)
            return;
        if (p.size() == 1) {
            // With no arguments the whole surface is wanted, so this one rectangle replaces those
            // already waiting. Four arguments go to requestRepaint(); any other count is ignored
            // without an error.
            fHostRepaintRects.assign(1, sGuiRect{0, 0, fSurfaceWidth, fSurfaceHeight});
        } else if (p.size() == 5) {
            int32_t v[4];
            for (size_t i = 0; i < 4; ++i)
                v[i] = procWhole(p, i + 1);
            requestRepaint(v[0], v[1], v[2], v[3]);
        }
    });
}
