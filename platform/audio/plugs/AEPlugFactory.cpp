#include <map>

#include "AEPlug.h"
#include "CompressorPlug.h"
#include "DistortionPlugs.h"
#include "FilterPlugs.h"
#include "GainPlugs.h"
#include "ReverbPlug.h"
#include "TapeSatPlug.h"

namespace {

// The keywords and their case numbers, in table order.
const std::map<std::string, int>& keywordCases()
{
    static const std::map<std::string, int> cases = {
        {"gain", 0},         {"vqgain", 1},   {"delay", 2},           {"panWidth", 3},  {"lp6", 4},
        {"hp6", 5},          {"lp12", 6},     {"bp12", 7},            {"hp12", 8},      {"notch12", 9},
        {"lpShelf", 10},     {"hpShelf", 11}, {"bpPeak", 12},         {"satLimit", 13}, {"distort", 14},
        {"modernSoftComp", 15}, {"tapeSat", 16}, {"roomVerb", 17},    {"hallVerb", 18}, {"plateVerb", 19},
        {"ambienceVerb", 20}, {"magicDistort", 21}};
    return cases;
}

}  // namespace

std::shared_ptr<iAEPlug> createAEPlug(const std::string& keyword, std::shared_ptr<Model::iStore> store)
{
    store.reset();  // no plug keeps the store
    const auto found = keywordCases().find(keyword);
    if (found == keywordCases().end())
        return nullptr;
    switch (found->second) {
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
