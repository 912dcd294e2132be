/*
 * A table of plug cases drives the parameterized suites: each entry names a plug, the parameter
 * values to give it and one parameter to sweep. A suite makes the plug from the keyword and has
 * applySettings look the names up in the plug itself. PrintTo makes a failing case show up by its
 * keyword.
 */
#pragma once
// Every keyword of the plug factory at settings where it audibly works, shared by the plug
// suites that must cover all plugs.
#include <ostream>
#include <utility>
#include <vector>

#include "AEPlug.h"

struct sPlugCase {
    const char* keyword;
    // Written to the plug in this order; each name must be one that the plug's findParam accepts.
    std::vector<std::pair<const char*, float>> settings;
    // A parameter that tests may move, between these two values.
    const char* moving;
    // In every case below, from is less than to and the value in settings lies between them, ends
    // included: gain starts at -6 dB and may move from -12 to 0.
    float from, to;
};

inline const sPlugCase kActivePlugs[] = {
    {"gain", {{"db", -6.0f}}, "db", -12.0f, 0.0f},
    {"vqgain", {{"x", 0.8f}, {"n", 40.0f}, {"k", -29.0f}}, "x", 0.5f, 0.9f},
    {"panWidth", {{"pan", 0.2f}, {"width", 0.7f}, {"type", 0.0f}}, "pan", 0.1f, 0.9f},
    {"delay", {{"maxTime", 500.0f}, {"time", 100.0f}}, "time", 50.0f, 300.0f},
    {"lp6", {{"freq", 1000.0f}}, "freq", 500.0f, 4000.0f},
    {"hp6", {{"freq", 200.0f}}, "freq", 100.0f, 800.0f},
    {"lp12", {{"freq", 2000.0f}, {"q", 0.707f}}, "freq", 500.0f, 8000.0f},
    {"bp12", {{"freq", 1000.0f}, {"q", 2.0f}}, "freq", 500.0f, 4000.0f},
    {"hp12", {{"freq", 200.0f}, {"q", 0.707f}}, "freq", 100.0f, 800.0f},
    {"notch12", {{"freq", 1000.0f}, {"q", 4.0f}}, "freq", 500.0f, 4000.0f},
    {"bpPeak", {{"freq", 1000.0f}, {"q", 1.0f}, {"db", 6.0f}}, "db", -6.0f, 6.0f},
    {"lpShelf", {{"freq", 200.0f}, {"q", 0.707f}, {"db", 6.0f}}, "freq", 100.0f, 400.0f},
    {"hpShelf", {{"freq", 5000.0f}, {"q", 0.707f}, {"db", -6.0f}}, "freq", 3000.0f, 8000.0f},
    {"satLimit", {{"threshold", -6.0f}, {"dispdecay", 500.0f}}, "threshold", -12.0f, 0.0f},
    {"distort", {{"amount", 50.0f}, {"distLP", 12000.0f}, {"highFreq", 6000.0f}, {"lowFreq", 150.0f}, {"mix", 100.0f}, {"shape", 1.0f}},
     "amount", 20.0f, 80.0f},
    {"modernSoftComp", {{"Threshold", -18.0f}, {"Ratio", 4.0f}, {"Attack", 5.0f}, {"Release", 50.0f}},
     "Threshold", -24.0f, -18.0f},
    {"tapeSat", {{"Drive", 0.3f}, {"LowStatus", 1.0f}, {"LowFreq", 0.5f}, {"LowWarmth", 0.5f}, {"HighStatus", 1.0f},
                 {"HighFreq", 0.5f}, {"HighComp", 0.5f}, {"Bias", 0.5f}},
     "Drive", 0.1f, 0.6f},
    {"magicDistort", {{"amount", 50.0f}, {"distLP", 12000.0f}, {"highFreq", 6000.0f}, {"lowFreq", 150.0f}, {"mix", 100.0f}, {"shape", 3.0f}},
     "amount", 20.0f, 80.0f},
    {"ambienceVerb", {{"Decay", 0.5f}, {"Damp", 0.3f}, {"Diffusion", 0.6f}}, "Decay", 0.1f, 0.9f},
    {"roomVerb", {{"Decay", 0.5f}, {"Damp", 0.3f}, {"Diffusion", 0.6f}}, "Decay", 0.1f, 0.9f},
    {"hallVerb", {{"Decay", 0.5f}, {"Damp", 0.3f}, {"Diffusion", 0.6f}}, "Damp", 0.1f, 0.9f},
    {"plateVerb", {{"Decay", 0.5f}, {"Damp", 0.3f}, {"Diffusion", 0.6f}}, "Diffusion", 0.0f, 1.0f},
};

// GoogleTest finds PrintTo by argument-dependent lookup; without it a failing case would be
// printed as raw bytes.
inline void PrintTo(const sPlugCase& c, std::ostream* os) { *os << c.keyword; }

// Sets the case's parameters; false when the plug lacks one of them.
inline bool applySettings(const sPlugCase& c, iAEPlug& plug)
{
    for (const auto& s : c.settings) {
        const int index = plug.findParam(s.first);
        // Settings before the missing one have already been written when this returns false, so
        // the plug is then only partly set up.
        if (index < 0)
            return false;
        plug.setParam(index, s.second);
    }
    return true;
}
