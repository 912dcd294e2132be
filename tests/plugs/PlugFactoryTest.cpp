// The plug factory's keyword table: exact keywords only, a new plug per call, the counts each
// plug answers. Plugs that are not built yet answer an empty pointer like an unknown keyword.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "AEPlug.h"
#include "Model.h"

namespace {

struct cKeywordCase {
    const char* keyword;
    bool stereo;
    int params;
    int feedbacks;
    const char* firstParam;  // a parameter name and its index ("" to skip)
    int firstParamIndex;
    bool later;  // made by later work: unknown until then
};

const cKeywordCase kKeywordCases[] = {
    {"gain", true, 2, 0, "db", 1, false},
    {"vqgain", true, 3, 0, "x", 0, false},
    {"delay", true, 3, 0, "time", 0, false},
    {"panWidth", true, 4, 0, "pan", 0, false},
    {"lp6", false, 1, 0, "freq", 0, false},
    {"hp6", false, 1, 0, "freq", 0, false},
    {"lp12", true, 3, 0, "freq", 0, false},
    {"bp12", true, 3, 0, "q", 1, false},
    {"hp12", true, 3, 0, "freq", 0, false},
    {"notch12", true, 3, 0, "freq", 0, false},
    {"lpShelf", true, 3, 0, "db", 2, false},
    {"hpShelf", true, 3, 0, "db", 2, false},
    {"bpPeak", true, 3, 0, "db", 2, false},
    {"satLimit", true, 2, 1, "", 0, false},
    {"distort", true, 9, 0, "amount", 0, false},
    {"modernSoftComp", true, 10, 1, "Threshold", 0, false},
    {"tapeSat", true, 9, 1, "Drive", 0, false},
    {"roomVerb", true, 4, 0, "Decay", 1, false},
    {"hallVerb", true, 4, 0, "Damp", 2, false},
    {"plateVerb", true, 4, 0, "Diffusion", 3, false},
    {"ambienceVerb", true, 4, 0, "Algorithm", 0, false},
    {"magicDistort", true, 9, 0, "amount", 0, false},
};

std::string upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

TEST(PlugFactoryTest, EveryKeywordAnswersItsPlugOrNothingYet)
{
    auto store = Model::createStore(64);
    for (const cKeywordCase& c : kKeywordCases) {
        SCOPED_TRACE(c.keyword);
        const long uses = store.use_count();
        std::shared_ptr<iAEPlug> plug = createAEPlug(c.keyword, store);
        EXPECT_EQ(store.use_count(), uses);  // no plug keeps the store
        if (c.later) {
            EXPECT_EQ(plug, nullptr);
            continue;
        }
        if (!plug)
            continue;  // not built yet
        EXPECT_EQ(plug->isStereo(), c.stereo);
        EXPECT_EQ(plug->getNumParams(), c.params);
        EXPECT_EQ(plug->getNumFeedbacks(), c.feedbacks);
        EXPECT_FALSE(plug->spareFlag());
        EXPECT_EQ(plug->spareCount(), 0);
        if (c.feedbacks == 0) {
            EXPECT_EQ(plug->getFeedback(0), 0.0f);
        }
        if (*c.firstParam) {
            EXPECT_EQ(plug->findParam(c.firstParam), c.firstParamIndex);
            EXPECT_EQ(plug->findParam(upper(c.firstParam)), -1);
            EXPECT_EQ(plug->findParam(std::string(c.firstParam) + " "), -1);
        }
        // Each call makes a plug of its own.
        EXPECT_NE(createAEPlug(c.keyword, store), plug);
    }
}

TEST(PlugFactoryTest, OnlyExactKeywordsAreKnown)
{
    auto store = Model::createStore(64);
    for (const char* keyword : {"Gain", "gain ", " gain", "", "GAIN", "lp6\t", "LP6", "bppeak", "magicdistort",
                                "gai", "gainn", "-", "[enabled]"})
        EXPECT_EQ(createAEPlug(keyword, store), nullptr) << "'" << keyword << "'";
    // A keyword with a NUL inside is not its prefix.
    EXPECT_EQ(createAEPlug(std::string("gain\0x", 6), store), nullptr);
    EXPECT_EQ(createAEPlug("gain", nullptr) == nullptr, createAEPlug("gain", store) == nullptr);
}

}  // namespace
