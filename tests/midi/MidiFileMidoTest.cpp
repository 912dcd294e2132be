// Cross-checks against an independent reader and writer (python3-mido): files
// written here are parsed by mido, and files made by mido are read here. Both
// sides are reduced to the same plain-text form of the in-memory model.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "MidiBytesSupport.h"
#include "MidiFile.h"
#include "MidiParserStreams.h"

namespace fs = std::filesystem;

namespace {

// Reduces a file parsed by mido to what this reader keeps: channel messages with
// the time of everything else carried on, the first name, tempo and time
// signature of each track (the last track holding one decides), end padding.
const char* kDumpPython = R"PY(
import math, sys, mido

def dump(path):
    mf = mido.MidiFile(path)
    lines = ["type %d division %d tracks %d" % (mf.type, mf.ticks_per_beat, len(mf.tracks))]
    tempo = 500000
    ts = (4, 2, 24, 8)
    for i, tr in enumerate(mf.tracks):
        name = b""
        named = tempo_taken = ts_taken = False
        carried = 0
        pad = None
        evs = []
        for m in tr:
            carried += m.time
            if m.is_meta:
                if m.type == 'track_name' and not named and len(m.name) > 0:
                    name = m.name.encode('latin1')[:127]
                    named = True
                elif m.type == 'set_tempo' and not tempo_taken and m.tempo != 0:
                    tempo = m.tempo
                    tempo_taken = True
                elif m.type == 'time_signature' and not ts_taken:
                    ts = (m.numerator, int(round(math.log2(m.denominator))), m.clocks_per_click,
                          m.notated_32nd_notes_per_beat)
                    ts_taken = True
                elif m.type == 'end_of_track':
                    pad = carried
                    break
                continue
            b = m.bytes()
            if b[0] >= 0xF0:
                continue
            s = b[0]
            if s & 0xF0 == 0x90 and b[2] == 0:
                s = 0x80 | (s & 15)
            d1 = b[1] if len(b) > 1 else 0
            d2 = b[2] if len(b) > 2 else 0
            evs.append("%d %d %d %d" % (carried, s, d1, d2))
            carried = 0
        lines.append("track %d name %s pad %s" % (i, name.hex(), pad))
        lines += evs
    lines.append("tempo %d timesig %d %d %d %d" % ((tempo,) + ts))
    return lines
)PY";

// Appended to kDumpPython, which supplies sys and dump(). Every path on the command line gives a
// "FILE <path>" line followed by its dump, and splitDumps() finds the start of each file by that
// prefix.
const char* kDumpMain = R"PY(
for path in sys.argv[1:]:
    print("FILE " + path)
    for line in dump(path):
        print(line)
)PY";

// Makes files with mido: format 0 and 1, running status, metas of every kind,
// sysex, system common messages, long and repeated names, and random files.
const char* kGeneratePython = R"PY(
import os, random
from mido import Message, MetaMessage, MidiFile, MidiTrack

out = sys.argv[1]
made = []

def save(mf, name):
    path = os.path.join(out, name)
    mf.save(path)
    made.append(path)

mf = MidiFile(type=0, ticks_per_beat=480)
tr = MidiTrack()
mf.tracks.append(tr)
tr += [MetaMessage('track_name', name='Fixed zero'),
       MetaMessage('copyright', text='c'),
       MetaMessage('set_tempo', tempo=428571),
       MetaMessage('time_signature', numerator=7, denominator=8, clocks_per_click=36,
                   notated_32nd_notes_per_beat=8),
       MetaMessage('key_signature', key='Bb'),
       MetaMessage('smpte_offset', frame_rate=25, hours=1, minutes=2, seconds=3, frames=4,
                   sub_frames=5),
       Message('program_change', channel=9, program=5, time=3),
       Message('note_on', channel=9, note=36, velocity=100),
       Message('note_on', channel=9, note=38, velocity=90),
       Message('sysex', data=[0x7E, 0x7F, 0x09, 0x01], time=10),
       Message('note_on', channel=9, note=36, velocity=0, time=5),
       MetaMessage('marker', text='fill', time=7),
       Message('control_change', channel=0, control=4, value=127, time=1),
       Message('control_change', channel=0, control=4, value=0, time=1),
       Message('pitchwheel', channel=2, pitch=-8192, time=2),
       Message('aftertouch', channel=3, value=11),
       Message('polytouch', channel=4, note=60, value=12),
       Message('songpos', pos=100, time=4),
       Message('song_select', song=3, time=1),
       Message('quarter_frame', frame_type=1, frame_value=2, time=1),
       Message('note_off', channel=9, note=38, velocity=64, time=6),
       MetaMessage('sequencer_specific', data=[1, 2, 3], time=2),
       MetaMessage('end_of_track', time=30)]
save(mf, 'fixed0.mid')

mf = MidiFile(type=1, ticks_per_beat=96)
conductor = MidiTrack()
conductor += [MetaMessage('track_name', name=''),
              MetaMessage('track_name', name='C' * 200),
              MetaMessage('track_name', name='second'),
              MetaMessage('set_tempo', tempo=400000),
              MetaMessage('time_signature', numerator=3, denominator=4),
              MetaMessage('set_tempo', tempo=300000, time=96)]
drums = MidiTrack()
drums += [MetaMessage('track_name', name='Drums'),
          Message('note_on', channel=9, note=42, velocity=70, time=0),
          Message('note_on', channel=9, note=42, velocity=0, time=48),
          Message('note_on', channel=9, note=42, velocity=71, time=0),
          Message('note_off', channel=9, note=42, velocity=0, time=48)]
bass = MidiTrack()
bass += [MetaMessage('set_tempo', tempo=600000),
         Message('note_on', channel=1, note=30, velocity=1, time=12),
         Message('sysex', data=list(range(100)), time=3),
         Message('note_off', channel=1, note=30, velocity=1, time=9),
         MetaMessage('text', text='tail', time=11)]
mf.tracks += [conductor, drums, bass]
save(mf, 'fixed1.mid')

metas = ['text', 'marker', 'set_tempo', 'time_signature', 'track_name', 'cue_marker']
for seed in range(30):
    rnd = random.Random(seed)
    mf = MidiFile(type=rnd.choice([0, 1]) if seed % 3 else 1, ticks_per_beat=rnd.randint(1, 0x7FFF))
    for t in range(1 if mf.type == 0 else rnd.randint(1, 5)):
        tr = MidiTrack()
        for i in range(rnd.randint(0, 300)):
            time = rnd.choice([0, 0, 1, rnd.randint(0, 500), rnd.randint(0, 0x0FFFFFF)])
            kind = rnd.randint(0, 12)
            ch = rnd.randint(0, 15)
            if kind == 0:
                m = Message('note_on', channel=ch, note=rnd.randint(0, 127), velocity=rnd.randint(0, 127))
            elif kind == 1:
                m = Message('note_off', channel=ch, note=rnd.randint(0, 127), velocity=rnd.randint(0, 127))
            elif kind == 2:
                m = Message('control_change', channel=ch, control=rnd.randint(0, 127), value=rnd.randint(0, 127))
            elif kind == 3:
                m = Message('program_change', channel=ch, program=rnd.randint(0, 127))
            elif kind == 4:
                m = Message('pitchwheel', channel=ch, pitch=rnd.randint(-8192, 8191))
            elif kind == 5:
                m = Message('aftertouch', channel=ch, value=rnd.randint(0, 127))
            elif kind == 6:
                m = Message('polytouch', channel=ch, note=rnd.randint(0, 127), value=rnd.randint(0, 127))
            elif kind == 7:
                m = Message('sysex', data=[rnd.randint(0, 127) for _ in range(rnd.randint(0, 300))])
            elif kind == 8:
                m = Message('songpos', pos=rnd.randint(0, 16383))
            else:
                mt = rnd.choice(metas)
                if mt == 'set_tempo':
                    m = MetaMessage(mt, tempo=rnd.randint(1, 0xFFFFFF))
                elif mt == 'time_signature':
                    m = MetaMessage(mt, numerator=rnd.randint(1, 255), denominator=2 ** rnd.randint(0, 7),
                                    clocks_per_click=rnd.randint(0, 255),
                                    notated_32nd_notes_per_beat=rnd.randint(0, 255))
                elif mt == 'track_name':
                    m = MetaMessage(mt, name=''.join(chr(rnd.randint(1, 255)) for _ in range(rnd.randint(0, 200))))
                else:
                    m = MetaMessage(mt, text='x' * rnd.randint(0, 200))
            m.time = time
            tr.append(m)
        tr.append(MetaMessage('end_of_track', time=rnd.choice([0, 5, 100000])))
        mf.tracks.append(tr)
    save(mf, 'random%02d.mid' % seed)
)PY";

// Asks each interpreter to import mido and takes the first whose exit status is 0. The fixed path
// is tried before whatever PATH finds. An empty result means neither worked, and SetUp() then
// skips the test.
std::string findPythonWithMido()
{
    for (const char* candidate : {"/usr/bin/python3", "python3"}) {
        // The shell discards both output streams, so a failed import leaves no traceback in the
        // test log and only the exit status counts.
        const std::string probe = std::string(candidate) + " -c 'import mido' >/dev/null 2>&1";
        if (std::system(probe.c_str()) == 0)
            return candidate;
    }
    return {};
}

// Owns a fresh directory from construction to destruction and removes it with everything in it. An
// empty path means that the directory could not be made, so users must check it first.
struct TempDir {
    fs::path path;
    TempDir()
    {
        // mkdtemp needs the six X at the very end and replaces them in place, which is why the
        // pattern is a modifiable string and is copied to path only after success.
        std::string pattern = (fs::temp_directory_path() / "pelmor-midi-XXXXXX").string();
        if (mkdtemp(pattern.data()))
            path = pattern;
    }
    ~TempDir()
    {
        // With an error code, remove_all reports a file system error instead of throwing it. An
        // exception leaving a destructor would end the whole test program.
        std::error_code ignored;
        if (!path.empty())
            fs::remove_all(path, ignored);
    }
};

// Runs a python program; its standard output, or nothing on failure.
bool runPython(const std::string& python, const fs::path& script, const std::string& args, std::string& output)
{
    // The script path is quoted here but args is pasted in as it is, so callers must quote each
    // path themselves. Standard error is joined to standard output, so a Python traceback lands in
    // output, where the failing assertion prints it.
    const std::string command = python + " '" + script.string() + "' " + args + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return false;
    char buffer[4096];
    size_t n;
    // fread returns a short count for the last block and 0 at the end. The buffer has no
    // terminator, so just the n bytes received are appended.
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        output.append(buffer, n);
    // pclose waits for the script to finish and hands back its wait status. Zero means a normal
    // exit with code 0, so a script that raised an exception counts as failed even though it
    // printed something.
    return pclose(pipe) == 0;
}

// file name -> dump lines
std::map<std::string, std::vector<std::string>> splitDumps(const std::string& output)
{
    // Keyed by the bare file name, since the tests know their files by name and not by directory:
    // "FILE /tmp/x/fixed0.mid" is stored under "fixed0.mid".
    std::map<std::string, std::vector<std::string>> dumps;
    std::istringstream in(output);
    std::string line, current;
    while (std::getline(in, line)) {
        // Searching backwards from position 0 can match only at the start of the line, so this is
        // a prefix test. Lines before the first header belong to no file and are dropped. A track
        // name cannot imitate a header, because dump() prints names as hex digits.
        if (line.rfind("FILE ", 0) == 0)
            current = fs::path(line.substr(5)).filename().string();
        else if (!current.empty())
            dumps[current].push_back(line);
    }
    return dumps;
}

// The counterpart of dump() in kDumpPython: the same lines in the same order, compared as plain
// strings. A change to the wording, the spacing or the order must be made on both sides. The
// format comes from the caller, who takes it from the track count or from the file's header.
std::vector<std::string> dumpModel(const cMidiFile& file, int format)
{
    std::vector<std::string> lines;
    // The longest line is the one with the track name. The names in these tests have at most 127
    // bytes, thus 254 hex digits, which leaves ample room for the numbers.
    char buf[512];
    std::snprintf(buf, sizeof(buf), "type %d division %d tracks %zu", format, file.fDivision & 0xFFFF,
                  file.fTracks.size());
    lines.push_back(buf);
    for (size_t t = 0; t < file.fTracks.size(); ++t) {
        const cMidiTrack& track = file.fTracks[t];
        std::string hex;
        for (const char* p = track.fName; *p; ++p) {
            // Without the cast a char above 0x7F could be negative and be widened to int: 0xE9
            // would print as ffffffe9 where Python's hex() gives e9.
            std::snprintf(buf, sizeof(buf), "%02x", uint8_t(*p));
            hex += buf;
        }
        std::snprintf(buf, sizeof(buf), "track %zu name %s pad %d", t, hex.c_str(), track.fEndPadding);
        lines.push_back(buf);
        for (const auto& e : track.fEvents) {
            std::snprintf(buf, sizeof(buf), "%d %d %d %d", e.time, e.status, e.data1, e.data2);
            lines.push_back(buf);
        }
    }
    // Tempo and time signature travel inside the tracks.
    const cMidiFile defaults;
    // A file without tracks has nowhere to store these values, so a reader ends up with those of a
    // new cMidiFile. They equal the starting values in dump(): 500000 and 4 2 24 8.
    const cMidiFile& meta = file.fTracks.empty() ? defaults : file;
    std::snprintf(buf, sizeof(buf), "tempo %d timesig %d %d %d %d", meta.fTempo, meta.fTimeSign[0],
                  meta.fTimeSign[1], meta.fTimeSign[2], meta.fTimeSign[3]);
    lines.push_back(buf);
    return lines;
}

// The test framework builds a new fixture object for each test, so each one works in its own
// directory, which goes away with the object.
class MidiFileMido : public testing::Test {
protected:
    void SetUp() override
    {
        fPython = findPythonWithMido();
        // A skip raised in SetUp() keeps the test body from running, so the tests can use fPython
        // without checking it. A machine without mido reports a skip, not a failure.
        if (fPython.empty())
            GTEST_SKIP() << "python3 with mido is not available";
        // With an empty path, fDir.path / name would be just the name, and the files would land in
        // the current directory.
        ASSERT_FALSE(fDir.path.empty());
    }

    fs::path writeScript(const char* name, const std::string& body)
    {
        const fs::path path = fDir.path / name;
        // The temporary stream closes at the end of this statement, so the script is completely on
        // disk before its path is handed out.
        std::ofstream(path) << body;
        return path;
    }

    std::string fPython;
    TempDir fDir;
};

using midibytes::ev;

}  // namespace

// Writes one hand-made and twenty random models, lets mido dump them all in a single Python run
// and compares the dumps with dumpModel(). The random values stay within what a file can hold
// unchanged, so any difference comes from the writer or from the comparison itself.
TEST_F(MidiFileMido, FilesWrittenHereReadTheSameInMido)
{
    std::vector<std::pair<std::string, cMidiFile>> files;

    cMidiFile single;
    single.fDivision = 480;
    single.fTempo = 428571;
    single.fTimeSign[0] = 7;
    // The denominator is stored as a power of two, so 3 stands for 8 and the signature is 7/8.
    // dump() takes log2 of mido's denominator to get back to the same number.
    single.fTimeSign[1] = 3;
    single.fTracks.resize(1);
    std::strcpy(single.fTracks[0].fName, "Groove");
    single.fTracks[0].fEndPadding = 480;
    // The first two events share a status, as do the two pitch bends, one at the centre (0, 64)
    // and one at the top (127, 127). Program change and channel pressure have one data byte, so
    // their data2 must be 0, the value dump() fills in.
    single.fTracks[0].fEvents = {ev(0, 0x99, 36, 100), ev(0, 0x99, 42, 80), ev(120, 0x89, 36, 0),
                                 ev(0, 0xC9, 4, 0),    ev(7, 0xD9, 5, 0),   ev(1, 0xE0, 0, 64),
                                 ev(1, 0xE0, 127, 127), ev(300, 0xB3, 64, 127), ev(1, 0xA1, 60, 1)};
    files.emplace_back("single.mid", single);

    std::mt19937 rng(7);
    for (int i = 0; i < 20; ++i) {
        cMidiFile file;
        // Ranges from 1 to 0x7FFF, because bit 15 of the division would mark SMPTE timing. Tempo
        // and numerator start at 1 as well, since the writer leaves out a 0.
        file.fDivision = int32_t(rng() % 0x7FFF) + 1;
        file.fTempo = int32_t(rng() % 0xFFFFFF) + 1;
        file.fTimeSign[0] = int32_t(rng() % 255) + 1;
        file.fTimeSign[1] = int32_t(rng() % 8);
        file.fTimeSign[2] = int32_t(rng() % 256);
        file.fTimeSign[3] = int32_t(rng() % 256);
        // From 0 to 4 tracks, so the header-only file is covered too.
        file.fTracks.resize(rng() % 5);
        for (auto& track : file.fTracks) {
            const size_t nameLength = rng() % 128;
            // The bytes run from 1 to 255, as a 0 inside the name would end it early.
            for (size_t c = 0; c < nameLength; ++c)
                track.fName[c] = char(1 + rng() % 255);
            track.fEndPadding = int32_t(rng() % 100000);
            const int count = int(rng() % 300);
            for (int k = 0; k < count; ++k) {
                // Gives 0x80 to 0xEF, which are the channel messages on all 16 channels. Statuses
                // from 0xF0 up are not written as events.
                const uint8_t status = uint8_t(0x80 + rng() % 0x70);
                uint8_t d2 = uint8_t(rng() % 128);
                // dump() turns a note-on with velocity 0 into a note-off, so such an event would
                // not compare equal to the model.
                if ((status & 0xF0) == 0x90 && d2 == 0)
                    d2 = 1;
                const bool oneByte = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0;
                // About a quarter of the deltas range up to 0x0FFFFFFE and need as many as four
                // bytes. The rest are 0, 1 or 2, which gives dense runs of events.
                const int32_t delta = rng() % 4 == 0 ? int32_t(rng() % 0x0FFFFFFF) : int32_t(rng() % 3);
                track.fEvents.push_back(ev(delta, status, uint8_t(rng() % 128), oneByte ? 0 : d2));
            }
        }
        files.emplace_back("written" + std::to_string(i) + ".mid", file);
    }

    std::string args;
    for (const auto& [name, file] : files) {
        std::vector<uint8_t> bytes;
        cMidiParserWriteStreamMem sink(bytes);
        ASSERT_EQ(file.write(&sink, 0, nullptr), 0);
        // Binary mode keeps byte 0x0A from being translated on platforms that do so. The temporary
        // stream is closed by the end of the statement, before Python opens the file.
        std::ofstream(fDir.path / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        args += " '" + (fDir.path / name).string() + "'";
    }
    const fs::path script = writeScript("dump.py", std::string(kDumpPython) + kDumpMain);
    std::string output;
    ASSERT_TRUE(runPython(fPython, script, args, output)) << output;
    const auto dumps = splitDumps(output);
    for (const auto& [name, file] : files) {
        SCOPED_TRACE(name);
        // Checked first because at() throws when the name is absent. The raw output shown on
        // failure tells what Python said instead.
        ASSERT_EQ(dumps.count(name), 1u) << output;
        // The writer stores format 1 for two or more tracks and format 0 for none or one.
        EXPECT_EQ(dumps.at(name), dumpModel(file, file.fTracks.size() > 1 ? 1 : 0));
    }
}

// The opposite direction: mido makes the files and dumps them, then the reader here must arrive at
// the same text, once from the bytes and once from their hex form.
TEST_F(MidiFileMido, FilesMadeByMidoReadTheSameHere)
{
    // Generator and dump share one script, so a single Python run does both. kDumpPython has to
    // come first, since the generator uses the sys it imports and the closing loop calls dump().
    const fs::path generate = writeScript("generate.py", std::string(kDumpPython) + kGeneratePython +
                                                             "for path in made:\n"
                                                             "    print('FILE ' + path)\n"
                                                             "    for line in dump(path):\n"
                                                             "        print(line)\n");
    std::string output;
    ASSERT_TRUE(runPython(fPython, generate, "'" + fDir.path.string() + "'", output)) << output;
    const auto dumps = splitDumps(output);
    // Two fixed files and the seeds 0 to 29. A changed number of files in the generator has to be
    // matched here.
    ASSERT_EQ(dumps.size(), 32u) << output;

    for (const auto& [name, expected] : dumps) {
        SCOPED_TRACE(name);
        std::ifstream in(fDir.path / name, std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A header takes 4 bytes of tag, 4 of length and 6 of data. The check also covers the
        // access to bytes[9] below.
        ASSERT_GE(bytes.size(), 14u);
        cMidiFile file;
        cMidiParserReadStreamMem source(bytes.size(), bytes.data());
        ASSERT_EQ(file.read(source), 0);
        // Bytes 8 and 9 hold the format with the high byte first, so byte 9 alone gives 0 or 1.
        EXPECT_EQ(dumpModel(file, bytes[9]), expected);

        // The same bytes as hex text read alike.
        std::string hex;
        // Two digits and the terminator that snprintf adds.
        char pair[3];
        for (uint8_t b : bytes) {
            std::snprintf(pair, sizeof(pair), "%02x", b);
            hex += pair;
        }
        cMidiFile fromText;
        cMidiParserReadTextMem text(hex.c_str());
        ASSERT_EQ(fromText.read(text), 0);
        EXPECT_EQ(dumpModel(fromText, bytes[9]), expected);
    }
}
