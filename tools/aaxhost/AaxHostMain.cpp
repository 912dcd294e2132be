// pelmor-aaxhost PLUGIN.so IN.mid OUT.wav [--rate HZ] [--block N] [--settle S]
//                [--save-state F] [--load-state F] [--param NAME=V ...] [--stopped-at N] [--tail S]
// pelmor-aaxhost PLUGIN.so --list-params
//
// An AAX host of our own: loads a plug-in module, starts it up and registers it through host
// objects that record its description, checks that description, creates the effect's
// parameters and GUI objects through the procedures it registered, plays a MIDI file through
// its native process procedure block by block, and writes every output channel (main outputs,
// then the aux stems) to one 32-bit float WAV file. At the end every plug-in object must be
// gone: the module has to agree that it may be unloaded.
//
// State files hold the plug-in's chunks as the host keeps them: for each chunk its 56-byte
// record header (size, version, id, name) followed by its data.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "AaxHost.h"
#include "../common/ParamNames.h"
#include "../common/PartialWav.h"
#include "../common/RenderTail.h"
#include "BryWavWriter.h"
#include "KitRender.h"
#include "RenderProgress.h"
#include "StringUtils.h"
#include "ToolSupport.h"
#include "UnplayedNotes.h"

using namespace aaxhost;

namespace {

// The description of --tail comes from rendertail::helpText() through the one %s in the format, so
// a literal percent sign added to this text has to be doubled.
void usage(FILE* out)
{
    std::fprintf(out,
                 "usage: pelmor-aaxhost PLUGIN.so IN.mid OUT.wav [--rate HZ] [--block N] [--settle S]\n"
                 "                      [--save-state F] [--load-state F] [--param NAME=V ...] [--stopped-at N]\n"
                 "                      [--tail S]\n"
                 "usage: pelmor-aaxhost PLUGIN.so --list-params\n"
                 "  PLUGIN.so: an AAX plug-in module; IN.mid: the notes to play\n"
                 "  --rate: sample rate (default 48000 Hz); --block: frames per process call (default 512)\n"
                 "  --settle: seconds between initialising and playing (default 0: plays at once; the\n"
                 "            plug-in, told that the host renders offline, waits for its kit itself; a\n"
                 "            host that does not report offline rendering gets no such wait, so there\n"
                 "            let the kit finish loading before an export)\n"
                 "  --save-state/--load-state: the plug-in's chunks, saved after the render or restored\n"
                 "                             before it\n"
                 "  --param: the parameter NAME (regardless of case, or its identifier) set to the\n"
                 "           normalised value V (0..1); repeat for more\n"
                 "  --list-params: lists the plug-in's parameters (identifier, name, default, the texts\n"
                 "                 of 0 and 1) and exits\n"
                 "  --stopped-at: the transport stands at sample N instead of playing (the notes still\n"
                 "                play, as a host plays live input)\n"
                 "%s"
                 "  -h, --help: this text\n"
                 "  IN.mid's events are timed by the file's tempo map, which the transport follows\n"
                 "exit codes: 0 done, 1 the work failed (a bad input file or plug-in, a refused state, a\n"
                 "            failed write), 2 a usage error\n",
                 rendertail::helpText().c_str());
}

// The defaults double as "not given": an empty path means no such file, a negative tail and a
// stoppedAt of -1 switch to the behaviour noted beside them. With listParams set, midiPath and
// outPath stay empty.
struct sArguments {
    std::string pluginPath, midiPath, outPath, loadStatePath, saveStatePath;
    float rate = 48000.0f;
    int block = 512;
    double settle = 0.0;
    double tail = -1.0;  // seconds past the last event by hand; < 0: until the sound ends
    int64_t stoppedAt = -1;  // -1: the transport plays
    bool listParams = false;
    // Kept in command line order. run() applies the entries one after the other, so a parameter
    // named twice is set twice and the later value comes last.
    std::vector<std::pair<std::string, double>> params;
};

// Options and positional arguments may be mixed freely. A bad option value throws a runtime_error
// with a text, a wrong number of positional arguments an invalid_argument without one.
sArguments parseArguments(int argc, char** argv)
{
    sArguments a;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&] { return kitrender::optionValue(argc, argv, i); };
        if (arg == "--rate") {
            a.rate = kitrender::rateOption(argc, argv, i);
        } else if (arg == "--block") {
            a.block = kitrender::blockOption(argc, argv, i);
        } else if (arg == "--tail") {
            a.tail = kitrender::secondsOption(argc, argv, i);
        } else if (arg == "--settle") {
            a.settle = kitrender::secondsOption(argc, argv, i);
        } else if (arg == "--stopped-at") {
            const std::string text = value();
            int at = -1;
            // A negative position has to be refused here because -1 in stoppedAt means that the
            // transport plays. The value is read as an int, so positions beyond the int range are
            // not accepted either.
            if (!stringToInt(text, at) || at < 0)
                throw std::runtime_error("--stopped-at wants a sample position of 0 or more (" + text + ")");
            a.stoppedAt = at;
        } else if (arg == "--load-state") {
            a.loadStatePath = value();
        } else if (arg == "--save-state") {
            a.saveStatePath = value();
        } else if (arg == "--param") {
            const std::string text = value();
            // A name may hold "=", a value never does.
            const size_t eq = text.rfind('=');
            double v = -1;
            // Splitting at the last "=" turns "A=B=0.5" into the name "A=B" and the value 0.5. An
            // empty name is refused, and the range test is written as a negation so that a NaN,
            // for which both comparisons are false, is refused too.
            if (eq == std::string::npos || eq == 0 || !stringToDouble(text.substr(eq + 1), v) || !(v >= 0.0 && v <= 1.0))
                throw std::runtime_error("--param wants NAME=VALUE (or ID=VALUE) with VALUE in 0..1 (" + text + ")");
            a.params.emplace_back(text.substr(0, eq), v);
        } else if (arg == "--list-params") {
            a.listParams = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A lone "-" does not come here: the length test lets it through to the positional
            // arguments.
            throw std::runtime_error("Unknown option " + arg);
        } else {
            positional.push_back(arg);
        }
    }
    // Listing needs the module and nothing else, so exactly one positional argument is accepted,
    // and run() skips the WAV path check and the MIDI file in this mode.
    if (a.listParams) {
        if (positional.size() != 1)
            throw std::invalid_argument("");
        a.pluginPath = positional[0];
        return a;
    }
    if (positional.size() != 3)
        throw std::invalid_argument("");
    a.pluginPath = positional[0];
    a.midiPath = positional[1];
    a.outPath = positional[2];
    return a;
}

// A chunk larger than this is taken for a wrong size rather than read.
constexpr uint32_t kMaxChunkBytes = uint32_t(1) << 30;
// The notification that tells an effect that its host processes offline.
constexpr int32_t kOfflineProcessingOn = 0x41586F66;

// In chunks that come from parseStateFile, header.fSize equals data.size().
struct sChunk {
    AAX_PlugInChunkHeader header{};
    std::vector<uint8_t> data;
};

// Walks the records from front to back. With 56-byte headers, a file of 122 bytes may hold a chunk
// with 10 bytes of data (0 to 66) and one with none (66 to 122). The walk must end exactly at the
// end of the file, so trailing bytes too few for a header are an error.
std::vector<sChunk> parseStateFile(const std::vector<uint8_t>& bytes, const std::string& path)
{
    std::vector<sChunk> chunks;
    size_t at = 0;
    while (at < bytes.size()) {
        sChunk chunk;
        // The loop condition and the size check below keep "at" from passing the end, so this
        // unsigned subtraction cannot wrap.
        if (bytes.size() - at < sizeof chunk.header)
            throw std::runtime_error("Not a state file of this host (" + path + " ends inside a chunk header)");
        // Copied rather than cast, because a record that follows data of odd length may start at
        // an address not aligned for the header.
        std::memcpy(&chunk.header, bytes.data() + at, sizeof chunk.header);
        at += sizeof chunk.header;
        // The size is compared with the bytes that are left instead of being added to "at", so a
        // huge value cannot overflow the sum. A size of 0 is accepted.
        if (chunk.header.fSize < 0 || static_cast<uint64_t>(chunk.header.fSize) > bytes.size() - at)
            throw std::runtime_error("Not a state file of this host (" + path + " has a chunk of a wrong size)");
        chunk.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                          bytes.begin() + static_cast<std::ptrdiff_t>(at) + chunk.header.fSize);
        at += static_cast<size_t>(chunk.header.fSize);
        chunks.push_back(std::move(chunk));
    }
    // An empty file passes the loop without an error, so it is caught here instead of quietly
    // restoring nothing.
    if (chunks.empty())
        throw std::runtime_error("The state file holds no chunk (" + path + ")");
    return chunks;
}

// Turns the four bytes of an id into text for messages, highest byte first: 0x41424344 gives
// "ABCD" and 0x41420044 gives "AB?D".
std::string chunkIDText(AAX_CTypeID id)
{
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((id >> shift) & 0xFF);
        // Bytes from 0x80 up become "?" whether char is signed (negative, below 32) or unsigned
        // (above 126).
        text += (c >= 32 && c <= 126) ? c : '?';
    }
    return text;
}

// A chunk record as the plug-in reads it: header then data (zeros without data), in one
// allocation.
std::vector<uint8_t> chunkRecord(const AAX_PlugInChunkHeader& header, const uint8_t* data, size_t size)
{
    // The vector starts as zeros, so without data the part behind the header is an empty buffer
    // for GetChunk to fill. With data it is a complete record for SetChunk.
    std::vector<uint8_t> record(sizeof header + size);
    std::memcpy(record.data(), &header, sizeof header);
    if (data && size)
        std::memcpy(record.data() + sizeof header, data, size);
    return record;
}

// Answers the value changes the plug-in asked for, as the host's automation does.
void deliverValueChanges(cController& controller, AAX_IACFEffectParameters* parameters)
{
    // run() calls this after each --param and at the head of each block, there before the
    // parameter packets are dispatched.
    for (const auto& [id, value] : controller.takeValueChanges())
        parameters->UpdateParameterNormalizedValue(id.c_str(), value, 0);
}

// Turns a failed call into an exception. Inside run() the unwinding reaches the destructor of
// sSession, which undoes the steps taken so far, so callers need no cleanup of their own.
void requireOk(int32_t result, const std::string& what)
{
    if (result != kOk)
        throw std::runtime_error(what + " failed (result " + resultText(result) + ")");
}

// The first effect's first component that can play: what this host renders through.
struct sPlayable {
    // These pointers hold no references. They point into the description that the plug-in built
    // and must not be used once sSession::end() has let go of it.
    cCollection* collection = nullptr;
    cEffectDescriptor* effect = nullptr;
    cComponentDescriptor* component = nullptr;
    // outputs is mainOutputs plus the channels of all aux stems, and it sets the number of output
    // buffers and of channels in the WAV file.
    int32_t inputs = 0, mainOutputs = 0, outputs = 0;
    int32_t inputStem = kStemNone, outputStem = kStemNone;
};

// Throws at the first thing this host cannot serve. run() relies on these checks when it writes
// into the field table by the plug-in's own field numbers without testing them again.
sPlayable checkDescription(cCollection* collection)
{
    sPlayable p;
    p.collection = collection;
    if (collection->effects.empty())
        throw std::runtime_error("The plug-in described no effect");
    p.effect = collection->effects.front().descriptor.get();
    if (p.effect->names.empty())
        throw std::runtime_error("The effect has no name");
    // Procedure 0 creates the effect parameters and is required; procedure 1, the GUI, is optional
    // and looked up later in run().
    if (!p.effect->procs.count(0))
        throw std::runtime_error("The effect registered no procedure to create its parameters");
    for (const auto& component : p.effect->components)
        if (component->processProc) {
            p.component = component.get();
            break;
        }
    if (!p.component)
        throw std::runtime_error("The effect has no component with a native process procedure");
    const cComponentDescriptor& c = *p.component;
    // A negative field number means that the component did not register that field. Audio output
    // and buffer length are required, the audio input is not.
    if (c.audioOutField < 0 || c.bufferLengthField < 0)
        throw std::runtime_error("The component has no audio output or buffer length field");
    const int32_t fields[] = {c.audioInField, c.audioOutField, c.bufferLengthField};
    // Keeps the later writes to fields[] inside the table. A negative audioInField passes this
    // test and is treated as "no input".
    for (int32_t field : fields)
        if (field >= static_cast<int32_t>(kProcessFields))
            throw std::runtime_error("The component uses a field this host does not have (" + std::to_string(field) + ")");
    for (const auto& port : c.dataPorts)
        if (port.field >= kProcessFields || port.packetSize > 64)
            throw std::runtime_error("The component has a data port this host does not offer");
    for (const auto& node : c.midiNodes)
        if (node.field >= kProcessFields)
            throw std::runtime_error("The component has a MIDI node this host does not offer");
    // A size of 0 is allowed: run() still gives such a field a block of its own.
    for (const auto& data : c.privateData)
        if (data.field >= kProcessFields || data.size < 0 || data.size > 4096)
            throw std::runtime_error("The component has private data this host does not offer");
    const cPropertyMap* properties = c.processProperties.get();
    // Properties 51 and 52 are taken as the input and output stem formats. Both are also handed to
    // the controller in run(), so the plug-in is told the layout that the buffers are built for.
    p.inputStem = properties ? properties->value(51, kStemNone) : kStemNone;
    p.outputStem = properties ? properties->value(52, kStemNone) : kStemNone;
    // Without an audio input field there is nowhere to pass buffers, so the count is 0 whatever
    // the input stem says.
    p.inputs = c.audioInField >= 0 ? channelsOfStem(p.inputStem) : 0;
    p.mainOutputs = channelsOfStem(p.outputStem);
    if (p.mainOutputs == 0)
        throw std::runtime_error("The component's output stem format is unknown");
    // Two main channels and three aux stems of one channel each give 2 + 3 = 5 outputs.
    p.outputs = p.mainOutputs;
    for (const auto& stem : c.auxStems) {
        const int32_t channels = channelsOfStem(stem.format);
        if (channels == 0)
            throw std::runtime_error("Aux stem \"" + stem.name + "\" has an unknown stem format");
        p.outputs += channels;
    }
    return p;
}

void printDescription(const sPlayable& p, uint64_t sdkVersion)
{
    const cCollection& col = *p.collection;
    std::printf("module: sdk version 0x%016llx\n", static_cast<unsigned long long>(sdkVersion));
    std::printf("manufacturer: %s\n", col.manufacturer.c_str());
    std::printf("package:");
    for (size_t i = 0; i < col.packageNames.size(); ++i)
        std::printf("%s %s", i ? "," : "", col.packageNames[i].c_str());
    std::printf(", version 0x%x\n", col.packageVersion);
    const cEffectDescriptor& e = *p.effect;
    // The id is taken from the front of the collection and the names from p.effect. They belong
    // together because checkDescription picks the front effect; choosing another one there means
    // changing this line too.
    std::printf("effect: %s \"%s\", category 0x%x, %zu component(s), procedures:", col.effects.front().id.c_str(),
                e.names.front().c_str(), e.category, e.components.size());
    for (const auto& proc : e.procs)
        std::printf(" %d", proc.first);
    std::printf("\n");
    const cComponentDescriptor& c = *p.component;
    const cPropertyMap* props = c.processProperties.get();
    std::printf("component: %d inputs, %d outputs (%d main + %zu aux stems)", p.inputs, p.outputs, p.mainOutputs,
                c.auxStems.size());
    if (props)
        std::printf(", manufacturer id 0x%08x, product id 0x%08x, native id 0x%08x",
                    static_cast<unsigned>(props->value(11, 0)), static_cast<unsigned>(props->value(12, 0)),
                    static_cast<unsigned>(props->value(13, 0)));
    std::printf("\n");
    for (const auto& node : c.midiNodes)
        std::printf("MIDI node: field %u \"%s\", channels 0x%04x\n", node.field, node.name.c_str(), node.channelMask);
    // The numbers are the channel positions in the WAV file, counted from 1 in the same order as
    // the output buffers. Two main channels and a two-channel stem named Kick print as "1 Main 1,
    // 2 Main 2, 3 Kick L, 4 Kick R".
    std::printf("output channels:");
    int channel = 1;
    for (int i = 0; i < p.mainOutputs; ++i, ++channel)
        std::printf("%s %d Main %d", channel > 1 ? "," : "", channel, i + 1);
    for (const auto& stem : c.auxStems)
        for (int i = 0; i < channelsOfStem(stem.format); ++i, ++channel)
            std::printf(", %d %s%s", channel, stem.name.c_str(),
                        channelsOfStem(stem.format) > 1 ? (i == 0 ? " L" : " R") : "");
    std::printf("\n");
}

// A plug-in object made by one of its create procedures, asked for one interface. The object
// comes with no reference: ours is the first AddRef, handed over to the face the query gives.
template <class Face>
Face* createThrough(void* proc, const AAX_GUID& iid, const char* what)
{
    using CreateProc = IACFUnknown* (*)();
    IACFUnknown* made = reinterpret_cast<CreateProc>(proc)();
    if (!made)
        throw std::runtime_error(std::string("The plug-in made no ") + what);
    // Without this reference the object would have none of its own while it is queried. The count
    // goes 0, 1, then 2 with the face, and back to 1 at the Release; if the query is refused, that
    // Release drops the last reference, so nothing leaks before the throw.
    made->AddRef();
    void* face = nullptr;
    const int32_t result = made->QueryInterface(iid, &face);
    made->Release();
    if (result != kOk || !face)
        throw std::runtime_error(std::string("The plug-in's ") + what + " refuses its interface (result " +
                                 resultText(result) + ")");
    // The one reference left belongs to the caller. run() stores it in the session, whose end()
    // releases it.
    return static_cast<Face*>(face);
}

// Everything of one plug-in session that must be handed back, in reverse order, whatever fails.
struct sSession {
    // Not owned. The module must outlive the session, since end() calls into it, so run() declares
    // the module first and it is destroyed last.
    cModule* module = nullptr;
    tRef<cHostRoot> root;
    // This and the two initialised flags are set after the matching call has succeeded, so end()
    // undoes just the steps that really took place.
    bool started = false;
    IACFUnknown* definition = nullptr;
    tRef<cController> controller;
    AAX_IACFEffectParameters* parameters = nullptr;
    bool initialised = false;
    AAX_IACFEffectGUI* gui = nullptr;
    bool guiInitialised = false;

    // run() calls this by hand before it asks for the live objects, and the destructor calls it
    // again. Each flag is therefore cleared once its step is undone, which keeps the second call
    // from repeating it.
    void end()
    {
        // The GUI was created after the parameters and goes before them. If its Initialize failed,
        // Uninitialize is skipped but the object is still released.
        if (gui && guiInitialised)
            gui->Uninitialize();
        guiInitialised = false;
        AAX_ReleaseInterface(&gui);
        if (parameters && initialised)
            parameters->Uninitialize();
        initialised = false;
        // The controller must forget the parameters object before the reference to it is given up,
        // or it would be left with a pointer to an object that may be gone.
        if (controller)
            controller->setEffectParameters(nullptr);
        AAX_ReleaseInterface(&parameters);
        controller = tRef<cController>();
        AAX_ReleaseInterface(&definition);
        if (root)
            root->collections.clear();
        // The root is passed as the same IACFComponentFactory face that startup received, so our
        // own reference to it is dropped after this call and not before.
        if (started)
            module->shutdown(root.get() ? static_cast<IACFComponentFactory*>(root.get()) : nullptr);
        started = false;
        root = tRef<cHostRoot>();
    }
    ~sSession() { end(); }
};

// Writes the chunks one behind the other in the layout that parseStateFile reads back. For each
// chunk the plug-in is asked for its id, then its size, then the content.
std::vector<uint8_t> saveChunks(AAX_IACFEffectParameters* parameters)
{
    int32_t count = 0;
    requireOk(parameters->GetNumberOfChunks(&count), "GetNumberOfChunks");
    // No chunks at all counts as a failure too: the file would be empty, and parseStateFile
    // refuses an empty file.
    if (count <= 0 || count > 64)
        throw std::runtime_error("The plug-in claims " + std::to_string(count) + " chunks");
    std::vector<uint8_t> file;
    for (int32_t i = 0; i < count; ++i) {
        AAX_CTypeID id = 0;
        requireOk(parameters->GetChunkIDFromIndex(i, &id), "GetChunkIDFromIndex");
        uint32_t size = 0;
        requireOk(parameters->GetChunkSize(id, &size), "GetChunkSize(" + chunkIDText(id) + ")");
        // Besides bounding the allocation, the limit of 2^30 keeps the size within int32_t, so the
        // conversion for the header below cannot turn negative.
        if (size > kMaxChunkBytes)
            throw std::runtime_error("The plug-in claims a chunk of " + std::to_string(size) + " bytes");
        AAX_PlugInChunkHeader header{};
        header.fSize = static_cast<int32_t>(size);
        header.fChunkID = id;
        std::vector<uint8_t> record = chunkRecord(header, nullptr, size);
        auto* chunk = reinterpret_cast<AAX_PlugInChunk*>(record.data());
        requireOk(parameters->GetChunk(id, chunk), "GetChunk(" + chunkIDText(id) + ")");
        // The plug-in states what it wrote; never more than the room it was given.
        if (chunk->fSize < 0 || static_cast<uint32_t>(chunk->fSize) > size)
            throw std::runtime_error("The plug-in wrote a chunk larger than it announced (" + chunkIDText(id) + ")");
        // The id is set again after the plug-in has written to the header, because run() passes
        // the stored id to SetChunk when the state is restored.
        chunk->fChunkID = id;
        // Cuts the record to what was written, so that the stored size matches the bytes behind
        // the header. With 100 bytes announced and 80 written, the record shrinks from 156 to 136
        // bytes; without the cut, a reader would take the 20 spare bytes for the next header.
        record.resize(sizeof(AAX_PlugInChunkHeader) + static_cast<size_t>(chunk->fSize));
        file.insert(file.end(), record.begin(), record.end());
    }
    return file;
}

std::string parameterName(AAX_IACFEffectParameters* params, const std::string& id)
{
    cHostString name;
    params->GetParameterName(id.c_str(), &name);
    return name.text();
}

// The identifiers of the parameters, in their order.
std::vector<std::string> parameterIDs(AAX_IACFEffectParameters* params)
{
    // Starts at 0, so a failed call that leaves it alone gives an empty list.
    int32_t count = 0;
    params->GetNumberOfParameters(&count);
    std::vector<std::string> ids;
    for (int32_t i = 0; i < count; ++i) {
        cHostString id;
        params->GetParameterIDFromIndex(i, &id);
        ids.push_back(id.text());
    }
    return ids;
}

// The identifier that --param's key names: an identifier, or a parameter's name.
std::string parameterID(AAX_IACFEffectParameters* params, const std::string& key)
{
    // The key is tried as an identifier first, so one that is both an identifier and the name of
    // another parameter selects the identifier.
    int32_t index = -1;
    if (params->GetParameterIndex(key.c_str(), &index) == kOk && index >= 0)
        return key;
    const std::vector<std::string> ids = parameterIDs(params);
    std::vector<std::string> names;
    // names runs parallel to ids, so the index found in one is valid in the other.
    for (const std::string& id : ids)
        names.push_back(parameterName(params, id));
    const int found = toolparams::findByName(names, key);
    if (found < 0)
        throw kitrender::xUsageError(toolparams::noSuchParameter(names, key));
    return ids[static_cast<size_t>(found)];
}

void printParameters(AAX_IACFEffectParameters* params)
{
    // Asks the plug-in for the text of a value without setting the parameter. The 32 is the length
    // limit passed along with the request.
    auto shown = [&](const std::string& id, double value) {
        cHostString text;
        params->GetParameterStringFromValue(id.c_str(), value, &text, 32);
        return text.text();
    };
    std::vector<toolparams::sParamRow> rows;
    for (const std::string& id : parameterIDs(params)) {
        double value = 0.0;
        params->GetParameterDefaultNormalizedValue(id.c_str(), &value);
        // The three texts are those of the default, of 0 and of 1, in that order.
        rows.push_back({id, parameterName(params, id), value, shown(id, value), shown(id, 0.0), shown(id, 1.0)});
    }
    toolparams::printParams(stdout, "ID", rows);
}

// Checks paths and input files, loads and registers the module, creates the plug-in objects,
// restores the state, applies --param, renders block by block, saves the state and takes it all
// down. Failures are thrown. The order matters: each stage uses objects from the one before, and
// the session undoes them in reverse.
int run(sArguments a)
{
    // Outputs and files first: a bad one costs no plug-in load.
    if (!a.listParams)
        toolfiles::checkWavOutputPath(a.outPath);
    if (!a.saveStatePath.empty())
        kitrender::checkOutputPath(a.saveStatePath);
    const kitrender::sMidiSong song =
        a.listParams ? kitrender::sMidiSong{} : kitrender::readMidiSong(a.midiPath, a.rate);
    const std::vector<kitrender::sTimedEvent>& events = song.events;
    // The tempo the session starts with. Later tempo changes are passed to the controller during
    // the render, if the file has any.
    const double bpm = song.tempo.firstBpm();
    // The file is only parsed here; the chunks are handed over after the parameters object has
    // been initialised.
    std::vector<sChunk> stateChunks;
    if (!a.loadStatePath.empty())
        stateChunks = parseStateFile(kitrender::readFile(a.loadStatePath), a.loadStatePath);

    // Loading time counts from here, after the input files were read, to the point just before the
    // settle pause.
    const auto loadStart = std::chrono::steady_clock::now();
    cModule module(a.pluginPath);
    uint64_t sdkVersion = 0;
    requireOk(module.getSDKVersion(&sdkVersion), "ACFGetSDKVersion");

    sSession session;
    session.module = &module;
    session.root = tRef<cHostRoot>::share(new cHostRoot);
    IACFUnknown* root = static_cast<IACFComponentFactory*>(session.root.get());
    requireOk(module.startup(root), "ACFStartup");
    session.started = true;
    requireOk(module.registerPlugin(root, &session.definition), "ACFRegisterPlugin");
    // The definition is the collection the plug-in described itself through.
    cCollection* collection = nullptr;
    if (session.definition) {
        void* face = nullptr;
        if (session.definition->QueryInterface(IID_IACFHostCollection, &face) == kOk && face) {
            // The cast gives null if the definition is not this host's own class, and the check
            // below then reports it. The face can be released at once because session.definition
            // still holds a reference that keeps the collection alive.
            collection = dynamic_cast<cCollection*>(static_cast<IACFHostCollection*>(face));
            static_cast<IACFHostCollection*>(face)->Release();
        }
    }
    if (!collection)
        throw std::runtime_error("ACFRegisterPlugin gave no plug-in definition of this host's");
    const sPlayable p = checkDescription(collection);
    if (!a.listParams)
        printDescription(p, sdkVersion);

    sSessionSetup setup;
    setup.rate = a.rate;
    setup.inputStem = p.inputStem;
    setup.outputStem = p.outputStem;
    setup.tempo = bpm;
    session.controller = tRef<cController>::share(new cController(setup));
    cController& controller = *session.controller.get();
    session.parameters =
        createThrough<AAX_IACFEffectParameters>(p.effect->procs.at(0), IID_AAX_EffectParameters1, "effect parameters");
    controller.setEffectParameters(session.parameters);
    takeOpenProblem();
    requireOk(session.parameters->Initialize(static_cast<AAX_IACFController3*>(&controller)), "Initialize");
    session.initialised = true;
    // An instance that did not open plays silence: no success to report.
    const std::string problem = takeOpenProblem();
    if (!problem.empty())
        kitrender::failOnOpenProblem(problem);
    // Listing stops here, before the GUI, the saved state and --param are dealt with, so the table
    // describes the plug-in as it comes up after Initialize.
    if (a.listParams) {
        printParameters(session.parameters);
        session.end();
        return 0;
    }
    // This host renders faster than real time: the plug-in may wait for its sample data.
    requireOk(session.parameters->ReceiveNotification(kOfflineProcessingOn, nullptr, 0), "ReceiveNotification(offline)");

    // The GUI object, as a host makes it beside the parameters; no view is opened.
    if (p.effect->procs.count(1)) {
        session.gui = createThrough<AAX_IACFEffectGUI>(p.effect->procs.at(1), IID_AAX_EffectGUI, "GUI");
        requireOk(session.gui->Initialize(static_cast<AAX_IACFController3*>(&controller)), "GUI Initialize");
        session.guiInitialised = true;
    }

    AAX_IACFEffectParameters* params = session.parameters;
    // The per-instance fields: private data is filled by the plug-in, ports carry packets.
    const cComponentDescriptor& c = *p.component;
    // Blocks are made of 64-bit words to give the plug-in 8-byte alignment. The size is rounded up
    // and one word added: 10 bytes need 2 words and get 3, and a size of 0 still gets one. When
    // the outer vector grows, the inner blocks are moved and not copied, so the pointers stored in
    // fields stay valid.
    std::vector<std::vector<uint64_t>> privateBlocks;
    // Starts as all null, so a field number that no descriptor uses stays a null pointer.
    ProcessFields fields{};
    for (const auto& data : c.privateData) {
        privateBlocks.emplace_back((static_cast<size_t>(data.size) + 7) / 8 + 1, 0);
        requireOk(params->InitializeDataField(data.field, privateBlocks.back().data(), static_cast<uint32_t>(data.size)),
                  "InitializeDataField(" + std::to_string(data.field) + ")");
        fields[data.field] = privateBlocks.back().data();
    }
    // portBlocks[i] belongs to c.dataPorts[i]; the render loop relies on this pairing. The address
    // in fields stays the same for the whole render and just the bytes behind it change. Until a
    // first packet arrives the plug-in reads zeros.
    std::vector<std::vector<uint8_t>> portBlocks;
    for (const auto& port : c.dataPorts) {
        portBlocks.emplace_back(std::max<uint32_t>(port.packetSize, 8), 0);
        fields[port.field] = portBlocks.back().data();
    }

    // The state is restored before --param is applied, so a parameter given by hand replaces the
    // one from the state file.
    if (!stateChunks.empty())
        for (const sChunk& chunk : stateChunks) {
            std::vector<uint8_t> record = chunkRecord(chunk.header, chunk.data.data(), chunk.data.size());
            requireOk(params->SetChunk(chunk.header.fChunkID, reinterpret_cast<const AAX_PlugInChunk*>(record.data())),
                      "SetChunk(" + chunkIDText(chunk.header.fChunkID) + ")");
        }
    for (const auto& [key, value] : a.params) {
        const std::string id = parameterID(params, key);
        requireOk(params->SetParameterNormalizedValue(id.c_str(), value), "SetParameterNormalizedValue(" + id + ")");
        // Delivered before the value is read back, so that the line printed below shows the value
        // just set.
        deliverValueChanges(controller, params);
        cHostString name, shown;
        params->GetParameterName(id.c_str(), &name);
        params->GetParameterValueString(id.c_str(), &shown, 32);
        std::printf("param %s %s = %s\n", id.c_str(), name.text().c_str(), shown.text().c_str());
    }
    int32_t parameterCount = 0;
    params->GetNumberOfParameters(&parameterCount);
    std::printf("parameters: %d, latency %d\n", parameterCount, controller.latency());

    // Taken before the pause, so the settle time stays out of the reported time to the first
    // block.
    const double readySeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - loadStart).count();
    std::this_thread::sleep_for(std::chrono::duration<double>(a.settle));

    // The end is decided on the output lined up with the MIDI, as the render tool's; the file
    // holds the latency's frames before it too.
    const int64_t last = events.empty() ? 0 : events.back().frame;
    // Without events the render covers at least one second: at 48000 Hz, 48000 frames. Otherwise
    // the minimum lies kMinSeconds behind the last event.
    const int64_t minimum =
        events.empty() ? static_cast<int64_t>(a.rate) : last + static_cast<int64_t>(a.rate * rendertail::kMinSeconds);
    rendertail::cRenderEnd end(last, minimum, a.rate, a.tail);
    // A negative latency from the plug-in is treated as none, since it could not be lined up by
    // skipping frames.
    const int64_t latency = std::max<int32_t>(0, controller.latency());
    // The limit counts frames lined up with the MIDI, and the file also holds the latency's
    // frames, so the longest possible render is the sum of both.
    const int64_t frames = end.limit() + latency;
    // Tested with the longest possible render before the output is opened, although the sound may
    // end sooner.
    if (!BryAudioFiles::cWavStreamWriter::fits(p.outputs, static_cast<uint64_t>(frames)))
        throw std::runtime_error("Output too long for a WAV file");
    toolfiles::cWavOutput writer(a.outPath, p.outputs, static_cast<int>(a.rate));

    const size_t block = static_cast<size_t>(a.block);
    // The input is silence: these buffers are filled with zeros once and not written by the host
    // afterwards.
    std::vector<std::vector<float>> inBuffers(static_cast<size_t>(p.inputs), std::vector<float>(block, 0.0f));
    std::vector<std::vector<float>> outBuffers(static_cast<size_t>(p.outputs), std::vector<float>(block));
    // The addresses are collected after the buffer lists have reached their final size, and
    // neither list may be resized from here on.
    std::vector<float*> inPointers, outPointers;
    for (auto& b : inBuffers)
        inPointers.push_back(b.data());
    for (auto& b : outBuffers)
        outPointers.push_back(b.data());
    // The fields hold the address of this variable and of the MIDI stream below. The loop changes
    // their contents and not the table, so both must live until the last process call.
    int32_t bufferLength = 0;
    std::vector<sMidiPacket> packets;
    // One stream serves all MIDI nodes: a plug-in with several nodes sees the same events on each.
    sMidiStream midi{0, nullptr};
    if (c.audioInField >= 0)
        fields[c.audioInField] = inPointers.data();
    fields[c.audioOutField] = outPointers.data();
    fields[c.bufferLengthField] = &bufferLength;
    for (const auto& node : c.midiNodes)
        fields[node.field] = &midi;
    // A list with a single instance. The process call gets its begin and its end, hence instances
    // + 1.
    void* instances[1] = {fields};

    // Measured against the minimum length, because the real end is not known until the sound has
    // ended.
    kitrender::cProgress progress(end.minimum() + latency, a.rate);
    std::vector<const float*> lined(static_cast<size_t>(p.outputs));
    size_t nextEvent = 0;
    double processSeconds = 0, firstBlockSeconds = 0;
    const auto playStart = std::chrono::steady_clock::now();
    // The last block may be shorter: 1100 frames in blocks of 512 are played as 512, 512 and 76.
    for (int64_t start = 0; start < frames; start += a.block) {
        const int n = static_cast<int>(std::min<int64_t>(a.block, frames - start));
        // Parameter changes reach the processing side as packets on the data ports.
        deliverValueChanges(controller, params);
        // The order counts: pending value changes are applied first, then dispatched as packets,
        // then copied to the ports, so that a change can take effect in the block about to be
        // processed.
        params->DispatchParameterPackets();
        for (size_t i = 0; i < c.dataPorts.size(); ++i) {
            const std::vector<uint8_t> packet = controller.lastPacket(c.dataPorts[i].field);
            // Clipped to the port's block. Bytes beyond a shorter packet keep their earlier
            // content, and an empty packet leaves the block as it was.
            std::copy_n(packet.begin(), std::min(packet.size(), portBlocks[i].size()), portBlocks[i].begin());
        }
        packets.clear();
        // nextEvent moves forward only, so the events have to be in order of their frames. With
        // start 512 and 512 frames, an event at 600 gets the timestamp 88, while one at 1024 waits
        // for the next block.
        for (; nextEvent < events.size() && events[nextEvent].frame < start + n; ++nextEvent) {
            const PlugWrap::cMidiEvent& e = events[nextEvent].event;
            const uint8_t kind = e.status & 0xF0;
            sMidiPacket packet{};
            packet.timestamp = static_cast<uint32_t>(std::max<int64_t>(0, events[nextEvent].frame - start));
            packet.data[0] = e.status;
            packet.data[1] = e.data1;
            packet.data[2] = e.data2;
            // Program change (0xC0) and channel pressure (0xD0) carry one data byte, other channel
            // messages two. Status 0xC9 gives length 2, status 0x99 gives 3.
            packet.length = (kind == 0xC0 || kind == 0xD0) ? 2 : 3;
            packets.push_back(packet);
        }
        // Count and pointer are set anew for each block, since the packet list may have moved
        // while it grew.
        midi.count = static_cast<uint32_t>(packets.size());
        midi.packets = packets.data();
        bufferLength = n;
        // With --stopped-at the controller is told of a halted transport at a fixed sample, while
        // start goes on counting and the notes are still sent.
        if (a.stoppedAt >= 0)
            controller.setPosition(start, false, a.stoppedAt);
        else
            controller.setPosition(start, true);
        // A constant tempo was already given in the setup. Otherwise tempo and quarters are those
        // at the start of the block, so a change inside a block reaches the plug-in with the next
        // one. Frame 96000 at 48000 Hz is looked up at 2.0 seconds.
        if (!song.tempo.isConstant()) {
            const double seconds = static_cast<double>(start) / a.rate;
            controller.setTempoAndQuarters(song.tempo.bpmAtSeconds(seconds), song.tempo.quartersAtSeconds(seconds));
        }

        // Just the process call is timed, not the packet handling before it or the file writing
        // after it.
        const auto before = std::chrono::steady_clock::now();
        c.processProc(instances, instances + 1);
        const auto after = std::chrono::steady_clock::now();
        processSeconds += std::chrono::duration<double>(after - before).count();
        if (start == 0)
            firstBlockSeconds = readySeconds + std::chrono::duration<double>(after - playStart).count();
        // Frames ahead of the latency are written as they come; the rest up to the end.
        const int64_t skip = std::min<int64_t>(n, std::max<int64_t>(0, latency - start));
        // With a latency of 700 and blocks of 512, the first block is skipped whole. The second
        // skips 700 - 512 = 188 frames, and its other 324 are offered to the end detection from
        // position 512 + 188 - 700 = 0, the first frame lined up with the MIDI.
        for (size_t k = 0; k < lined.size(); ++k)
            lined[k] = outPointers[k] + skip;
        // Writing starts at the head of the block, not behind the skipped part: the skipped frames
        // go to the file as well, followed by as many of the others as take() accepts.
        writer.write(outPointers.data(),
                     skip + end.take(lined.data(), p.outputs, start + skip - latency, n - skip));
        progress.update(start + n);
        // Leaves as soon as the end has been found; otherwise the loop condition stops the render
        // at the longest allowed length.
        if (end.done())
            break;
    }
    progress.clear();
    writer.finish();

    if (!a.saveStatePath.empty()) {
        // The state is that after the render, including the changes made by --param and by the
        // notes, and must be read while the parameters object still exists.
        const std::vector<uint8_t> file = saveChunks(params);
        kitrender::writeFile(a.saveStatePath, file.data(), file.size());
    }

    // Our plug-in says which notes reached no kit piece; another answers nothing.
    char unplayed[4096] = {};
    Block::sUnplayedNotesReply reply{unplayed, sizeof unplayed};
    // Counts as an answer only if the call succeeds and the text is not empty; the buffer starts
    // as zeros, so an untouched one reads as empty. The question has to come before session.end(),
    // after which params must not be used.
    const bool answered =
        params->ReceiveNotification(Block::kUnplayedNotesQuery, &reply, sizeof reply) == kOk && unplayed[0];
    // Our own references have to go first, or the module would count the objects that this host
    // still holds.
    session.end();
    const int32_t live = module.canUnloadNow();
    // Taken from the frames in the file, so the latency's frames are part of the reported length.
    const double seconds = static_cast<double>(writer.getFramesWritten()) / a.rate;
    std::printf("rendered %.2f s of audio, %d channels, %zu MIDI events -> %s\n", seconds, p.outputs, events.size(),
                a.outPath.c_str());
    std::printf("from the plug-in: %d traces, %d assertions, %d automation changes, %d packets\n",
                sessionCounts().traces.load(), sessionCounts().asserts.load(),
                sessionCounts().automationChanges.load(), sessionCounts().packets.load());
    std::printf("first block %.3f s after loading (the %.2f s settle not counted)\n", firstBlockSeconds, a.settle);
    // Length of the audio divided by the time spent in the process calls: 60 s rendered in 1.5 s
    // prints 40.0x. If no time was measured, 0 is printed instead of dividing by zero.
    std::printf("real-time multiple: %.1fx (%.3f s CPU)\n", processSeconds > 0 ? seconds / processSeconds : 0.0,
                processSeconds);
    std::printf("live plug-in objects at the end: %d, host objects: %d\n", live, liveHostObjects());
    // Checked after the summary, so the counts are printed even when this fails. The WAV and the
    // state file have been written by then, but the run still ends as a failure.
    if (live != 0)
        throw std::runtime_error("The module still has " + std::to_string(live) + " live objects and cannot unload");
    // Goes to stderr, apart from the report on stdout, and does not make the run fail.
    if (answered)
        std::fprintf(stderr, "pelmor-aaxhost: %s\n", unplayed);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // parseArguments and run report problems by throwing, and both are handed to toolMain together
    // with the usage text, so main itself handles no errors.
    return kitrender::toolMain("pelmor-aaxhost", argc, argv, parseArguments, run, usage);
}
