// pelmor-groove-columns: reads grooves as hex-text MIDI files, one per line on standard input,
// and writes for each a line with the feel columns that the groove library stores for it,
// measured by the library's own analysis:
//   Swing Complexity Intensity HH_Type SN_Type HH_Vel SN_Vel KK_Vel
// (the numbers as "%f" and integers). A line that is no MIDI file stops the tool with exit code 1;
// an argument is wrong usage (exit code 2), but --help, which prints the usage (exit code 0).
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "GrooveAnalysis.h"
#include "MidiParserStreams.h"

int main(int argc, char** argv)
{
    static const char kUsage[] =
        "usage: pelmor-groove-columns < GROOVES.txt\n"
        "  reads one groove per line as hex-text MIDI and writes its feel columns:\n"
        "  Swing Complexity Intensity HH_Type SN_Type HH_Vel SN_Vel KK_Vel\n"
        "Exit status: 0 done, 1 a line is no MIDI file, 2 wrong usage.\n";
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc > 1) {
        std::fprintf(stderr, "pelmor-groove-columns: takes no arguments (%s)\n%s", argv[1], kUsage);
        return 2;
    }
    std::string line;
    int number = 0;
    while (std::getline(std::cin, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        cMidiFile file;
        cMidiParserReadTextMem source(line.c_str());
        if (line.empty() || file.read(source) != 0) {
            std::fprintf(stderr, "pelmor-groove-columns: line %d is no MIDI file\n", number);
            return 1;
        }
        cGrooveAnalysis a;
        analyseBeatGroove(a, file, 16, 2);
        // The hi-hat pattern comes from the ride row when the ride leads.
        const int32_t hatRow = a.fHiHatType == kGrooveRide ? 1 : 3;
        std::printf("%f %f %f %d %d %d %d %d\n", static_cast<double>(a.fSwing), static_cast<double>(a.fOffBeatRatio),
                    static_cast<double>(a.fIntensity), static_cast<int>(a.fHiHatType),
                    static_cast<int>(a.fSnareType), static_cast<int>(gridHitsToPattern(a.fGrid[hatRow])),
                    static_cast<int>(gridHitsToPattern(a.fGrid[4])), static_cast<int>(gridHitsToPattern(a.fGrid[5])));
    }
    return 0;
}
