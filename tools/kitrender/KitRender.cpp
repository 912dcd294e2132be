// pelmor-kit-render KIT IN.mid OUT.wav [--rate HZ] [--block N] [--tail S] [--note-map APPDIR]
//                   [--cache-mb MB | --whole]
//
// Builds a graph with the MIDI input block and a drum sampler block from a kit
// folder or content pack, plays the MIDI file through it in host-sized blocks and writes every
// output port's channels to one multi-channel 32-bit float WAV file, written
// as it renders so that memory does not grow with the song.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <lua.hpp>

#include "AEStack.h"
#include "AEWavSample.h"
#include "AllBlocks.h"
#include "BryAudioFiles.h"
#include "BryWavWriter.h"
#include "BlockBase.h"
#include "DriveManager.h"
#include "KitRender.h"
#include "ToolSupport.h"
#include "MidiFile.h"
#include "MidiInBlock.h"
#include "Model.h"
#include "PelmorGlobalsImpl.h"
#include "ScanForResources.h"
#include "TqSamplerBlock.h"
#include "VqResources.h"
#include "VqTable.h"

namespace kitrender {

namespace {

// A standard MIDI file starts with its header chunk.
bool isMidiFile(const std::string& path)
{
    // A file that cannot be opened or is shorter than four bytes fails the read and counts as no
    // MIDI file.
    char head[4] = {};
    std::ifstream in(path, std::ios::binary);
    return in.read(head, sizeof head) && std::memcmp(head, "MThd", 4) == 0;
}

double cpuSeconds()
{
    // Processor time of the process, not wall time, so time spent sleeping or waiting on a disk
    // hardly counts.
    return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

void put16(std::vector<uint8_t>& b, uint32_t v)
{
    // Low byte first, as WAV wants it; put32 builds on this order, so 0x12345678 is stored as 78
    // 56 34 12.
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(std::vector<uint8_t>& b, uint32_t v)
{
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// A resource read from where the WAV reader asks, through the stream's own position (pack
// members may refuse random access), and its size known up front.
class cStreamByteReader : public BryAudioFiles::ByteReader {
public:
    // Keeps a reference only: the stream must outlive this reader.
    explicit cStreamByteReader(iVqResourceInputStream& stream) : fStream(stream), fSize(stream.getSize()) {}
    uint32_t read(uint32_t position, uint32_t count, void* destination) override {
        // Cuts the request at the end of the stream, in 64 bits so that the subtraction cannot
        // wrap. With a size of 100, a read of 20 at position 90 gives 10 bytes, and a read at 120
        // gives none.
        const int64_t n = std::min<int64_t>(count, std::max<int64_t>(int64_t(fSize) - int64_t(position), 0));
        if (n <= 0)
            return 0;
        fStream.setPosition(static_cast<int32_t>(position));
        fStream.read(static_cast<int32_t>(n), destination);
        return static_cast<uint32_t>(n);
    }
    int64_t knownSize() override { return std::max<int32_t>(fSize, 0); }

private:
    iVqResourceInputStream& fStream;
    int32_t fSize;
};

}  // namespace

// Turns a MIDI file into events stamped with absolute frames: tracks are merged into one, delta
// ticks are summed, and the tempo map turns each sum into seconds and then frames. At a steady 120
// bpm and 480 ticks per quarter note, tick 960 is 1 second, or frame 48000 at 48 kHz. Throws on a
// file that does not parse; one without tracks gives a song with no events.
sMidiSong readMidiSong(const std::string& path, double sampleRate)
{
    const std::vector<uint8_t> bytes = readFile(path);
    cMidiParserReadStreamMem source(bytes.size(), bytes.data());
    cMidiFile file;
    if (file.read(source) != 0)
        throw std::runtime_error("Invalid MIDI file (" + path + ")");
    // In the 16-bit division field a set top bit means SMPTE time instead of ticks per quarter
    // note, which the tick sums below cannot use.
    int32_t division = file.fDivision & 0xFFFF;
    if (division <= 0 || (division & 0x8000))
        throw std::runtime_error("Unsupported MIDI time division (" + path + ")");
    // The model keeps one tempo; the tempo events of every track are read from the bytes.
    sMidiSong song;
    song.tempo = cTempoMap::fromMidiFile(bytes.data(), bytes.size());
    // Only the first track is read from here on, so the merge has to come before the loop.
    file.mergeTracks(0xFFFF, false);
    if (file.fTracks.empty())
        return song;
    int64_t ticks = 0;
    for (const PlugWrap::cMidiEvent& e : file.fTracks[0].fEvents) {
        // Summed before the filter below: a skipped event's delta still moves the ones after it.
        ticks += e.time;
        uint8_t kind = e.status & 0xF0;
        // Keeps the channel messages, status 0x80 to 0xEF. System and meta events, and anything
        // below 0x80, are left out.
        if (kind < 0x80 || kind == 0xF0)
            continue;
        sTimedEvent t;
        t.frame = static_cast<int64_t>(std::llround(song.tempo.secondsAtTick(static_cast<double>(ticks)) * sampleRate));
        t.event = e;
        // The delta has done its work. renderLoop fills this field again with the offset inside a
        // batch.
        t.event.time = 0;
        song.events.push_back(t);
    }
    return song;
}

// As readMidiSong, but gives the events alone. A non-null bpm receives the song's first tempo; the
// frames already follow every tempo change.
std::vector<sTimedEvent> midiFileToFrames(const std::string& path, double sampleRate, double* bpm)
{
    sMidiSong song = readMidiSong(path, sampleRate);
    if (bpm)
        *bpm = song.tempo.firstBpm();
    return std::move(song.events);
}

// Builds the whole WAV file in memory, interleaving the channels frame by frame. The first channel
// sets the length, so each other channel must be at least as long.
std::vector<uint8_t> floatWavFile(const std::vector<std::vector<float>>& channels, int sampleRate)
{
    const uint32_t n = static_cast<uint32_t>(channels.size());
    const uint32_t frames = n ? static_cast<uint32_t>(channels[0].size()) : 0;
    const uint64_t dataBytes = static_cast<uint64_t>(frames) * n * 4;
    // WAV sizes are 32-bit fields. The limit stays a little below their maximum to leave room for
    // the header.
    if (dataBytes > 0xFFFFFF00u)
        throw std::runtime_error("Output too long for a WAV file");
    // Starts at the largest header size, then shrinks to the length makeFloatWavHeader reports, so
    // that samples follow the header directly.
    std::vector<uint8_t> b(BryAudioFiles::kMaxFloatWavHeaderBytes);
    b.resize(BryAudioFiles::makeFloatWavHeader(static_cast<int>(n), sampleRate, dataBytes, b.data()));
    b.reserve(b.size() + dataBytes);
    for (uint32_t f = 0; f < frames; ++f)
        for (uint32_t c = 0; c < n; ++c) {
            uint32_t bits;
            // Copies the float's bit pattern; a numeric conversion would lose the fraction, and
            // reading it through a cast pointer breaks the aliasing rules.
            std::memcpy(&bits, &channels[c][f], 4);
            put32(b, bits);
        }
    return b;
}

namespace {

// The script's put(name, value). It finds the row list through its upvalue, the pointer
// noteMapRows bound to it. An argument of the wrong type raises a Lua error, which ends the
// script.
int putRow(lua_State* state)
{
    auto* rows = static_cast<std::vector<std::pair<std::string, double>>*>(lua_touserdata(state, lua_upvalueindex(1)));
    const char* name = luaL_checkstring(state, 1);
    const double value = luaL_checknumber(state, 2);
    rows->emplace_back(name, value);
    return 0;
}

// A function that loops for ever ends as an error.
void stopRunaway(lua_State* state, lua_Debug*)
{
    // Raised inside the running script, so lua_pcall in noteMapRows returns it like any other
    // script error.
    luaL_error(state, "mapEKit runs too long");
}

}  // namespace

// Gets the note map out of an app's boot script without running the rest of it: the text of
// mapEKit is cut out, run in a fresh Lua state with a put function of our own, and what it puts
// comes back as name and value rows in call order. Throws when the function is not found or does
// not run.
std::vector<std::pair<std::string, double>> noteMapRows(const std::string& bootText, const std::string& bootPath)
{
    static const std::string kStart = "local function mapEKit()";
    const size_t start = bootText.find(kStart);
    // The function ends at the first "end" at the start of a line, so inner blocks must be
    // indented. When the start is not found, stop takes npos as well and one test covers both
    // cases.
    const size_t stop = start == std::string::npos ? start : bootText.find("\nend", start);
    if (stop == std::string::npos)
        throw std::runtime_error(bootPath + " has no function mapEKit (the app's note map)");
    // Blank lines ahead keep the script's line numbers in messages.
    const std::string chunk = std::string(static_cast<size_t>(std::count(bootText.begin(), bootText.begin() +
                                                                             static_cast<std::ptrdiff_t>(start), '\n')),
                                          '\n') +
                              bootText.substr(start, stop + 4 - start) + "\nmapEKit()\n";
    // The deleter closes the state on each way out, the throws below included.
    std::unique_ptr<lua_State, void (*)(lua_State*)> state(luaL_newstate(), &lua_close);
    if (!state)
        throw std::runtime_error("No memory for a script state");
    lua_State* L = state.get();
    // Only these libraries are opened: a mapEKit that calls on others, such as io or os, fails
    // with an error.
    for (lua_CFunction open : {&luaopen_base, &luaopen_string}) {
        lua_pushcfunction(L, open);
        lua_call(L, 0, 0);
    }
    std::vector<std::pair<std::string, double>> rows;
    // Lua holds just the address of rows, so the vector must stay in place until the script has
    // finished.
    lua_pushlightuserdata(L, &rows);
    lua_pushcclosure(L, &putRow, 1);
    lua_setglobal(L, "put");
    // Calls stopRunaway once 10 million Lua instructions have run, which a plain table of puts
    // does not come near.
    lua_sethook(L, &stopRunaway, LUA_MASKCOUNT, 10000000);
    // The leading @ tells Lua that the chunk name is a file name, so messages show the path and
    // line.
    const std::string name = "@" + bootPath;
    // Loading and running both leave their message on top of the stack, so one branch reports
    // syntax and run-time errors alike.
    if (luaL_loadbuffer(L, chunk.data(), chunk.size(), name.c_str()) != 0 || lua_pcall(L, 0, 0, 0) != 0) {
        const char* error = lua_tostring(L, -1);
        throw std::runtime_error("The note map of " + bootPath + " could not be read: " + (error ? error : "?"));
    }
    return rows;
}

// Loads the kit, builds the block graph around it and returns once the samples are in or the wait
// has run out. The order matters: the globals come first because the kit's texts are read through
// them, the ports must exist before the buffers are sized, and the kit pieces are chosen before
// the observers are flushed and the idle ticks start the loading.
cKitRenderer::cKitRenderer(const std::string& kit, float sampleRate, const std::string& noteMapApp)
    : fSampleRate(sampleRate)
{
    auto start = std::chrono::steady_clock::now();
    loadKit(kit);
    const std::string samplerText = kitText("Sampler.txt", kit);
    const std::string kitTable = kitText("kit.txt", kit);

    fStore = Model::createStore(20000);
    fListenerHandle = fStore->createObserverHandle(nullptr, false);
    fParameterHandle = fStore->createObserverHandle(nullptr, false);
    fDrives = std::make_shared<Block::cDriveManager>();
    fStore->setFloat(fStore->findOrCreate("SampleRate", Model::kFloatRow), sampleRate);
    fTimeStampRow = fStore->findOrCreate("TimeStamp", Model::kFloatRow);
    fIdleRow = fStore->findOrCreate("IdleTimerTick", Model::kFloatRow);
    fLoadingDataRow = fStore->findOrCreate(std::string(kPrefix) + "LoadingData", Model::kFloatRow);

    fFactory = Block::createBlockFactory();
    Block::cConstructData base;
    base.fStore = fStore;
    base.fListenerHandle = fListenerHandle;
    base.fParameterHandle = fParameterHandle;
    base.fGlobals = fGlobals;
    base.fDriveManager = fDrives;

    // Reserved up front so that filling a batch does not allocate during a render unless it holds
    // more than 4096 events.
    fMidiEvents.reserve(4096);
    Block::cConstructData midiData = base;
    midiData.fPath = "Root/MidiIn";
    midiData.fType = "cMidiIn";
    // The block is given the address of the vector itself: renderLoop refills fMidiEvents and
    // runBatch wakes the block to play it.
    fMidiIn = Block::createMidiInBlock(midiData, &fMidiEvents);

    Block::cConstructData samplerData = base;
    samplerData.fPath = "Root/Drums";
    samplerData.fType = "cTqSampler";
    samplerData.fModelPrefix = kPrefix;
    samplerData.fConf = samplerText;
    fSampler = fFactory->create(samplerData);

    Block::cConstructData rootData = base;
    rootData.fPath = "Root";
    rootData.fType = "cContainer";
    fRoot = fFactory->create(rootData);
    fRoot->asConstruct()->addBlock("MidiIn", fMidiIn);
    fRoot->asConstruct()->addBlock("Drums", fSampler);
    // Without a note map the MIDI goes straight to the drums; with one, the EKit block sits
    // between the two.
    if (noteMapApp.empty()) {
        fRoot->asConstruct()->connect("MidiIn.outMidi", "Drums.inMidi");
    } else {
        fNoteMap = createNoteMap(noteMapApp, base);
        fRoot->asConstruct()->addBlock("EKit", fNoteMap);
        fRoot->asConstruct()->connect("MidiIn.outMidi", "EKit.inMidi");
        fRoot->asConstruct()->connect("EKit.outMidi", "Drums.inMidi");
    }

    // Lists the sampler's output ports and numbers their channels in one run. This order is the
    // channel order of the batch buffers, the rendered output and getChannelNames: ports of 2, 1
    // and 2 channels become channels 0-1, 2 and 3-4.
    for (int32_t index : fSampler->getPortManager()->getPortIndexes()) {
        if (!Block::isOutputPort(index))
            continue;
        sOutPort port;
        port.index = index;
        port.name = fSampler->getPortManager()->getPortName(index, false);
        port.channels = fSampler->getPortManager()->getChannelCount(index);
        port.buffer.setChannelCount(port.channels);
        fTotalChannels += port.channels;
        fOutPorts.push_back(std::move(port));
    }

    fBatchOut.assign(static_cast<size_t>(fTotalChannels), std::vector<float>(64, 0.0f));
    fSinkChunk.assign(static_cast<size_t>(fTotalChannels), std::vector<float>(kSinkFrames, 0.0f));
    // Taken once fSinkChunk has its final shape. Resizing it or its channels afterwards would
    // leave these pointers dangling.
    for (const std::vector<float>& channel : fSinkChunk)
        fSinkPointers.push_back(channel.data());
    // Puts the kit's choice into the store before the flushes below, so the first values the
    // observers bring are already the right ones.
    selectKitPieces(kitTable);

    fRoot->prepare(sampleRate);
    fDrives->rebuildList();
    fStore->flushObserver(fParameterHandle);
    fStore->flushObserver(fListenerHandle);
    waitForSamples();
    fLoadSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

cKitRenderer::~cKitRenderer() = default;

// Makes the block that translates notes between the MIDI input and the drums. Its table comes from
// EKitMap.csv and its settings from the rows that the app's Boot.lua puts. Throws when either file
// is missing or the factory makes no block.
std::shared_ptr<Block::iBlock> cKitRenderer::createNoteMap(const std::string& app, const Block::cConstructData& base)
{
    const std::filesystem::path folder(app);
    auto text = [&](const char* name) {
        const std::string path = (folder / name).string();
        // With an error code, is_regular_file answers false instead of throwing, so the message
        // below is the one the user sees.
        std::error_code error;
        if (!std::filesystem::is_regular_file(path, error))
            throw std::runtime_error("No " + std::string(name) + " in " + app +
                                     " (--note-map wants the folder of an app with a note map)");
        const std::vector<uint8_t> bytes = readFile(path);
        return std::string(bytes.begin(), bytes.end());
    };
    const std::string table = text("EKitMap.csv");
    const std::string bootPath = (folder / "Boot.lua").string();
    // The block reads its rows as it is made: the app's boot script has put them before.
    for (const auto& [name, value] : noteMapRows(text("Boot.lua"), bootPath))
        if (name.rfind("EKit_", 0) == 0)
            fStore->setFloat(fStore->findOrCreate(name, Model::kFloatRow), static_cast<float>(value));
    // The model prefix matches the names kept above: only rows that begin with EKit_ are put into
    // the store.
    Block::cConstructData data = base;
    data.fPath = "Root/EKit";
    data.fType = "cMidiFilterMap";
    data.fModelPrefix = "EKit_";
    data.fConf = table;
    std::shared_ptr<Block::iBlock> block = fFactory->create(data);
    if (!block)
        throw std::runtime_error("The note map of " + app + " could not be made");
    return block;
}

// Points the "app" domain at the kit, loads its stacks and collects load errors. A path that is
// neither a folder nor a file, or a MIDI file in the kit's place, throws before any global state
// is touched.
void cKitRenderer::loadKit(const std::string& kit)
{
    // The kit is the app domain: a folder (ending in "/") or a content pack file.
    std::error_code error;
    const std::filesystem::path path = std::filesystem::absolute(kit, error);
    std::string domainPath = path.string();
    if (std::filesystem::is_directory(path, error)) {
        if (domainPath.back() != '/')
            domainPath += '/';
    } else if (!std::filesystem::is_regular_file(path, error)) {
        throw std::runtime_error("No such kit folder or pack (" + kit + ")");
    } else if (isMidiFile(kit)) {
        // The song given in the kit's place: the pack reader would only say it is no catalog.
        throw std::runtime_error(kit + " is a MIDI file, not a kit");
    }
    // Has to come before the globals are fetched, since they load from whatever the domain names
    // at that moment.
    setPelmorDomainOverrides({{"app", domainPath}});
    // Every renderer plays its own kit: new globals over a fresh walk of the app domain (the
    // walks are cached by domain name), even while another renderer still holds its globals.
    releasePelmorGlobalsReference();
    clearScanCache();
    try {
        fGlobals = getPelmorGlobals();
        fGlobals->loadStacks({"app"});
    } catch (const std::exception& e) {
        throw std::runtime_error("Could not load the kit (" + kit + "): " + e.what());
    }
    // This assignment replaces the whole list, so reportCutSamples, which appends to it, must run
    // afterwards.
    if (auto* globals = dynamic_cast<cPelmorGlobals*>(fGlobals.get()))
        fLoadErrors = globals->getLoadErrors();
    reportCutSamples();
}

// Compares the frames each WAV's data chunk declares with the frames the reader finds, and adds a
// load error where some are missing. Nothing is thrown: a kit with cut files still loads.
void cKitRenderer::reportCutSamples()
{
    std::vector<std::string> paths;
    fGlobals->getFlatFileList("app", "wav", false, false, false, paths);
    // Sorted so that the messages come in the same order on each run.
    std::sort(paths.begin(), paths.end());
    for (const std::string& path : paths) {
        try {
            std::shared_ptr<iVqResourceInputStream> stream = fGlobals->openResource("app", path, false);
            if (!stream)
                continue;
            cStreamByteReader source(*stream);
            BryAudioFiles::WAVReader reader(source);
            // In a WAV file the chunk's 32-bit size stands right before its data.
            const uint32_t sizeAt = reader.getDataOffset() - 4;
            uint8_t size[4] = {};
            // A frame size of zero would divide by zero below, so such a file is skipped, as is
            // one whose size field cannot be read.
            if (reader.getBytesPerFrame() <= 0 || source.read(sizeAt, 4, size) != 4)
                continue;
            const uint32_t declaredBytes = uint32_t(size[0]) | uint32_t(size[1]) << 8 | uint32_t(size[2]) << 16 |
                                           uint32_t(size[3]) << 24;
            // A declared 4000 bytes at 4 bytes per frame is 1000 frames; if the reader finds 600,
            // the file is reported. The division drops a partial last frame.
            const uint32_t declared = declaredBytes / uint32_t(reader.getBytesPerFrame());
            const int frames = std::max(reader.getNumFrames(), 0);
            if (uint32_t(frames) < declared)
                fLoadErrors.push_back(path + ": the data chunk holds " + std::to_string(frames) + " of its " +
                                      std::to_string(declared) + " frames (the file is cut short)");
        } catch (const std::exception&) {
            // Not a WAV this check can read: the sample's own registration reports it.
        }
    }
}

// Explains why a loaded kit can make no sound; an empty string means no reason was found. It stops
// at the first sample with audio in a selected kit piece, and otherwise tells apart a kit without
// samples, a selection that matches none of its pieces, and selected pieces without audio.
std::string cKitRenderer::whySilent(const std::string& kit) const
{
    auto* globals = dynamic_cast<cPelmorGlobals*>(fGlobals.get());
    if (!globals)
        return std::string();  // not ours to look into: taken as it is
    bool anySample = false;
    bool anySelected = false;
    for (int32_t kitPiece : globals->getKitPieceIds()) {
        const bool selected =
            std::find(fSelectedKitPieces.begin(), fSelectedKitPieces.end(), kitPiece) != fSelectedKitPieces.end();
        anySelected = anySelected || selected;
        for (int32_t stroke : globals->getStrokeIds(kitPiece)) {
            std::shared_ptr<iMultiSample> stack = globals->getMultiSample(kitPiece, stroke);
            for (int l = 0; stack && l < stack->getLayerCount(); ++l) {
                const cAEStackLayer* layer = stack->getLayer(l);
                // Slots are asked for by a uint8_t, so index 256 would wrap round to slot 0. The
                // limit ends the loop at 255.
                for (int s = 0; layer && s < std::min(layer->getSlotCount(), 256); ++s)
                    for (const iAESampleDataSupplier* part : layer->getSlot(static_cast<uint8_t>(s))) {
                        if (!part)
                            continue;
                        // Counts samples of unselected pieces too, so that a bad selection is not
                        // reported as an empty kit.
                        anySample = true;
                        // A WAV cut to its header registers with no frames: it plays silence.
                        if (selected && const_cast<iAESampleDataSupplier*>(part)->getLength() > 0)
                            return std::string();
                    }
            }
        }
    }
    // The widest reason is tested first: with no samples at all, the two messages after it would
    // mislead.
    if (!anySample)
        return "The kit has no samples (" + kit + ")";
    if (!anySelected)
        return "kit.txt selects none of the kit's kit pieces: it is unreadable or not this kit's (" + kit + ")";
    return "No sample of the kit's selected pieces holds audio: the files are cut short (" + kit + ")";
}

// Reads a text resource of the kit and throws when it is not there. Needs fGlobals, so loadKit
// must have run.
std::string cKitRenderer::kitText(const std::string& name, const std::string& kit)
{
    // Found by name anywhere in the kit, so that a pack reads like a folder.
    if (!fGlobals->resourceExists("app", name, true))
        throw std::runtime_error("No " + name + " in the kit (" + kit + ")");
    std::string text;
    fGlobals->getTextResource("app", name, true, text);
    return text;
}

// Reads kit.txt and stores its kit piece numbers. The first row that is not empty is the header;
// in the others column 0 names the slot and columns 1 to 4 follow kRows. A row S1, 7, 0 sets
// S1_KPSelection to 7 and S1_ReleaseKPSelection to 0, both behind kPrefix, and the missing cells
// count as 0.
void cKitRenderer::selectKitPieces(const std::string& text)
{
    cVqTable table;
    table.parse(text);
    static const char* const kRows[4] = {"KPSelection", "ReleaseKPSelection", "PedalDownKPSelection",
                                         "NoisesKPSelection"};
    bool header = true;
    for (int32_t r = 0; r < table.getRowCount(); ++r) {
        if (table.getColumnCount(r) == 0)
            continue;
        if (header) {
            header = false;
            continue;
        }
        std::string slot = table.getString(r, 0, "");
        for (int k = 0; k < 4; ++k) {
            int value = 0;
            std::string cell = table.getString(r, k + 1, "0");
            // atoi gives 0 for text that is no number. Such a cell is written to the store as 0
            // and does not join the selected pieces.
            value = std::atoi(cell.c_str());
            if (value != 0)
                fSelectedKitPieces.push_back(value);
            int32_t row = fStore->findOrCreate(std::string(kPrefix) + slot + "_" + kRows[k], Model::kFloatRow);
            fStore->setFloat(row, static_cast<float>(value));
        }
    }
}

void cKitRenderer::idleTick()
{
    // Writes a rising count rather than a constant, so that the row's value changes from one tick
    // to the next.
    fStore->setFloat(fIdleRow, static_cast<float>(++fIdleCount));
}

// Ticks until the sampler reports that loading is over. After 6000 tries with 5 ms pauses, at
// least 30 seconds, it returns without an error and rendering goes on with what is loaded by then.
void cKitRenderer::waitForSamples()
{
    // The idle tick swaps the requested kit pieces in and reports the loading status.
    for (int i = 0; i < 6000; ++i) {
        idleTick();
        // The loading row is not believed before the third tick: it may still read 0 because
        // loading has not begun.
        if (i > 1 && fStore->getFloat(fLoadingDataRow) == 0.0f)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Runs the graph for one batch of 64 frames. The time stamp goes first, then the MIDI input is
// woken, the store's changes are delivered and the drives run; only then are the output ports
// processed, so that they see this batch's events and parameters.
void cKitRenderer::runBatch()
{
    fStore->setFloat(fTimeStampRow, static_cast<float>(fTick));
    if (!fMidiEvents.empty())
        fMidiIn->wake(0, fTick);
    fStore->flushObserver(fParameterHandle);
    fStore->flushObserver(fListenerHandle);
    fDrives->driveAll(fTick);
    for (sOutPort& port : fOutPorts) {
        port.buffer.fTick = fTick;
        // Level 1 means no gain is pending. Processing may leave another level or mark the buffer
        // silent, and both are turned into plain samples below, because renderLoop copies the raw
        // channel data.
        port.buffer.fLevel = 1.0f;
        fSampler->process(port.index, port.buffer);
        // A silent buffer may still hold old samples, so it is zeroed before anyone copies it.
        if (port.buffer.isSilent())
            port.buffer.clear();
        else if (port.buffer.fLevel != 1.0f)
            port.buffer.applyGain(port.buffer.fLevel);
    }
    // Wraps from 0xFFFFC0 to 0. Staying below 2^24 also keeps each tick exact in the float time
    // stamp row.
    fTick = (fTick + 64) & 0xFFFFFF;
}

// Renders in host blocks of any size over fixed batches of 64 frames and passes each piece to emit
// as batch offset, song frame and length. A batch runs only when the one before is used up, and
// the first 64 frames come from the cleared buffer, so output lags by one batch: an event at frame
// 100 falls in batch 64-127 at offset 36 and sounds from frame 164.
template <typename Emit>
sRenderResult cKitRenderer::renderLoop(const std::vector<sTimedEvent>& events, int64_t frames, int blockFrames,
                                       Emit&& emit)
{
    if (blockFrames < 1)
        blockFrames = 1;
    // Clears what an earlier render left, as these buffers are handed out before the first batch
    // runs. fTick is not reset and goes on from the last render.
    for (std::vector<float>& channel : fBatchOut)
        std::fill(channel.begin(), channel.end(), 0.0f);
    sRenderResult result;
    // A file render: sample data not in memory yet is read, never dropped.
    cSampleReadWaitScope waitForSamples(true);
    const double cpuStart = cpuSeconds();
    size_t next = 0;
    int64_t batchStart = 0;   // first frame of the batch that runs next
    int64_t done = 0;         // host frames handed out
    int framesInBatch = 0;
    // At 44100 Hz this is 1470 frames and at 48000 Hz 1600.
    int64_t idleEvery = static_cast<int64_t>(fSampleRate / 30.0f);  // a 30 Hz idle timer
    int64_t nextIdle = idleEvery;
    while (done < frames) {
        int64_t hostEnd = std::min(frames, done + blockFrames);
        while (done < hostEnd) {
            if (framesInBatch == 64) {
                fMidiEvents.clear();
                // Stops at the first event beyond this batch, so events must be in frame order.
                // One with a frame before the batch is played at offset 0.
                while (next < events.size() && events[next].frame - batchStart < 64) {
                    PlugWrap::cMidiEvent e = events[next].event;
                    int64_t offset = events[next].frame - batchStart;
                    e.time = static_cast<int32_t>(offset < 0 ? 0 : offset);
                    fMidiEvents.push_back(e);
                    ++next;
                }
                Block::sortMidiEvents(fMidiEvents.data(), fMidiEvents.data() + fMidiEvents.size());
                runBatch();
                batchStart += 64;
                // Runs on across the ports, giving the same channel numbers as the port list built
                // in the constructor.
                int c = 0;
                for (sOutPort& port : fOutPorts)
                    for (int32_t k = 0; k < port.channels; ++k, ++c)
                        std::memcpy(fBatchOut[static_cast<size_t>(c)].data(), port.buffer.fChannels[k], 64 * sizeof(float));
                framesInBatch = 0;
                // Checked per batch, so a tick lands on a batch border: with 1470 frames between
                // ticks the first comes at 1472 and the second at 2944.
                if (batchStart >= nextIdle) {
                    idleTick();
                    // Steps from the planned time, not the actual one, so the rounding to batches
                    // does not add up.
                    nextIdle += idleEvery;
                }
            }
            // Ends a piece at the host block or the batch, whichever comes first. Host blocks of
            // 100 frames give pieces of 64 and 36, then 28, 64 and 8.
            int n = static_cast<int>(std::min<int64_t>(hostEnd - done, 64 - framesInBatch));
            emit(framesInBatch, done, n);
            framesInBatch += n;
            done += n;
        }
    }
    result.cpuSeconds = cpuSeconds() - cpuStart;
    result.frames = frames;
    return result;
}

// Renders into one vector per channel, each resized to the frame count. Pieces land at their song
// position.
sRenderResult cKitRenderer::render(const std::vector<sTimedEvent>& events, int64_t frames, int blockFrames,
                                   std::vector<std::vector<float>>& out)
{
    // Sized once: rendering into an output of the right shape allocates nothing.
    if (out.size() != static_cast<size_t>(fTotalChannels))
        out.assign(static_cast<size_t>(fTotalChannels), std::vector<float>());
    for (std::vector<float>& channel : out)
        channel.resize(static_cast<size_t>(frames));
    return renderLoop(events, frames, blockFrames, [&](int batchOffset, int64_t done, int n) {
        for (int c = 0; c < fTotalChannels; ++c)
            std::memcpy(out[static_cast<size_t>(c)].data() + done,
                        fBatchOut[static_cast<size_t>(c)].data() + batchOffset, static_cast<size_t>(n) * sizeof(float));
    });
}

// Renders in stretches of kSinkFrames and hands each to the sink, so memory use does not depend on
// the song's length. The sink may end the render early by throwing sEndOfRender; any other
// exception goes on to the caller. The sample pointers are reused for each stretch, so a sink must
// copy what it wants to keep.
sRenderResult cKitRenderer::render(const std::vector<sTimedEvent>& events, int64_t frames, int blockFrames,
                                   const BlockSink& sink)
{
    double sinkSeconds = 0;
    int filled = 0;
    int64_t handed = 0;
    // Hands over the stretch and times the sink apart from the rendering. When the sink ends the
    // render, that stretch still counts as handed over, and the throw goes on to leave renderLoop.
    auto flush = [&] {
        const double start = cpuSeconds();
        try {
            sink(fSinkPointers.data(), filled);
        } catch (const sEndOfRender&) {
            sinkSeconds += cpuSeconds() - start;
            handed += filled;
            throw;
        }
        sinkSeconds += cpuSeconds() - start;
        handed += filled;
        filled = 0;
    };
    const double cpuStart = cpuSeconds();
    sRenderResult result;
    try {
        result = renderLoop(events, frames, blockFrames, [&](int batchOffset, int64_t, int n) {
            // n never exceeds a batch, and a batch divides the stretch: a copy never straddles a flush.
            for (int c = 0; c < fTotalChannels; ++c)
                std::memcpy(fSinkChunk[static_cast<size_t>(c)].data() + filled,
                            fBatchOut[static_cast<size_t>(c)].data() + batchOffset,
                            static_cast<size_t>(n) * sizeof(float));
            filled += n;
            if (filled == kSinkFrames)
                flush();
        });
        // The song seldom ends on a full stretch: the rest goes out here, with its shorter length.
        if (filled > 0)
            flush();
    } catch (const sEndOfRender&) {
        // The throw loses the result of renderLoop, so time and frames are filled in here; frames
        // counts what the sink was given, not what was asked for.
        result.cpuSeconds = cpuSeconds() - cpuStart;
        result.frames = handed;
    }
    result.cpuSeconds -= sinkSeconds;
    return result;
}

// Names the output channels in the order render() delivers them. The sampler's config gives the
// names; a channel it does not cover, or a sampler without a config, falls back to port name and
// number.
std::vector<std::string> cKitRenderer::getChannelNames() const
{
    // The sampler config's channel names, port by port.
    auto* sampler = dynamic_cast<Block::cTqSamplerBlock*>(fSampler.get());
    std::shared_ptr<Block::scAEGlobals> config = sampler ? sampler->getEngine().getConfig() : nullptr;
    // The config maps names to indexes; this turns it round. If two names share an index, the
    // later one in the map's order stays.
    std::map<int32_t, std::string> byIndex;
    if (config)
        for (const auto& entry : config->fChannelMap)
            byIndex[entry.second] = entry.first;
    std::vector<std::string> names;
    for (const sOutPort& port : fOutPorts) {
        // Port indexes start at kFirstOutputPort, while the config counts its output ports from 0.
        size_t p = static_cast<size_t>(port.index - Block::kFirstOutputPort);
        for (int32_t k = 0; k < port.channels; ++k) {
            // The fallback counts from 1: the first channel of a port called Out is Out.1.
            std::string name = port.name + "." + std::to_string(k + 1);
            if (config && p < config->fOutputPorts.size() &&
                static_cast<size_t>(k) < config->fOutputPorts[p].fChannels.size())
                name = byIndex[config->fOutputPorts[p].fChannels[static_cast<size_t>(k)]];
            names.push_back(name);
        }
    }
    return names;
}

}  // namespace kitrender
