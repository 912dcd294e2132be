#include <string>

#include "AEPlug.h"
#include "CompressorPlug.h"
#include "DistortionPlugs.h"
#include "FilterPlugs.h"
#include "GainPlugs.h"
#include "ReverbPlug.h"
#include "TapeSatPlug.h"

namespace {

// The keywords, at their case numbers. Plain constant data: a host that exits while one of its
// threads opens an instance runs the static destructors beside that thread, and this has none.
constexpr const char* kKeywords[] = {
    "gain",    "vqgain",  "delay",        "panWidth",       "lp6",      "hp6",      "lp12",      "bp12",
    "hp12",    "notch12", "lpShelf",      "hpShelf",        "bpPeak",   "satLimit", "distort",   "modernSoftComp",
    "tapeSat", "roomVerb", "hallVerb",    "plateVerb",      "ambienceVerb", "magicDistort"};

// The case number of the keyword, -1 for none.
int keywordCase(const std::string& keyword)
{
    for (int i = 0; i < static_cast<int>(sizeof kKeywords / sizeof kKeywords[0]); ++i)
        if (keyword == kKeywords[i])
            return i;
    return -1;
}

}  // namespace

std::shared_ptr<iAEPlug> createAEPlug(const std::string& keyword, std::shared_ptr<Model::iStore> store)
{
    store.reset();  // no plug keeps the store
    switch (keywordCase(keyword)) {
    case 0:
        return createGainPlug();
    case 1:
        return createVqGainPlug();
    case 2:
        return createDelayPlug();
    case 3:
        return createPanWidthPlug();
    case 4:
        return createLHP6Plug(0);
    case 5:
        return createLHP6Plug(1);
    case 6:
        return createBiQuadPlug(0);
    case 7:
        return createBiQuadPlug(1);
    case 8:
        return createBiQuadPlug(2);
    case 9:
        return createBiQuadPlug(3);
    case 10:
        return createBiQuadPlug(5);
    case 11:
        return createBiQuadPlug(6);
    case 12:
        return createBiQuadPlug(4);
    case 13:
        return createSaturatingLimiter();
    case 14:
        return createSingleBandDistortion();
    case 15:
        return createModernSoftComp();
    case 16:
        return createTapeSat();
    case 17:
        return createReverbPlug(1);
    case 18:
        return createReverbPlug(2);
    case 19:
        return createReverbPlug(3);
    case 20:
        return createReverbPlug(0);
    case 21:
        return createMagicDistortion();
    default:
        return nullptr;
    }
}
