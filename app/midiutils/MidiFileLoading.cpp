/*
 * Parses MIDI bytes from memory for two uses: a resource fills the caller's cMidiFile, while raw
 * bytes or a disk file become player data written to the model store. The resource path tolerates
 * a failed parse, whereas the player path throws on one before anything reaches the store.
 */
#include "MidiFileLoading.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "LogUtils.h"
#include "MidiParserStreams.h"
#include "MidiPlayerData.h"
#include "PelmorGlobals.h"
#include "VqException.h"

void loadMidiFileResource(iPelmorGlobals& globals, const std::string& domain, const std::string& path, bool flat,
                          cMidiFile& file)
{
    std::vector<uint8_t> bytes;
    globals.getRawResource(domain, path, flat, bytes);
    // Reset only after the fetch, so an error thrown there leaves the caller's file as it was.
    file = cMidiFile();
    // The resource comes with one extra 0 byte after its content.
    const size_t size = bytes.empty() ? 0 : bytes.size() - 1;
    // A lone terminator counts as empty: 1 byte gives size 0, 101 bytes give 100 to parse.
    if (size == 0)
        return;
    cMidiParserReadStreamMem source(size, bytes.data());
    if (file.read(source) != 0) {
        if (isTraceEnabled())
            tracePrintf("loadMidiFileResource: %s,%s is not a well-formed MIDI file; kept what was read",
                        domain.c_str(), path.c_str());
        return;
    }
    if (file.fTracks.size() > 1)
        file.mergeTracks(0xFFFF, false);
}

int32_t loadMidiFileIntoPlayer(Model::iStore& store, const std::string& modelPrefix, int32_t slot,
                               const std::vector<uint8_t>& bytes)
{
    cMidiFile file;
    cMidiParserReadStreamMem source(bytes.size(), bytes.data());
    if (bytes.empty() || file.read(source) != 0)
        VEMORA_THROW(std::runtime_error("loadMidiFileIntoPlayer: not a readable MIDI file"));
    cMidiPlayerData data;
    if (!midiFileToPlayerData(file, data))
        VEMORA_THROW(std::runtime_error("loadMidiFileIntoPlayer: the MIDI file has no usable tempo or division"));
    std::string name = modelPrefix;
    // Drops one underscore at most: "Player_" becomes "Player", "Player" stays. The empty test
    // must come first, as back() needs a character.
    if (!name.empty() && name.back() == '_')
        name.pop_back();
    MidiPlayerDataToModel(data, store, name, slot);
    return data.getEventCount();
}

int32_t loadMidiFileIntoPlayer(Model::iStore& store, const std::string& modelPrefix, int32_t slot,
                               const std::string& filePath)
{
    std::ifstream in(filePath, std::ios::binary);
    if (!in)
        VEMORA_THROW(std::runtime_error("loadMidiFileIntoPlayer: cannot read " + filePath));
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return loadMidiFileIntoPlayer(store, modelPrefix, slot, bytes);
}
